/*
 * Carries key frames from the filter to SLAM and brings SLAM's answers back, one update call per
 * frame. A candidate input passes through three containers in turn: the window where it competes
 * on score, the delay queue where it waits for its trail to settle, and the pending queue that
 * holds its result handle. The frame store links the two directions: a candidate's frame number is
 * kept there when it is made and looked up again when a result names its key frames. The free
 * functions ahead of the class do the numerical work on trail uncertainty, camera motion and
 * candidate scores. An applied result changes the coordinate transformer and the stored map, so
 * the order of steps inside update matters.
 */
#include "odometry/slam/slam_handler.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <utility>

#include <Eigen/Dense>

#include "odometry/ekf.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "odometry/fusion/external_pose_state.hpp"
#include "odometry/fusion/point_cloud_handler.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "odometry/session/coordinate_transformer.hpp"
#include "odometry/slam/slam_factory.hpp"
#include "odometry/state/ekf_state_index.hpp"
#include "odometry/tracking/ekf_vio_adapter.hpp"
#include "odometry/visual/visual_update.hpp"
#include "util/pose_sample.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/debug_api.hpp"
#include "util/lidar_sample.hpp"
#include "util/logging.hpp"

namespace odometry {

// Keeps the address of the parameters, not a copy, so they must outlive the context and any
// handler built on it.
SlamContext::SlamContext(const Parameters &parameters, api::OutputProcessor *outputProcessor)
    : parameters(&parameters),
      outputProcessor(outputProcessor),
      slamInputPool("SLAM input store") {}

SlamHandler::~SlamHandler() = default;

// Computes what remains uncertain in pose a once pose b is known. Each block is laid out as
// position in 0-2 and quaternion in 3-6, which is why the offsets must leave seven rows before the
// end of P. The caller picks R, and with it the axes in which the position part is expressed.
bool relativeTrailUncertainty(const Eigen::MatrixXd &P, int a, int b, const Eigen::Matrix3d &R,
                              Eigen::Matrix<double, 6, 3> &out) {
  QUORVEX_ASSERT(a >= 0 && b >= 0 && a + 7 <= P.rows() && b + 7 <= P.rows() &&
                 P.rows() == P.cols());
  const Eigen::Matrix<double, 7, 7> Paa = P.block<7, 7>(a, a);
  const Eigen::Matrix<double, 7, 7> Pab = P.block<7, 7>(a, b);
  Eigen::Matrix<double, 7, 7> Pbb = P.block<7, 7>(b, b);
  // The quaternion block of a trail pose is rank-deficient (its norm is not
  // free); the same relative floor the filter's conditioning uses keeps the
  // factorisation defined, and the cross terms vanish along that direction.
  const double floor = 1e-12 + 1e-9 * Pbb.diagonal().cwiseAbs().maxCoeff();
  // The floor scales with the largest variance of the block: with 0.04 on the diagonal it is 1e-12
  // + 4e-11 = 4.1e-11, far below the variances that carry information.
  Pbb.diagonal().array() += floor;
  const Eigen::LDLT<Eigen::Matrix<double, 7, 7>> ldlt(Pbb);
  // Pab transposed stands in for Pba, which relies on P being symmetric. Solving against the
  // factorisation avoids forming the inverse of Pbb.
  const Eigen::Matrix<double, 7, 7> S = Paa - Pab * ldlt.solve(Pab.transpose());
  // The four quaternion variances collapse to one number, without regard to direction: a block
  // with 1e-4 on its diagonal and zeros elsewhere gives sqrt(4 * 1e-8) = 2e-4.
  const double s = S.block<4, 4>(3, 3).norm();
  const Eigen::Matrix3d position = R * S.block<3, 3>(0, 0) * R.transpose();
  // Both parts are tested before out is written, so a caller can fall back to a value of its own;
  // buildPoseTrail uses zeros.
  if (!std::isfinite(s) || !position.allFinite()) return false;
  out.topRows<3>() = s * Eigen::Matrix3d::Identity();
  out.bottomRows<3>() = position;
  return true;
}

bool carriesKeyFrameCandidateImage(const tracker::FrameSet &frameSet) {
  return frameSet.images[0] || frameSet.hasTrackingCameraFrame();
}

// Works in IMU axes first and rotates both velocities into the camera at the end. The result
// order, angular in 0-2 and linear in 3-5, is what keyFrameCandidateScore unpacks.
std::array<double, 6> keyFrameCameraMotion(const Eigen::Vector3d &gyroscope, const EKF &ekf,
                                           const tracker::Frame &frame) {
  std::array<double, 6> motion{};
  const Eigen::Matrix4d M = frame.imuToCamera();
  const Eigen::Matrix3d A = M.topLeftCorner<3, 3>();
  // The camera centre in IMU coordinates.
  const Eigen::Vector3d offset = -A.transpose() * M.topRightCorner<3, 1>();
  const Eigen::Vector3d omega = gyroscope - ekf.gyroscopeBias();
  const Eigen::Matrix3d worldToImu = quaternionToRotationMatrix(ekf.orientation());
  // A camera away from the IMU also moves when the device merely turns: a turn of (0, 0, 2) rad/s
  // with the camera at (0.1, 0, 0) m adds (0, 0.2, 0) m/s.
  const Eigen::Vector3d v = worldToImu * ekf.velocity() + omega.cross(offset);
  const Eigen::Vector3d omegaCamera = A * omega;
  const Eigen::Vector3d vCamera = A * v;
  for (int i = 0; i < 3; ++i) {
    motion[static_cast<size_t>(i)] = omegaCamera(i);
    motion[static_cast<size_t>(i + 3)] = vCamera(i);
  }
  return motion;
}

// Needs cameraMotion and the feature distances filled in beforehand, since both are read from the
// input. Features that fail a test are left out of the mean instead of counting as zero motion, so
// a frame with few usable features is not favoured for that.
float keyFrameCandidateScore(const slam::Slam::Input &input, const tracker::Camera &camera) {
  const Eigen::Vector3d omega(input.cameraMotion[0], input.cameraMotion[1], input.cameraMotion[2]);
  const Eigen::Vector3d v(input.cameraMotion[3], input.cameraMotion[4], input.cameraMotion[5]);
  float sum = 0.0f;
  int count = 0;
  for (const tracker::Feature &feature : input.pointFeatures) {
    // Written as a negated comparison so that a NaN distance is rejected too. Features without a
    // landmark carry -1 from setFeatureDistances and drop out here.
    if (!(feature.depth >= 2e-6f)) continue;
    Eigen::Vector3d ray;
    if (!camera.pixelToRay(Eigen::Vector2d(feature.point[0].x, feature.point[0].y), ray)) {
      continue;
    }
    const double norm = ray.norm();
    if (!(norm > 0)) continue;
    // The stored depth is a distance along the ray, not a z coordinate, so the ray is brought to
    // unit length before scaling.
    const Eigen::Vector3d p = static_cast<double>(feature.depth) * ray / norm;
    // The division by p.z() below needs a point clearly in front of the camera.
    if (p.z() < 1e-6) continue;
    // A static point moves by -v - w x p in camera coordinates, and dividing by its z gives image
    // motion. With v = (0.5, 0, 0), no turn and p = (0, 0, 2) this is (-0.25, 0), and a frame with
    // that one feature scores -50 * 0.25 = -12.5.
    const Eigen::Vector2d motion = (-v.head<2>() - omega.cross(p).head<2>()) / p.z();
    sum += static_cast<float>(motion.norm());
    ++count;
  }
  if (count == 0) return KEY_FRAME_CANDIDATE_NO_SCORE;
  return -50.0f * sum / static_cast<float>(count);
}

// Named rather than anonymous: the sources of a folder compile in batches.
namespace slam_handler {

constexpr size_t MAX_LIDAR_SAMPLES = 15;
constexpr float NO_SCORE = KEY_FRAME_CANDIDATE_NO_SCORE;

// A candidate still competing with its neighbours; closeWindow moves one input on and drops the
// rest.
struct WindowEntry {
  int frameNumber;
  float score;
  std::shared_ptr<slam::Slam::Input> input;
};

// The winner of a window, waiting until the current frame is delayFrames past frameNumber.
struct DelayedCandidate {
  int frameNumber;
  std::shared_ptr<slam::Slam::Input> input;
};

// A pushed key frame whose answer is outstanding; frameNumber is the candidate's frame, from which
// collectResults measures the age.
struct PendingResult {
  int frameNumber;
  std::shared_ptr<slam::Slam::AsyncResult> handle;
};

void clearPointCloud(util::PointCloud &cloud) {
  cloud.points.clear();
  cloud.normals.clear();
  cloud.colors.clear();
}

class SlamHandlerImpl final : public SlamHandler {
 public:
  // With useSlam off the constructor returns early and slam stays null, while releaseCandidates
  // pushes through it without a test, so update is meant for a handler built with useSlam on.
  SlamHandlerImpl(SlamContext &context, CoordinateTransformer &coordinateTransformer,
                  PointCloudHandler &pointCloudHandler)
      : parameters(*context.parameters),
        context(context),
        coordinateTransformer(coordinateTransformer),
        pointCloudHandler(pointCloudHandler),
        imageCandidateMode(parameters.slam.keyframeCandidateInterval == 0) {
    const ParametersSlam &s = parameters.slam;
    if (!s.useSlam) return;
    // The multi-camera tracker's partial frame sets would hand SLAM key
    // frames without some of their cameras.
    QUORVEX_ASSERT(!parameters.tracker.allowPartialFrameSets);
    slam = createSlam(parameters, context.outputProcessor);
    const int64_t trail = parameters.odometry.cameraTrailLength;
    // A result is applied only if one of its key frames is still in the frame store, so the trail
    // must reach back past the delay plus the wait. With a delay of 5 and a wait of 3 a trail of 9
    // is refused and 10 is accepted.
    if (trail <= static_cast<int64_t>(s.delayFrames) + s.waitForResultsFrames + 1) {
      util::throwError(
          "Invalid SLAM config: odometry.cameraTrailLength (%d) <= slam.delayFrames (%d) + "
          "slam.waitForResultsFrames (%d) + 1",
          static_cast<int>(trail), static_cast<int>(s.delayFrames),
          static_cast<int>(s.waitForResultsFrames));
    }
  }

