// A constraint between two key frames, keyed in the map by (earlier id, later
// id). The record carries a kind tag and one payload per kind side by side
// (not overlaid); only the payload of `kind` is meaningful. All payloads are
// plain data, value-initialised on creation and copied or swapped whole.
#pragma once

#include <array>
#include <cstdint>

#include "slam/map/recovered_imu_factor.hpp"
#include "util/se3.hpp"

namespace slam {

// Orientation covariance (3 x 3) then position covariance (3 x 3).
using PoseCovariance = std::array<float, 18>;

// One IMU sample held over the interval between the two key frames.
struct LinkImuSample {
  std::array<float, 3> gyroscope{};
  std::array<float, 3> accelerometer{};
};

// The VIO factor of the factor-graph back end: a whitened Gaussian factor over
// a 26-value measurement function of the two key frames' full states.
struct VioFactorPayload {
  static constexpr int DIMENSION = 26;

  // Reference relative rotation q1* (x) q2, quaternion x, y, z, w.
  std::array<double, 4> qRef{};
  // 2 x 3, row by row: two unit directions perpendicular to each other and to
  // the earlier key frame's gravity direction.
  std::array<double, 6> B{};
  // 26 x 26 whitening matrix, column by column.
  std::array<double, DIMENSION * DIMENSION> S{};
  // Constant part of the residual.
  std::array<double, DIMENSION> c{};
};

struct KeyFrameLink {
  static constexpr int32_t NONE = 0;
  // Odometry relative pose: `pose` and `covariance`.
  static constexpr int32_t ODOMETRY = 1;
  // `imuSample`, read with both key frames' KeyFrameImuState.
  static constexpr int32_t IMU = 2;
  // `recoveredImuFactor`.
  static constexpr int32_t RECOVERED_IMU = 3;
  // `vioFactor`.
  static constexpr int32_t VIO = 4;

  int32_t kind = NONE;
  // Earlier key frame relative to the later one: maps the earlier key
  // frame's coordinates into the later one's, so that later.pose * pose is
  // the earlier key frame's pose.
  util::SE3d pose;
  // Accumulated over the odometry samples between the two key frames.
  PoseCovariance covariance{};
  LinkImuSample imuSample;
  aft::NonLinearRecoveredImuFactor recoveredImuFactor;
  VioFactorPayload vioFactor;
};

}  // namespace slam
