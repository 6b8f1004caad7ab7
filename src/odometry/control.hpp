// The VIO control object: owns one VIO run. The API layer creates it with the
// parameter block, an output callback and the output processor, then pushes
// every input through it. It builds the IMU pairing, the optional IMU anomaly
// filters, the magnetometer state, the barometer fusion, one back end, the
// optional low-latency front end and the sample synchroniser; released
// samples run through the sensor-fusion steps and the back end under its
// mutex, and outputs leave through the output callback.
//
// Input operations take no control lock: each forwards to a component that guards
// itself. Lock order: control mutex, then synchroniser mutex.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <Eigen/Core>

#include "odometry/back_end.hpp"
#include "odometry/sync/frame_drops.hpp"

namespace tracker {
class FrameSet;
}
namespace util {
struct LidarSample;
}

namespace odometry {

// A VPS input; VPS is not in this build, so addVps always refuses.
struct VpsSample;

class Control : public BackEndBase {
 public:
  // Stops the synchroniser (the sample in progress completes) and tears the
  // run down.
  ~Control() override = default;

  // Replaces the active back end; takes the control mutex.
  virtual void restartSession(bool keepState) = 0;

  virtual void addGyro(double time, const Eigen::Vector3d &values) = 0;
  virtual void addAcc(double time, const Eigen::Vector3d &values) = 0;
  virtual void addBarometer(double time, double pressureHectopascals,
                            std::optional<double> temperatureKelvins) = 0;
  virtual void addMagnetometer(double time, const Eigen::Vector3d &values) = 0;
  virtual void addWorldMagneticField(const Eigen::Vector3d &field) = 0;
  virtual void addVelocity(double time, const Eigen::Vector3d &velocity,
                           const Eigen::Matrix3d &covariance) = 0;
  virtual void addSpeed(double time, double speed, double variance) = 0;
  virtual void addLidar(std::shared_ptr<util::LidarSample> sample) = 0;
  virtual void addAltitude(double time, float altitude) = 0;
  virtual void addHeading(double time, float heading) = 0;
  virtual void addVps(const VpsSample &sample) = 0;
  virtual void addPose(const slam::PoseSampleMaybeWgs &pose) = 0;
  // Delivers the front end's pending outputs; called after each frame set
  // and trigger.
  virtual void pumpFrontEnd() = 0;
  virtual void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
  virtual void addTrigger(double time, int tag) = 0;
  // The synchroniser's account of the frame sets received so far; empty for
  // a control object that keeps none.
  virtual FrameDrops frameDrops() const { return FrameDrops(); }

  // The parameters and the output processor (may be null) must outlive the
  // object.
  static std::unique_ptr<Control> create(const Parameters &parameters,
                                         const std::function<void(const Output &)> &outputCallback,
                                         api::OutputProcessor *outputProcessor);
};

}  // namespace odometry
