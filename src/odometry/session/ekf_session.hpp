// The EKF odometry session: the default back end of a VIO run. It turns
// synchronised samples into odometry outputs by driving the EKF, the tracker
// control, the visual update and the sensor-fusion modules.
//
// Private to the session sources: the rest of the engine sees it as an
// EkfBackEnd (back_end.hpp), made by EkfBackEnd::create and ::restart. The
// sources are split by concern: construction and the small interface
// (ekf_session.cpp), per-sample processing (session_process.cpp), the frame
// stage (session_frame.cpp), corrections from external poses, altitude and
// the barometer with the VPS callbacks (session_corrections.cpp), and output
// assembly (session_output.cpp).
//
// What survives a restart (initialiser, external pose state, velocity
// generator, tracking-quality estimator, debug API, output pools) lives in
// PersistentState, handed from one session to the next; everything else is
// built anew. All operations run under the control object's mutex; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "odometry/back_end.hpp"
#include "odometry/fusion/external_pose_state.hpp"
#include "odometry/fusion/stationarity_detector.hpp"
#include "odometry/output/output.hpp"
#include "odometry/session/vps_handler.hpp"
#include "odometry/slam/slam_handler.hpp"
#include "odometry/state/ekf_state_index.hpp"
#include "odometry/sync/synced_sample.hpp"
#include "odometry/tracking/tracker_control.hpp"
#include "odometry/visual/visual_update.hpp"
#include "util/allocator.hpp"

namespace tracker {
struct TrackerVisualization;
}

namespace util {
class FpsEstimator;
}

namespace odometry {

class CoordinateTransformer;
class DebugPublisher;
class DuplicateFrameCheck;
class EKF;
class EKFVioAdapter;
class EkfInit;
class EkfUpdateUncertainty;
class HeadingState;
class PointCloudHandler;
class TrackingQualityEstimator;
class VelocityGenerator;
class VioInit;

// (w, x, y, z) quaternions q1 (older) and q2 (newer): the angular velocity
// of the rotation between them over dt (zero for dt <= 0).
Eigen::Vector3f angularVelocityFromOrientations(const Eigen::Vector4d &q1,
                                                const Eigen::Vector4d &q2, double dt);

class Session final : public EkfBackEnd, public VpsHandler::Callbacks {
 public:
  // The parameters, the output processor, the debug API and the SLAM input
  // pool are the part the SLAM handler shares (SlamContext).
  struct PersistentState : SlamContext {
    PersistentState(const Parameters &parameters, api::OutputProcessor *outputProcessor);
    ~PersistentState();

    std::unique_ptr<VioInit> vioInit;
    std::unique_ptr<ExternalPoseState> externalPoseState;
    std::unique_ptr<VelocityGenerator> velocityGenerator;
    std::unique_ptr<TrackingQualityEstimator> trackingQualityEstimator;
    util::Allocator<std::vector<PointFeature>> pointFeaturePool;
  };

  Session(std::unique_ptr<PersistentState> state, Barometer *barometer);
  ~Session() override;

  // --- BackEndBase ---
  void connectDebugAPI(DebugAPI &api) override;
  std::string statusString() const override;

  // --- BackEnd ---
  ProcessResult process(const SyncedSample &sample,
                        const std::vector<slam::PoseSample> &poseSamples, const AhrsOutput *ahrs,
                        const std::optional<util::GnssConverter> &gnss,
                        std::shared_ptr<const vps::AltitudeService> altitudeService,
                        Output &output) override;
  bool needsInitialPose() const override;
  void initializeWithPose(const InitialPose &pose) override;
  void outputAtTime(double time, Output &output, bool interpolate) override;
  void setInitialState(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                       int initialized) override;

  // --- EkfBackEnd ---
  double timeShift() const override;
  int trackingState() const override;
  bool isInitialized() const override { return initialized_; }
  bool hasExternalPoseFix() const override;
  Eigen::Vector3d lastTrackedPosition() const override { return lastTrackedPosition_; }
  Eigen::Vector4d orientation() const override;

  // --- VpsHandler::Callbacks ---
  void setPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, int k) override;
  void headingUpdate(double headingDegrees, const Eigen::Vector3d &axis, double variance, int k,
                     double gateFactor) override;
  void horizontalSpeedUpdate(double speed, double variance) override;
  bool vpsVisualUpdate(const VpsSample &sample, const std::vector<const tracker::Frame *> &frames,
                       FrameVisualization *visualization) override;
  void keepFrame(int frameNumber, std::optional<int> releaseBefore) override;
  void addAltitudeReference(double time, double altitude, double varianceScale) override;

  // --- Corrections (session_corrections.cpp) ---
  void applyExternalPoseStateResult(const ExternalPoseState::Result &result);
  void processCalibratedAltitudeSample(const AltitudeSample &sample,
                                       const std::optional<util::GnssConverter> &gnss);
  void updateBarometerReference(const SyncedSample &sample,
                                const std::optional<util::GnssConverter> &gnss);

