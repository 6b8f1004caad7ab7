/*
 * Passes Jacobian blocks to the solver callback in the coordinates it solves for. A block of a
 * free variable is multiplied by the tangent basis if there is one, corrected for the loss in the
 * robust variant, and then handed on with its size and tangent offset. Projected blocks live in a
 * stack buffer of the sink, others stay in the caller's storage, so the callback must use or copy
 * the data before it returns.
 */
#include "util/solver/jacobian_sinks.hpp"

#include "util/logging.hpp"

namespace aft {
namespace {

// Sizes the stack buffers below, and must not be less than the column limit of TangentBasis, which
// is 4.
constexpr int kMaxBasisColumns = 4;

// P = J·B into `projected` (R x d, row stride d); returns d. The basis is
// rounded to T before use, so float blocks are float products throughout.
template <typename T, int R, int A>
Eigen::Index project(const T *J, const TangentBasis &basis, T *projected) {
  QUORVEX_ASSERT(basis.rows() == A && basis.cols() <= kMaxBasisColumns);
  if constexpr (A > kMaxBasisColumns) {
    // Unreachable: a basis has at most 4 rows.
    (void)J;
    (void)projected;
    return 0;
  } else {
    // The copy turns the column-major basis into a row-major array with stride d, matching the
    // layout of J.
    const Eigen::Index d = basis.cols();
    T B[A * kMaxBasisColumns];
    for (int a = 0; a < A; ++a)
      for (Eigen::Index c = 0; c < d; ++c) B[a * d + c] = static_cast<T>(basis(a, c));
    for (int r = 0; r < R; ++r) {
      for (Eigen::Index c = 0; c < d; ++c) {
        T sum = 0;
        // For R = 2, A = 4 and d = 3, entry (1, 2) is stored at projected[5] and sums J[4..7]
        // times B[2], B[5], B[8] and B[11].
        for (int a = 0; a < A; ++a) sum += J[r * A + a] * B[a * d + c];
        projected[r * d + c] = sum;
      }
    }
    return d;
  }
}

template <typename T>
void hand(typename OptimizationProblem<T>::ResidualBlockCallback *callback, const T *data,
          int64_t rows, int64_t cols, const VariableRecord &record) {
  JacobianBlock<T> block;
  block.data = data;
  block.rows = rows;
  block.cols = cols;
  block.tangentOffset = record.tangentOffset;
  callback->addJacobianBlock(block);
}

}  // namespace

template <typename T, int R, int A>
void writeJacobianBlock(const ResidualBlockScope<T> &scope, const ResolvedVariable &variable,
                        const T *jacobian) {
  // A fixed variable has tangent offset −1, so its block would have no valid place in the linear
  // system.
  if (variable.fixed) return;
  const VariableRecord &record = *variable.record;
  if (record.tangentBasis) {
    T projected[R * kMaxBasisColumns];
    const Eigen::Index d = project<T, R, A>(jacobian, *record.tangentBasis, projected);
    hand<T>(scope.callback, projected, R, d, record);
  } else {
    hand<T>(scope.callback, jacobian, R, A, record);
  }
}

template <typename T, int R, int A>
void writeRobustJacobianBlock(const RobustResidualBlockScope<T, R> &scope,
                              const ResolvedVariable &variable, T *jacobian) {
  if (variable.fixed) return;
  const VariableRecord &record = *variable.record;
  if (record.tangentBasis) {
    T projected[R * kMaxBasisColumns];
    const Eigen::Index d = project<T, R, A>(jacobian, *record.tangentBasis, projected);
    // The correction mixes rows and the projection mixes columns, so their order does not change
    // the exact result; correcting afterwards handles 3 columns instead of 4 for a quaternion.
    correctJacobian<T, R>(projected, d, scope.residual.data(), *scope.factors);
    hand<T>(scope.callback, projected, R, d, record);
  } else {
    // This overwrites the caller's block, so handing the same block in twice would apply the
    // correction twice.
    correctJacobian<T, R, A>(jacobian, scope.residual.data(), *scope.factors);
    hand<T>(scope.callback, jacobian, R, A, record);
  }
}

// The shapes of the residual kinds, for both precisions.
#define QUORVEX_PLAIN(T, R, A)                                             \
  template void writeJacobianBlock<T, R, A>(const ResidualBlockScope<T> &, \
                                            const ResolvedVariable &, const T *);
#define QUORVEX_ROBUST(T, R, A)                                                           \
  template void writeRobustJacobianBlock<T, R, A>(const RobustResidualBlockScope<T, R> &, \
                                                  const ResolvedVariable &, T *);
// The templates are defined only in this source file, so a residual kind with a new block shape
// needs an entry here or it fails to link. Shapes with 9 columns take the direct path, as a basis
// cannot have 9 rows.
#define QUORVEX_INSTANTIATE(T) \
  QUORVEX_PLAIN(T, 1, 4)       \
  QUORVEX_PLAIN(T, 2, 4)       \
  QUORVEX_PLAIN(T, 3, 3)       \
  QUORVEX_PLAIN(T, 3, 4)       \
  QUORVEX_PLAIN(T, 4, 4)       \
  QUORVEX_PLAIN(T, 6, 3)       \
  QUORVEX_PLAIN(T, 6, 4)       \
  QUORVEX_PLAIN(T, 7, 1)       \
  QUORVEX_PLAIN(T, 7, 3)       \
  QUORVEX_PLAIN(T, 7, 4)       \
  QUORVEX_PLAIN(T, 9, 9)       \
  QUORVEX_PLAIN(T, 15, 3)      \
  QUORVEX_PLAIN(T, 15, 4)      \
  QUORVEX_PLAIN(T, 15, 9)      \
  QUORVEX_PLAIN(T, 26, 3)      \
  QUORVEX_PLAIN(T, 26, 4)      \
  QUORVEX_PLAIN(T, 26, 9)      \
  QUORVEX_ROBUST(T, 2, 3)      \
  QUORVEX_ROBUST(T, 2, 4)      \
  QUORVEX_ROBUST(T, 3, 3)      \
  QUORVEX_ROBUST(T, 3, 4)

QUORVEX_INSTANTIATE(float)
QUORVEX_INSTANTIATE(double)

}  // namespace aft

#undef QUORVEX_INSTANTIATE
#undef QUORVEX_PLAIN
#undef QUORVEX_ROBUST
