// The dense Schur matrix behind aft::SchurMatrix: SchurMatrixBase holds the
// block store, the kept part and the reduced system; DenseSchurMatrix adds the
// dense eliminated-kept coupling with the elimination and back-substitution.
// Included only by the units that instantiate it, one per precision, to keep
// each compile short.
#pragma once

#include <cmath>
#include <memory>

#include <Eigen/Cholesky>

#include "aft/solver/nested_block_store.hpp"
#include "aft/solver/schur_matrix.hpp"
#include "util/logging.hpp"

namespace aft {

// Every pivot of D must be zero or positive. An explicit test per entry: a
// minimum reduction would let a NaN pass, depending on where it stands.
template <typename Derived>
inline bool pivotsNonNegative(const Eigen::MatrixBase<Derived> &d) {
  for (Eigen::Index i = 0; i < d.size(); ++i)
    if (!(d(i) >= 0)) return false;
  return true;
}

// Holds the block store, the kept part and the reduced system; the eliminated
// part and its elimination belong to Derived.
template <typename T, typename Derived>
class SchurMatrixBase : public SchurMatrix {
 public:
  using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
  using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

  void resize(int dimension, int reducedDimension, int nestedDimension) override {
    QUORVEX_ASSERT(reducedDimension >= 0 && reducedDimension <= dimension && nestedDimension >= 0 &&
                   int64_t(reducedDimension) + nestedDimension <= dimension);
    const int eliminated = dimension - reducedDimension;
    keptMatrix.resize(reducedDimension, reducedDimension);
    reducedMatrix.resize(reducedDimension, reducedDimension);
    eliminatedRhs.resize(eliminated);
    keptRhs.resize(reducedDimension);
    if (nestedDimension != 0) {
      blockStore.nestedStart = reducedDimension;
      blockStore.nestedBlock.resize(nestedDimension, nestedDimension);
    } else {
      blockStore.nestedStart = 0;
      blockStore.nestedBlock.resize(0, 0);
    }
    blockStore.clear();
    derived().resizeEliminated(eliminated, reducedDimension);
  }

  void clear() override {
    blockStore.clear();
    keptMatrix.setZero();
    derived().clearEliminated();
  }

  void addBlock(int row, int col, BlockView<float> block) override { addAny(row, col, block); }
  void addBlock(int row, int col, BlockView<double> block) override { addAny(row, col, block); }

  void setDamping(double lambda) override { damping = lambda; }

  bool solve(Eigen::VectorXd &x, const Eigen::VectorXf &rhs) override { return solveAny(x, rhs); }
  bool solve(Eigen::VectorXd &x, const Eigen::VectorXd &rhs) override { return solveAny(x, rhs); }
  bool solve(Eigen::VectorXf &x, const Eigen::VectorXf &rhs) override { return solveAny(x, rhs); }

  bool marginalize(const Eigen::VectorXf &rhs, int first, int count, Eigen::MatrixXd &matrix,
                   Eigen::VectorXd &vector) override {
    return marginalizeAny(rhs, first, count, matrix, vector);
  }
  bool marginalize(const Eigen::VectorXd &rhs, int first, int count, Eigen::MatrixXd &matrix,
                   Eigen::VectorXd &vector) override {
    return marginalizeAny(rhs, first, count, matrix, vector);
  }
  bool marginalize(const Eigen::VectorXf &rhs, int first, int count, Eigen::MatrixXf &matrix,
                   Eigen::VectorXf &vector) override {
    return marginalizeAny(rhs, first, count, matrix, vector);
  }

  void debugDump(bool damped, const Eigen::VectorXd &rhs, Eigen::MatrixXd *full,
                 Eigen::MatrixXd *reduced, Eigen::VectorXd *reducedSolution) override {
    const Eigen::Index m = keptDimension(), n = m + eliminatedDimension();
    if (full) {
      full->setZero(n, n);
      full->topLeftCorner(m, m) = (keptMatrix + keptMatrix.transpose()).template cast<double>();
      const Matrix &coupling = derived().couplingMatrix;
      full->bottomLeftCorner(n - m, m) = coupling.template cast<double>();
      full->topRightCorner(m, n - m) = coupling.transpose().template cast<double>();
      auto place = [&](int64_t key, const auto &block) {
        full->block(key, key, block.rows(), block.cols()) = block.template cast<double>();
        return true;
      };
      blockStore.smallBlocks.forEach(place);
      blockStore.largeBlocks.forEach(place);
      if (blockStore.nestedBlock.rows() > 0) place(blockStore.nestedStart, blockStore.nestedBlock);
    }
    if (reduced || reducedSolution) {
      const double saved = damping;
      if (!damped) damping = 0;
      struct Restore {
        double &target;
        double value;
        ~Restore() { target = value; }
      } restore{damping, saved};
      Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
      solveAny(x, rhs);
      if (reduced) *reduced = reducedMatrix.template cast<double>();
      if (reducedSolution) *reducedSolution = keptRhs.template cast<double>();
    }
  }

