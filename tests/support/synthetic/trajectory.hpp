// Smooth body trajectories with exact derivatives: the truth every synthetic
// sequence is made from.
//
// The body is the IMU frame (EuRoC convention): a pose maps body coordinates to
// world coordinates, the world z axis points up and gravity is -z. A trajectory
// is immutable after construction and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace synthetic {

// Everything about the body at one instant.
struct BodyState {
  double time = 0.0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  // Body to world.
  Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
  // World frame, m/s and m/s².
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
  // Body frame, rad/s: R^T dR/dt = [angularVelocity]x.
  Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();

  // Body-to-world transform.
  Eigen::Isometry3d pose() const;
};

class Trajectory {
 public:
  virtual ~Trajectory() = default;
  // The closed interval where state() is defined.
  virtual double startTime() const = 0;
  virtual double endTime() const = 0;
  // Where a sequence on this trajectory begins by default: startTime(), or 0
  // for the parametric curves, which are defined at every time.
  virtual double referenceTime() const { return startTime(); }
  // Raises "Quorvex error: ..." outside [startTime(), endTime()].
  virtual BodyState state(double time) const = 0;
};

// One row of a ground-truth file in the EuRoC form.
struct GroundTruthSample {
  // Seconds since GroundTruth::originNs.
  double time = 0.0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
  // Optional columns; NaN when the file has none.
  Eigen::Vector3d velocity = Eigen::Vector3d::Constant(NAN);
  Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Constant(NAN);
  Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Constant(NAN);
  // The row's line in its file, for messages; 0 when not read from one.
  int line = 0;
};

struct GroundTruth {
  // Time stamp (ns) of the first row; sample times count from it.
  std::int64_t originNs = 0;
  std::vector<GroundTruthSample> samples;
};

// Reads "#timestamp [ns], p x, y, z, q w, x, y, z[, v x, y, z, b_w x, y, z,
// b_a x, y, z]" rows; comment lines start with '#'. Rows must be strictly
// increasing in time; malformed rows, NaNs and zero quaternions are errors
// naming the file and line.
GroundTruth readEurocGroundTruth(const std::string &path);

// A cubic B-spline through the samples: positions as a uniform cubic B-spline
// and orientations as a cumulative cubic B-spline on SO(3), both twice
// continuously differentiable. The samples are first resampled (linear /
// slerp) onto a uniform grid at their median spacing; the grid values are the
// control points, so the curve approximates the samples closely (about 1 mm at
// EuRoC's 40 Hz) while staying smooth. Defined from the second to the
// second-last grid time. Needs at least 4 samples; a gap of more than five
// spacings is an error.
std::shared_ptr<const Trajectory> createSplineTrajectory(
    const std::vector<GroundTruthSample> &samples);

// Parametric closed curves for tests that need a known shape. The body moves
// along the curve `laps` times in `duration` seconds, starting and ending at
// rest (the phase follows a raised-cosine speed profile), and stays at rest
// outside [0, duration], so state() is defined for every time. Both curves
// return exactly to their start after every lap. The cameras of the EuRoC rig
// look along body +z, which is turned to look horizontally (yaw 0 = world +x)
// with body +x up.
struct ShapeConfig {
  Eigen::Vector3d center = Eigen::Vector3d(-0.2, 0.7, 1.5);
  // Half extents of the curve along world x and y (metres).
  double radiusX = 1.5;
  double radiusY = 1.5;
  // Amplitude of the vertical wobble (metres).
  double heightAmplitude = 0.2;
  double duration = 20.0;
  int laps = 2;
  // Amplitudes of the yaw swing (figure of eight only), pitch and roll (radians).
  double yawAmplitude = 0.6;
  double pitchAmplitude = 0.12;
  double rollAmplitude = 0.1;
};

// x = a sin s, y = b sin s cos s: a figure of eight through the centre, the
// cameras swinging about +x.
std::shared_ptr<const Trajectory> createFigureEight(const ShapeConfig &config);
// A circle about the centre with the cameras looking outwards (yaw = phase).
std::shared_ptr<const Trajectory> createLoop(const ShapeConfig &config);

// Small rotation helpers shared by the library.
Eigen::Quaterniond expMap(const Eigen::Vector3d &rotationVector);
// The rotation vector of q, angle in [0, pi].
Eigen::Vector3d logMap(const Eigen::Quaterniond &q);

}  // namespace synthetic
