// The factor-graph back end of a VIO run, chosen with useFactorGraphBackEnd.
// Every synchronised sample goes to the factor-graph odometry (slam::SlamAft,
// made through createSlamAft on the first sample); for each frame set that
// opens a key frame the session tracks the features, gathers the frame input
// (tracks, an external-pose prior, lidar points) and lets the factor graph
// fill the output, whose tracking status and quality come from the session's
// own estimator. The factor graph starts with the first frame set at which
// the accelerometer readings give gravity (as for the EKF: at once for a
// steady body, after a whole smoothing window for a moving one).
//
// It implements the BackEnd operations only (no EKF queries: its time shift
// counts as 0). The control object owns it like the EKF session and replaces
// it after a loss of tracking (restart): the new session takes over the
// PersistentState and starts a new factor graph from the last good pose.
// Runs under the control object's mutex; no locks of its own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/back_end.hpp"
#include "odometry/output/output.hpp"
#include "odometry/slam/slam_aft.hpp"
#include "odometry/tracking/tracker_control.hpp"

namespace tracker {
class Frame;
}
namespace util {
struct LidarSample;
}

namespace odometry {

class AccelerometerSmoother;
class AftVioAdapter;
class DebugPublisher;
class ExternalPoseState;
class PointCloudHandler;
class TrackingQualityEstimator;

class AftSession final : public BackEnd {
 public:
  // At most this many lidar scans wait for the point-cloud handler.
  static constexpr size_t MAX_BUFFERED_LIDAR_SCANS = 15;

  // What survives a restart. The parameters, the output processor and the
  // debug API are borrowed.
  struct PersistentState {
    const Parameters *parameters = nullptr;
    api::OutputProcessor *outputProcessor = nullptr;
    DebugAPI *debugApi = nullptr;
    // The pose a new factor graph starts from; an all-zero orientation
    // (w, x, y, z, world to IMU) means "not set".
    Eigen::Vector3d initialPosition = Eigen::Vector3d::Zero();
    Eigen::Vector4d initialOrientation = Eigen::Vector4d::Zero();
    slam::SlamAft::Input slamInput;
    Output lastOutput;
    TrackerControl::Output trackerOutput;
    TrackerControl::Input trackerInput;
    std::vector<const tracker::Frame *> trackingFrames;
    int32_t keyPointCount = 0;
    int32_t mapPointCount = 0;
    // Oldest first.
    std::vector<std::shared_ptr<util::LidarSample>> lidarBuffer;
  };

  explicit AftSession(std::unique_ptr<PersistentState> state);
  ~AftSession() override;

  // The parameters and the output processor must outlive the session.
  static std::unique_ptr<AftSession> create(const Parameters &parameters,
                                            api::OutputProcessor *outputProcessor);
  // A new session over the old one's persistent state; the old one, with its
  // factor graph, is destroyed. `old` must come from create or restart.
  static std::unique_ptr<AftSession> restart(std::unique_ptr<BackEnd> old);

  // --- BackEndBase ---
  void connectDebugAPI(DebugAPI &api) override;
  std::string statusString() const override;

  // --- BackEnd ---
  // NO_OUTPUT or OUTPUT. Fails with "Quorvex error: unsupported in the build"
  // when no factor graph can be made, and with the internal check when an
  // external pose asks for a correction (the factor graph takes none).
  ProcessResult process(const SyncedSample &sample,
                        const std::vector<slam::PoseSample> &poseSamples, const AhrsOutput *ahrs,
                        const std::optional<util::GnssConverter> &gnss,
                        std::shared_ptr<const vps::AltitudeService> altitudeService,
                        Output &output) override;
  // Always false: the factor graph initialises itself.
  bool needsInitialPose() const override;
  void initializeWithPose(const InitialPose &pose) override;
  // Triggers are not interpolated here: a warning, the output untouched.
  void outputAtTime(double time, Output &output, bool interpolate) override;
  // Sets the pose the next factor graph starts from; an orientation with no
  // component above 1e-12 in magnitude is ignored (the position too).
  void setInitialState(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                       int initialized) override;

  const PersistentState &persistentState() const { return *persistent_; }
  // The record handed to the factor graph for a sample: the sample's IMU
  // values and the start pose (the conjugate of initialOrientation, or the
  // identity when unset, as x, y, z, w floats).
  slam::SlamAft::ImuInput imuInput(const SyncedSample &sample) const;

 private:
  std::unique_ptr<PersistentState> takePersistentState() { return std::move(persistent_); }
  DebugPublisher *publisher() const;
  void attachDebugPublisher();
  void applyPoseSamples(const std::vector<slam::PoseSample> &poseSamples);
  void trackFrame(const SyncedSample &sample, const Eigen::Vector3d &predictedPosition,
                  const Eigen::Vector4d &predictedOrientation);
  void fillFrameInput(const SyncedSample &sample);
  void bufferLidar(const SyncedSample &sample);
  void finishOutput(const SyncedSample &sample, Output &output);

  // Destroyed in reverse order: estimator first, persistent state last.
  std::unique_ptr<PersistentState> persistent_;
  std::unique_ptr<slam::SlamAft> slamAft_;
  std::unique_ptr<TrackerControl> trackerControl_;
  std::unique_ptr<AftVioAdapter> vioAdapter_;
  std::unique_ptr<PointCloudHandler> pointCloudHandler_;
  std::unique_ptr<ExternalPoseState> externalPoseState_;
  std::unique_ptr<TrackingQualityEstimator> trackingQualityEstimator_;
  // Until the factor graph has begun its first key frame: the readings whose
  // mean gives that key frame its tilt.
  std::unique_ptr<AccelerometerSmoother> startSmoother_;
  bool hasOutput_ = false;
  double lastSampleTime_ = 0;
};

}  // namespace odometry
