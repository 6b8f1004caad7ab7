// The Schur-complement optimiser behind createOptimizerSchurRCS. Included
// only by the units that instantiate it, one per precision, to keep each
// compile short.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "aft/solver/optimizer_schur_rcs.hpp"
#include "util/logging.hpp"

namespace aft {

// One Jacobian block of the residual block being received.
struct JacobianBlockEntry {
  int32_t tangentOffset = 0;
  int32_t width = 0;
  // First column in the stacked Jacobian.
  int32_t columnStart = 0;
};

// The widest block of the fixed-size kernels.
constexpr int kMaxKernelWidth = 9;
// Jacobian blocks up to this many entries form their gradient piece by loop.
constexpr int64_t kSmallBlockEntries = 81;

template <typename T>
class OptimizerSchurRCS final : public OptimizerBase<T>,
                                public OptimizationProblem<T>::ResidualBlockCallback {
 public:
  using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
  using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;
  using Problem = OptimizationProblem<T>;
  using RowMajorMap =
      Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

  explicit OptimizerSchurRCS(std::unique_ptr<SchurMatrix> matrix)
      : schurMatrix_(std::move(matrix)) {
    QUORVEX_ASSERT(schurMatrix_ != nullptr);
  }

  void setDamping(double lambda) override { schurMatrix_->setDamping(lambda); }
  void onStepRejected(double) override {}
  bool solve(Vector &step) override { return schurMatrix_->solve(step, rightHandSide_); }

  T evaluateProblem(Problem &problem, Eigen::VectorXd &state, bool buildSystem) override {
    if (!buildSystem) return problem.evaluate(state, nullptr);
    const VariableLayout &layout = problem.variableLayout();
    const int32_t n = problem.tangentDimension();
    const int32_t reduced = layout.keptBegin == -1 ? n : layout.keptSize;
    // The nested group is expected to start right at the reduced dimension.
    int32_t nested = 0;
    for (const VariableGroup &group : layout.groups)
      if (group.kind == 1) nested = group.size;
    schurMatrix_->resize(n, reduced, nested);
    schurMatrix_->clear();
    if (rightHandSide_.size() != n) rightHandSide_.resize(n);
    rightHandSide_.setZero();
    return problem.evaluate(state, this);
  }

  bool marginalize(Problem &problem, int32_t first, int32_t count, double damping,
                   Eigen::MatrixXd &matrix, Eigen::VectorXd &vector,
                   Eigen::VectorXd &state) override {
    state.resize(problem.stateDimension());
    schurMatrix_->setDamping(damping);
    const double cost = static_cast<double>(evaluateProblem(problem, state, true));
    // A non-finite cost fails like a negative one: the system it came with
    // is not usable.
    if (!(cost >= 0) || !std::isfinite(cost)) return false;
    return schurMatrix_->marginalize(rightHandSide_, first, count, matrix, vector);
  }

  bool exportLinearSystem(Eigen::VectorXd &state, Eigen::VectorXd &rightHandSide, Problem &problem,
                          Eigen::MatrixXd *reducedMatrix) override {
    evaluateProblem(problem, state, true);
    const Eigen::VectorXd rhs = rightHandSide_.template cast<double>();
    Eigen::VectorXd reducedSolution;
    schurMatrix_->debugDump(true, rhs, nullptr, reducedMatrix, &reducedSolution);
    rightHandSide = rhs;
    return true;
  }

  int32_t getType() const override { return kSchurOptimizerType; }

  void beginBlock(const ResidualView<T> &residual) override {
    residual_ = residual.values;
    residualDimension_ = residual.dimension;
    blocks_.clear();
    maxWidth_ = 0;
    minWidth_ = -1;
  }

  void addJacobianBlock(const JacobianBlock<T> &block) override {
    const int64_t m = block.rows;
    const int32_t w = static_cast<int32_t>(block.cols);
    const int32_t o = block.tangentOffset;
    QUORVEX_ASSERT(m == residualDimension_ && block.cols > 0 && block.cols <= INT32_MAX && o >= 0 &&
                   int64_t(o) + w <= rightHandSide_.size());
    maxWidth_ = std::max(maxWidth_, w);
    if (minWidth_ == -1 || w < minWidth_) minWidth_ = w;
    const int32_t s = blocks_.empty() ? 0 : blocks_.back().columnStart + blocks_.back().width;
    blocks_.push_back({o, w, s});
    if (stackedJacobian_.rows() < m || stackedJacobian_.cols() < s + w)
      stackedJacobian_.conservativeResize(std::max<Eigen::Index>(stackedJacobian_.rows(), m),
                                          std::max<Eigen::Index>(stackedJacobian_.cols(), s + w));
    const RowMajorMap J(block.data, m, w);
    stackedJacobian_.block(0, s, m, w) = J;
    // Widths alternate from block to block: storage that only grows.
    if (gradientStorage_.size() < static_cast<std::size_t>(w)) gradientStorage_.resize(w);
    Eigen::Map<Vector> gradientPiece(gradientStorage_.data(), w);
    if (m * w <= kSmallBlockEntries) {
      // Small blocks: a plain loop beats the general matrix-vector product.
      for (int32_t j = 0; j < w; ++j) {
        T sum = 0;
        for (int64_t i = 0; i < m; ++i) sum += block.data[i * w + j] * residual_[i];
        gradientPiece(j) = sum;
      }
    } else {
      gradientPiece.noalias() = J.transpose() * Eigen::Map<const Vector>(residual_, m);
    }
    rightHandSide_.segment(o, w) -= gradientPiece;
  }

  void endBlock() override {
    if (maxWidth_ == 0) return;
    const bool uniform = minWidth_ == maxWidth_;
    switch (residualDimension_) {
      case 1:
        if (maxWidth_ <= kMaxKernelWidth) return boundedProducts<1>();
        break;
      case 2:
        if (uniform && maxWidth_ == 3) return fixedProducts<2, 3>();
        break;
      case 3:
        if (uniform && maxWidth_ == 3) return fixedProducts<3, 3>();
        break;
      case 6:
        if (uniform && maxWidth_ == 3) return fixedProducts<6, 3>();
        break;
      case 9:
        if (uniform && maxWidth_ == 9) return fixedProducts<9, 9>();
        break;
      case 15:
        if (maxWidth_ <= kMaxKernelWidth) return boundedProducts<15>();
        break;
      case 26:
        if (maxWidth_ <= kMaxKernelWidth) return boundedProducts<26>();
        break;
      default:
        break;
    }
    generalProducts();
  }

  void addHessianBlock(int32_t row, int32_t column, const T *values, int64_t rows,
                       int64_t columns) override {
    if (row < column) return;
    hessianBlock_ = RowMajorMap(values, rows, columns);
    addBlock(row, column, hessianBlock_);
  }

  void addGradientBlock(int32_t offset, const T *values, int64_t size) override {
    QUORVEX_ASSERT(offset >= 0 && size >= 0 && offset + size <= rightHandSide_.size());
    rightHandSide_.segment(offset, size) += Eigen::Map<const Vector>(values, size);
  }

 private:
  template <typename Block>
  void addBlock(int32_t row, int32_t column, const Block &block) {
    schurMatrix_->addBlock(row, column, BlockView<T>{block.data(), block.rows(), block.cols()});
  }

  // Every pair (p, q) of the block's Jacobian blocks with q at or before p in
  // the tangent vector: the lower block triangle of JᵀJ, product(p, q) in
  // column-major order.
  template <typename Product>
  void forEachLowerPair(Product &&product) {
    for (const JacobianBlockEntry &p : blocks_)
      for (const JacobianBlockEntry &q : blocks_)
        if (q.tangentOffset <= p.tangentOffset) product(p, q);
  }

  // M rows, every block W wide: fixed-size products.
  template <int M, int W>
  void fixedProducts() {
    forEachLowerPair([&](const JacobianBlockEntry &p, const JacobianBlockEntry &q) {
      // Fixed-size copies make the product an unrolled one.
      const Eigen::Matrix<T, M, W> left = stackedJacobian_.template block<M, W>(0, p.columnStart);
      const Eigen::Matrix<T, M, W> right = stackedJacobian_.template block<M, W>(0, q.columnStart);
      Eigen::Matrix<T, W, W> product;
      product.noalias() = left.transpose().lazyProduct(right);
      addBlock(p.tangentOffset, q.tangentOffset, product);
    });
  }

  // M rows, blocks at most 9 wide: products of bounded size on the stack.
  template <int M>
  void boundedProducts() {
    using Bounded = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor,
                                  kMaxKernelWidth, kMaxKernelWidth>;
    forEachLowerPair([&](const JacobianBlockEntry &p, const JacobianBlockEntry &q) {
      const Bounded product =
          stackedJacobian_.template block<M, Eigen::Dynamic>(0, p.columnStart, M, p.width)
              .transpose()
              .lazyProduct(
                  stackedJacobian_.template block<M, Eigen::Dynamic>(0, q.columnStart, M, q.width));
      addBlock(p.tangentOffset, q.tangentOffset, product);
    });
  }

  void generalProducts() {
    const Eigen::Index m = residualDimension_;
    forEachLowerPair([&](const JacobianBlockEntry &p, const JacobianBlockEntry &q) {
      productLeft_ = stackedJacobian_.block(0, p.columnStart, m, p.width);
      productRight_ = stackedJacobian_.block(0, q.columnStart, m, q.width);
      hessianBlock_.noalias() = productLeft_.transpose() * productRight_;
      addBlock(p.tangentOffset, q.tangentOffset, hessianBlock_);
    });
  }

  // The residual block being received (valid from beginBlock to endBlock).
  const T *residual_ = nullptr;
  int64_t residualDimension_ = 0;
  int32_t maxWidth_ = 0;
  // -1 until the block's first Jacobian block.
  int32_t minWidth_ = -1;
  std::vector<JacobianBlockEntry> blocks_;
  // The block's Jacobian blocks side by side; only grows.
  Matrix stackedJacobian_;
  Matrix hessianBlock_;
  Matrix productLeft_, productRight_;
  std::vector<T> gradientStorage_;
  std::unique_ptr<SchurMatrix> schurMatrix_;
  Vector rightHandSide_;
};

}  // namespace aft
