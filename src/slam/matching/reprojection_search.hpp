// Matches the key points of one camera of a key frame against map points by
// reprojection: each map point is turned into a viewing direction in the
// camera and compared by descriptor with the key points whose rays lie
// within a small angle of it (`reprojectionSearchAngle`). Used by the
// local-map search, deduplication, the triangulator and re-recognition.
//
// One instance per owner, used from one thread; it keeps its candidate grid
// and buffers between calls. The filter must not call the same search.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "tracker/tracking/descriptor_store.hpp"

namespace odometry {
struct ParametersSlam;
}

namespace slam {

class Map;
struct Camera;
struct KeyFrame;
struct MapPoint;

// One entry of the query list. Consecutive entries with the same `index`
// form one query item (a key point, or a map point, with several
// descriptors); `index` is the caller's own id for it.
struct KeyPointWithDescriptorObservation {
  float x = 0.0f;
  float y = 0.0f;
  int32_t index = 0;
  DescriptorObservationView observation;
};

class ReprojectionSearch {
 public:
  using Filter = std::function<bool(const MapPoint &)>;

  virtual ~ReprojectionSearch();
  // Replaces `matches` by (first entry of the query item, map-point id, -1,
  // distance), sorted by ascending distance (stable): every acceptable pair,
  // or with `unique` a one-to-one subset, the smaller distance winning. Map
  // points without descriptors or refused by `filter` take no part (an empty
  // filter raises std::bad_function_call).
  virtual void searchByReprojection(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                                    const std::vector<int32_t> &mapPointIds,
                                    const std::vector<KeyPointWithDescriptorObservation> &query,
                                    const Filter &filter, bool unique,
                                    std::vector<cv::DMatch> &matches) = 0;
  virtual void setMaxViewAngle(float degrees) = 0;
  // Kept for the debug flag of map points; always false.
  virtual bool wasMapPointMatched(int32_t mapPointId) const = 0;
  // A copy of the image.
  virtual cv::Mat visualize(const cv::Mat &image) const = 0;
};

std::unique_ptr<ReprojectionSearch> createReprojectionSearch(
    const odometry::ParametersSlam &parameters);

// The stereographic mapping of a unit direction into the unit square used to
// bucket viewing directions. False for directions at or near (0, 0, -1) and
// outside [0, 1)².
bool directionToUnitSquare(float x, float y, float z, float &u, float &v);

}  // namespace slam
