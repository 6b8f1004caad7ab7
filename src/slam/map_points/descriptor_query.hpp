// A reprojection-search query list whose descriptors live in a store of its
// own, so that it stays valid while the key points or map points it was
// built from change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "slam/matching/reprojection_search.hpp"

namespace slam {

class DescriptorQuery {
 public:
  void clear();
  // Copies the descriptor; the entry's view is valid after settle().
  void add(float x, float y, int32_t index, const DescriptorObservationBase &record,
           const std::uint8_t *bytes, std::size_t length);
  // Points every entry at its record and bytes; the store is final by now.
  void settle();
  const std::vector<KeyPointWithDescriptorObservation> &entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<KeyPointWithDescriptorObservation> entries_;
  std::vector<std::uint64_t> records_;
  DescriptorStore store_;
};

}  // namespace slam