  ~SlamHandlerImpl() override {
    // Every pushed input is answered before SLAM goes: an error stored in a
    // result has nobody left to report to.
    for (PendingResult &pending : pendingResults) {
      try {
        // get blocks until the worker has answered, so shutdown can take as long as the slowest
        // outstanding request. The error is caught here because an exception leaving a destructor
        // would end the program.
        if (pending.handle->future.valid()) pending.handle->future.get();
      } catch (const std::exception &error) {
        util::logWarn("SLAM result dropped at shutdown: %s", error.what());
      }
    }
    pendingResults.clear();
    candidateWindow.clear();
    delayedCandidates.clear();
    slam.reset();
  }

  // The steps depend on each other: the adapter's camera poses are refreshed before feature
  // distances are measured, a candidate is made before its window can close, and releasing comes
  // before collecting, so a key frame pushed in this call can already be among the results looked
  // at.
  bool update(const Eigen::Vector3d &gyroscope, EKF &ekf, EKFStateIndex &store,
              EKFVioAdapter &vioAdapter, ExternalPoseState *externalPoseState,
              VisualUpdate &visualUpdate, int trackingState,
              std::shared_ptr<tracker::FrameSet> frameSet,
              const std::vector<std::shared_ptr<util::LidarSample>> &newLidarSamples,
              const std::vector<const tracker::Frame *> &frames,
              const TrackerControl::Output &visualData, bool candidateAllowed, bool &inputCreated,
              bool &lostRequested) override {
    QUORVEX_ASSERT(frameSet);
    const ParametersSlam &s = parameters.slam;
    refreshAdapter(vioAdapter, frames);
    queueLidar(newLidarSamples, store);

    inputCreated = false;
    lostRequested = false;
    const int n = frameSet->index;

    // Image test.
    bool qualifies = true;
    if (!carriesKeyFrameCandidateImage(*frameSet) && !frameSet->usesExtraList()) {
      qualifies = false;
      // The switch lasts for the life of the handler: from here on windows have size 1 and the
      // spacing between candidates is no longer applied.
      imageCandidateMode = true;
    }
    // Once per handler rather than on every descriptor-tracked frame: the
    // mode does not change, and a line per frame would only be noise.
    if (imageCandidateMode && frameSet->usesExtraList() && !modeWarningPrinted) {
      util::logWarn("Switching SLAM mode.");
      modeWarningPrinted = true;
    }

    // Window test.
    size_t windowSize = 1;
    bool windowOpen = true;
    if (!imageCandidateMode) {
      windowSize = std::max<size_t>(1, s.keyframeCandidateSpread);
      // Opening half a spread early centres the window on the interval. With interval 6, spread 3
      // and the last choice at frame 10, m is 6 - 1 = 5 and the window opens at frame 15, so 15,
      // 16 and 17 compete around frame 16.
      const int64_t m =
          std::max<int64_t>(0, static_cast<int64_t>(s.keyframeCandidateInterval) -
                                   static_cast<int64_t>(windowSize / 2));
      const int64_t first = lastCandidateFrame < 0 ? 1 : lastCandidateFrame + m;
      // There is no upper frame limit: a window that misses frames, for instance while tracking is
      // lost, stays open until it has collected enough candidates.
      windowOpen = n >= first && candidateWindow.size() < windowSize;
    }
    // A limit of 0 means no limit. The count is taken before this frame's results are collected,
    // so a result finishing now makes room from the next frame on.
    const bool backPressureOk =
        s.maxPendingSlamRequests == 0 || pendingResults.size() <= s.maxPendingSlamRequests;

    if (candidateAllowed && windowOpen && trackingState == 2 && qualifies && backPressureOk) {
      addCandidate(gyroscope, ekf, store, vioAdapter, externalPoseState, frameSet, frames,
                   visualData, windowSize, inputCreated);
    }

    const ParametersTracker &t = parameters.tracker;
    if (!frames.empty() && frames[0]) {
      // A new key frame gets the stereo depth its point cloud is made from;
      // an unrectified pair has none to give.
      if (inputCreated && (t.depthPointClouds || t.slamKeyFrameStereoDepth) &&
          stereoDepthAvailable(parameters)) {
        pointCloudHandler.computeDepth(*frameSet, frames);
      }
      if (inputCreated || t.pointCloudEveryFrame) {
        pointCloudHandler.colorDepthPointCloud(*frameSet, frames);
      }
    }

    // The size can shrink to 1 in the middle of a window when the image mode switches on, and the
    // candidates gathered so far are then decided at once.
    if (!candidateWindow.empty() && candidateWindow.size() >= windowSize) closeWindow();

    // Runs after closeWindow so that with delayFrames 0 a winner can be pushed in the very frame
    // that closed its window.
    releaseCandidates(ekf, store, vioAdapter, externalPoseState, frames, trackingState, n);

    const bool applied = collectResults(ekf, store, visualUpdate, frames, n, lostRequested);
    // Drops this call's own reference; a candidate made from the frame set holds another through
    // its input.
    frameSet.reset();
    return applied;
  }

