// The corner residual shared by every corner term of both calibration
// optimisers, and the two records all linearisation objects share.
//
// CalibCommonData is the optimiser's view of its state (pointers into the
// optimiser, which owns everything pointed to; flags and weights copied per
// iteration). PoseCalibH sums one (frame, camera) detection's Gauss-Newton
// blocks so that they reach the sparse accumulator once per detection.
// linearize_point forms one corner's residual (projection minus
// observation), its Huber weight, its cost and, when blocks are given, its
// blocks for a left increment of the target-to-camera transform
// (translation first) and for the camera parameters.
#pragma once

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "calibcore/calibration.hpp"
#include "calibcore/utils/error.hpp"

namespace calibcore {

template <typename Scalar>
struct LinearizeBase {
  using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
  using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
  using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
  using Mat4 = Eigen::Matrix<Scalar, 4, 4>;

  struct CalibCommonData {
    const Calibration<Scalar> *calib = nullptr;
    const MocapCalibration<Scalar> *mocap_calib = nullptr;
    // Target corners (x, y, z, 1) in metres; index = corner id.
    const std::vector<Vec4, Eigen::aligned_allocator<Vec4>> *calib_corner_pos_3d = nullptr;
    const std::vector<size_t> *extrinsics_offsets = nullptr;
    const std::vector<size_t> *intrinsics_offsets = nullptr;
    size_t mocap_block_offset = 0;
    size_t imu_block_offset = 0;
    // Frame time (ns) -> first index of the frame's pose block; camera phase.
    const std::unordered_map<int64_t, size_t> *pose_offsets = nullptr;
    const Vec3 *gravity = nullptr;
    bool optimize_intrinsics = false;
    bool optimize_extrinsic_translation = false;
    bool optimize_time_offset = false;
    bool optimize_gravity = false;
    bool optimize_imu_scale = false;
    Scalar pose_weight = Scalar(0);
    Vec3 gyro_weight = Vec3::Zero();
    Vec3 accel_weight = Vec3::Zero();
    Scalar mocap_weight = Scalar(0);
    // Pixels, on the residual norm; must be positive.
    Scalar huber_threshold = Scalar(1);

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };

  // One detection's blocks for a camera of N parameters; all zero at first.
  template <int N>
  struct PoseCalibH {
    Eigen::Matrix<Scalar, 6, 6> pose_hessian = Eigen::Matrix<Scalar, 6, 6>::Zero();
    Eigen::Matrix<Scalar, 6, 1> pose_gradient = Eigen::Matrix<Scalar, 6, 1>::Zero();
    Eigen::Matrix<Scalar, N, 6> intr_pose_hessian = Eigen::Matrix<Scalar, N, 6>::Zero();
    Eigen::Matrix<Scalar, N, N> intr_hessian = Eigen::Matrix<Scalar, N, N>::Zero();
    Eigen::Matrix<Scalar, N, 1> intr_gradient = Eigen::Matrix<Scalar, N, 1>::Zero();

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };

  CalibCommonData common_data;

  // Adds the corner's robust cost w (2 - w) e^2 to `error`, e to
  // `reprojection_error` and 1 to `num_points`, and with `blocks` its
  // weighted blocks. A corner the camera cannot project, or whose projection
  // is not finite, adds nothing. A corner id outside the target is a
  // programming error.
  template <class CamT>
  void linearize_point(const Vec2 &observed, int32_t corner_id, const Mat4 &target_to_camera,
                       const CamT &camera, PoseCalibH<CamT::N> *blocks, Scalar &error,
                       int32_t &num_points, Scalar &reprojection_error) const {
    const auto &points = *common_data.calib_corner_pos_3d;
    CALIBCORE_ASSERT_STREAM(corner_id >= 0 && corner_id < int(points.size()),
                            "corner_id " << corner_id << " / " << points.size());
    const Vec4 p = target_to_camera * points[static_cast<size_t>(corner_id)];

    Vec2 proj;
    Eigen::Matrix<Scalar, 2, 4> d_proj_d_p3d;
    Eigen::Matrix<Scalar, 2, CamT::N> d_proj_d_param;
    const bool valid =
        blocks ? camera.project(p, proj, &d_proj_d_p3d, &d_proj_d_param) : camera.project(p, proj);
    if (!valid || !proj.allFinite()) return;

    const Vec2 residual = proj - observed;
    const Scalar e = residual.norm();
    const Scalar huber = common_data.huber_threshold;
    const Scalar w = huber > e ? Scalar(1) : huber / e;

    if (blocks) {
      Eigen::Matrix<Scalar, 4, 6> d_point_d_xi = Eigen::Matrix<Scalar, 4, 6>::Zero();
      d_point_d_xi.template topLeftCorner<3, 3>().setIdentity();
      d_point_d_xi(0, 4) = p[2];
      d_point_d_xi(0, 5) = -p[1];
      d_point_d_xi(1, 3) = -p[2];
      d_point_d_xi(1, 5) = p[0];
      d_point_d_xi(2, 3) = p[1];
      d_point_d_xi(2, 4) = -p[0];
      const Eigen::Matrix<Scalar, 2, 6> J_pose = d_proj_d_p3d * d_point_d_xi;
      const Eigen::Matrix<Scalar, 2, CamT::N> &J_intr = d_proj_d_param;
      blocks->pose_hessian += w * J_pose.transpose() * J_pose;
      blocks->pose_gradient += w * J_pose.transpose() * residual;
      blocks->intr_pose_hessian += w * J_intr.transpose() * J_pose;
      blocks->intr_hessian += w * J_intr.transpose() * J_intr;
      blocks->intr_gradient += w * J_intr.transpose() * residual;
    }

    error += w * (Scalar(2) - w) * e * e;
    reprojection_error += e;
    num_points += 1;
  }
};

}  // namespace calibcore
