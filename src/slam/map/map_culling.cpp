/*
 * Collects the ids of weakly observed map points of one key frame into a reused set and hands it
 * to the map in one call, so the key frame's point list stays unchanged while it is walked. The
 * two passes split the points by whether they have descriptors.
 */
#include "slam/map/map_culling.hpp"

#include <cstddef>
#include <cstdint>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"

namespace slam {

MapCulling::~MapCulling() = default;

namespace {

class MapCullingImpl : public MapCulling {
 public:
  explicit MapCullingImpl(const odometry::ParametersSlam &parameters) : parameters_(parameters) {}

  bool cullKeyFrameMapPoints(Map &map, const KeyFrame &keyFrame) override {
    cull_.clear();
    for (int32_t id : map.keyFrameMapPoints(keyFrame.id)) {
      if (map.observerCount(id) < 2 && !map.hasDescriptors(id)) cull_.insert(id);
    }
    map.removeMapPoints(cull_);
    if (!map.hasKeyFrameFeatures(keyFrame.id)) return false;
    return map.removeKeyFrameFeatures(keyFrame.id);
  }

  bool cullOldMapPoints(Map &map) override {
    const int32_t depth = parameters_.cullingRecentKeyframes;
    // For depth 2 the map needs 3 key frames; this makes sure the loop below sets examined.
    // Returning here also skips the limit on key frames.
    if (depth < 0 || map.keyFrameCount() <= static_cast<std::size_t>(depth)) return false;
    const KeyFrame *examined = nullptr;
    int32_t newer = 0;
    for (const auto &entry : map.keyFramesReversed()) {
      if (newer++ == depth) {
        examined = &entry.second;
        break;
      }
    }
    cull_.clear();
    // A negative setting becomes 0; cast directly it would wrap to a huge minimum and cull all
    // points with descriptors.
    const auto minObservers = static_cast<std::size_t>(
        parameters_.cullingMinObservers < 0 ? 0 : parameters_.cullingMinObservers);
    for (int32_t id : map.keyFrameMapPoints(examined->id)) {
      if (map.hasDescriptors(id) && map.observerCount(id) < minObservers) cull_.insert(id);
    }
    map.removeMapPoints(cull_);
    const uint32_t maximum = parameters_.maxMapKeyframes;
    if (maximum == 0 || map.keyFrameCount() <= maximum) return false;
    map.removeKeyFrame(map.keyFrames().begin()->first);
    return true;
  }

 private:
  const odometry::ParametersSlam &parameters_;
  IdSet cull_;
};

}  // namespace

std::unique_ptr<MapCulling> createMapCulling(const odometry::ParametersSlam &parameters) {
  return std::make_unique<MapCullingImpl>(parameters);
}

}  // namespace slam
