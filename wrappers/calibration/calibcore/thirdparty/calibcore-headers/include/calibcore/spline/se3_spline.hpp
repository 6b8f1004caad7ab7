// The IMU trajectory of the camera-IMU phase: a pose spline of order N made
// of a rotation spline (IMU to world, So3Spline) and a position spline (IMU
// position in the world frame, RdSpline) with the same interval, start time
// and knot count; knot i of the pose is (rotation knot i, position knot i).
// Keeping both in step is the owner's job; the range queries check it.
//
// Besides poses and the body twist it gives the residuals of the inertial and
// orientation terms with their Jacobians. Knot Jacobian columns are the
// position knot (3) and then a left increment of the rotation knot (3), the
// optimiser's increment of a knot (applyKnotIncrement). Query times outside
// [minTimeNs(), maxTimeNs()] and member splines out of step are programming
// errors (diagnostic line, then the assertion report, which raises).
//
// The owner fills and edits the knots; all other operations change nothing.
// Defined for Se3Spline<5, double> (explicit instantiation in se3_spline.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

#include "calibcore/calib_bias.hpp"
#include "calibcore/lie/se3.hpp"
#include "calibcore/lie/so3.hpp"
#include "calibcore/spline/rd_spline.hpp"
#include "calibcore/spline/so3_spline.hpp"

namespace calibcore {

template <int N, typename Scalar>
class Se3Spline {
 public:
  using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
  using Vec6 = Eigen::Matrix<Scalar, 6, 1>;
  using Mat3 = Eigen::Matrix<Scalar, 3, 3>;
  using Mat6 = Eigen::Matrix<Scalar, 6, 6>;
  using Mat36 = Eigen::Matrix<Scalar, 3, 6>;
  using Mat39 = Eigen::Matrix<Scalar, 3, 9>;
  using Mat312 = Eigen::Matrix<Scalar, 3, 12>;
  using SO3Type = SO3<Scalar>;
  using SE3Type = SE3<Scalar>;
  using PosSpline = RdSpline<3, N, Scalar>;
  using RotSpline = So3Spline<N, Scalar>;
  using SO3JacobianStruct = typename RotSpline::JacobianStruct;

  // Knot Jacobian of accelResidual: 3 x 6 per knot.
  struct AccelPosSO3JacobianStruct {
    std::size_t start_idx = 0;
    std::array<Mat36, N> knot_jacobians;
  };

  // Knot Jacobian of poseAt: 6 x 6 per knot; rows are the pose's increment in
  // the body frame (translation change rotated into the body frame, then the
  // rotation change as a right increment).
  struct PoseJacobianStruct {
    std::size_t start_idx = 0;
    std::array<Mat6, N> knot_jacobians;
  };

  // interval_ns must be positive. No knots.
  Se3Spline(int64_t interval_ns, int64_t start_t_ns);

  // Exactly `count` knots afterwards, each equal to `pose`.
  void fillKnots(const SE3Type &pose, std::size_t count);

  // Both check that the member splines agree.
  int64_t minTimeNs() const;
  int64_t maxTimeNs() const;

  SE3Type poseAt(int64_t time_ns) const;
  SE3Type poseAt(int64_t time_ns, PoseJacobianStruct *J) const;

  // log(R(t) * measured^-1), with its derivative when `J` is given.
  Vec3 rotationResidual(int64_t time_ns, const SO3Type &measured,
                        SO3JacobianStruct *J = nullptr) const;

  // R(t)^T (a(t) + g) - calibrated(m), a(t) the world-frame acceleration. The
  // Jacobians with respect to the knots, the 9 bias and scale values of
  // `bias` and g are filled when given.
  Vec3 accelResidual(int64_t time_ns, const Vec3 &m, const CalibAccelBias<Scalar> &bias,
                     const Vec3 &g, AccelPosSO3JacobianStruct *J, Mat39 *d_res_d_bias = nullptr,
                     Mat3 *d_res_d_g = nullptr) const;

  // omega_body(t) - calibrated(m), with the Jacobians with respect to the
  // rotation knots and to the 12 values of `calib` when given.
  Vec3 gyroResidual(int64_t time_ns, const Vec3 &m, const GyroBiasCalibration<Scalar> &calib,
                    SO3JacobianStruct *J = nullptr, Mat312 *d_res_d_calib = nullptr) const;

  // (R(t)^T v(t), omega_body(t)): to first order the pose at t + tau seconds
  // is poseAt(t) * SE3::exp(tau * bodyTwist(t)).
  Vec6 bodyTwist(int64_t time_ns) const;

  int64_t getTimeIntervalNs() const { return interval_ns_; }
  // Sets the start of both member splines.
  void setStartTimeNs(int64_t start_t_ns);
  std::size_t numKnots() const { return so3_spline_.getKnots().size(); }

  const PosSpline &getPosSpline() const { return pos_spline_; }
  PosSpline &getPosSpline() { return pos_spline_; }
  const RotSpline &getSo3Spline() const { return so3_spline_; }
  RotSpline &getSo3Spline() { return so3_spline_; }

  const Vec3 &getKnotPos(std::size_t i) const { return pos_spline_.getKnot(i); }
  Vec3 &getKnotPos(std::size_t i) { return pos_spline_.getKnot(i); }
  const SO3Type &getKnotSO3(std::size_t i) const { return so3_spline_.getKnot(i); }
  SO3Type &getKnotSO3(std::size_t i) { return so3_spline_.getKnot(i); }
  SE3Type getKnot(std::size_t i) const { return SE3Type(getKnotSO3(i), getKnotPos(i)); }

  // Knot i: position += inc[0..2], rotation := exp(inc[3..5]) * rotation.
  void applyKnotIncrement(std::size_t i, const Vec6 &inc);

 private:
  PosSpline pos_spline_;
  RotSpline so3_spline_;
  int64_t interval_ns_;
};

extern template class Se3Spline<5, double>;

}  // namespace calibcore
