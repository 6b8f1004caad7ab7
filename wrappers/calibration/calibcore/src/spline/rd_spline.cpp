/*
 * Evaluates a uniform B-spline over vector knots, or one of its time derivatives, as a weighted
 * sum of N neighbouring knots. The time selects a segment and the fraction u inside it, u gives
 * the monomial vector, and the blend matrix turns that into one weight per knot.
 */
#include "calibcore/spline/rd_spline.hpp"

#include "calibcore/spline/spline_common.hpp"

namespace calibcore {

template <int DIM, int N, typename Scalar>
const typename RdSpline<DIM, N, Scalar>::MatN RdSpline<DIM, N, Scalar>::blend_matrix_ =
    buildBlendTable<Scalar, N>();

template <int DIM, int N, typename Scalar>
const typename RdSpline<DIM, N, Scalar>::MatN RdSpline<DIM, N, Scalar>::power_coeffs_ =
    buildPowerCoeffTable<Scalar, N>();

template <int DIM, int N, typename Scalar>
RdSpline<DIM, N, Scalar>::RdSpline(int64_t interval_ns, int64_t start_t_ns)
    : interval_ns_(interval_ns),
      start_t_ns_(start_t_ns),
      inv_dt_powers_(spline_detail::inverseIntervalPowers<Scalar, N>(interval_ns)) {}

template <int DIM, int N, typename Scalar>
template <int Derivative>
typename RdSpline<DIM, N, Scalar>::VecD RdSpline<DIM, N, Scalar>::evaluate(
    int64_t time_ns, JacobianStruct *J) const {
  static_assert(Derivative >= 0 && Derivative < N, "derivative order beyond the degree");
  const spline_detail::Segment<Scalar> segment =
      spline_detail::locate<Scalar, N>(time_ns, start_t_ns_, interval_ns_, knots_.size());
  const VecN p = monomialVector<Scalar, N>(power_coeffs_, Derivative, segment.u);
  // The monomials are differentiated by u, so derivative k needs the factor (1e9 / interval_ns)^k
  // to be per second: with 10 ms knots, 100 for velocity and 10000 for acceleration.
  const VecN coeff = inv_dt_powers_[Derivative] * (blend_matrix_ * p);

  VecD result = VecD::Zero();
  for (int i = 0; i < N; ++i) {
    result += coeff[i] * knots_[segment.s + i];
    // The result is linear in the knots, so one scalar stands for the weight times the identity.
    if (J) J->knot_jacobians[i] = coeff[i];
  }
  if (J) J->start_idx = static_cast<std::size_t>(segment.s);
  return result;
}

template class RdSpline<3, 5, double>;
// Instantiating the class leaves out its member template, so a derivative order used elsewhere
// needs its own line here.
template RdSpline<3, 5, double>::VecD RdSpline<3, 5, double>::evaluate<0>(int64_t,
                                                                          JacobianStruct *) const;
template RdSpline<3, 5, double>::VecD RdSpline<3, 5, double>::evaluate<1>(int64_t,
                                                                          JacobianStruct *) const;
template RdSpline<3, 5, double>::VecD RdSpline<3, 5, double>::evaluate<2>(int64_t,
                                                                          JacobianStruct *) const;

}  // namespace calibcore
