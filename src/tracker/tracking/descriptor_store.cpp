#include "tracker/tracking/descriptor_store.hpp"

#include <cstring>
#include <functional>
#include <stdexcept>

#include "util/logging.hpp"

namespace slam {
namespace {

// Offset of `bytes` inside `buffer`, or -1 when it points elsewhere. Compared
// through std::less so that unrelated pointers compare safely.
std::ptrdiff_t offsetIn(const std::vector<std::uint8_t> &buffer, const std::uint8_t *bytes) {
  if (bytes == nullptr || buffer.empty()) return -1;
  const std::uint8_t *begin = buffer.data();
  const std::uint8_t *end = begin + buffer.size();
  const std::less<const std::uint8_t *> before;
  if (before(bytes, begin) || !before(bytes, end)) return -1;
  return bytes - begin;
}

}  // namespace

void DescriptorStore::clear() {
  descriptorLength = 0;
  keyPoints.clear();
  descriptorBytes.clear();
  indices.clear();
  entries.clear();
}

std::uint64_t DescriptorStore::addObservation(const DescriptorObservationBase &keyPoint,
                                              const std::uint8_t *bytes, std::size_t length) {
  // One length per store: another would shift every descriptor's block.
  QUORVEX_ASSERT(keyPoints.empty() || length == descriptorLength);
  // Resizing the buffer would leave a pointer into it dangling: such a
  // descriptor is copied out first (rare; the tracker never does it).
  std::vector<std::uint8_t> copy;
  if (length > 0 && offsetIn(descriptorBytes, bytes) >= 0) {
    copy.assign(bytes, bytes + length);
    bytes = copy.data();
  }
  descriptorLength = length;
  const std::uint64_t index = keyPoints.size();
  descriptorBytes.resize(length * (index + 1), 0);
  if (length > 0) std::memcpy(descriptorBytes.data() + length * index, bytes, length);
  keyPoints.push_back(keyPoint);
  return index;
}

std::size_t DescriptorStore::addStereoEntry(const StereoObservation &slots, std::size_t length) {
  // Refused before the entry is appended, so the store stays whole.
  QUORVEX_ASSERT(keyPoints.empty() || length == descriptorLength ||
                 (!slots[0].present && !slots[1].present));
  // A slot-1 descriptor inside this store is copied out before the slot-0 add
  // can move the buffer.
  std::vector<std::uint8_t> copy;
  const std::uint8_t *second = slots[1].view.descriptor();
  if (slots[0].present && slots[1].present && length > 0 &&
      offsetIn(descriptorBytes, second) >= 0) {
    copy.assign(second, second + length);
    second = copy.data();
  }
  const std::size_t index = entries.size();
  entries.emplace_back();
  for (std::size_t s = 0; s < 2; ++s) {
    if (!slots[s].present) continue;
    const std::uint8_t *bytes = s == 0 ? slots[0].view.descriptor() : second;
    const std::uint64_t keyPoint = addObservation(slots[s].view, bytes, length);
    entries[index][s].present = true;
    entries[index][s].keyPointIndex = keyPoint;
  }
  return index;
}

DescriptorStore::StereoObservation DescriptorStore::stereoObservation(std::size_t entry) const {
  StereoObservation out;
  entryObservations(entry, out);
  return out;
}

void DescriptorStore::entryObservations(std::size_t entry, StereoObservation &out) const {
  const Entry &slots = entries.at(entry);
  for (std::size_t s = 0; s < 2; ++s) {
    out[s] = SlotObservation();
    if (!slots[s].present) continue;
    const std::uint64_t k = slots[s].keyPointIndex;
    const DescriptorObservationBase &keyPoint = keyPoints.at(k);
    if ((k + 1) * descriptorLength > descriptorBytes.size()) {
      throw std::out_of_range("Quorvex error: descriptor block outside the store");
    }
    out[s].present = true;
    out[s].view =
        DescriptorObservationView(keyPoint, descriptorBytes.data() + k * descriptorLength);
  }
}

}  // namespace slam
