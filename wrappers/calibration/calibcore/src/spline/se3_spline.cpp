/*
 * Combines a position spline and a rotation spline into one trajectory and derives from it poses,
 * body velocities and the residuals of rotation, accelerometer and gyroscope measurements, with
 * Jacobians. Both splines must share start time, interval and knot count, because a single start
 * index then describes the blocks of both. Rotation Jacobians are taken for left increments of the
 * knots, which is how applyKnotIncrement changes them.
 */
#include "calibcore/spline/se3_spline.hpp"

#include "calibcore/utils/error.hpp"
#include "calibcore/utils/sophus_utils.hpp"

namespace calibcore {

template <int N, typename Scalar>
Se3Spline<N, Scalar>::Se3Spline(int64_t interval_ns, int64_t start_t_ns)
    : pos_spline_(interval_ns, start_t_ns),
      so3_spline_(interval_ns, start_t_ns),
      interval_ns_(interval_ns) {}

// Gives all knots the same pose, so the resulting trajectory stands still. The splines are resized
// first because the loop writes into existing knots.
template <int N, typename Scalar>
void Se3Spline<N, Scalar>::fillKnots(const SE3Type &pose, std::size_t count) {
  pos_spline_.resize(count);
  so3_spline_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    pos_spline_.getKnot(i) = pose.translation();
    so3_spline_.getKnot(i) = pose.so3();
  }
}

template <int N, typename Scalar>
void Se3Spline<N, Scalar>::setStartTimeNs(int64_t start_t_ns) {
  pos_spline_.setStartTimeNs(start_t_ns);
  so3_spline_.setStartTimeNs(start_t_ns);
}

template <int N, typename Scalar>
int64_t Se3Spline<N, Scalar>::minTimeNs() const {
  // The members keep separate start times and knots. If one was changed without the other, no
  // single value would be right for both.
  CALIBCORE_ASSERT_STREAM(so3_spline_.minTimeNs() == pos_spline_.minTimeNs(),
                          "so3_spline.minTimeNs() " << so3_spline_.minTimeNs()
                                                    << " pos_spline.minTimeNs() "
                                                    << pos_spline_.minTimeNs());
  return pos_spline_.minTimeNs();
}

template <int N, typename Scalar>
int64_t Se3Spline<N, Scalar>::maxTimeNs() const {
  CALIBCORE_ASSERT_STREAM(so3_spline_.maxTimeNs() == pos_spline_.maxTimeNs(),
                          "so3_spline.maxTimeNs() " << so3_spline_.maxTimeNs()
                                                    << " pos_spline.maxTimeNs() "
                                                    << pos_spline_.maxTimeNs());
  return pos_spline_.maxTimeNs();
}

template <int N, typename Scalar>
typename Se3Spline<N, Scalar>::SE3Type Se3Spline<N, Scalar>::poseAt(int64_t time_ns) const {
  return SE3Type(so3_spline_.evaluate(time_ns), pos_spline_.template evaluate<0>(time_ns));
}

template <int N, typename Scalar>
typename Se3Spline<N, Scalar>::SE3Type Se3Spline<N, Scalar>::poseAt(int64_t time_ns,
                                                                    PoseJacobianStruct *J) const {
  if (!J) return poseAt(time_ns);
  SO3JacobianStruct Jr;
  typename PosSpline::JacobianStruct Jp;
  const SO3Type rotation = so3_spline_.evaluate(time_ns, &Jr);
  const Vec3 position = pos_spline_.template evaluate<0>(time_ns, &Jp);

  // Increments are expressed in the body frame: both blocks are rotated by
  // R(t)^T (a left rotation increment becomes a right one).
  const Mat3 rotationInv = rotation.inverse().matrix();
  // Jr and Jp begin at the same knot as long as start time and interval agree, so one index serves
  // both blocks.
  J->start_idx = Jr.start_idx;
  for (int i = 0; i < N; ++i) {
    Mat6 &block = J->knot_jacobians[i];
    block.setZero();
    // Entries 0 to 2 are translation and 3 to 5 rotation; the two do not mix, so the other corners
    // stay zero. Jp holds a scalar weight, which makes this block a scaled R(t)^T.
    block.template topLeftCorner<3, 3>() = Jp.knot_jacobians[i] * rotationInv;
    block.template bottomRightCorner<3, 3>() = rotationInv * Jr.knot_jacobians[i];
  }
  return SE3Type(rotation, position);
}

// The residual is log(R(t) * measured^-1), zero when both agree. A spline rotation 0.1 rad ahead
// of the measured one about z gives (0, 0, 0.1).
template <int N, typename Scalar>
typename Se3Spline<N, Scalar>::Vec3 Se3Spline<N, Scalar>::rotationResidual(
    int64_t time_ns, const SO3Type &measured, SO3JacobianStruct *J) const {
  const SO3Type rotation = so3_spline_.evaluate(time_ns, J);
  const Vec3 residual = (rotation * measured.inverse()).log();
  if (J) {
    // A left increment eps of the spline rotation changes the residual by
    // Jl(residual)^-1 eps.
    const Mat3 leftInv = leftJacobianInvSO3(residual);
    // The blocks are chained in place; start_idx was already set by evaluate and stays valid.
    for (Mat3 &block : J->knot_jacobians) block = (leftInv * block).eval();
  }
  return residual;
}

