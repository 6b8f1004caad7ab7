// Turns compass-heading samples into heading updates for the EKF. A heading
// that contradicts the current orientation by more than 75 degrees is
// rejected unless the contradiction persists for ten samples in a row; then
// the update proposes the orientation turned about the vertical to match it.
//
// Headings are compass degrees clockwise from north; the world frame has x
// east, y north and z up. Orientations are quaternions (w, x, y, z) rotating
// world into IMU coordinates. Used under the control mutex; the parameter
// block must outlive the object.
#pragma once

#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "odometry/sync/sensor_samples.hpp"

namespace odometry {

struct Parameters;

struct HeadingUpdate {
  // False: no update, every other field zero.
  bool valid = false;
  double time = 0;
  // Degrees.
  float heading = 0;
  double variance = 0;
  // Replace the orientation by `orientation` instead of a heading update.
  bool resetOrientation = false;
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
};

class HeadingState {
 public:
  // Reads headingNoise (the base variance, period 1 s) and the calibration's
  // imuForward.
  static std::unique_ptr<HeadingState> create(const Parameters &parameters);
  virtual ~HeadingState();
  virtual HeadingUpdate process(const HeadingSample &sample,
                                const Eigen::Vector4d &orientation) = 0;
};

}  // namespace odometry
