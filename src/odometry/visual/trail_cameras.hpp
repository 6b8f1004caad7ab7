// Camera poses of the EKF pose trail for a track's listed observations.
//
// A listed observation (store entry f, camera) looks through the camera's
// frame at EKF trail pose f - 1 (-1: the current pose). The pose of that
// camera is the trail pose combined with the frame's IMU-to-camera
// transform (camera = A imu + t): rotation R_c = A R(q), centre
// c = p - R_c^T t, and D_j = A dR(q)/dq_j for the four quaternion components
// (the polynomial form, without renormalisation). Free functions without
// state.
#pragma once

#include <vector>

#include <Eigen/Core>

#include "odometry/state/ekf_state_index.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;
struct TrailCameraPose;

// Clears `out`, then appends one pose per pair, in order, with hasStereo
// false and the stereo members zero. frames[camera] must hold a frame for
// every listed camera (an absent one is an internal error); a camera or
// trail pose outside the lists is std::out_of_range.
void computeTrailCameraPoses(const EKF &ekf, const std::vector<const tracker::Frame *> &frames,
                             const std::vector<EKFStateIndex::FramePair> &pairs,
                             std::vector<TrailCameraPose> &out);

// The centre and world-to-camera rotation of one pair, without derivatives.
void computeTrailCameraPose(const EKF &ekf, const std::vector<const tracker::Frame *> &frames,
                            const EKFStateIndex::FramePair &pair, Eigen::Vector3d &centre,
                            Eigen::Matrix3d &rotation);

}  // namespace odometry
