// The dense Schur matrix behind aft::SchurMatrix: SchurMatrixBase holds the
// block store, the kept part and the reduced system; DenseSchurMatrix adds the
// dense eliminated-kept coupling with the elimination and back-substitution.
// Included only by the units that instantiate it, one per precision, to keep
// each compile short.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>

#include "aft/solver/envelope_ldlt.hpp"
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
      const auto coupling = derived().couplingView();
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
      if (block.rows == 3 && block.cols == 3) {
        // Nearly every block (positions, rotations): a fixed-size sum.
        keptMatrix.template block<3, 3>(row, col) +=
            Eigen::Map<const Eigen::Matrix<S, 3, 3>>(block.data).template cast<T>();
        return;
      }
      keptMatrix.block(row, col, block.rows, block.cols) += values.template cast<T>();
    } else if (row != col && col < m) {
      QUORVEX_ASSERT(row + block.rows <= n && col + block.cols <= m);
      derived().addCoupling(row - m, col, values);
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

// The eliminated-kept coupling held in a dense array that stays zero outside
// the rectangles added since the last clear. Each eliminated variable couples
// to a few kept variables only, so the elimination and back-substitution work
// on those columns alone: a dense product over the whole coupling costs far
// more than the sparse one, and clearing only what was written avoids
// sweeping the whole array every step.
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
  // factorised and solved against its own band of rows, restricted to the
  // kept columns that band touches. Only S's lower triangle is accumulated;
  // the upper one is copied from it at the end. Leaves g_p in eliminatedWork
  // for the back-substitution and the column lists in bandColumns_.
  bool marginalize(T lambda, Store &store, Matrix &S, Vector &keptRhs,
                   const Vector &eliminatedRhs) {
    const int m = static_cast<int>(S.rows());
    nestedFactor_ = NO_FACTOR;
    eliminatedWork.setZero();
    indexCouplingRows();
    bandColumns_.clear();
    bandBegin_.clear();
    const T factor = lambda + T(1);
    // The kept diagonal blocks replace what S holds there, so they go in
    // before any eliminated block subtracts from them.
    store.forEachBlock([&](int key, const Matrix &block, typename Store::Solver &) {
      if (key < m) {
        auto diagonal = S.block(key, key, block.rows(), block.cols());
        diagonal = block;
        diagonal.diagonal() *= factor;
      }
      return true;
    });
    const bool walked = store.forEachBlock(
        [&](int key, const Matrix &block, typename Store::Solver &solver) {
          const Eigen::Index r = block.rows();
          if (key < m) return true;
          const int band = key - m;
          auto work = eliminatedWork.segment(band, r);
          const int width = collectBandColumns(band, static_cast<int>(r));
          const auto coupling = gatherBand(band, static_cast<int>(r), width);
          auto product = scratch(bandProduct_, r, width);
          if (r == 3) {
            // Points, nearly every band: fixed-size algebra throughout. The
            // factorisation is kept for the back-substitution, which would
            // otherwise compute the same one again.
            PointLdlt &pointLdlt = pointFactor(bandBegin_.size() - 1);
            factorPoint(pointLdlt, block, factor);
            work = pointLdlt.solve(eliminatedRhs.template segment<3>(band));
            if (width == 0) return true;
            const Eigen::Map<const Eigen::Matrix<T, 3, Eigen::Dynamic>> coupling3(coupling.data(), 3,
                                                                                 width);
            Eigen::Map<Eigen::Matrix<T, 3, Eigen::Dynamic>> product3(product.data(), 3, width);
            product3 = pointLdlt.solve(coupling3);
            subtractPointProduct(S, keptRhs, coupling3, product3, work);
            return true;
          }
          const bool nested = &block == &store.nestedBlock;
          if (nested && envelopeLdlt_.compute(block, factor)) {
            // The banded group; the factorisation serves the
            // back-substitution too.
            nestedFactor_ = ENVELOPE_FACTOR;
            work = eliminatedRhs.segment(band, r);
            envelopeLdlt_.solveInPlace(work);
            if (width == 0) return true;
            product = coupling;
            for (Eigen::Index c = 0; c < width; ++c) envelopeLdlt_.forward(product.col(c));
            auto schur = scratch(bandSchur_, width, width);
            pivotScaledProduct(envelopeLdlt_.pivots(), product, schur);
            subtractBand(S, keptRhs, coupling, schur, work);
            return true;
          }
          solveDampedLdlt<T>(solver, block, lambda);
          if (nested && !solver.small) {
            // Kept for the back-substitution, which would factorise the
            // same damped group again.
            nestedLdlt_ = solver.largeLdlt;
            nestedFactor_ = DENSE_FACTOR;
          }
          solver.solveInto(eliminatedRhs.segment(band, r), work);
          if (width == 0) return true;
          auto schur = scratch(bandSchur_, width, width);
          if (solver.small) {
            solver.solveInto(coupling, product);
            schur.noalias() = coupling.transpose() * product;
          } else {
            halfSolvedProduct(solver.largeLdlt, coupling, product, schur);
          }
          subtractBand(S, keptRhs, coupling, schur, work);
          return true;
        });
    if (!walked) return false;
    S.template triangularView<Eigen::StrictlyUpper>() = S.transpose();
    eliminatedWork = eliminatedRhs;
    return true;
  }

  // x_p = D~^-1 (g_p - W x_c), block by block; follows an elimination over
  // the same blocks with the same lambda.
  bool backsubstitute(T lambda, Store &store, const Vector &keptSolution, Vector &eliminatedSolution) {
    const int m = static_cast<int>(couplingCols_);
    std::size_t next = 0;
    const bool walked = store.forEachBlock(
        [&](int key, const Matrix &block, typename Store::Solver &solver) {
          if (key < m) return true;
          const int band = key - m;
          const Eigen::Index r = block.rows();
          // The elimination walked the same blocks in the same order.
          QUORVEX_ASSERT(next < bandBegin_.size() && bandBegin_[next].first == band);
          const std::size_t walkIndex = next;
          const int begin = bandBegin_[next].second;
          const int end = ++next < bandBegin_.size() ? bandBegin_[next].second
                                                     : static_cast<int>(bandColumns_.size());
          auto work = eliminatedWork.segment(band, r);
          const auto coupling = couplingView();
          if (r == 3) {
            // Fixed-size rows: no general matrix-vector product per interval.
            Eigen::Matrix<T, 3, 1> point = work;
            for (int i = begin; i < end; ++i) {
              const Interval &columns = bandColumns_[i];
              point.noalias() -=
                  coupling.template block<3, Eigen::Dynamic>(band, columns.start, 3, columns.width) *
                  keptSolution.segment(columns.start, columns.width);
            }
            work = pointFactors_[walkIndex].solve(point);
            return true;
          }
          for (int i = begin; i < end; ++i)
            work.noalias() -= coupling.block(band, bandColumns_[i].start, r, bandColumns_[i].width) *
                              keptSolution.segment(bandColumns_[i].start, bandColumns_[i].width);
          if (&block == &store.nestedBlock && nestedFactor_ == ENVELOPE_FACTOR) {
            envelopeLdlt_.solveInPlace(work);
            return true;
          }
          if (&block == &store.nestedBlock && nestedFactor_ == DENSE_FACTOR) {
            nestedLdlt_.solveInPlace(work);
            return true;
          }
          solveDampedLdlt<T>(solver, block, lambda);
          solver.solveInPlace(work);
          return true;
        });
    if (!walked) return false;
    eliminatedSolution = eliminatedWork;
    return true;
  }

 private:
  struct Rect {
    int32_t row, rows, col, cols;
  };
  struct Interval {
    int32_t start, width;
  };

  // S -= Wᵀ D~⁻¹ W and g_c -= Wᵀ D~⁻¹ g_p for one point band, written straight
  // into S's lower triangle over the band's column intervals: a rank-3
  // update needs no product matrix in between, and the column-major sweep
  // reads the transposed coupling contiguously.
  void subtractPointProduct(Matrix &S, Vector &keptRhs,
                            const Eigen::Map<const Eigen::Matrix<T, 3, Eigen::Dynamic>> &coupling,
                            const Eigen::Map<Eigen::Matrix<T, 3, Eigen::Dynamic>> &product,
                            const Eigen::Ref<const Vector> &work) {
    const Eigen::Index width = coupling.cols();
    auto storage = scratch(bandSchur_, width, 3);
    Eigen::Map<Eigen::Matrix<T, Eigen::Dynamic, 3>> transposed(storage.data(), width, 3);
    transposed = coupling.transpose();
    const Eigen::Matrix<T, 3, 1> w = work;
    const Interval *columns = bandColumns_.data() + bandBegin_.back().second;
    const int count = static_cast<int>(bandColumns_.size()) - bandBegin_.back().second;
    for (int j = 0, oj = 0; j < count; oj += columns[j].width, ++j) {
      keptRhs.segment(columns[j].start, columns[j].width).noalias() -=
          transposed.middleRows(oj, columns[j].width) * w;
      for (int c = 0; c < columns[j].width; ++c) {
        const Eigen::Matrix<T, 3, 1> p = product.col(oj + c);
        auto column = S.col(columns[j].start + c);
        // The diagonal interval from this column down, then every later one
        // (an n x 3 by 3 product: coefficient-based and vectorised).
        for (int i = j, oi = oj; i < count; oi += columns[i].width, ++i) {
          const int first = i == j ? c : 0;
          const int rows = columns[i].width - first;
          column.segment(columns[i].start + first, rows).noalias() -=
              transposed.middleRows(oi + first, rows) * p;
        }
      }
    }
  }

  // S -= the band's Schur term (its lower block triangle over the band's
  // column intervals) and g_c -= Wᵀ (D~⁻¹ g_p).
  template <typename Work>
  void subtractBand(Matrix &S, Vector &keptRhs, const Eigen::Map<Matrix> &coupling,
                    const Eigen::Map<Matrix> &schur, const Work &work) {
    const Eigen::Index width = coupling.cols();
    auto rhs = scratch(bandRhs_, width, 1);
    rhs.noalias() = coupling.transpose() * work;
    const Interval *columns = bandColumns_.data() + bandBegin_.back().second;
    const int count = static_cast<int>(bandColumns_.size()) - bandBegin_.back().second;
    for (int i = 0, oi = 0; i < count; oi += columns[i].width, ++i) {
      keptRhs.segment(columns[i].start, columns[i].width) -=
          rhs.col(0).segment(oi, columns[i].width);
      for (int j = 0, oj = 0; j <= i; oj += columns[j].width, ++j)
        S.block(columns[i].start, columns[j].start, columns[i].width, columns[j].width) -=
            schur.block(oi, oj, columns[i].width, columns[j].width);
    }
  }

  // The lower triangle of Wᵀ D~⁻¹ W for a large block (the nested group)
  // from its LDLT P D~ Pᵀ = L D Lᵀ: with Y = L⁻¹ P W it is Yᵀ D⁺ Y, one
  // triangular solve instead of the two of a full solve, and half the
  // product. D⁺ inverts the pivots as the factorisation's own solve does
  // (zero for a vanishing one). Y goes to halfSolved; schur's upper triangle
  // is left as it was.
  void halfSolvedProduct(const Eigen::LDLT<Matrix, Eigen::Lower> &ldlt,
                         const Eigen::Map<Matrix> &coupling, Eigen::Map<Matrix> &halfSolved,
                         Eigen::Map<Matrix> &schur) {
    halfSolved = ldlt.transpositionsP() * coupling;
    ldlt.matrixL().solveInPlace(halfSolved);
    pivotScaledProduct(ldlt.vectorD(), halfSolved, schur);
  }

  // schur's lower triangle = Yᵀ D⁺ Y for the half-solved Y.
  template <typename Pivots>
  void pivotScaledProduct(const Pivots &pivots, const Eigen::Map<Matrix> &halfSolved,
                          Eigen::Map<Matrix> &schur) {
    auto inverse = scratch(pivotInverse_, pivots.size(), 1);
    const T tolerance = (std::numeric_limits<T>::min)();
    for (Eigen::Index i = 0; i < pivots.size(); ++i)
      inverse(i) = std::abs(pivots(i)) > tolerance ? T(1) / pivots(i) : T(0);
    auto scaled = scratch(bandScaled_, halfSolved.rows(), halfSolved.cols());
    scaled.noalias() = inverse.col(0).asDiagonal() * halfSolved;
    schur.template triangularView<Eigen::Lower>() = halfSolved.transpose() * scaled;
  }

  using PointLdlt = Eigen::LDLT<Eigen::Matrix<T, 3, 3>, Eigen::Lower>;

  // The factorisation slot of the point band at this walk position (storage
  // only grows).
  PointLdlt &pointFactor(std::size_t walkIndex) {
    if (pointFactors_.size() <= walkIndex) pointFactors_.resize(walkIndex + 1);
    return pointFactors_[walkIndex];
  }

  // The damped LDLT of a 3 x 3 band.
  static void factorPoint(PointLdlt &ldlt, const Matrix &block, T factor) {
    Eigen::Matrix<T, 3, 3> damped = block;
    damped.diagonal() *= factor;
    ldlt.compute(damped);
  }

  Eigen::Map<Matrix> couplingView() {
    return {couplingStorage_.data(), couplingRows_, couplingCols_};
  }

  template <typename Values>
  void addCoupling(int64_t row, int64_t col, const Values &values) {
    if (values.rows() == 3 && values.cols() == 3)
      couplingView().template block<3, 3>(row, col) +=
          values.template topLeftCorner<3, 3>().template cast<T>();
    else
      couplingView().block(row, col, values.rows(), values.cols()) += values.template cast<T>();
    const Rect rect{static_cast<int32_t>(row), static_cast<int32_t>(values.rows()),
                    static_cast<int32_t>(col), static_cast<int32_t>(values.cols())};
    // A residual block's couplings of one point to a key frame's position
    // and orientation come one after the other: one rectangle for both.
    if (!touched_.empty()) {
      Rect &last = touched_.back();
      if (last.row == rect.row && last.rows == rect.rows) {
        if (last.col <= rect.col && rect.col + rect.cols <= last.col + last.cols) return;
        if (last.col + last.cols == rect.col) {
          last.cols += rect.cols;
          return;
        }
      }
    }
    touched_.push_back(rect);
  }

  // Returns the storage to all zeros.
  void zeroTouched() {
    auto coupling = couplingView();
    std::size_t entries = 0;
    for (const Rect &rect : touched_) entries += static_cast<std::size_t>(rect.rows) * rect.cols;
    // Rectangles overlap (a point seen from several cameras of a key frame)
    // and each is a few short column pieces: past a fraction of the array
    // one sequential sweep is cheaper.
    if (entries > static_cast<std::size_t>(coupling.size()) / 8)
      coupling.setZero();
    else
      for (const Rect &rect : touched_)
        coupling.block(rect.row, rect.col, rect.rows, rect.cols).setZero();
    touched_.clear();
  }

  void resizeEliminated(int eliminated, int kept) {
    eliminatedWork.resize(eliminated);
    if (eliminated == couplingRows_ && kept == couplingCols_) return;
    zeroTouched();
    const std::size_t size = static_cast<std::size_t>(eliminated) * static_cast<std::size_t>(kept);
    // Growing value-initialises the new entries: the storage stays all zeros.
    if (couplingStorage_.size() < size) couplingStorage_.resize(size);
    couplingRows_ = eliminated;
    couplingCols_ = kept;
  }
  void clearEliminated() {
    zeroTouched();
    nestedFactor_ = NO_FACTOR;
  }

  // Orders the rectangles by first row for the band look-ups: a counting
  // sort over the eliminated rows, which keeps the adding order within a row.
  void indexCouplingRows() {
    const std::size_t rows = static_cast<std::size_t>(couplingRows_);
    rowStart_.assign(rows + 1, 0);
    tallest_ = 0;
    for (const Rect &rect : touched_) {
      ++rowStart_[static_cast<std::size_t>(rect.row) + 1];
      tallest_ = std::max(tallest_, rect.rows);
    }
    for (std::size_t i = 0; i < rows; ++i) rowStart_[i + 1] += rowStart_[i];
    sortedTouched_.resize(touched_.size());
    rowFill_.assign(rowStart_.begin(), rowStart_.end() - 1);
    for (const Rect &rect : touched_)
      sortedTouched_[static_cast<std::size_t>(rowFill_[static_cast<std::size_t>(rect.row)]++)] = rect;
  }

  // Appends the merged kept column intervals of every rectangle that meets
  // rows [band, band + rows) to bandColumns_; returns their total width.
  int collectBandColumns(int band, int rows) {
    const int begin = static_cast<int>(bandColumns_.size());
    bandBegin_.emplace_back(band, begin);
    const int32_t lowest = std::max(band - tallest_ + 1, 0);
    const int32_t end = std::min<int32_t>(band + rows, static_cast<int32_t>(couplingRows_));
    const Rect *rect = sortedTouched_.data() + rowStart_[static_cast<std::size_t>(lowest)];
    const Rect *last = sortedTouched_.data() + rowStart_[static_cast<std::size_t>(end)];
    for (; rect != last; ++rect) {
      if (rect->row + rect->rows <= band) continue;
      // Observations from the same key frame repeat a rectangle right away.
      if (static_cast<int>(bandColumns_.size()) > begin && bandColumns_.back().start == rect->col &&
          bandColumns_.back().width == rect->cols)
        continue;
      bandColumns_.push_back({rect->col, rect->cols});
    }
    const auto first = bandColumns_.begin() + begin;
    const auto byStart = [](const Interval &a, const Interval &b) { return a.start < b.start; };
    // Usually already in order: the rectangles come in the order the
    // residual blocks were added.
    if (!std::is_sorted(first, bandColumns_.end(), byStart))
      std::sort(first, bandColumns_.end(), byStart);
    // Merge overlapping and adjacent intervals.
    auto out = first;
    for (auto in = first; in != bandColumns_.end(); ++in) {
      if (out != first && in->start <= (out - 1)->start + (out - 1)->width) {
        Interval &last = *(out - 1);
        last.width = std::max(last.start + last.width, in->start + in->width) - last.start;
      } else {
        *out++ = *in;
      }
    }
    bandColumns_.erase(out, bandColumns_.end());
    int width = 0;
    for (auto in = first; in != bandColumns_.end(); ++in) width += in->width;
    return width;
  }

  // A rows x cols matrix over storage that only grows: band sizes vary from
  // one band to the next, and resizing a matrix would allocate each time.
  static Eigen::Map<Matrix> scratch(std::vector<T> &storage, Eigen::Index rows, Eigen::Index cols) {
    const std::size_t size = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    if (storage.size() < size) storage.resize(size);
    return {storage.data(), rows, cols};
  }

  // The band's coupling columns side by side.
  Eigen::Map<Matrix> gatherBand(int band, int rows, int width) {
    auto gathered = scratch(bandCoupling_, rows, width);
    const auto coupling = couplingView();
    int offset = 0;
    for (std::size_t i = bandBegin_.back().second; i < bandColumns_.size(); ++i) {
      const Interval &columns = bandColumns_[i];
      gathered.middleCols(offset, columns.width) =
          coupling.block(band, columns.start, rows, columns.width);
      offset += columns.width;
    }
    return gathered;
  }

  // All zeros outside touched_; grows only.
  std::vector<T> couplingStorage_;
  Eigen::Index couplingRows_ = 0, couplingCols_ = 0;
  std::vector<Rect> touched_, sortedTouched_;
  // sortedTouched_ positions of the first rectangle of each eliminated row
  // (one past the end for the last), and a fill cursor per row.
  std::vector<int32_t> rowStart_, rowFill_;
  int32_t tallest_ = 0;
  // Per eliminated band in walk order: (first row, first interval).
  std::vector<std::pair<int, int>> bandBegin_;
  std::vector<Interval> bandColumns_;
  std::vector<T> bandCoupling_, bandProduct_, bandSchur_, bandRhs_, bandScaled_, pivotInverse_;
  // Per band in walk order, the point bands' damped factorisations of the
  // last elimination, for the back-substitution that follows it.
  std::vector<PointLdlt> pointFactors_;
  // The damped nested group's factorisation of the last elimination, for the
  // back-substitution that follows it: banded without pivoting when that
  // works, else dense.
  enum NestedFactor { NO_FACTOR, ENVELOPE_FACTOR, DENSE_FACTOR };
  NestedFactor nestedFactor_ = NO_FACTOR;
  EnvelopeLdlt<T> envelopeLdlt_;
  Eigen::LDLT<Matrix, Eigen::Lower> nestedLdlt_;
  Vector eliminatedWork;
};

}  // namespace aft
