// The contract between the problem side of the factor-graph solver (the
// problem adapter and its residual-block evaluators, which know variables and
// residual kinds) and the solver side (the optimisers, which know only this).
// It lives in util so that the residual kinds of the mapping side and the
// factor-graph solver above it can both use it.
//
// T is the precision of residuals, Jacobian blocks, steps and costs (float or
// double). Variable values, and so the state vector, are double in both.
//
// Vectors of one problem:
// - state: the ambient values of the free variables (3 for a position or
//   point, 4 for a quaternion x, y, z, w, 9 for velocity and biases, the
//   intrinsics count of a camera), each at its state offset;
// - tangent (steps, gradients, rows and columns of the linear system): a
//   quaternion takes 3 entries, every other variable one per value;
// - stacked residual: each residual block owns a contiguous range of rows.
// Fixed variables have no place in the state or the tangent vector.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace aft {

// One group of eliminated variables in the tangent vector.
struct VariableGroup {
  // Tangent offset of the group's first entry and its tangent length.
  int32_t start = 0;
  int32_t size = 0;
  // 1: a dense group of eliminated variables that starts right after the
  // kept part and is eliminated as one block.
  int32_t kind = 0;
};

// Which leading part of the tangent vector the solver keeps in its reduced
// system; everything after it is eliminated.
struct VariableLayout {
  // -1: no split declared, the whole tangent vector is the reduced system;
  // otherwise 0.
  int32_t keptBegin = -1;
  // Length of the kept part [0, keptSize).
  int32_t keptSize = 0;
  std::vector<VariableGroup> groups;
};

// The residual of one block as beginBlock receives it.
template <typename T>
struct ResidualView {
  const T *values = nullptr;
  int64_t dimension = 0;
  // The block's first row in the stacked residual vector.
  int32_t firstRow = 0;
};

// One Jacobian block: rows x cols of T, row-major with a row stride of cols.
template <typename T>
struct JacobianBlock {
  const T *data = nullptr;
  // The residual dimension of the current block.
  int64_t rows = 0;
  // The variable's tangent dimension (3 for a quaternion) or, for a variable
  // without a tangent basis, its value count.
  int64_t cols = 0;
  // The variable's first entry in the tangent vector.
  int32_t tangentOffset = 0;
};

// What the solver optimises.
//
// Protocol of an evaluation with a callback: the residual blocks arrive one
// after another in the problem's order, each as beginBlock, then one
// addJacobianBlock per free variable of the block in the block's variable
// order (fixed variables send none), then endBlock. The residual is the
// block's weighted (and, for robust kinds, rescaled) r and the Jacobian blocks
// are dr/d(tangent). A block that supplies ready normal-equation blocks sends
// addGradientBlock and addHessianBlock instead, without beginBlock/endBlock,
// with a Hessian block for every ordered pair of its free variables. The
// receiver assembles H·δ = b with H = Σ JᵀJ + Σ Hessian blocks and
// b = −Σ Jᵀr + Σ gradient blocks. Pointers handed to a callback are valid only
// during that call.
template <typename T>
class OptimizationProblem {
 public:
  using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

  class ResidualBlockCallback {
   public:
    virtual void beginBlock(const ResidualView<T> &residual) = 0;
    virtual void addJacobianBlock(const JacobianBlock<T> &block) = 0;
    virtual void endBlock() = 0;
    // A ready block of the normal-equation matrix at tangent rows
    // [row, row + rows) and columns [column, column + columns), row-major.
    virtual void addHessianBlock(int32_t row, int32_t column, const T *values, int64_t rows,
                                 int64_t columns) = 0;
    // A ready contribution to the right-hand side at [offset, offset + size).
    virtual void addGradientBlock(int32_t offset, const T *values, int64_t size) = 0;
    virtual ~ResidualBlockCallback() = default;
  };

  virtual int32_t residualDimension() const = 0;
  virtual int32_t stateDimension() const = 0;
  virtual int32_t tangentDimension() const = 0;
  // Overwrites state (sized to stateDimension) with the free variables'
  // current values and returns the total cost at them; a negative cost reports
  // a numerical failure. With a callback every residual block is also
  // streamed to it.
  virtual T evaluate(Eigen::VectorXd &state, ResidualBlockCallback *callback) = 0;
  // Sets every free variable to its value in state moved by its part of the
  // step (vectors by addition, quaternions by the manifold update). The base is
  // the state, never the variables, so a zero step restores the state's values
  // exactly. Returns true.
  virtual bool applyStep(const Eigen::VectorXd &state, const Vector &step) = 0;
  virtual const VariableLayout &variableLayout() const = 0;
  virtual ~OptimizationProblem() = default;
};

}  // namespace aft
