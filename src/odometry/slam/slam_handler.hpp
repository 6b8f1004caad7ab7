// The bridge from the EKF odometry to SLAM. The EKF session owns one when
// mapping is on (useSlam) and calls update once per processed frame. The
// handler keeps a short queue of lidar scans, picks key-frame candidates
// (at most one per candidate window, preferring the frame whose image moves
// least), holds each back for delayFrames frames, completes it with the
// odometry pose trail, a point cloud and an external pose, and pushes it to
// the asynchronous SLAM. It collects the results, either as soon as they are
// ready or after waitForResultsFrames further frames, and applies the first
// usable one: the map points, moved into the odometry world, feed the visual
// update (and optionally a map update of the filter), the odometry-to-map
// correction of the coordinate transformer follows the map, and the latest
// mesh is kept.
//
// The SLAM comes from the factory the SLAM side registers (slam_factory.hpp).
// The context, the coordinate transformer and the point-cloud handler are the
// session's and must outlive the handler. Runs on the session's thread only;
// its one contact with the SLAM worker is through the SLAM's push and the
// result handles. The destructor takes every pending result, then destroys
// the SLAM, which finishes the map.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "odometry/slam/slam_input.hpp"
#include "odometry/tracking/tracker_control.hpp"
#include "util/allocator.hpp"

namespace api {
class OutputProcessor;
}
namespace tracker {
class Camera;
class Frame;
class FrameSet;
}  // namespace tracker
namespace util {
struct LidarSample;
}

namespace odometry {

class CoordinateTransformer;
class DebugAPI;
class EKF;
class EKFStateIndex;
class EKFVioAdapter;
class ExternalPoseState;
class PointCloudHandler;
class VisualUpdate;
struct Parameters;

// The session's services that the handler shares; they survive a restart of
// the session, the handler does not.
struct SlamContext {
  SlamContext(const Parameters &parameters, api::OutputProcessor *outputProcessor);

  const Parameters *parameters;
  // Handed to SLAM, which delivers mapper outputs through it; may be null.
  api::OutputProcessor *outputProcessor;
  // Set when an application connects one; may be null.
  DebugAPI *debugApi = nullptr;
  // "SLAM input store": zero-filled inputs with frame number -1.
  util::Allocator<slam::Slam::Input> slamInputPool;
};

class SlamHandler {
 public:
  using MapPoint = slam::Slam::Result::MapPoint;

  virtual ~SlamHandler();

  // The per-frame step; true when a SLAM result was applied. `frameSet` is
  // released before returning. `candidateAllowed`: the session keeps this
  // frame as a new trail pose. Out: `inputCreated` when the frame became a
  // key-frame candidate (the session then keeps the next frame as well),
  // `lostRequested` when a result taken in this call reports a numerical
  // failure of SLAM. `trackingState`: 0 initialising, 2 tracking, 3 lost.
  // Errors of SLAM stored in a taken result are rethrown here.
  virtual bool update(const Eigen::Vector3d &gyroscope, EKF &ekf, EKFStateIndex &featureTrackStore,
                      EKFVioAdapter &vioAdapter, ExternalPoseState *externalPoseState,
                      VisualUpdate &visualUpdate, int trackingState,
                      std::shared_ptr<tracker::FrameSet> frameSet,
                      const std::vector<std::shared_ptr<util::LidarSample>> &lidarSamples,
                      const std::vector<const tracker::Frame *> &frames,
                      const TrackerControl::Output &visualData, bool candidateAllowed,
                      bool &inputCreated, bool &lostRequested) = 0;
  // The map points of the last applied result, in the odometry world; valid
  // until the next update.
  virtual const std::vector<MapPoint> &mapPoints() const = 0;
  // Track id -> position in mapPoints.
  virtual const std::unordered_map<int32_t, int32_t> &mapPointIndex() const = 0;
  // The latest reconstructed mesh, or null.
  virtual std::shared_ptr<const reconstruction::Mesh> mesh() const = 0;
  // fixedMap, useLandmarks or useAbsolutePosePrior: the session reports
  // tracking only once SLAM has aligned the odometry with the map.
  virtual bool needsMapLocalization() const = 0;
  // The aligned flag of the last applied result (0 before any).
  virtual int aligned() const = 0;
  // Hands the context's SLAM debug publisher to SLAM (the session calls it
  // at construction and whenever a debug API is connected).
  virtual void connectDebugApi() = 0;
};

// Refuses allowPartialFrameSets ("x:" internal error) and a camera trail not
// longer than delayFrames + waitForResultsFrames + 1 ("Quorvex error: Invalid
// SLAM config: ..."); refuses when the build has no SLAM.
std::unique_ptr<SlamHandler> createSlamHandler(SlamContext &context,
                                               CoordinateTransformer &coordinateTransformer,
                                               PointCloudHandler &pointCloudHandler);

// The relative uncertainty of EKF trail poses a and b = a + 1 for SLAM, from
// the filter covariance P: the conditional covariance S = Paa - Pab Pbb^-1 Pba
// of the two 7-value blocks that start at offsets `a` and `b`. Rows 0-2 are
// s I3 with s the Frobenius norm of S's quaternion block, rows 3-5 R Spp R^T
// for S's position block. Pbb is solved by LDLT with a small diagonal floor,
// so a rank-deficient quaternion block stays finite. False (and `out`
// untouched) when the result is not finite.
bool relativeTrailUncertainty(const Eigen::MatrixXd &P, int a, int b, const Eigen::Matrix3d &R,
                              Eigen::Matrix<double, 6, 3> &out);

// The candidate-image test of the key-frame choice: the set holds a first
// tracker image, or a camera of its tracking list (frames with pixels, not
// depth) has its frame present with pixels, which is where the SLAM side
// takes the key-frame images from. A depth image or a missing frame does not
// count.
bool carriesKeyFrameCandidateImage(const tracker::FrameSet &frameSet);

// Angular then linear velocity of the camera of `frame`, in that camera's
// coordinates: the gyroscope reading less the filter's gyroscope bias, and
// the filter's velocity plus the turn's share at the camera's offset from
// the IMU.
std::array<double, 6> keyFrameCameraMotion(const Eigen::Vector3d &gyroscope, const EKF &ekf,
                                           const tracker::Frame &frame);

// The score of a key-frame candidate with `camera` as its first camera,
// larger is better: -50 times the mean image motion |(-v_xy - (w x p)_xy) /
// p_z| (single precision) over its point features with a distance of at
// least 2e-6, p the feature's ray scaled to that distance and (w, v) the
// input's camera motion; KEY_FRAME_CANDIDATE_NO_SCORE when no feature counts.
constexpr float KEY_FRAME_CANDIDATE_NO_SCORE = -1000000.0f;
float keyFrameCandidateScore(const slam::Slam::Input &input, const tracker::Camera &camera);

}  // namespace odometry