 protected:
  Derived &derived() { return static_cast<Derived &>(*this); }
  Eigen::Index keptDimension() const { return keptMatrix.rows(); }
  Eigen::Index eliminatedDimension() const { return eliminatedRhs.size(); }

  // Routes a block into keptMatrix (kept, below the diagonal), the coupling
  // (eliminated row, kept column) or the store (diagonal blocks and the nested
  // group).
  template <typename S>
  void addAny(int row, int col, BlockView<S> block) {
    if (row < col) return;
    const int64_t m = keptDimension(), n = m + eliminatedDimension();
    QUORVEX_ASSERT(col >= 0 && block.rows > 0 && block.cols > 0);
    const Eigen::Map<const Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic>> values(
        block.data, block.rows, block.cols);
    if (row != col && row < m) {
      QUORVEX_ASSERT(row + block.rows <= m && col + block.cols <= m);
      keptMatrix.block(row, col, block.rows, block.cols) += values.template cast<T>();
    } else if (row != col && col < m) {
      QUORVEX_ASSERT(row + block.rows <= n && col + block.cols <= m);
      derived().couplingMatrix.block(row - m, col, block.rows, block.cols) +=
          values.template cast<T>();
    } else {
      // A kept diagonal block must stay inside the kept part.
      QUORVEX_ASSERT(row + block.rows <= (row < m ? m : n));
      blockStore.add(row, col, block);
    }
  }

  // Fills reducedMatrix with the symmetric completion of keptMatrix and the
  // right-hand side parts, then eliminates (Derived::marginalize).
  template <typename R>
  bool prepareReducedSystem(const R &rhs) {
    const Eigen::Index m = keptDimension(), n = m + eliminatedDimension();
    QUORVEX_ASSERT(rhs.size() == n);
    reducedMatrix.resize(m, m);
    reducedMatrix.template triangularView<Eigen::Lower>() = keptMatrix;
    reducedMatrix.template triangularView<Eigen::StrictlyUpper>() = keptMatrix.transpose();
    keptRhs = rhs.head(m).template cast<T>();
    eliminatedRhs = rhs.tail(n - m).template cast<T>();
    return derived().marginalize(T(damping), blockStore, reducedMatrix, keptRhs, eliminatedRhs);
  }

  template <typename X, typename R>
  bool solveAny(X &x, const R &rhs) {
    using XScalar = typename X::Scalar;
    const Eigen::Index m = keptDimension(), n = m + eliminatedDimension();
    QUORVEX_ASSERT(x.size() == n);
    if (!prepareReducedSystem(rhs)) return false;
    if (m > 0) {
      reducedLdlt.compute(reducedMatrix);
      if (reducedLdlt.info() != Eigen::Success) return false;
      if (!pivotsNonNegative(reducedLdlt.vectorD())) return false;
      reducedLdlt.solveInPlace(keptRhs);
    }
    x.head(m) = keptRhs.template cast<XScalar>();
    if (!derived().backsubstitute(T(damping), blockStore, keptRhs, eliminatedRhs)) return false;
    x.tail(n - m) = eliminatedRhs.template cast<XScalar>();
    return isValidSolution(x);
  }

  template <typename R, typename OutMatrix, typename OutVector>
  bool marginalizeAny(const R &rhs, int first, int count, OutMatrix &matrix, OutVector &vector) {
    using OutScalar = typename OutMatrix::Scalar;
    const int m = static_cast<int>(keptDimension());
    QUORVEX_ASSERT(first >= 0 && count >= 0 && int64_t(first) + count <= m);
    if (!prepareReducedSystem(rhs)) return false;
    const int t = m - first - count;
    if (t < 1) {
      matrix = reducedMatrix.template cast<OutScalar>();
      vector = keptRhs.template cast<OutScalar>();
      return true;
    }
    const int trail = first + count;
    marginalLdlt.compute(reducedMatrix.block(trail, trail, t, t));
    if (marginalLdlt.info() != Eigen::Success) return false;
    if (!pivotsNonNegative(marginalLdlt.vectorD())) return false;
    const auto coupling = reducedMatrix.block(trail, first, t, count);
    marginalCoupling = marginalLdlt.solve(coupling);
    priorMatrix = reducedMatrix.block(first, first, count, count);
    priorMatrix.noalias() -= coupling.transpose() * marginalCoupling;
    marginalSolution = marginalLdlt.solve(keptRhs.segment(trail, t));
    priorRhs = keptRhs.segment(first, count);
    priorRhs.noalias() -= coupling.transpose() * marginalSolution;
    matrix = priorMatrix.template cast<OutScalar>();
    vector = priorRhs.template cast<OutScalar>();
    return true;
  }

