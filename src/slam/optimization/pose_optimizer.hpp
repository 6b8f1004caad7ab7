// Refines the pose of one key frame before the SLAM front accepts it. A key
// frame that carries an absolute pose sample re-optimises the poses of every
// key frame; any other is optimised alone against its map points with the
// previous key frame held fixed, after which the observations that do not fit
// are removed and the result is accepted only with enough inliers.
//
// The optimiser owns its map optimiser and a working map into which slices
// are copied, so the caller's map changes only through the final write of the
// result and the removal of outlier observations. The parameters are
// borrowed and must outlive it. SLAM thread only.
#pragma once

#include <cstdint>
#include <memory>

#include <opencv2/core/mat.hpp>

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
struct KeyFrame;

class PoseOptimizer {
 public:
  virtual ~PoseOptimizer();
  // True when the pose was refined. With odometryOnly the map points stay out
  // and the pull towards the odometry pose is dropped, so the key frame
  // follows its link to the previous one. On false the key frame keeps its
  // pose, but outlier observations found on the way stay removed from `map`.
  virtual bool optimizePose(Map &map, KeyFrame &keyFrame, bool odometryOnly) = 0;
  // The image itself (a header sharing its pixels), for the debug channel.
  virtual cv::Mat debugImage(const Map &map, const cv::Mat &image, const KeyFrame &keyFrame) = 0;
  // The last map-point optimisation removed this map point's observation.
  virtual bool wasOutlier(int32_t mapPointId) const = 0;
};

std::unique_ptr<PoseOptimizer> createPoseOptimizer(const odometry::Parameters &parameters);

}  // namespace slam
