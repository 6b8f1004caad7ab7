// The records every track triangulation method shares: what the caller hands
// in for one track, what it gets back, and the status codes.
//
// The input refers to the caller's lists and is read, never kept. The result
// belongs to the caller and is reused from track to track so that its
// derivative lists keep their storage; each method says which fields it
// writes, and the others keep their previous contents.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "odometry/state/ekf_state_index.hpp"

namespace odometry {

struct TrailCameraPose;

// Status codes of the triangulation methods. 1 and 6 belong to the visual
// update (known point, point outside its distance limits).
namespace triangulation_status {
constexpr uint8_t kSuccess = 0;
// Iterative method: the two-view start failed.
constexpr uint8_t kStartFailed = 2;
// The point lies behind at least one of the track's cameras.
constexpr uint8_t kBehindCamera = 3;
// Stereo fusion: no usable stereo point; iterative: ill-conditioned; linear
// and stereo fusion: the closed-form inverse gave a non-finite point.
constexpr uint8_t kIllConditioned = 4;
// Iterative method: not converged within the iteration limit.
constexpr uint8_t kNotConverged = 5;
// Iterative method: the point coincides with the anchor camera's centre or
// is not finite.
constexpr uint8_t kDegenerate = 7;
}  // namespace triangulation_status

struct TriangulationInput {
  // The track's observations (store entry, camera). A frame seen in both
  // views of a stereo track appears twice, the first view listed first.
  std::vector<EKFStateIndex::FramePair> observations;
  // Normalised image point of each observation, in observation order.
  const std::vector<Eigen::Vector2d> &imagePoints;
  // Velocity of each normalised image point, normalised units per second.
  const std::vector<Eigen::Vector2d> &imageVelocities;
  // Camera pose of each observation; for a stereo frame also its stereo
  // point, stereo Jacobian and stereo covariance.
  const std::vector<TrailCameraPose> &cameraPoses;
  // The store's frame selection result; read by the iterative method only
  // (1: the second start view is observation floor(n/2) - 1).
  uint32_t mode = 0;
  // Handle the track as a stereo track (stereo fusion when fuseStereoPoints).
  bool stereo = false;
  // Derivatives wanted (linear and iterative; stereo fusion always computes
  // them).
  bool computeDerivatives = false;
  // The time-shift derivative wanted (linear and iterative; stereo fusion
  // follows estimateTimeShift).
  bool timeShiftColumn = false;
};

struct TriangulationResult {
  // The point X in world coordinates, metres.
  Eigen::Vector3d point = Eigen::Vector3d::Zero();
  // dX/dc of each observation's camera centre, in observation order.
  std::vector<Eigen::Matrix3d> positionDerivatives;
  // dX/dq_j of each observation's trail orientation quaternion (w, x, y, z),
  // taken through the rotation with the centre held fixed (the iterative
  // method moves the centre with the quaternion, see TrackTriangulator).
  std::vector<Eigen::Matrix<double, 3, 4>> orientationDerivatives;
  // dX/ds for the camera-IMU time shift s.
  Eigen::Vector3d timeShiftDerivative = Eigen::Vector3d::Zero();
};

// True when some pose sees X at a strictly negative depth; a depth of exactly
// zero or not-a-number does not count. Every pose of the list is tested.
bool isBehindAnyCamera(const Eigen::Vector3d &X, const std::vector<TrailCameraPose> &poses);

}  // namespace odometry
