/*
 * Turns a squared residual norm into the block's cost and the factors that make a robustified
 * block look like plain least squares. The loss functions work out the loss and its derivatives
 * and pass them through lossFactors to triggsCorrection, or stop at the cost when no derivatives
 * are wanted. The factors then go to correctJacobian, whose two overloads share one loop over the
 * columns and change the block in place.
 */
#include "util/solver/robust_loss.hpp"

#include <cmath>

namespace aft {
namespace {

template <typename T>
RobustLossFactors<T> lossFactors(T cost, T s, T rhoPrime, T rhoSecond, bool wantDerivatives) {
  // Without derivatives the scales keep their default of 0, so such factors must not be applied to
  // a residual or a Jacobian.
  if (wantDerivatives) return triggsCorrection(cost, s, rhoPrime, rhoSecond);
  RobustLossFactors<T> factors;
  factors.cost = cost;
  return factors;
}

// One loop serves both the fixed and the run-time widths; with a constant
// width the compiler unrolls it.
template <typename T, int Rows>
inline void correctColumns(T *J, Eigen::Index cols, const T *r,
                           const RobustLossFactors<T> &factors) {
  const T scale = factors.jacobianScale;
  const T k = factors.correction;
  if (k <= T(0)) {
    // A block on the quadratic part of the loss has ρ′ = 1 and so a scale of exactly 1, which
    // makes this the cheap path for inliers.
    if (scale == T(1)) return;
    for (Eigen::Index i = 0; i < Rows * cols; ++i) J[i] *= scale;
    return;
  }
  const T scaledCorrection = scale * k;
  for (Eigen::Index j = 0; j < cols; ++j) {
    // The dot product with r has to be complete before the column is overwritten. With r = (1, 0),
    // k = 0.5 and scale 1, the column (4, 3) gives t = 4 and rank1 = 2, and becomes (2, 3).
    T t = 0;
    for (int i = 0; i < Rows; ++i) t += r[i] * J[i * cols + j];
    const T rank1 = scaledCorrection * t;
    for (int i = 0; i < Rows; ++i) J[i * cols + j] = scale * J[i * cols + j] - rank1 * r[i];
  }
}

}  // namespace

template <typename T>
RobustLossFactors<T> triggsCorrection(T cost, T s, T rhoPrime, T rhoSecond) {
  RobustLossFactors<T> factors;
  factors.cost = cost;
  factors.jacobianScale = std::sqrt(rhoPrime);
  factors.residualScale = factors.jacobianScale;
  factors.correction = 0;
  // A zero s is excluded because the correction divides by it.
  if (s != T(0) && rhoSecond > T(0)) {
    const T D = T(1) + T(2) * s * rhoSecond / rhoPrime;
    const double alpha = 1.0 - std::sqrt(static_cast<double>(D));
    factors.residualScale =
        static_cast<T>(static_cast<double>(factors.jacobianScale) / (1.0 - alpha));
    factors.correction = static_cast<T>(alpha / static_cast<double>(s));
  }
  return factors;
}

template <typename T>
RobustLossFactors<T> huberLoss(T s, bool wantDerivatives, T c) {
  if (s < c * c) return lossFactors(s / T(2), s, T(1), T(0), wantDerivatives);
  // Here s is at least c² or NaN, so for c > 0 the root cannot be zero and the divisions below are
  // defined.
  const T e = std::sqrt(s);
  const T rho = (e - c / T(2)) * T(2) * c;
  // With c = 2 and s = 16, e is 4 and ρ is (4 − 1)·2·2 = 12, so the cost is 6 and ρ′ is 0.5. For c
  // > 0 the second derivative is negative, which leaves the correction at 0 and both scales at
  // √ρ′, here about 0.707.
  return lossFactors(rho / T(2), s, c / e, -c / (T(2) * e * s), wantDerivatives);
}

template <typename T>
RobustLossFactors<T> trivialLoss(T s, bool wantDerivatives) {
  return lossFactors(s / T(2), s, T(1), T(0), wantDerivatives);
}

template <typename T>
RobustLossFactors<T> robustLoss(T s, bool wantDerivatives, T c) {
  return c > T(0) ? huberLoss(s, wantDerivatives, c) : trivialLoss(s, wantDerivatives);
}

template <typename T, int Rows, int Cols>
void correctJacobian(T *jacobian, const T *residual, const RobustLossFactors<T> &factors) {
  correctColumns<T, Rows>(jacobian, Cols, residual, factors);
}

template <typename T, int Rows>
void correctJacobian(T *jacobian, Eigen::Index cols, const T *residual,
                     const RobustLossFactors<T> &factors) {
  correctColumns<T, Rows>(jacobian, cols, residual, factors);
}

// The overloads of correctJacobian are told apart by their template arguments: three fix the width
// at compile time, two take it as a parameter.
#define QUORVEX_INSTANTIATE(T)                                                                     \
  template RobustLossFactors<T> triggsCorrection(T, T, T, T);                                      \
  template RobustLossFactors<T> huberLoss(T, bool, T);                                             \
  template RobustLossFactors<T> trivialLoss(T, bool);                                              \
  template RobustLossFactors<T> robustLoss(T, bool, T);                                            \
  template void correctJacobian<T, 2, 3>(T *, const T *, const RobustLossFactors<T> &);            \
  template void correctJacobian<T, 2, 4>(T *, const T *, const RobustLossFactors<T> &);            \
  template void correctJacobian<T, 3, 3>(T *, const T *, const RobustLossFactors<T> &);            \
  template void correctJacobian<T, 3, 4>(T *, const T *, const RobustLossFactors<T> &);            \
  template void correctJacobian<T, 2>(T *, Eigen::Index, const T *, const RobustLossFactors<T> &); \
  template void correctJacobian<T, 3>(T *, Eigen::Index, const T *, const RobustLossFactors<T> &);

QUORVEX_INSTANTIATE(float)
QUORVEX_INSTANTIATE(double)

}  // namespace aft

#undef QUORVEX_INSTANTIATE
