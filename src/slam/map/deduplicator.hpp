// Merges map points that describe the same physical point (the map-point
// matches of an accepted loop closure): every key frame that observed a
// duplicate observes the kept point instead, and the duplicates leave the map.
// The kept points' positions and descriptors are not changed.
//
// Created by the SLAM pipeline and handed to its users; owns only scratch
// space. SLAM thread only, no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {
struct ParametersSlam;
}

namespace slam {

class Map;

struct MapPointMatch {
  int32_t keptId = 0;
  int32_t duplicateId = 0;
};

class Deduplicator {
 public:
  virtual ~Deduplicator() = default;

  // Matches are handled in order; a later match of the same duplicate gives
  // it another keeper (both keep the copied observations), a match of a
  // point with itself is ignored and a duplicate the map no longer holds has
  // nothing to move. Chains (b replaces a, c replaces b) end at their last
  // keeper before any observation moves, and a point at the end of a chain
  // (in a cycle: every point) is never removed. A key frame that already
  // observes the keeper keeps only that observation. Every kept point must
  // exist (the map's lookup error otherwise, raised before the map changes).
  virtual void mergeDuplicates(Map &map, const std::vector<MapPointMatch> &matches) = 0;
};

// Reads nothing from the settings.
std::unique_ptr<Deduplicator> createDeduplicator(const odometry::ParametersSlam &parameters);

}  // namespace slam
