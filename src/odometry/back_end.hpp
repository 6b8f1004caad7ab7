// The back-end interface of a VIO run. The control object owns exactly one
// back end and hands it every synchronised sample; the back end turns them
// into odometry::Output records. The EKF session (session/ekf_session.cpp) is
// the default implementation; the factor-graph session is the other.
//
// Everything here runs under the control object's mutex on the thread that
// processes synchronised samples; back ends take no locks of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "util/gnss_converter.hpp"
#include "util/pose_sample.hpp"

namespace api {
class OutputProcessor;
}
namespace vps {
class AltitudeService;
}

namespace odometry {

class Barometer;
class DebugAPI;
class Output;
struct Parameters;
struct SyncedSample;
// The AHRS output of a VPS build; never produced here, so always null.
struct AhrsOutput;

// Shared by the control object and the back ends.
class BackEndBase {
 public:
  virtual ~BackEndBase() = default;
  virtual void connectDebugAPI(DebugAPI &api) = 0;
  virtual std::string statusString() const = 0;
};

// An initial pose handed to a back end whose initialiser still waits.
struct InitialPose {
  double time = 0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  // (w, x, y, z)
  Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
};

class BackEnd : public BackEndBase {
 public:
  enum ProcessResult {
    // The output record is not to be used.
    NO_OUTPUT = 0,
    // The output record holds a new result.
    OUTPUT = 1,
    // As OUTPUT, and the SLAM update of this frame succeeded (EKF only).
    OUTPUT_SLAM_UPDATED = 2,
  };

  virtual ProcessResult process(const SyncedSample &sample,
                                const std::vector<slam::PoseSample> &poseSamples,
                                const AhrsOutput *ahrs,
                                const std::optional<util::GnssConverter> &gnss,
                                std::shared_ptr<const vps::AltitudeService> altitudeService,
                                Output &output) = 0;
  virtual bool needsInitialPose() const = 0;
  virtual void initializeWithPose(const InitialPose &pose) = 0;
  // Fills `output` with the state at `time` (see the EKF session).
  virtual void outputAtTime(double time, Output &output, bool interpolate) = 0;
  // orientation (w, x, y, z); `initialized` is handed to the new initialiser.
  virtual void setInitialState(const Eigen::Vector3d &position,
                               const Eigen::Vector4d &orientation, int initialized) = 0;
};

class EkfBackEnd : public BackEnd {
 public:
  // The EKF camera-IMU time-shift state, seconds.
  virtual double timeShift() const = 0;
  // 0 tracking, 1 recovering or trail not yet full, 2 not tracking.
  virtual int trackingState() const = 0;
  virtual bool isInitialized() const = 0;
  virtual bool hasExternalPoseFix() const = 0;
  virtual Eigen::Vector3d lastTrackedPosition() const = 0;
  // (w, x, y, z)
  virtual Eigen::Vector4d orientation() const = 0;

  // The parameters and the output processor must outlive the session; the
  // barometer (may be null) is borrowed.
  static std::unique_ptr<EkfBackEnd> create(const Parameters &parameters,
                                            api::OutputProcessor *outputProcessor,
                                            Barometer *barometer);
  // Builds a new session over the old one's persistent state (initialiser,
  // external pose state, quality estimator, debug API, pools) and destroys
  // the old one. `old` must come from create or restart.
  static std::unique_ptr<EkfBackEnd> restart(std::unique_ptr<BackEnd> old, Barometer *barometer,
                                             bool keepState);
};

}  // namespace odometry