// The residual is R(t)^T (a(t) + g) minus the calibrated m. With zero acceleration the prediction
// is R(t)^T g, so g carries the sign of what a resting accelerometer reads. The three output
// pointers are independent and each may be null.
template <int N, typename Scalar>
typename Se3Spline<N, Scalar>::Vec3 Se3Spline<N, Scalar>::accelResidual(
    int64_t time_ns, const Vec3 &m, const CalibAccelBias<Scalar> &bias, const Vec3 &g,
    AccelPosSO3JacobianStruct *J, Mat39 *d_res_d_bias, Mat3 *d_res_d_g) const {
  SO3JacobianStruct Jr;
  typename PosSpline::JacobianStruct Jp;
  // Both Jacobians always: their start indices check that the members agree.
  const SO3Type rotation = so3_spline_.evaluate(time_ns, &Jr);
  const Vec3 accelWorld = pos_spline_.template evaluate<2>(time_ns, &Jp);

  const Vec3 v = accelWorld + g;
  const Mat3 rotationInv = rotation.inverse().matrix();

  CALIBCORE_ASSERT_STREAM(Jr.start_idx == Jp.start_idx,
                          "Jr.start_idx " << Jr.start_idx << " Jp.start_idx " << Jp.start_idx);
  CALIBCORE_ASSERT_STREAM(so3_spline_.getKnots().size() == pos_spline_.getKnots().size(),
                          "so3_spline.getKnots().size() " << so3_spline_.getKnots().size()
                                                          << " pos_spline.getKnots().size() "
                                                          << pos_spline_.getKnots().size());

  if (J) {
    // R^T depends on a left increment eps of the rotation as R^T exp(-eps).
    const Mat3 K = rotationInv * SO3Type::hat(v);
    J->start_idx = Jp.start_idx;
    for (int i = 0; i < N; ++i) {
      J->knot_jacobians[i].template leftCols<3>() = Jp.knot_jacobians[i] * rotationInv;
      // For small eps, exp(-eps) v is v - eps x v = v + hat(v) eps, hence the positive sign of K.
      J->knot_jacobians[i].template rightCols<3>() = K * Jr.knot_jacobians[i];
    }
  }
  if (d_res_d_bias) {
    // The scale entries fill the lower triangle of S column by column.
    Mat39 &d = *d_res_d_bias;
    d.setZero();
    // The positive identity and the negative scale entries correspond to a getCalibrated that
    // subtracts the bias and adds S m, so a change of that formula has to be repeated here.
    d.template leftCols<3>().setIdentity();
    // For m = (1, 2, 3), row 2 receives -1 in column 5, -2 in column 7 and -3 in column 8, for
    // S(2, 0), S(2, 1) and S(2, 2).
    d(0, 3) = -m.x();
    d(1, 4) = -m.x();
    d(2, 5) = -m.x();
    d(1, 6) = -m.y();
    d(2, 7) = -m.y();
    d(2, 8) = -m.z();
  }
  if (d_res_d_g) *d_res_d_g = rotationInv;
  return rotationInv * v - bias.getCalibrated(m);
}

template <int N, typename Scalar>
typename Se3Spline<N, Scalar>::Vec3 Se3Spline<N, Scalar>::gyroResidual(
    int64_t time_ns, const Vec3 &m, const GyroBiasCalibration<Scalar> &calib, SO3JacobianStruct *J,
    Mat312 *d_res_d_calib) const {
  if (d_res_d_calib) {
    // Column k of the scale M multiplies m_k.
    Mat312 &d = *d_res_d_calib;
    d.setZero();
    d.template leftCols<3>().setIdentity();
    // Entry M(r, k) lands in column 3 + 3k + r: M(1, 2) is column 10, which holds -m.z in row 1
    // and zeros elsewhere.
    for (int k = 0; k < 3; ++k) d.template middleCols<3>(3 + 3 * k) = -m[k] * Mat3::Identity();
  }
  return so3_spline_.velocityBody(time_ns, J) - calib.getCalibrated(m);
}

template <int N, typename Scalar>
typename Se3Spline<N, Scalar>::Vec6 Se3Spline<N, Scalar>::bodyTwist(int64_t time_ns) const {
  const SO3Type rotation = so3_spline_.evaluate(time_ns);
  Vec6 twist;
  // The position derivative is in world axes and is rotated into the body frame to match
  // velocityBody. The linear part comes first, as in applyKnotIncrement.
  twist.template head<3>() = rotation.inverse() * pos_spline_.template evaluate<1>(time_ns);
  twist.template tail<3>() = so3_spline_.velocityBody(time_ns);
  return twist;
}

template <int N, typename Scalar>
void Se3Spline<N, Scalar>::applyKnotIncrement(std::size_t i, const Vec6 &inc) {
  pos_spline_.getKnot(i) += inc.template head<3>();
  SO3Type &rotation = so3_spline_.getKnot(i);
  // The increment has to be multiplied on the left, because the knot Jacobians from So3Spline
  // assume that side; on the right, an optimizer's steps would no longer fit them.
  rotation = SO3Type::exp(inc.template tail<3>()) * rotation;
}

template class Se3Spline<5, double>;

}  // namespace calibcore
