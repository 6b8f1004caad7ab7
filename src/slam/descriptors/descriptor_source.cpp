/*
 * Stores key points and their descriptors in parallel lists and hands the descriptors out as views
 * into one byte block. Key points are added first and their descriptors straight after, since a
 * descriptor joins the newest key point. Reading goes through observation, whose iterators turn a
 * descriptor index into a byte position.
 */
#include "slam/descriptors/descriptor_source.hpp"

#include <cstring>
#include <functional>
#include <stdexcept>

#include "util/logging.hpp"

namespace slam {

SourceDescriptor SourceDescriptorIterator::operator*() const {
  const DescriptorAttributes &attribute = attributes_->at(position_);
  // The attribute lookup has already bounded the index; this bounds the bytes too. At length 32,
  // position 2 needs 96 bytes.
  if ((position_ + 1) * length_ > bytes_->size()) {
    throw std::out_of_range("Quorvex error: descriptor outside the source");
  }
  SourceDescriptor out;
  out.level = attribute.level;
  out.angle = attribute.angle;
  out.bytes = bytes_->data() + position_ * length_;
  out.length = length_;
  return out;
}

void SingleCameraDescriptorSource::clear() {
  // Back to 0 so that the next descriptor may set a different length.
  descriptorLength = 0;
  keyPoints.clear();
  attributes.clear();
  bytes.clear();
  firstDescriptor.clear();
  descriptorCount.clear();
}

void SingleCameraDescriptorSource::addKeyPoint(const SourceKeyPoint &keyPoint) {
  keyPoints.push_back(keyPoint);
  // The range starts where the next descriptor will land: after key points with 2 and 1
  // descriptors, the third starts at 3 with count 0.
  firstDescriptor.push_back(attributes.size());
  descriptorCount.push_back(0);
}

void SingleCameraDescriptorSource::addDescriptor(const std::uint8_t *descriptor,
                                                 std::uint64_t length, int32_t level, float angle) {
  QUORVEX_ASSERT(!keyPoints.empty());
  // Mixed lengths would shift every later descriptor out of its slot.
  QUORVEX_ASSERT(attributes.empty() || length == descriptorLength);
  if (descriptorLength == 0) descriptorLength = length;
  // A descriptor of this very source would move with the resize.
  std::vector<std::uint8_t> copy;
  // std::less orders unrelated pointers consistently, which the built-in comparison does not
  // guarantee.
  const std::less<const std::uint8_t *> before;
  if (length > 0 && !bytes.empty() && !before(descriptor, bytes.data()) &&
      before(descriptor, bytes.data() + bytes.size())) {
    copy.assign(descriptor, descriptor + length);
    descriptor = copy.data();
  }
  const std::size_t offset = bytes.size();
  bytes.resize(offset + length);
  if (length > 0) std::memcpy(bytes.data() + offset, descriptor, length);
  attributes.push_back({level, angle});
  ++descriptorCount.back();
}

std::size_t SingleCameraDescriptorSource::appendKeyPoint(const SingleCameraDescriptorSource &other,
                                                         std::size_t i) {
  if (&other == this) {
    // The bytes may move while they are appended.
    const SingleCameraDescriptorSource copy = other;
    return appendKeyPoint(copy, i);
  }
  // These checked lookups and the assertions come before the first append, so a bad index leaves
  // this source untouched.
  const SourceKeyPoint &keyPoint = other.keyPoints.at(i);
  const std::uint64_t first = other.firstDescriptor.at(i);
  const std::uint64_t count = other.descriptorCount.at(i);
  QUORVEX_ASSERT(first + count <= other.attributes.size() &&
                 (first + count) * other.descriptorLength <= other.bytes.size());
  QUORVEX_ASSERT(count == 0 || attributes.empty() || other.descriptorLength == descriptorLength);
  addKeyPoint(keyPoint);
  // Each descriptor lands on the key point just added. With first = 3 and count = 2, descriptors 3
  // and 4 are copied.
  for (std::uint64_t d = first; d < first + count; ++d) {
    const DescriptorAttributes &attribute = other.attributes[d];
    addDescriptor(other.bytes.data() + d * other.descriptorLength, other.descriptorLength,
                  attribute.level, attribute.angle);
  }
  return static_cast<std::size_t>(count);
}

Range<SourceDescriptorIterator> SingleCameraDescriptorSource::observation(std::size_t i) const {
  const std::uint64_t first = firstDescriptor.at(i);
  const std::uint64_t count = descriptorCount.at(i);
  if (i >= keyPoints.size()) throw std::out_of_range("Quorvex error: key point outside the source");
  // The iterators point at this source's own lists and the bounds are fixed now, so the range must
  // not outlive the source.
  return Range<SourceDescriptorIterator>(
      SourceDescriptorIterator(&attributes, &bytes, descriptorLength, first),
      SourceDescriptorIterator(&attributes, &bytes, descriptorLength, first + count));
}

}  // namespace slam