  const std::vector<MapPoint> &mapPoints() const override { return mapPointList; }
  const std::unordered_map<int32_t, int32_t> &mapPointIndex() const override {
    return mapPointIndexMap;
  }
  std::shared_ptr<const reconstruction::Mesh> mesh() const override { return latestMesh; }
  bool needsMapLocalization() const override {
    const ParametersSlam &s = parameters.slam;
    return s.fixedMap || s.useLandmarks || s.useAbsolutePosePrior;
  }
  int aligned() const override { return alignedFlag; }

  // Does nothing until both the SLAM and a debug API exist, so it may be called before one is
  // connected.
  void connectDebugApi() override {
    if (slam && context.debugApi) slam->setDebugPublisher(context.debugApi->slamPublisher());
  }

 private:
  static void refreshAdapter(EKFVioAdapter &adapter,
                             const std::vector<const tracker::Frame *> &frames) {
    adapter.updateTrailCameraPoses(frames);
  }

  // Samples wait here across frames because a scan is consumed by a candidate released later. The
  // queue is trimmed from the front, which relies on samples arriving in time order.
  void queueLidar(const std::vector<std::shared_ptr<util::LidarSample>> &samples,
                  const EKFStateIndex &store) {
    const int index = parameters.odometry.slamLidarIndex;
    for (const std::shared_ptr<util::LidarSample> &sample : samples) {
      // A lidar's kind is its index among the calibrated lidars.
      if (sample && (index < 0 || sample->model == index)) lidarSamples.push_back(sample);
    }
    if (lidarSamples.empty()) return;
    const double t0 = store.frameTimeAt(static_cast<int>(store.size()) - 1);
    size_t drop = 0;
    while (drop < lidarSamples.size() && lidarSamples[drop]->time < t0) ++drop;
    // Applies after the age cut and favours the newest scans: of 20 queued with 3 too old, 17
    // would remain, so drop rises from 3 to 20 - 15 = 5.
    if (lidarSamples.size() - drop > MAX_LIDAR_SAMPLES) {
      drop = lidarSamples.size() - MAX_LIDAR_SAMPLES;
    }
    lidarSamples.erase(lidarSamples.begin(), lidarSamples.begin() + static_cast<ptrdiff_t>(drop));
  }

