// The key points found in one camera image and the descriptors computed for
// them: what a detector fills and what matching, triangulation and map-point
// creation read. A key point may carry several descriptors (one per pyramid
// level, say); all descriptors sit back to back in one byte block and each key
// point owns a contiguous range of them (descriptors always attach to the key
// point added last).
//
// A source owns its bytes; the SourceDescriptor pointers handed out stay
// valid until the source next changes. One source keeps one descriptor
// length: a descriptor of another length is an internal consistency error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "slam/map/range.hpp"

namespace slam {

struct SourceKeyPoint {
  // Full-resolution pixels.
  float x = 0.0f;
  float y = 0.0f;
  std::optional<float> response;
  // Diameter in pixels.
  std::optional<float> size;
  // Degrees.
  std::optional<float> angle;
};

// Per descriptor: the pyramid level and orientation (degrees) it was computed
// with; (0, 0) when the detector records neither.
struct DescriptorAttributes {
  int32_t level = 0;
  float angle = 0.0f;
};

struct SourceDescriptor {
  int32_t level = 0;
  float angle = 0.0f;
  const std::uint8_t *bytes = nullptr;
  std::uint64_t length = 0;
};

// Walks descriptor indices of one source, yielding SourceDescriptor values.
class SourceDescriptorIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = SourceDescriptor;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = SourceDescriptor;

  SourceDescriptorIterator() = default;
  SourceDescriptorIterator(const std::vector<DescriptorAttributes> *attributes,
                           const std::vector<std::uint8_t> *bytes, std::uint64_t length,
                           std::uint64_t position)
      : attributes_(attributes), bytes_(bytes), length_(length), position_(position) {}

  // An index outside the source raises std::out_of_range.
  SourceDescriptor operator*() const;
  SourceDescriptorIterator &operator++() {
    ++position_;
    return *this;
  }
  SourceDescriptorIterator operator++(int) {
    SourceDescriptorIterator old = *this;
    ++position_;
    return old;
  }
  bool operator==(const SourceDescriptorIterator &other) const {
    return position_ == other.position_;
  }
  bool operator!=(const SourceDescriptorIterator &other) const { return !(*this == other); }
  difference_type operator-(const SourceDescriptorIterator &other) const {
    return static_cast<difference_type>(position_) - static_cast<difference_type>(other.position_);
  }

 private:
  const std::vector<DescriptorAttributes> *attributes_ = nullptr;
  const std::vector<std::uint8_t> *bytes_ = nullptr;
  std::uint64_t length_ = 0;
  std::uint64_t position_ = 0;
};

struct SingleCameraDescriptorSource {
  // Bytes per descriptor; 0 while the source holds no descriptor.
  std::uint64_t descriptorLength = 0;
  std::vector<SourceKeyPoint> keyPoints;
  // One per descriptor, in descriptor order.
  std::vector<DescriptorAttributes> attributes;
  // descriptorLength bytes per descriptor, in descriptor order.
  std::vector<std::uint8_t> bytes;
  // Per key point: its first descriptor index and its descriptor count.
  std::vector<std::uint64_t> firstDescriptor;
  std::vector<std::uint64_t> descriptorCount;

  // Length 0 and every list empty (capacity kept).
  void clear();
  // Appends the key point with an empty descriptor range.
  void addKeyPoint(const SourceKeyPoint &keyPoint);
  // Appends a descriptor of the last key point (internal consistency error
  // when there is none). The first descriptor sets descriptorLength.
  void addDescriptor(const std::uint8_t *descriptor, std::uint64_t length, int32_t level,
                     float angle);
  void addDescriptor(const std::uint8_t *descriptor, std::uint64_t length) {
    addDescriptor(descriptor, length, 0, 0.0f);
  }
  // Appends key point i of `other` with all its descriptors and attributes;
  // returns the number of descriptors copied. An index at or beyond other's
  // size raises std::out_of_range and appends nothing.
  std::size_t appendKeyPoint(const SingleCameraDescriptorSource &other, std::size_t i);

  std::size_t size() const { return keyPoints.size(); }
  std::size_t descriptorTotal() const { return attributes.size(); }
  // Index errors raise std::out_of_range.
  const SourceKeyPoint &keyPoint(std::size_t i) const { return keyPoints.at(i); }
  Range<SourceDescriptorIterator> observation(std::size_t i) const;
};

}  // namespace slam
