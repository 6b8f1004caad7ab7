// Initialisation of a device that starts at rest and then moves off (a
// vehicle taking off), where the usual gravity-from-rest start would come too
// early or too late.
//
// While the device stands still the module keeps short histories of IMU
// readings and frames, tracks features with a tracker control of its own
// (visual stationarity with the take-off thresholds) and watches how many of
// the last takeOffWindow frames move. Once at least takeOffThreshold of them
// do (and the references the caller asked for exist), take-off is declared
// for good: `result` then integrates the IMU over the buffered frames from a
// reference pose at the oldest one (biases estimated from the stationary
// readings) and hands over position, orientation and velocity.
//
// Created and owned by the VIO initialisation, which forwards to it the pose,
// magnetometer and heading samples it accepts and every IMU sample and frame
// set. The parameters are copied. Orientations are (w, x, y, z), world to
// IMU. Runs on the sample-processing thread; no locking.
#pragma once

#include <memory>
#include <vector>

#include <Eigen/Core>

namespace tracker {
class FrameSet;
}

namespace odometry {

class DebugPublisher;
class VioAdapter;
struct Parameters;

class TakeOffInit {
 public:
  // IMU increments since the start of an interval, in the IMU frame at its
  // start: rotation qI (its matrix maps the start frame into the current
  // one), velocity and position increments of the specific force, elapsed
  // time T and S = T²/2.
  struct ImuIntegral {
    double T = 0;
    double S = 0;
    Eigen::Vector4d rotation = Eigen::Vector4d(1, 0, 0, 0);
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();

    void reset() { *this = ImuIntegral(); }
    // One step of length dt with bias-free readings a and ω.
    void advance(double dt, const Eigen::Vector3d &acceleration,
                 const Eigen::Vector3d &angularVelocity);
  };

  // One entry of the reconstructed trail, oldest first.
  struct TrailState {
    double time = 0;
    int frameNumber = 0;
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  };

  struct Result {
    bool valid = false;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    bool headingKnown = false;
    bool positionKnown = false;
  };

  virtual ~TakeOffInit();

  virtual bool isTakeOffDetected() const = 0;
  virtual bool hasOrientationReference() const = 0;
  virtual bool hasPositionReference() const = 0;
  // Samples whose time does not advance reach the histories but not the
  // integral.
  virtual void addImu(double time, const Eigen::Vector3d &accelerometer,
                      const Eigen::Vector3d &gyroscope) = 0;
  // Ignored before the first IMU sample.
  virtual void addFrameSet(double time, const std::shared_ptr<tracker::FrameSet> &frameSet) = 0;
  // A pose with orientation (world to IMU); the first one also becomes the
  // references. `time` is not used.
  virtual void addPose(double time, const Eigen::Vector3d &position,
                       const Eigen::Vector4d &orientation, const Eigen::Matrix3d &covariance) = 0;
  virtual void addPosition(double time, const Eigen::Vector3d &position,
                           const Eigen::Matrix3d &covariance) = 0;
  virtual void addHeading(double time, double headingDegrees) = 0;
  virtual void addMagnetometer(double time, const Eigen::Vector3d &field,
                               double declinationDegrees) = 0;
  // Invalid (all zero) until take-off is detected.
  virtual Result result() = 0;
  // Writes the position reference (with its covariance) and the orientation
  // reference where they exist; true only when both do.
  virtual bool takeOffOutput(Eigen::Vector3d &position, Eigen::Vector4d &orientation,
                             Eigen::Matrix3d &covariance) const = 0;
  // Borrowed; null disconnects.
  virtual void setDebugPublisher(DebugPublisher *publisher) = 0;

  // The reconstructed trail, oldest first, as of the last frame set.
  virtual const std::vector<TrailState> &trail() const = 0;

  // History lengths below 1 fail the internal consistency check.
  static std::unique_ptr<TakeOffInit> create(const Parameters &parameters, bool alignmentRequired);
};

// The take-off trail seen through the VioAdapter interface, for the debug
// publisher. Index -1 reads the newest entry and index k the entry k + 1
// places before it (std::out_of_range beyond the oldest); an empty trail reads
// as time -1, zero position and velocity, identity orientation and frame 0.
// landmarkPosition and trailInputTime are not available (the internal
// consistency error). The trail is borrowed and must outlive the adapter.
std::unique_ptr<VioAdapter> createTakeOffTrailAdapter(
    const std::vector<TakeOffInit::TrailState> &trail);

}  // namespace odometry