  // Fills an input from the pool and enters it in the window. The trail, point cloud and external
  // pose are only emptied here, since releaseCandidates completes them after the delay.
  void addCandidate(const Eigen::Vector3d &gyroscope, const EKF &ekf, EKFStateIndex &store,
                    const VioAdapter &vioAdapter, ExternalPoseState *externalPoseState,
                    const std::shared_ptr<tracker::FrameSet> &frameSet,
                    const std::vector<const tracker::Frame *> &frames,
                    const TrackerControl::Output &visualData, size_t windowSize,
                    bool &inputCreated) {
    const int n = frameSet->index;
    // A slow SLAM holds inputs in its queue; the candidate waits for none.
    std::shared_ptr<slam::Slam::Input> input = context.slamInputPool.tryNext();
    if (!input) {
      util::logWarn("SLAM input store is full, skipping the key-frame candidate of frame %d.", n);
      return;
    }
    input->poseTrail.clear();
    input->pointFeatures.assign(visualData.tracks.begin(), visualData.tracks.end());
    input->descriptors = visualData.descriptors;
    input->frameSet = frameSet;
    input->externalPoseActive = externalPoseState && externalPoseState->isAligned();
    input->frameNumber = n;
    input->externalPose = ExternalPoseSlamSample();
    clearPointCloud(input->pointCloud);
    input->cameraMotion = {};
    if (!frames.empty() && frames[0]) {
      input->cameraMotion = keyFrameCameraMotion(gyroscope, ekf, *frames[0]);
    }
    // Must follow the copy of the tracks and precede the scoring, which reads the distances set
    // here.
    setFeatureDistances(vioAdapter, frames, *input);
    // The frame has to stay in the store through the delay, or the trail built later could not
    // start from it and a result naming it would find no match.
    store.keepFrame(n);
    float score = 0.0f;
    // A window of one has nothing to compare, so the score is not computed and stays 0.
    if (windowSize > 1) {
      score = !frames.empty() && frames[0] && frames[0]->camera
                  ? keyFrameCandidateScore(*input, *frames[0]->camera)
                  : NO_SCORE;
    }
    candidateWindow.push_back({n, score, std::move(input)});
    inputCreated = true;
  }

