// Per-key-frame side records of the map: the inertial state and the camera
// motion extras. Plain records, created zero, owned by the map, which keeps
// each at a fixed address while its entry exists (optimisers hold pointers to
// them for the life of a problem).
#pragma once

#include <Eigen/Core>

namespace slam {

// Nine contiguous doubles (velocity, gyroscope bias, accelerometer bias):
// optimisers register data() as one 9-value parameter block.
struct KeyFrameImuState {
  // Map frame; a rigid change of the map frame rotates it.
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();

  double *data() { return velocity.data(); }
  const double *data() const { return velocity.data(); }
};
static_assert(sizeof(KeyFrameImuState) == 9 * sizeof(double), "nine contiguous doubles");

// Camera motion at the key frame (applied to camera-frame points) and the
// rolling-shutter timing. Optimisers treat the record as absent while
// `rowTime` is zero.
struct KeyFrameExtras {
  Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  // Image row of the reference time.
  float referenceRow = 0.0f;
  // Readout time per image row, seconds.
  float rowTime = 0.0f;
};

}  // namespace slam
