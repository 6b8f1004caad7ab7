// The one implementation of odometry::VisualUpdate; shared by its source
// files (construction and track processing, the visual update, the VPS
// update). Not for use outside them.
#pragma once

#include <map>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "odometry/ekf.hpp"
#include "odometry/state/ekf_state_index.hpp"
#include "odometry/triangulation/track_triangulator.hpp"
#include "odometry/triangulation/triangulation_records.hpp"
#include "odometry/visual/track_sampler.hpp"
#include "odometry/visual/trail_camera_pose.hpp"
#include "odometry/visual/visual_update.hpp"
#include "tracker/tracking/dynamic_threshold.hpp"

namespace odometry {

class VisualUpdateImplementation final : public VisualUpdate {
 public:
  explicit VisualUpdateImplementation(const Parameters &parameters);
  ~VisualUpdateImplementation() override;

  void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher_ = publisher; }
  int32_t vpsUpdate(EKF &ekf, EKFStateIndex &store,
                    const std::vector<const tracker::Frame *> &frames, const VpsSample &sample,
                    FrameVisualization *visualization) override;
  void visualUpdate(EKF &ekf, EKFStateIndex &store,
                    const std::vector<const tracker::Frame *> &frames,
                    const std::vector<tracker::Feature> &tracks,
                    const std::vector<MapPointRecord> &mapPoints,
                    const std::unordered_map<int32_t, int32_t> &mapPointIds,
                    std::vector<PointFeature> &pointFeatures, bool updateFrame, bool trackingGood,
                    const std::optional<double> &aboveGroundLevel,
                    const std::vector<size_t> &candidates, TrackCounts &counts,
                    FrameVisualization *visualization) override;
  void mapUpdate(EKF &ekf, EKFStateIndex &store, const std::vector<const tracker::Frame *> &frames,
                 const SlamResult &result,
                 const std::vector<KeyFrameReference> &keyFrames) override;
  const VisualUpdateStats &statistics() const override { return stats_; }

 private:
  // One track's measurement rows and their buffers.
  struct TrackBuffers {
    std::vector<EKFStateIndex::FramePair> pairs;
    std::vector<Eigen::Vector2d> points;
    std::vector<Eigen::Vector2d> velocities;
    Eigen::VectorXd measured;
    std::vector<TrailCameraPose> poses;
    TriangulationResult result;
  };

  // The track's point from its stereo views only, farther than
  // twoRayTrackLimit from its first listed camera.
  bool isDistantStereoTrack(const EKF &ekf, EKFStateIndex &store,
                            const std::vector<const tracker::Frame *> &frames, int32_t trackId);
  // The map update's reprojection measurements (modes 1 and 2); the number
  // applied.
  int mapPointUpdate(EKF &ekf, const std::vector<const tracker::Frame *> &frames,
                     const SlamResult &result, const std::vector<KeyFrameReference> &keyFrames);
  // The key frame's trail pose takes SLAM's position and heading.
  void resetToMapPose(EKF &ekf, const std::vector<const tracker::Frame *> &frames,
                      const SlamResult &result, const KeyFrameReference &first);
  // Modes 5 and 6: the key frames' poses as pose measurements.
  void mapPoseUpdate(EKF &ekf, const std::vector<const tracker::Frame *> &frames,
                     const SlamResult &result, const std::vector<KeyFrameReference> &keyFrames);
  void countCategory(int32_t category);
  bool isRejected(int32_t trackId) const;
  void reject(int32_t trackId);
  // Applies the first `rows` rows of the batch.
  void flushBatch(EKF &ekf, Eigen::Index rows, double noise);
  void addTrackVisualization(const std::vector<const tracker::Frame *> &frames,
                             const tracker::Feature &track, int32_t jacobianResult, uint8_t status,
                             int32_t listing, bool testPassed, bool rejected,
                             FrameVisualization &visualization) const;

  const Parameters &parameters_;
  TrackTriangulator triangulator_;
  std::unique_ptr<TrackSampler> trackSampler_;
  std::unique_ptr<tracker::DynamicThreshold> dynamicThreshold_;
  std::mt19937 generator_;
  VisualUpdateStats stats_;
  DebugPublisher *debugPublisher_ = nullptr;
  // Ids of failed tracks, kept sorted (an ordered set that allocates only
  // when it outgrows its reserve).
  std::vector<int32_t> rejectedTracks_;

  // Work buffers, reused from track to track and call to call.
  std::map<int32_t, int32_t> landmarkMap_;
  std::vector<size_t> order_;
  TrackBuffers track_;
  TriangulationInput trackInput_;
  // The distant-stereo check's own lists, so that a batch being stacked and
  // the current track's lists stay untouched.
  TrackBuffers check_;
  TriangulationInput checkInput_;
  Eigen::MatrixXd H_;
  Eigen::VectorXd predicted_;
  Eigen::MatrixXd batchH_;
  Eigen::VectorXd batchPredicted_;
  Eigen::VectorXd batchMeasured_;
  Eigen::MatrixXd applyH_;
  Eigen::VectorXd applyPredicted_;
  Eigen::VectorXd applyMeasured_;
  // Map update.
  std::vector<size_t> mapOrder_;
  std::vector<EKF::PoseRecord> mapPoses_;
  // VPS update.
  std::vector<size_t> vpsOrder_;
  std::vector<int32_t> vpsRecord_;
  std::vector<Eigen::Vector3d> vpsCentres_;
  std::vector<Eigen::Matrix3d> vpsRotations_;
};

}  // namespace odometry