  // Overwrites the depth of the copied features with the distance from the camera centre to the
  // landmark, in world units: a landmark at (3, 4, 0) seen from the origin gets 5. The -1 set
  // first remains when the camera index has no frame or the landmark has no position.
  void setFeatureDistances(const VioAdapter &vioAdapter,
                           const std::vector<const tracker::Frame *> &frames,
                           slam::Slam::Input &input) const {
    for (tracker::Feature &feature : input.pointFeatures) {
      feature.depth = -1.0f;
      const int camera = feature.cameraIndex[0];
      if (camera < 0 || static_cast<size_t>(camera) >= frames.size() || !frames[camera]) continue;
      Eigen::Vector3d X;
      if (!vioAdapter.landmarkPosition(feature.id, parameters, false, X)) continue;
      const Eigen::Vector3d c =
          vioAdapter.latestCameraPose(frames[camera]->imuToCamera()).topRightCorner<3, 1>();
      feature.depth = static_cast<float>((X - c).norm());
    }
  }

  // Expects a non-empty window, which update checks before calling.
  void closeWindow() {
    size_t best = 0;
    for (size_t i = 1; i < candidateWindow.size(); ++i) {
      // The strict comparison keeps the earliest candidate on a tie, including a window in which
      // none could be scored.
      if (candidateWindow[i].score > candidateWindow[best].score) best = i;
    }
    delayedCandidates.push_back(
        {candidateWindow[best].frameNumber, std::move(candidateWindow[best].input)});
    // Spacing is counted from the chosen frame, not from the one that closed the window. Moving
    // the input above leaves the frame number readable, but both must be read before the clear.
    lastCandidateFrame = candidateWindow[best].frameNumber;
    candidateWindow.clear();
  }

