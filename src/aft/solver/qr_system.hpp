// A small sparse linear least-squares system in square-root form [A | b],
// held as dense blocks keyed by the first scalar row (row key) and the first
// scalar column (column key). Whole block columns are eliminated by
// Householder reflections; eliminating a column with removal of its pivot
// block row leaves the square-root information of the other columns with that
// column marginalised out. Used to merge consecutive IMU factors.
//
// Blocks hold at most 16 values, stored inline; clear() keeps every record
// and array, so a reused system allocates only when it grows. One thread at a
// time; the references returned by the dense read-outs stay valid until the
// next call of the same operation.
#pragma once

#include <cstdint>
#include <memory>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace aft {

class QRSystem {
 public:
  // Stores a copy of the block (at most 16 values; all blocks of one column
  // share one width) at (rowKey, columnKey), replacing one already there.
  // Negative keys and oversized or mismatched blocks raise a Quorvex error.
  virtual void addBlock(int32_t rowKey, int32_t columnKey, const Eigen::MatrixXd &block) = 0;
  // Stores a copy of the vector (at most 16 values) as the piece of b at rowKey.
  virtual void setRightHandSide(int32_t rowKey, const Eigen::VectorXd &vector) = 0;
  // Eliminates block column columnKey with the block at (rowKey, columnKey) as
  // pivot; with removePivot the pivot block row and the column then leave the
  // system. False when a Householder vector vanishes (squared norm below
  // 1e-6); the reflections applied until then stay. A missing column or
  // block raises std::out_of_range, a pivot block with fewer columns than rows
  // (or blocks of mismatched heights in one block row) a Quorvex error, both
  // before anything changes. The last argument has no effect.
  virtual bool eliminate(int32_t rowKey, int32_t columnKey, bool removePivot, bool unused) = 0;
  virtual void clear() = 0;
  // b as a dense vector of `rows` entries (pieces outside it raise the
  // internal error).
  virtual const Eigen::VectorXd &denseRightHandSide(int32_t rows) = 0;
  // The columns with keys in [firstColumn, firstColumn + cols) as a dense
  // rows x cols matrix (blocks outside it raise the internal error).
  virtual const Eigen::MatrixXd &denseBlock(int32_t firstColumn, int32_t rows, int32_t cols) = 0;
  // The whole system, explicit zeros of stored blocks included.
  virtual void toSparse(Eigen::SparseMatrix<double> &matrix, Eigen::SparseVector<double> &vector) = 0;
  virtual ~QRSystem() = default;
};

std::unique_ptr<QRSystem> createQRSystem();

}  // namespace aft
