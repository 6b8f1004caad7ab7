/*
 * Adjusts key-frame poses in a working copy, then carries the result to the caller's map. A
 * request selects a slice, extracts it into the working map and solves there; then either one pose
 * is copied back or the slice writes back all key frames. Slice, builder and working map are
 * reused between calls, so both paths reset and build the slice before extracting. The outlier set
 * also outlives a call and answers wasOutlier until the next check.
 */
#include "slam/optimization/pose_optimizer.hpp"

#include <cstddef>
#include <utility>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/map_optimizer.hpp"

namespace slam {

PoseOptimizer::~PoseOptimizer() = default;

namespace {

// The marker that pulls a key frame towards its odometry pose.
constexpr int32_t POSE_OPTIMIZER_VIO_PRIOR_MARKER = 3;
// Key frames that moved less than this keep their map points in place.
constexpr float POSE_OPTIMIZER_WRITE_BACK_METERS = 0.01f;
constexpr float POSE_OPTIMIZER_WRITE_BACK_DEGREES = 1.0f;

class PoseOptimizerImpl : public PoseOptimizer {
 public:
  explicit PoseOptimizerImpl(const odometry::Parameters &parameters)
      : parameters_(parameters),
        mapOptimizer_(createMapOptimizer(parameters, 0)),
        workMap_(createMap()) {}

  bool optimizePose(Map &map, KeyFrame &keyFrame, bool odometryOnly) override {
    // Tested before odometryOnly is looked at, so an absolute pose sample leads to the solve over
    // all key frames even for an odometry-only request.
    if (map.findKeyFrameVariable(keyFrame.id, KeyFrameVariable::ABSOLUTE_POSE)) {
      return optimizeAllPoses(map);
    }
    const odometry::ParametersSlam &p = parameters_.slam;
    const bool withMapPoints = p.vioTrackMapPoints && !odometryOnly;
    builder_.reset(map).addCameras(true).addKeyFrame(keyFrame.id);
    if (keyFrame.previous) builder_.addFixedKeyFrame(keyFrame.previous->id);
    if (withMapPoints) {
      MapSlice::Builder::MapPointFilter filter;
      filter.fix = true;
      filter.minObservers = 2;
      filter.descriptorMode = 1;
      builder_.addFilteredKeyFrameMapPoints(keyFrame.id, filter);
    }
    builder_.build(slice_);
    slice_.extract(map, *workMap_);
    // The marker is taken from the working copy after extraction, so the caller's map keeps its
    // own.
    if (odometryOnly) {
      workMap_->removeKeyFrameVariable(keyFrame.id, POSE_OPTIMIZER_VIO_PRIOR_MARKER);
    }
    if (withMapPoints && workMap_->mapPointCount() < p.baMinMapPoints) return false;
    if (mapOptimizer_->optimize(*workMap_, &slice_) == MapOptimizer::FAILED) return false;
    // Runs before the pose is copied, so that too few inliers leave keyFrame.pose as it was.
    if (!odometryOnly && !removeOutliersAndCheckSuccess(map)) return false;
    keyFrame.pose = workMap_->keyFrame(keyFrame.id, true).pose;
    return true;
  }

  cv::Mat debugImage(const Map &, const cv::Mat &image, const KeyFrame &) override { return image; }

  bool wasOutlier(int32_t mapPointId) const override { return outliers_.count(mapPointId) > 0; }

 private:
  bool optimizeAllPoses(Map &map) {
    builder_.reset(map).addCameras(true).addAllKeyFrames(true);
    builder_.build(slice_);
    slice_.extract(map, *workMap_);
    if (mapOptimizer_->optimize(*workMap_, &slice_) == MapOptimizer::FAILED) return false;
    MapSlice::WriteBackArgs args;
    args.source = workMap_.get();
    args.target = &map;
    args.minTranslation = POSE_OPTIMIZER_WRITE_BACK_METERS;
    args.minRotationDegrees = POSE_OPTIMIZER_WRITE_BACK_DEGREES;
    slice_.writeBack(args);
    return true;
  }

  // Removes the observations the optimisation classifies as outliers from
  // the caller's map; true when enough inliers remain.
  bool removeOutliersAndCheckSuccess(Map &map) {
    // Only this path clears the set; after an odometry-only or all-pose solve, wasOutlier still
    // answers for the earlier check.
    outliers_.clear();
    std::size_t inliers = 0;
    mapOptimizer_->checkObservations(
        map, [&](int32_t keyFrameId, int32_t mapPointId, int32_t, bool outlier) {
          if (!outlier) {
            ++inliers;
            return;
          }
          outliers_.insert(mapPointId);
          map.removeObservation(keyFrameId, mapPointId);
        });
    const odometry::ParametersSlam &p = parameters_.slam;
    // With a minimum of 20, 25 checked observations with 8 outliers leave 17 inliers and the
    // result is rejected. Without vioTrackMapPoints the count does not matter.
    return !p.vioTrackMapPoints || inliers >= p.poseOptimizationMinInliers;
  }

  const odometry::Parameters &parameters_;
  std::unique_ptr<MapOptimizer> mapOptimizer_;
  std::unique_ptr<Map> workMap_;
  MapSlice slice_;
  MapSlice::Builder builder_;
  IdSet outliers_;
};

}  // namespace

std::unique_ptr<PoseOptimizer> createPoseOptimizer(const odometry::Parameters &parameters) {
  return std::make_unique<PoseOptimizerImpl>(parameters);
}

}  // namespace slam
