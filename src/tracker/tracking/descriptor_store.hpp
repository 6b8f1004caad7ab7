// Binary descriptors with their key-point records: the descriptors of one map
// point, or the per-frame store that the descriptor tracker fills, where each
// entry holds the descriptors of one track's (up to) two observations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace slam {

// The key-point record stored with each descriptor (five 32-bit values).
struct DescriptorObservationBase {
  // Unit viewing direction from the observing camera centre, in the map frame.
  float directionX = 0.0f;
  float directionY = 0.0f;
  float directionZ = 0.0f;
  // The key point's size (or scale); 0 when the producer has none.
  float size = 0.0f;
  // Natural logarithm of the scale-adjusted distance to the point; -1 = unknown.
  float logScale = -1.0f;
};
static_assert(sizeof(DescriptorObservationBase) == 20, "five 32-bit values");

// A key point with a descriptor.
class DescriptorObservation {
 public:
  virtual const std::uint8_t *descriptor() const = 0;
  virtual ~DescriptorObservation() = default;
};

// A key-point record and a pointer to descriptor bytes held elsewhere (usually
// in a store, where the pointer stays valid until the store next changes).
class DescriptorObservationView : public DescriptorObservation, public DescriptorObservationBase {
 public:
  DescriptorObservationView() = default;
  DescriptorObservationView(const DescriptorObservationBase &keyPoint, const std::uint8_t *bytes)
      : DescriptorObservationBase(keyPoint), bytes_(bytes) {}

  const std::uint8_t *descriptor() const override { return bytes_; }

 private:
  const std::uint8_t *bytes_ = nullptr;
};

struct DescriptorStore {
  // One observation slot of an entry.
  struct EntrySlot {
    bool present = false;
    // Index into keyPoints (and descriptor block) when present.
    std::uint64_t keyPointIndex = 0;
  };
  // Slot 0 and slot 1: normally the two cameras of a stereo pair.
  using Entry = std::array<EntrySlot, 2>;

  // One slot of an entry as read back or handed in: absent, or a key-point
  // record with its descriptor bytes.
  struct SlotObservation {
    bool present = false;
    DescriptorObservationView view;
  };
  using StereoObservation = std::array<SlotObservation, 2>;

  // Bytes per descriptor; set by every add, one length for all descriptors.
  std::uint64_t descriptorLength = 0;
  std::vector<DescriptorObservationBase> keyPoints;
  // Descriptor i occupies [i * descriptorLength, (i + 1) * descriptorLength).
  std::vector<std::uint8_t> descriptorBytes;
  // Indices into keyPoints in the order the map added its descriptors.
  std::vector<std::uint64_t> indices;
  std::vector<Entry> entries;

  // Empties every list (capacity kept) and sets the length to 0.
  void clear();

  // Sets the length, grows the bytes to length * (count + 1) (new bytes zero),
  // copies the descriptor into the last block, appends the key point and
  // returns its index. `bytes` may point into this store. A length other than
  // that of the descriptors already stored is an internal consistency error.
  std::uint64_t addObservation(const DescriptorObservationBase &keyPoint, const std::uint8_t *bytes,
                               std::size_t length);

  // Appends an entry whose present slots get their key point and descriptor
  // added with addObservation; returns the entry's index. The descriptors may
  // point into this store.
  std::size_t addStereoEntry(const StereoObservation &slots, std::size_t length);

  // The two slots of entry `entry`, their views pointing into this store. An
  // entry or key-point index out of range raises std::out_of_range.
  StereoObservation stereoObservation(std::size_t entry) const;
  // The same, written into `out`.
  void entryObservations(std::size_t entry, StereoObservation &out) const;
};

}  // namespace slam
