// Robust loss of the reprojection residuals and its second-order (Triggs)
// correction, which turns a robustified block into an equivalent plain
// least-squares block: the residual handed to the solver is scaled by
// residualScale and every Jacobian block is corrected with correctJacobian.
//
// s = |r|² is the block's squared residual norm and ρ, ρ′, ρ″ the loss and its
// first two derivatives at s. Nothing is validated: a NaN s propagates into
// the cost and the factors. Pure functions for float and double, defined and
// instantiated in the .cpp file.
#pragma once

#include <Eigen/Core>

namespace aft {

template <typename T>
struct RobustLossFactors {
  // ½ρ(s), the block's cost.
  T cost = 0;
  // The factor applied to the residual handed to beginBlock.
  T residualScale = 0;
  // √ρ′(s).
  T jacobianScale = 0;
  // α/s, the coefficient of the rank-one Jacobian correction; 0 when none
  // applies. When no derivatives are wanted only cost is set.
  T correction = 0;
};

// The factors from the loss values. With D = 1 + 2sρ″/ρ′ and α = 1 − √D, a
// nonzero s (NaN counts as nonzero) with ρ″ > 0 gives residualScale =
// √ρ′/(1 − α) and correction = α/s; otherwise residualScale = √ρ′ and
// correction = 0. In float D is formed in float and the rest in double.
template <typename T>
RobustLossFactors<T> triggsCorrection(T cost, T s, T rhoPrime, T rhoSecond);

// Huber loss with threshold c: ρ = s below c², else 2c√s − c² (s = c² takes
// the second branch; both give c² there).
template <typename T>
RobustLossFactors<T> huberLoss(T s, bool wantDerivatives, T c);

// ρ(s) = s.
template <typename T>
RobustLossFactors<T> trivialLoss(T s, bool wantDerivatives);

// The loss of the reprojection residuals: Huber when c > 0, otherwise (also
// for a NaN c) the trivial loss.
template <typename T>
RobustLossFactors<T> robustLoss(T s, bool wantDerivatives, T c);

// Corrects a Rows x Cols Jacobian block (row-major, contiguous) in place with
// the unscaled residual r (Rows values). With correction k ≤ 0 the block is
// scaled by jacobianScale, and left untouched when that is exactly 1 (a NaN
// scale is applied). Otherwise (k > 0 or NaN) J ← √ρ′·(J − k·r·(rᵀJ)).
// Instantiated for Rows x Cols = 2 x 3, 2 x 4, 3 x 3 and 3 x 4.
template <typename T, int Rows, int Cols>
void correctJacobian(T *jacobian, const T *residual, const RobustLossFactors<T> &factors);

// The same for a block of run-time width (at most 4 columns, a block after the
// tangent projection); Rows = 2 or 3.
template <typename T, int Rows>
void correctJacobian(T *jacobian, Eigen::Index cols, const T *residual,
                     const RobustLossFactors<T> &factors);

}  // namespace aft