  NestedBlockStore<T> blockStore;
  // Kept blocks strictly below the diagonal; the kept diagonal blocks live in
  // the store.
  Matrix keptMatrix;
  Matrix reducedMatrix;
  Vector keptRhs;
  double damping = 0;
  Vector eliminatedRhs;
  Vector marginalSolution, priorRhs;
  Matrix marginalCoupling, priorMatrix;
  Eigen::LDLT<Matrix, Eigen::Lower> reducedLdlt;
  Eigen::LDLT<Matrix, Eigen::Lower> marginalLdlt;
};

// The eliminated-kept coupling held densely.
template <typename T>
class DenseSchurMatrix : public SchurMatrixBase<T, DenseSchurMatrix<T>> {
  using Base = SchurMatrixBase<T, DenseSchurMatrix<T>>;
  friend Base;

 public:
  using typename Base::Matrix;
  using typename Base::Vector;
  using Store = NestedBlockStore<T>;
  using Base::marginalize;

  ~DenseSchurMatrix() override = default;

  // S = A~ - W^T D~^-1 W and g_c -= W^T D~^-1 g_p, every eliminated block
  // factorised and solved against its own band of rows. Leaves g_p in
  // eliminatedWork for the back-substitution.
  bool marginalize(T lambda, Store &store, Matrix &S, Vector &keptRhs,
                   const Vector &eliminatedRhs) {
    const int m = static_cast<int>(S.rows());
    eliminatedProduct.setZero();
    eliminatedWork.setZero();
    const T factor = lambda + T(1);
    const bool walked = store.forEachBlock(
        [&](int key, const Matrix &block, typename Store::Solver &solver) {
          const Eigen::Index r = block.rows();
          if (key < m) {
            auto diagonal = S.block(key, key, r, block.cols());
            diagonal = block;
            diagonal.diagonal() *= factor;
          } else {
            solveDampedLdlt<T>(solver, block, lambda);
            // No kept variables: an empty coupling block has no storage to solve into.
            if (couplingMatrix.cols() > 0)
              solver.solveInto(couplingMatrix.middleRows(key - m, r),
                               eliminatedProduct.middleRows(key - m, r));
            solver.solveInto(eliminatedRhs.segment(key - m, r), eliminatedWork.segment(key - m, r));
          }
          return true;
        });
    if (!walked) return false;
    S.noalias() -= couplingMatrix.transpose() * eliminatedProduct;
    keptRhs.noalias() -= couplingMatrix.transpose() * eliminatedWork;
    eliminatedWork = eliminatedRhs;
    return true;
  }

  // x_p = D~^-1 (g_p - W x_c), block by block; follows an elimination over
  // the same blocks with the same lambda.
  bool backsubstitute(T lambda, Store &store, const Vector &keptSolution, Vector &eliminatedSolution) {
    const int m = static_cast<int>(couplingMatrix.cols());
    eliminatedWork.noalias() -= couplingMatrix * keptSolution;
    const bool walked = store.forEachBlock(
        [&](int key, const Matrix &block, typename Store::Solver &solver) {
          if (key < m) return true;
          solveDampedLdlt<T>(solver, block, lambda);
          solver.solveInPlace(eliminatedWork.segment(key - m, block.rows()));
          return true;
        });
    if (!walked) return false;
    eliminatedSolution = eliminatedWork;
    return true;
  }

 private:
  void resizeEliminated(int eliminated, int kept) {
    eliminatedProduct.resize(eliminated, kept);
    couplingMatrix.resize(eliminated, kept);
    eliminatedWork.resize(eliminated);
  }
  void clearEliminated() { couplingMatrix.setZero(); }

  Matrix eliminatedProduct;
  Matrix couplingMatrix;
  Vector eliminatedWork;
};

}  // namespace aft