  // The output's points: the visual update's points of this frame.
  void fillPointCloud(std::vector<PointFeature> &points) const;
  // The acceleration the filter integrates into its velocity for this
  // accelerometer reading: the corrected reading in world axes plus gravity
  // (m/s²); zero while the filter holds its motion standing still.
  Eigen::Vector3f filterAcceleration(const Eigen::Vector3d &accelerometer) const;

  // Hands the persistent state to a successor.
  std::unique_ptr<PersistentState> takePersistentState() { return std::move(persistent_); }
  void setInitializedFlag(bool initialized) { initialized_ = initialized; }
  void setLastTrackedPosition(const Eigen::Vector3d &p) { lastTrackedPosition_ = p; }

  // For tests and diagnostics.
  const EKF &ekf() const { return *ekf_; }
  const EKFStateIndex &trackStore() const { return trackStore_; }
  const SlamHandler *slamHandler() const { return slamHandler_.get(); }
  const CoordinateTransformer *coordinateTransformer() const {
    return coordinateTransformer_.get();
  }
  const PersistentState &persistentState() const { return *persistent_; }
  PersistentState &persistentState() { return *persistent_; }

 private:
  // 0: no output, 1: the pre-initialisation output, 2: continue.
  int runInitialization(const std::vector<slam::PoseSample> &poseSamples,
                        const std::optional<util::GnssConverter> &gnss,
                        const std::shared_ptr<const vps::AltitudeService> &altitudeService,
                        Output &output);
  ProcessResult processFrame(const std::optional<util::GnssConverter> &gnss,
                             const std::shared_ptr<const vps::AltitudeService> &altitudeService,
                             Output &output);
  // The debug publisher, or null.
  DebugPublisher *publisher() const;
  // What the odometry adds to the frame set's visualisation record.
  void fillVisualization(tracker::TrackerVisualization &visualization, bool withImages);
  void attachDebugPublisher();

  std::unique_ptr<PersistentState> persistent_;
  const Parameters *parameters_;
  Barometer *barometer_;
  std::unique_ptr<EKF> ekf_;
  EKFStateIndex trackStore_;
  std::unique_ptr<util::FpsEstimator> frameRateEstimator_;
  std::unique_ptr<util::FpsEstimator> imuRateEstimator_;
  std::unique_ptr<VisualUpdate> visualUpdate_;
  std::unique_ptr<EkfInit> ekfInit_;
  std::unique_ptr<HeadingState> headingState_;
  std::unique_ptr<TrackerControl> trackerControl_;
  std::unique_ptr<EKFVioAdapter> ekfVioAdapter_;
  std::unique_ptr<DuplicateFrameCheck> duplicateFrameCheck_;
  StationarityDetector imuStationarityDetector_;
  std::unique_ptr<CoordinateTransformer> coordinateTransformer_;
  std::unique_ptr<PointCloudHandler> pointCloudHandler_;
  // With useSlam; destroyed before the transformer and the point-cloud
  // handler it uses.
  std::unique_ptr<SlamHandler> slamHandler_;
  util::Allocator<Output::PoseTrail> poseTrailPool_;
  std::unique_ptr<EkfUpdateUncertainty> altitudeUncertainty_;
  std::unique_ptr<EkfUpdateUncertainty> speedUncertainty_;
  std::unique_ptr<EkfUpdateUncertainty> velocityUncertainty_;
  std::unique_ptr<EkfUpdateUncertainty> magnetometerUncertainty_;
  Eigen::Vector3d lastTrackedPosition_ = Eigen::Vector3d::Zero();
  double lastConditionTime_ = 0;
  int32_t usedTrackCount_ = 0;
  bool hasMinAltitude_ = false;
  double minAltitude_ = 0;
  bool hasPreviousFrameTime_ = false;
  double previousFrameTime_ = 0;
  std::vector<PointFeature> pointFeatures_;
  bool slamKeepFrame_ = false;
  bool vpsKeepFrame_ = false;
  bool initialized_ = false;
  bool noVelocityInfo_ = true;
  // The sample being processed (a copy: the velocity generator may fill it).
  SyncedSample sample_;
  std::vector<size_t> visualUpdateCandidates_;
  TrackerControl::Input trackerInput_;
  TrackerControl::Output trackerOutput_;
  TrackCounts trackCounts_;
  std::vector<const tracker::Frame *> trackingFrames_;
  // World positions of the SLAM map points, for the visualisation record.
  std::vector<Eigen::Vector3d> mapPointPositions_;
  const std::vector<MapPointRecord> noMapPoints_;
  const std::unordered_map<int32_t, int32_t> noMapPointIds_;
};

}  // namespace odometry
