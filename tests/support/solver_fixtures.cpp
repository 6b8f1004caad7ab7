/*
 * Gives solver tests a dense, double-precision reference to compare with. RecordingCallback copies
 * what a problem streams to it and uses open_ to notice operations that come out of order.
 * assembleNormalEquations turns a finished recording into H and b. The other two functions need no
 * recording: tangentJacobian differentiates a residual function numerically, and
 * randomSpdBlockSystem makes up a system directly, with the same sign of b.
 */
#include "support/solver_fixtures.hpp"

#include <random>

#include "util/quaternion_algebra.hpp"

namespace aft_test {

// Copies the residual, so the record stays valid after the caller reuses its buffer. A begin
// inside an open block is logged but still starts a new block, and later Jacobians go to that one.
template <typename T>
void RecordingCallback<T>::beginBlock(const aft::ResidualView<T> &residual) {
  calls.push_back("begin");
  if (open_) errors.push_back("beginBlock inside a block");
  open_ = true;
  RecordedBlock block;
  block.residual.resize(residual.dimension);
  for (int64_t i = 0; i < residual.dimension; ++i) block.residual(i) = residual.values[i];
  block.firstRow = residual.firstRow;
  blocks.push_back(block);
}

template <typename T>
void RecordingCallback<T>::addJacobianBlock(const aft::JacobianBlock<T> &block) {
  calls.push_back("jacobian");
  // Without an open block there may be no element for blocks.back() to return, so the Jacobian is
  // logged as an error and dropped.
  if (!open_) {
    errors.push_back("addJacobianBlock outside a block");
    return;
  }
  RecordedBlock &current = blocks.back();
  // A wrong row count is logged but the Jacobian is stored all the same. assembleNormalEquations
  // multiplies it with the residual, so errors must be empty before a recording is assembled.
  if (block.rows != current.residual.size()) errors.push_back("Jacobian rows differ");
  RecordedJacobian jacobian;
  jacobian.values.resize(block.rows, block.cols);
  // The data is row-major: in a 2 x 3 block, row 1 and column 2 is data[5].
  for (int64_t r = 0; r < block.rows; ++r)
    for (int64_t c = 0; c < block.cols; ++c) jacobian.values(r, c) = block.data[r * block.cols + c];
  jacobian.tangentOffset = block.tangentOffset;
  jacobian.data = block.data;
  current.jacobians.push_back(jacobian);
}

template <typename T>
void RecordingCallback<T>::endBlock() {
  calls.push_back("end");
  if (!open_) errors.push_back("endBlock outside a block");
  open_ = false;
  // The check for an empty list covers an end that arrives before any begin.
  if (!blocks.empty()) blocks.back().ended = true;
}

// Row and column are offsets in tangent coordinates, not block numbers; assembleNormalEquations
// places the values by them directly.
template <typename T>
void RecordingCallback<T>::addHessianBlock(int32_t row, int32_t column, const T *values,
                                           int64_t rows, int64_t columns) {
  calls.push_back("hessian");
  if (open_) errors.push_back("addHessianBlock inside a block");
  RecordedHessian hessian;
  hessian.row = row;
  hessian.column = column;
  hessian.values.resize(rows, columns);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < columns; ++c) hessian.values(r, c) = values[r * columns + c];
  hessians.push_back(hessian);
}

template <typename T>
void RecordingCallback<T>::addGradientBlock(int32_t offset, const T *values, int64_t size) {
  calls.push_back("gradient");
  if (open_) errors.push_back("addGradientBlock inside a block");
  RecordedGradient gradient;
  gradient.offset = offset;
  gradient.values.resize(size);
  for (int64_t i = 0; i < size; ++i) gradient.values(i) = values[i];
  gradients.push_back(gradient);
}

// Also resets open_, so a recording dropped in the middle of a block does not make the next begin
// look nested.
template <typename T>
void RecordingCallback<T>::clear() {
  blocks.clear();
  hessians.clear();
  gradients.clear();
  calls.clear();
  errors.clear();
  open_ = false;
}

// The member definitions live in this file and the header declares these two instantiations
// extern, so another scalar type would need its own line here to link.
template class RecordingCallback<float>;
template class RecordingCallback<double>;

