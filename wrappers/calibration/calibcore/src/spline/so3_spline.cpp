/*
 * Evaluates a rotation spline in cumulative form: the first knot of the segment is multiplied by
 * DEG factors exp(c * delta), where delta is the log of the rotation between neighbouring knots
 * and c a cumulative blend weight. The weights and their time derivatives also give the angular
 * velocity in the body frame. Both results can come with Jacobians for left increments of the N
 * knots involved, starting at start_idx.
 */
#include "calibcore/spline/so3_spline.hpp"

#include "calibcore/spline/spline_common.hpp"
#include "calibcore/utils/sophus_utils.hpp"

namespace calibcore {

template <int N, typename Scalar>
const typename So3Spline<N, Scalar>::MatN So3Spline<N, Scalar>::cumulative_blend_matrix_ =
    buildCumulativeBlendTable<Scalar, N>();

template <int N, typename Scalar>
const typename So3Spline<N, Scalar>::MatN So3Spline<N, Scalar>::power_coeffs_ =
    buildPowerCoeffTable<Scalar, N>();

template <int N, typename Scalar>
So3Spline<N, Scalar>::So3Spline(int64_t interval_ns, int64_t start_t_ns)
    : interval_ns_(interval_ns),
      start_t_ns_(start_t_ns),
      inv_dt_powers_(spline_detail::inverseIntervalPowers<Scalar, DEG>(interval_ns)) {}

template <int N, typename Scalar>
typename So3Spline<N, Scalar>::SO3Type So3Spline<N, Scalar>::evaluate(int64_t time_ns,
                                                                      JacobianStruct *J) const {
  const spline_detail::Segment<Scalar> segment =
      spline_detail::locate<Scalar, N>(time_ns, start_t_ns_, interval_ns_, knots_.size());
  const std::size_t s = static_cast<std::size_t>(segment.s);
  const VecN p = monomialVector<Scalar, N>(power_coeffs_, 0, segment.u);
  // c[0] is 1 because the blend weights add up to 1, which is why knots_[s] enters whole below.
  // For N = 5 and u = 0, c is (24, 23, 12, 1, 0) / 24.
  const VecN c = cumulative_blend_matrix_ * p;

  SO3Type result = knots_[s];
  Mat3 H = Mat3::Identity();
  if (J) J->start_idx = s;
  for (int i = 0; i < DEG; ++i) {
    const SO3Type &k0 = knots_[s + i];
    const SO3Type &k1 = knots_[s + i + 1];
    const Vec3 delta = (k0.inverse() * k1).log();
    const Vec3 a = c[i + 1] * delta;
    if (J) {
      // Knot s + i + 1 moves this factor through delta; knot s + i moves it
      // the opposite way and, through the earlier factors, the whole product.
      J->knot_jacobians[i] = H;
      // Read from the right: the increment is carried into the frame of k0, becomes a change of
      // delta, then of the factor, and is rotated out by the product so far. That product must not
      // yet contain this factor, so result is updated afterwards.
      H = c[i + 1] * result.matrix() * leftJacobian(a) * leftJacobianInvSO3(delta) *
          k0.matrix().transpose();
      J->knot_jacobians[i] -= H;
    }
    result *= SO3Type::exp(a);
  }
  // The blocks are I - H1, H1 - H2 and so on up to the last H, so they add up to the identity:
  // turning all knots by one left increment turns the result by it.
  if (J) J->knot_jacobians[DEG] = H;
  return result;
}

template <int N, typename Scalar>
typename So3Spline<N, Scalar>::Vec3 So3Spline<N, Scalar>::velocityBody(int64_t time_ns) const {
  const spline_detail::Segment<Scalar> segment =
      spline_detail::locate<Scalar, N>(time_ns, start_t_ns_, interval_ns_, knots_.size());
  const std::size_t s = static_cast<std::size_t>(segment.s);
  const VecN c = cumulative_blend_matrix_ * monomialVector<Scalar, N>(power_coeffs_, 0, segment.u);
  const VecN cDot = inv_dt_powers_[1] * cumulative_blend_matrix_ *
                    monomialVector<Scalar, N>(power_coeffs_, 1, segment.u);

  // omega of the partial product, carried into the frame of each new factor.
  Vec3 omega = Vec3::Zero();
  // Index 0 is left out: c[0] is constant, so the first knot alone adds no velocity.
  for (int i = 1; i < N; ++i) {
    const Vec3 delta = (knots_[s + i - 1].inverse() * knots_[s + i]).log();
    omega = SO3Type::exp(-c[i] * delta) * omega;
    omega += cDot[i] * delta;
  }
  return omega;
}

template <int N, typename Scalar>
typename So3Spline<N, Scalar>::Vec3 So3Spline<N, Scalar>::velocityBody(int64_t time_ns,
                                                                       JacobianStruct *J) const {
  if (!J) return velocityBody(time_ns);
  const spline_detail::Segment<Scalar> segment =
      spline_detail::locate<Scalar, N>(time_ns, start_t_ns_, interval_ns_, knots_.size());
  const std::size_t s = static_cast<std::size_t>(segment.s);
  const VecN c = cumulative_blend_matrix_ * monomialVector<Scalar, N>(power_coeffs_, 0, segment.u);
  const VecN cDot = inv_dt_powers_[1] * cumulative_blend_matrix_ *
                    monomialVector<Scalar, N>(power_coeffs_, 1, segment.u);

  // Backward pass: T[j] rotates a vector from the frame after factor j into
  // the body frame at t; Q[j] maps left increments of knot s + j + 1 onto
  // delta[j]; P[j] maps changes of delta[j] onto the inverse of factor j.
  std::array<Vec3, DEG> delta;
  std::array<Mat3, DEG> Q, P, T;
  std::array<SO3Type, DEG> E;
  SO3Type A;
  // Runs from the last factor down, so that A already holds the inverses of the later factors when
  // T[j] is stored. For the last factor that is the identity.
  for (int j = DEG - 1; j >= 0; --j) {
    const SO3Type &k0 = knots_[s + j];
    const SO3Type &k1 = knots_[s + j + 1];
    delta[j] = (k0.inverse() * k1).log();
    Q[j] = rightJacobianInvSO3(delta[j]) * k1.matrix().transpose();
    const Vec3 a = c[j + 1] * delta[j];
    P[j] = rightJacobian(Vec3(-a));
    T[j] = A.matrix();
    E[j] = SO3Type::exp(-a);
    A *= E[j];
  }

  std::array<Mat3, DEG> D;
  // omega is zero before the first factor, so the term with hat(omega) drops out and no T before
  // index 0 is needed.
  D[0] = cDot[1] * T[0] * Q[0];
  Vec3 omega = cDot[1] * delta[0];
  for (int j = 1; j < DEG; ++j) {
    // Needs omega from before factor j, so it must precede the two updates below. The first term
    // is the change in how factor j rotates that omega, the second the change of the velocity the
    // factor adds.
    D[j] = (c[j + 1] * T[j - 1] * SO3Type::hat(omega) * P[j] + cDot[j + 1] * T[j]) * Q[j];
    omega = E[j] * omega;
    omega += cDot[j + 1] * delta[j];
  }

  J->start_idx = s;
  for (Mat3 &block : J->knot_jacobians) block.setZero();
  for (int j = 0; j < DEG; ++j) {
    // delta[j] reacts to its two knots with opposite signs, so the blocks add up to zero: a common
    // left rotation of all knots leaves the body velocity unchanged.
    J->knot_jacobians[j] -= D[j];
    J->knot_jacobians[j + 1] += D[j];
  }
  return omega;
}

template class So3Spline<5, double>;

}  // namespace calibcore
