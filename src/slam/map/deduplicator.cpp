#include "slam/map/deduplicator.hpp"

#include <absl/container/flat_hash_map.h>

#include "slam/map/map.hpp"

namespace slam {
namespace {

class DeduplicatorImpl : public Deduplicator {
 public:
  void mergeDuplicates(Map &map, const std::vector<MapPointMatch> &matches) override {
    replacement_.clear();
    duplicates_.clear();
    for (const MapPointMatch &match : matches) {
      if (match.keptId == match.duplicateId) continue;
      map.mapPoint(match.keptId);
      if (replacement_.insert_or_assign(match.duplicateId, match.keptId).second) {
        duplicates_.push_back(match.duplicateId);
      }
    }

    // Observations go to the end of the keeper's chain: moving them to a
    // point that is itself replaced would lose them with it.
    for (const MapPointMatch &match : matches) {
      const int32_t duplicate = match.duplicateId;
      if (match.keptId == duplicate || !map.hasMapPoint(duplicate)) continue;
      const int32_t keeper = resolve(match.keptId);
      if (keeper == duplicate) continue;
      const Span<const int32_t> sorted = map.observingKeyFrames(duplicate);
      observers_.assign(sorted.data(), sorted.data() + sorted.size());
      for (const int32_t keyFrame : observers_) {
        if (map.hasObservation(keyFrame, keeper)) continue;
        const MapPointObservation observation = map.observation(keyFrame, duplicate);
        MapPointObservation &moved = map.addObservation(keyFrame, keeper);
        moved = observation;
        moved.mapPointId = keeper;
      }
    }

    // A point at the end of some chain keeps what it received (in a cycle
    // every point is such an end).
    keepers_.clear();
    for (const int32_t duplicate : duplicates_) keepers_.insert(resolve(duplicate));
    removed_.clear();
    for (const int32_t duplicate : duplicates_) {
      if (!keepers_.contains(duplicate) && map.hasMapPoint(duplicate)) removed_.insert(duplicate);
    }
    map.removeMapPoints(removed_);
  }

 private:
  // Follows the replacements from a duplicate; in a cycle the last point
  // before the walk returns is the keeper.
  int32_t resolve(int32_t duplicate) {
    visited_.clear();
    int32_t current = duplicate;
    visited_.insert(current);
    for (;;) {
      const auto it = replacement_.find(current);
      if (it == replacement_.end() || !visited_.insert(it->second).second) return current;
      current = it->second;
    }
  }

  absl::flat_hash_map<int32_t, int32_t> replacement_;
  std::vector<int32_t> duplicates_;
  IdSet keepers_;
  IdSet visited_;
  IdSet removed_;
  std::vector<int32_t> observers_;
};

}  // namespace

std::unique_ptr<Deduplicator> createDeduplicator(const odometry::ParametersSlam &) {
  return std::make_unique<DeduplicatorImpl>();
}

}  // namespace slam
