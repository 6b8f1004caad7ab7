// Reusable fixtures of the factor-graph solver tests: a callback that records
// what a problem streams to it, a dense assembler of the normal equations from
// such a recording, a finite-difference Jacobian in tangent coordinates and a
// generator of random SPD block systems with the Schur structure.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "util/solver/optimization_problem.hpp"

namespace aft_test {

using RowMajorMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct RecordedJacobian {
  RowMajorMatrixXd values;
  int32_t tangentOffset = 0;
  // The pointer that was handed over (valid only during the call; compared,
  // never read).
  const void *data = nullptr;
};

struct RecordedBlock {
  Eigen::VectorXd residual;
  int32_t firstRow = 0;
  std::vector<RecordedJacobian> jacobians;
  bool ended = false;
};

struct RecordedHessian {
  int32_t row = 0;
  int32_t column = 0;
  RowMajorMatrixXd values;
};

struct RecordedGradient {
  int32_t offset = 0;
  Eigen::VectorXd values;
};

// Records every callback operation (values widened to double) and checks the
// protocol: Jacobian blocks only inside a block, with the block's row count;
// no nested blocks; Hessian and gradient blocks only outside blocks. Protocol
// breaks are collected in `errors`, never thrown.
template <typename T>
class RecordingCallback : public aft::OptimizationProblem<T>::ResidualBlockCallback {
 public:
  void beginBlock(const aft::ResidualView<T> &residual) override;
  void addJacobianBlock(const aft::JacobianBlock<T> &block) override;
  void endBlock() override;
  void addHessianBlock(int32_t row, int32_t column, const T *values, int64_t rows,
                       int64_t columns) override;
  void addGradientBlock(int32_t offset, const T *values, int64_t size) override;

  void clear();

  std::vector<RecordedBlock> blocks;
  std::vector<RecordedHessian> hessians;
  std::vector<RecordedGradient> gradients;
  // One word per operation: "begin", "jacobian", "end", "hessian", "gradient".
  std::vector<std::string> calls;
  std::vector<std::string> errors;

 private:
  bool open_ = false;
};

extern template class RecordingCallback<float>;
extern template class RecordingCallback<double>;

// The dense normal equations H·δ = b of a recording, H full and symmetric:
// H = Σ JᵀJ + the Hessian blocks with row offset >= column offset (mirrored),
// b = −Σ Jᵀr + the gradient blocks.
struct NormalEquations {
  Eigen::MatrixXd H;
  Eigen::VectorXd b;
};

template <typename T>
NormalEquations assembleNormalEquations(const RecordingCallback<T> &recording,
                                        int tangentDimension);

// A variable of a finite-difference check: its ambient values and whether it
// is a quaternion (x, y, z, w) stepped on the manifold.
struct FiniteDifferenceVariable {
  Eigen::VectorXd value;
  bool quaternion = false;
};

using ResidualFunction =
    std::function<Eigen::VectorXd(const std::vector<FiniteDifferenceVariable> &)>;

// Central differences of f with respect to the tangent coordinates of
// variable `index`: vectors step by addition, quaternions as q ⊗ exp(2δ), the
// update of the solver. Returns rows(f) x tangent dimension.
Eigen::MatrixXd tangentJacobian(const ResidualFunction &f,
                                const std::vector<FiniteDifferenceVariable> &variables,
                                size_t index, double step = 1e-6);

// A random SPD system with the structure of a bundle adjustment: kept blocks
// first, then eliminated blocks that couple to kept blocks but never to each
// other. Built as JᵀJ of random residual blocks plus shift·I.
struct SpdBlockSystem {
  Eigen::MatrixXd H;
  Eigen::VectorXd b;
  // Offsets and sizes of all blocks, kept first.
  std::vector<int> offsets;
  std::vector<int> sizes;
  int keptSize = 0;
};

SpdBlockSystem randomSpdBlockSystem(const std::vector<int> &keptSizes,
                                    const std::vector<int> &eliminatedSizes, unsigned seed,
                                    double shift = 1e-3);

}  // namespace aft_test
