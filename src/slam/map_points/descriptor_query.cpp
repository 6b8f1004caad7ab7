/*
 * Collects query key points in two parallel lists, entries and store record numbers, and fills in
 * the descriptor views in a final pass.
 */
#include "slam/map_points/descriptor_query.hpp"

namespace slam {

void DescriptorQuery::clear() {
  entries_.clear();
  records_.clear();
  store_.clear();
}

void DescriptorQuery::add(float x, float y, int32_t index, const DescriptorObservationBase &record,
                          const std::uint8_t *bytes, std::size_t length) {
  records_.push_back(store_.addObservation(record, bytes, length));
  KeyPointWithDescriptorObservation entry;
  entry.x = x;
  entry.y = y;
  entry.index = index;
  entries_.push_back(entry);
}

void DescriptorQuery::settle() {
  // Record r starts at byte r * descriptorLength, so all records in the store share one descriptor
  // length.
  for (std::size_t q = 0; q < entries_.size(); ++q) {
    const std::uint64_t r = records_[q];
    entries_[q].observation = DescriptorObservationView(
        store_.keyPoints[r], store_.descriptorBytes.data() + r * store_.descriptorLength);
  }
}

}  // namespace slam