// The dimension must cover every recorded offset plus its block size. For a single J = 2 and r = 3
// the result is H = 4 and b = -6.
template <typename T>
NormalEquations assembleNormalEquations(const RecordingCallback<T> &recording,
                                        int tangentDimension) {
  NormalEquations system;
  system.H = Eigen::MatrixXd::Zero(tangentDimension, tangentDimension);
  system.b = Eigen::VectorXd::Zero(tangentDimension);
  for (const RecordedBlock &block : recording.blocks) {
    for (const RecordedJacobian &a : block.jacobians) {
      system.b.segment(a.tangentOffset, a.values.cols()) -= a.values.transpose() * block.residual;
      // Runs over ordered pairs, so both triangles of H are filled, and a variable that occurs
      // twice in a block gets its cross terms too.
      for (const RecordedJacobian &b : block.jacobians) {
        system.H.block(a.tangentOffset, b.tangentOffset, a.values.cols(), b.values.cols()) +=
            a.values.transpose() * b.values;
      }
    }
  }
  for (const RecordedHessian &h : recording.hessians) {
    // Blocks above the diagonal are skipped because the mirror step below supplies them; a problem
    // that streams both triangles is not counted twice.
    if (h.row < h.column) continue;
    system.H.block(h.row, h.column, h.values.rows(), h.values.cols()) += h.values;
    if (h.row != h.column)
      system.H.block(h.column, h.row, h.values.cols(), h.values.rows()) += h.values.transpose();
  }
  // Added, not subtracted: a streamed gradient already has the sign of b.
  for (const RecordedGradient &g : recording.gradients)
    system.b.segment(g.offset, g.values.size()) += g.values;
  return system;
}

template NormalEquations assembleNormalEquations(const RecordingCallback<float> &, int);
template NormalEquations assembleNormalEquations(const RecordingCallback<double> &, int);

Eigen::MatrixXd tangentJacobian(const ResidualFunction &f,
                                const std::vector<FiniteDifferenceVariable> &variables,
                                size_t index, double step) {
  const FiniteDifferenceVariable &variable = variables.at(index);
  const int tangent = variable.quaternion ? 3 : static_cast<int>(variable.value.size());
  // Evaluates f with coordinate i of the chosen variable moved by h. It works on a copy, so one
  // step leaves no trace in the next.
  auto moved = [&](int i, double h) {
    std::vector<FiniteDifferenceVariable> copy = variables;
    if (variable.quaternion) {
      const Eigen::Vector3d delta = h * Eigen::Vector3d::Unit(i);
      const Eigen::Vector4d q = variable.value;
      copy[index].value = util::quaternionPlus<double>(delta, q);
    } else {
      copy[index].value(i) += h;
    }
    return f(copy);
  };
  // Needed only for the number of rows; the differences below do not use its values.
  const Eigen::VectorXd base = f(variables);
  Eigen::MatrixXd J(base.size(), tangent);
  for (int i = 0; i < tangent; ++i) J.col(i) = (moved(i, step) - moved(i, -step)) / (2 * step);
  return J;
}

SpdBlockSystem randomSpdBlockSystem(const std::vector<int> &keptSizes,
                                    const std::vector<int> &eliminatedSizes, unsigned seed,
                                    double shift) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> coin(0, 1);
  SpdBlockSystem system;
  int n = 0;
  for (int size : keptSizes) {
    system.offsets.push_back(n);
    system.sizes.push_back(size);
    n += size;
  }
  system.keptSize = n;
  for (int size : eliminatedSizes) {
    system.offsets.push_back(n);
    system.sizes.push_back(size);
    n += size;
  }
  // The shift keeps H positive definite even where the random rows do not span a block.
  system.H = shift * Eigen::MatrixXd::Identity(n, n);
  system.b = Eigen::VectorXd::Zero(n);
  const size_t keptCount = keptSizes.size();
  // Adds one residual of four rows whose Jacobian is zero outside the touched blocks, so JᵀJ
  // couples just those blocks. It captures n by reference and relies on all offsets being set.
  auto addResidual = [&](const std::vector<size_t> &touched) {
    const int rows = 4;
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(rows, n);
    for (size_t k : touched)
      for (int c = 0; c < system.sizes[k]; ++c)
        for (int r = 0; r < rows; ++r) J(r, system.offsets[k] + c) = normal(rng);
    Eigen::VectorXd residual(rows);
    for (int r = 0; r < rows; ++r) residual(r) = normal(rng);
    system.H += J.transpose() * J;
    system.b -= J.transpose() * residual;
  };
  // Every block is observed enough times to be well conditioned on its own;
  // an eliminated block only ever shares residuals with kept blocks.
  for (size_t k = 0; k < keptCount; ++k) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      std::vector<size_t> touched{k};
      for (size_t other = 0; other < keptCount; ++other)
        if (other != k && coin(rng)) touched.push_back(other);
      addResidual(touched);
    }
  }
  // Each residual here touches a single eliminated block, so the part of H between two different
  // eliminated blocks stays zero. Three repeats give a block 12 rows.
  for (size_t e = keptCount; e < system.sizes.size(); ++e) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      std::vector<size_t> touched{e};
      for (size_t other = 0; other < keptCount; ++other)
        if (coin(rng)) touched.push_back(other);
      addResidual(touched);
    }
  }
  // Exactly symmetric, whatever the rounding of the products.
  system.H = (0.5 * (system.H + system.H.transpose())).eval();
  return system;
}

}  // namespace aft_test
