// Matches the key points of two key frames of one camera along epipolar lines
// without an explicit epipolar geometry: every key point of the first key
// frame becomes a few map-point hypotheses along its ray (evenly spaced in
// inverse depth over the triangulation distance window), and the key points
// of the second key frame are matched against them by reprojection.
//
// Owned by the triangulator; keeps a private map and its buffers between
// calls. One thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
struct Camera;
struct SingleCameraDescriptorSource;

class MonoEpiploarReprojectionErrorSearch {
 public:
  // The parameters must outlive the search.
  explicit MonoEpiploarReprojectionErrorSearch(const odometry::Parameters &parameters);
  ~MonoEpiploarReprojectionErrorSearch();
  MonoEpiploarReprojectionErrorSearch(const MonoEpiploarReprojectionErrorSearch &) = delete;
  MonoEpiploarReprojectionErrorSearch &operator=(const MonoEpiploarReprojectionErrorSearch &) =
      delete;

  // `keyFrameId` is the second source's key frame in `map`; `firstInSecond`
  // the first source's key frame in its coordinates. Matches: queryIdx the
  // second source's key point, trainIdx the first source's, in ascending
  // distance, each pair once. Valid until the next call.
  const std::vector<cv::DMatch> &computeMatches(Map &map, int32_t keyFrameId,
                                                const SingleCameraDescriptorSource &first,
                                                const SingleCameraDescriptorSource &second,
                                                const Camera &camera, float focalLength,
                                                const util::SE3d &firstInSecond);

  // The depths of one key point's hypotheses.
  static std::vector<double> hypothesisDepths(double minDistance, double maxDistance);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace slam