  // Completes and pushes the candidates that are old enough: with delayFrames 5, the one from
  // frame 20 leaves at frame 25. A candidate is popped before the tests, so one that fails is
  // dropped and not retried on the next frame.
  void releaseCandidates(const EKF &ekf, EKFStateIndex &store, EKFVioAdapter &vioAdapter,
                         ExternalPoseState *externalPoseState,
                         const std::vector<const tracker::Frame *> &frames, int trackingState,
                         int n) {
    const int64_t D = parameters.slam.delayFrames;
    while (!delayedCandidates.empty() && n - delayedCandidates.front().frameNumber >= D) {
      DelayedCandidate candidate = std::move(delayedCandidates.front());
      delayedCandidates.pop_front();
      store.releaseFramesBefore(candidate.frameNumber);
      // Without tracking the current trail is not worth sending, yet the loop goes on so that
      // overdue candidates do not pile up.
      if (trackingState != 2) continue;
      slam::Slam::Input &input = *candidate.input;
      buildPoseTrail(ekf, store, frames, n, input);
      if (input.poseTrail.empty()) continue;
      clearPointCloud(input.pointCloud);
      // The newest pose in the trail is the reference for the rest: lidar points and the external
      // pose are taken for its time, so the parts of the input describe the same moment.
      const slam::TrailPose &first = input.poseTrail.front();
      if (!lidarSamples.empty()) {
        refreshAdapter(vioAdapter, frames);
        pointCloudHandler.processLidar(vioAdapter, lidarSamples, input.pointCloud,
                                       first.frameNumber, first.time, first.pose);
      }
      if (externalPoseState) {
        const std::optional<slam::PoseSample> sample =
            externalPoseState->takeSamplesUpTo(first.time);
        if (sample && !frames.empty() && frames[0]) {
          input.externalPose = externalPoseToSlamSample(*sample, vioAdapter, false,
                                                        frames[0]->imuToCamera(), parameters);
        }
      }
      // tryPush returns at once; a null handle means the request was not accepted, and the key
      // frame is given up so that odometry does not wait for SLAM.
      std::shared_ptr<slam::Slam::AsyncResult> handle = slam->tryPush(candidate.input);
      if (!handle) {
        util::logWarn("SLAM result store is full, skipping the key frame of frame %d.",
                      candidate.frameNumber);
        continue;
      }
      pendingResults.push_back({candidate.frameNumber, std::move(handle)});
    }
  }

  // From the candidate frame back to the oldest trail pose.
  void buildPoseTrail(const EKF &ekf, const EKFStateIndex &store,
                      const std::vector<const tracker::Frame *> &frames, int n,
                      slam::Slam::Input &input) const {
    input.poseTrail.clear();
    const int64_t D = parameters.slam.delayFrames;
    // Store index 0 is the current frame, so trail slot k pairs with store index k + 1. A store of
    // 6 frames gives K = 5 and slots 0 to 4.
    const int K = static_cast<int>(store.size()) - 1;
    Eigen::Matrix3d C = Eigen::Matrix3d::Identity();
    if (!frames.empty() && frames[0]) C = frames[0]->imuToCamera().topLeftCorner<3, 3>();
    const EkfStateLayout &layout = ekf.stateIndex();
    const Eigen::MatrixXd &P = ekf.covariance();
    for (int k = 0; k < K; ++k) {
      const int frameNumber = store.frameNumberAt(k + 1);
      // With a delay, frames newer than the candidate are left out so that the trail starts at the
      // candidate. With delay 0 nothing is skipped and it starts at the current pose.
      if (D != 0 && frameNumber > input.frameNumber) continue;
      slam::TrailPose pose;
      // The uncertainty links a pose to the next older one, so the oldest slot has no partner:
      // with K = 5 the pairs run from (0, 1) to (3, 4). The rotation is that of the older pose,
      // taken into the first camera's axes.
      if (k + 1 < K) {
        const Eigen::Matrix3d R = C * quaternionToRotationMatrix(ekf.trailOrientation(k + 1));
        if (!relativeTrailUncertainty(P, layout.posePositionIndex(k),
                                      layout.posePositionIndex(k + 1), R, pose.uncertainty)) {
          pose.uncertainty.setZero();
        }
      }
      // Slot 0 is reported from the filter's current pose, with its time and frame number n,
      // instead of from the trail.
      if (k == 0) {
        pose.pose = coordinateTransformer.poseMatrix(ekf.position(), ekf.orientation());
        pose.time = ekf.trailTime(-1);
        pose.frameNumber = n;
      } else {
        pose.pose = coordinateTransformer.poseMatrix(ekf.trailPosition(k), ekf.trailOrientation(k));
        pose.time = ekf.trailTime(k);
        pose.frameNumber = frameNumber;
      }
      input.poseTrail.push_back(pose);
    }
  }

