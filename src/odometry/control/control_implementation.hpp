// The control object's hidden implementation, shared by its source files:
// construction and inputs (control_implementation.cpp), synchronised-sample
// processing (sample_processing.cpp) and back-end restarts (restart.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "odometry/control.hpp"
#include "odometry/control/back_end_factory.hpp"
#include "odometry/fusion/global_pose_conversion.hpp"
#include "odometry/output/output.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "util/gnss_converter.hpp"
#include "util/pose_sample.hpp"

namespace odometry {

class Barometer;
class DebugPublisher;
class FrontEnd;
class ImuAnomalyFilter;
class ImuSampleSync;
class MagnetometerState;

class ControlImplementation final : public Control {
 public:
  ControlImplementation(const Parameters &parameters,
                        const std::function<void(const Output &)> &outputCallback,
                        api::OutputProcessor *outputProcessor, BackEndFactory factory);
  ~ControlImplementation() override;

  void connectDebugAPI(DebugAPI &api) override;
  std::string statusString() const override;
  void restartSession(bool keepState) override;

  void addGyro(double time, const Eigen::Vector3d &values) override;
  void addAcc(double time, const Eigen::Vector3d &values) override;
  void addBarometer(double time, double pressureHectopascals,
                    std::optional<double> temperatureKelvins) override;
  void addMagnetometer(double time, const Eigen::Vector3d &values) override;
  void addWorldMagneticField(const Eigen::Vector3d &field) override;
  void addVelocity(double time, const Eigen::Vector3d &velocity,
                   const Eigen::Matrix3d &covariance) override;
  void addSpeed(double time, double speed, double variance) override;
  void addLidar(std::shared_ptr<util::LidarSample> sample) override;
  void addAltitude(double time, float altitude) override;
  void addHeading(double time, float heading) override;
  void addVps(const VpsSample &sample) override;
  void addPose(const slam::PoseSampleMaybeWgs &pose) override;
  void pumpFrontEnd() override;
  void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override;
  void addTrigger(double time, int tag) override;
  FrameDrops frameDrops() const override;

 private:
  enum class ImuKind { GYROSCOPE, ACCELEROMETER };

  void feedImu(ImuKind kind, double time, const Eigen::Vector3d &values);
  // The synchroniser's callback; runs on its releasing thread.
  bool onSyncedSample(SyncedSample &sample, const std::vector<slam::PoseSampleMaybeWgs> &poses,
                      const std::vector<SampleSync::Trigger> &triggers);

  // Under the control mutex (sample_processing.cpp).
  void processSyncedSample(SyncedSample &sample, const std::vector<slam::PoseSampleMaybeWgs> &poses,
                           const std::vector<SampleSync::Trigger> &triggers);
  void prepareAuxiliaryInputs(SyncedSample &sample,
                              const std::vector<slam::PoseSampleMaybeWgs> &poses);
  void handleOutput(const SyncedSample &sample, Output &output);
  void answerTriggers(const std::vector<SampleSync::Trigger> &triggers);
  // Under the control mutex (restart.cpp).
  void restartSessionLocked(bool keepState);

  const Parameters &parameters_;
  BackEndFactory factory_;
  // Recursive: the output callback may call restartSession or statusString.
  mutable std::recursive_mutex mutex_;
  // Set by the destructor before it waits for the sample in progress, so
  // that the releasing thread cannot start another one meanwhile.
  std::atomic<bool> stopping_{false};
  std::optional<util::GnssConverter> gnssConverter_;
  std::unique_ptr<MagnetometerState> magnetometerState_;
  // Sticky internal tracking state: a 0 never overwrites a known state.
  int trackingState_ = 0;
  bool firstOutputSeen_ = false;
  double firstOutputTime_ = 0;
  bool sampleProcessed_ = false;
  double lastSampleTime_ = 0;
  bool outputsAllowed_ = false;
  const std::function<void(const Output &)> outputCallback_;
  bool lastOutputStored_ = false;
  Output lastOutput_;
  std::unique_ptr<ImuAnomalyFilter> gyroscopeFilter_;
  std::unique_ptr<ImuAnomalyFilter> accelerometerFilter_;
  std::unique_ptr<ImuSampleSync> imuPairing_;
  // Serialises handing paired samples on, so that every consumer sees them
  // in pairing order.
  std::recursive_mutex pairingMutex_;
  std::unique_ptr<FrontEnd> frontEnd_;
  // Serialises deliveries of front-end outputs.
  std::mutex pumpMutex_;
  std::unique_ptr<Barometer> barometer_;
  // Destroyed before the barometer it borrows.
  std::unique_ptr<BackEnd> backEnd_;
  // backEnd_ when it is an EKF back end.
  EkfBackEnd *ekfBackEnd_ = nullptr;
  GlobalPoseDropCounter globalPoseDrops_;
  // Set on the releasing thread, read by pumpFrontEnd on input threads.
  std::atomic<DebugPublisher *> debugPublisher_{nullptr};
  std::vector<slam::PoseSample> poseList_;
  // The time shift estimated by the latest sample, for the synchroniser.
  std::optional<double> pendingTimeShift_;
  // Frame sets described so far (printFrameSets).
  std::atomic<std::size_t> printedFrameSets_{0};
  // Declared last: destroyed (and its "vio" thread joined) first.
  std::unique_ptr<SampleSync> sync_;
};

}  // namespace odometry