  // Takes the handle's result, rethrowing a stored error; ORs its failure flag.
  static std::shared_ptr<slam::Slam::Result> take(PendingResult &pending, bool &lostRequested) {
    std::shared_ptr<slam::Slam::Result> result = pending.handle->future.get();
    if (result && result->numericalFailure) lostRequested = true;
    return result;
  }

  static bool isReady(const PendingResult &pending) {
    // A zero wait only polls the state, so the session's thread is not held up.
    return pending.handle->future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Two policies decide when the front result is due. With useSlamResultsWhenReady it is taken as
  // soon as it is finished, and a finished result behind an unfinished one waits its turn.
  // Otherwise it is taken at a fixed age, so a delay of 5 and a wait of 3 take frame 20's result
  // at frame 28, blocking if SLAM is not done.
  bool collectResults(EKF &ekf, EKFStateIndex &store, VisualUpdate &visualUpdate,
                      const std::vector<const tracker::Frame *> &frames, int n,
                      bool &lostRequested) {
    const ParametersSlam &s = parameters.slam;
    const int64_t age = static_cast<int64_t>(s.delayFrames) + s.waitForResultsFrames;
    bool applied = false;
    while (!pendingResults.empty()) {
      PendingResult &front = pendingResults.front();
      if (s.useSlamResultsWhenReady) {
        if (!isReady(front)) break;
      } else if (n - front.frameNumber < age) {
        break;
      }
      // Each popped result is read, so that its failure flag and a stored
      // error reach the caller even when an earlier result was applied.
      std::shared_ptr<slam::Slam::Result> result = take(front, lostRequested);
      pendingResults.pop_front();
      // At most one result is applied per call; later ones that are due are read and discarded.
      // One that matches no stored frame does not count as applied, so the next gets its chance.
      if (!applied && result) applied = applyResult(ekf, store, visualUpdate, frames, *result);
    }
    return applied;
  }

  // Matches the result's key frames to frames still in the store, then updates filter, transform,
  // mesh and map points in that order.
  bool applyResult(EKF &ekf, EKFStateIndex &store, VisualUpdate &visualUpdate,
                   const std::vector<const tracker::Frame *> &frames,
                   const slam::Slam::Result &result) {
    const ParametersSlam &s = parameters.slam;
    matchedPoses.clear();
    matchedFrames.clear();
    for (size_t i = 0; i < result.keyFrames.size(); ++i) {
      const int frameNumber = result.keyFrames[i].frameNumber;
      const int t = store.indexOfFrame(frameNumber);
      if (t < 0) continue;
      matchedPoses.push_back({t, i, frameNumber});
      matchedFrames.push_back(frameNumber);
    }
    // Leaving here keeps the aligned flag, transform, mesh and map points of the previous result
    // as they were.
    if (matchedPoses.empty()) return false;
    alignedFlag = result.aligned ? 1 : 0;

    if ((s.fixedMap || s.mapBasedVioUpdates) && s.mapUpdateMode != 0) {
      // Comes before the transform is computed, because pose A below is read from the filter and
      // should include whatever this update changed.
      visualUpdate.mapUpdate(ekf, store, frames, result, matchedPoses);
      store.setSlamFrames(matchedFrames);
    }

    // The correction of the odometry world against the map, from the first
    // matched key frame: its odometry pose A and map pose B satisfy A C = B.
    const KeyFrameReference &match = matchedPoses.front();
    // Store index 0 gives k = -1 and selects the current pose, while index 4 gives k = 3, the
    // trail slot of that frame.
    const int k = match.frameIndex - 1;
    const Eigen::Matrix4d A = coordinateTransformer.poseMatrix(
        k < 0 ? ekf.position() : ekf.trailPosition(k),
        k < 0 ? ekf.orientation() : ekf.trailOrientation(k));
    const Eigen::Matrix4d &B = result.keyFrames[match.keyFrameIndex].pose;
    const Eigen::Matrix4d Ainverse = A.inverse();
    const Eigen::Matrix4d C = Ainverse * B;
    const Eigen::Matrix4d Cinverse = B.inverse() * A;
    // The translation column of the inverse is the position of pose A in the odometry world, the
    // place where the old and new transforms are compared.
    const Eigen::Vector4d c = Ainverse.col(3);
    const double moved = (coordinateTransformer.mapPointTransform * c - Cinverse * c).norm();
    // Small changes are ignored to keep the map steady in the odometry world: if the stored
    // transform puts c at (1, 0, 0) and the new one at (1.3, 0, 0), moved is 0.3 and a threshold
    // of 0.5 keeps the old pair. Both matrices are replaced together because they are inverses of
    // each other.
    if (moved > parameters.odometry.slamDistanceThreshold) {
      coordinateTransformer.odometryToMap = C;
      coordinateTransformer.mapPointTransform = Cinverse;
    }

    // A result without a mesh leaves the earlier one in place.
    if (result.mesh) {
      latestMesh = result.mesh;
      if (context.debugApi) context.debugApi->publishMesh(latestMesh);
    }

    mapPointList.clear();
    mapPointIndexMap.clear();
    // Despite its name, this matrix takes map coordinates to the odometry world, as C = A^-1 B
    // does. It is the stored correction, which may be older than the C computed above.
    const Eigen::Matrix4d &toOdometry = coordinateTransformer.odometryToMap;
    for (size_t j = 0; j < result.mapPoints.size(); ++j) {
      const MapPoint &point = result.mapPoints[j];
      // Points with a negative track id stay in the list without an index entry; if two points
      // share an id, the later one wins.
      if (point.trackId >= 0) mapPointIndexMap[point.trackId] = static_cast<int32_t>(j);
      mapPointList.push_back(point);
      mapPointList.back().position =
          (toOdometry * point.position.homogeneous()).head<3>();
    }
    return true;
  }

  // Must be declared ahead of imageCandidateMode, whose initialiser reads through this reference;
  // members are initialised in declaration order.
  const Parameters &parameters;
  SlamContext &context;
  CoordinateTransformer &coordinateTransformer;
  PointCloudHandler &pointCloudHandler;
  std::unique_ptr<slam::Slam> slam;
  bool imageCandidateMode;
  bool modeWarningPrinted = false;
  // Negative until the first window closes, which lets a first window open from frame 1.
  int lastCandidateFrame = -1;
  std::vector<MapPoint> mapPointList;
  std::shared_ptr<const reconstruction::Mesh> latestMesh;
  std::unordered_map<int32_t, int32_t> mapPointIndexMap;
  std::deque<DelayedCandidate> delayedCandidates;
  std::vector<WindowEntry> candidateWindow;
  std::deque<PendingResult> pendingResults;
  int alignedFlag = 0;
  // matchedPoses and matchedFrames are scratch lists of applyResult, refilled on each call and
  // kept as members to reuse their storage.
  std::vector<KeyFrameReference> matchedPoses;
  std::vector<int32_t> matchedFrames;
  std::vector<std::shared_ptr<util::LidarSample>> lidarSamples;
};

}  // namespace slam_handler

std::unique_ptr<SlamHandler> createSlamHandler(SlamContext &context,
                                               CoordinateTransformer &coordinateTransformer,
                                               PointCloudHandler &pointCloudHandler) {
  return std::make_unique<slam_handler::SlamHandlerImpl>(context, coordinateTransformer, pointCloudHandler);
}

}  // namespace odometry
