// The normal equations of the calibration optimisers: dense blocks of the
// symmetric matrix H summed in a hash map keyed by position and size, the
// gradient b, and the damped solve (H + diag(d)) x = b.
//
// H is kept in its lower triangle: a parameter block's own block is added
// whole, a coupling block once below the diagonal (row > col). Blocks above
// the diagonal are stored but ignored by `solve`. One accumulator belongs to
// one linearisation pass and is never shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace calibcore {

struct BlockKey {
  int32_t row = 0;
  int32_t col = 0;
  int32_t rows = 0;
  int32_t cols = 0;

  bool operator==(const BlockKey &other) const {
    return row == other.row && col == other.col && rows == other.rows && cols == other.cols;
  }
};

// Fixed hash (FNV-1a of each field's little-endian bytes, combined in field
// order) so that the assembly order does not depend on the standard library.
struct BlockKeyHash {
  size_t operator()(const BlockKey &key) const;
};

class SparseHashAccumulator {
 public:
  using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int32_t>;

  // Removes all blocks and sets the gradient to n zeros; keeps `hessian`.
  void reset(int32_t n);

  // Adds `block` to H at (row, col). The caller keeps the block inside the
  // system (checked: a block outside it is a programming error).
  template <typename Derived>
  void addHessianBlock(int32_t row, int32_t col, const Eigen::MatrixBase<Derived> &block) {
    const BlockKey key{row, col, static_cast<int32_t>(block.rows()),
                       static_cast<int32_t>(block.cols())};
    checkBlock(key);
    auto it = blocks.find(key);
    if (it == blocks.end())
      blocks.emplace(key, Eigen::MatrixXd(block));
    else
      it->second += block;
  }

  // Adds v to gradient entries row .. row + size - 1.
  template <typename Derived>
  void addGradientBlock(int32_t row, const Eigen::MatrixBase<Derived> &v) {
    checkSegment(row, static_cast<int32_t>(v.size()));
    // One by one: for a 6-vector GCC 12 takes Eigen's 8-wide AVX-512 load,
    // which never runs here, for a read out of bounds.
    const typename Eigen::MatrixBase<Derived>::PlainObject values = v;
    for (Eigen::Index i = 0; i < values.size(); ++i) gradient_[row + i] += values[i];
  }

  // Assembles `hessian` from the blocks plus 2^-1022 on every diagonal entry,
  // which keeps the diagonal structurally present.
  void buildSparseMatrix();
  // H(i, i) of the assembled matrix (0 where not stored).
  Eigen::VectorXd hessianDiagonal() const;
  // x with (H + diag(d)) x = b by a sparse LDLT of the lower triangle.
  // Returns false when the factorisation or the solve fails; x is then
  // unspecified. `hessian` and the gradient are not changed.
  bool solve(const Eigen::VectorXd &d, Eigen::VectorXd &x) const;

  const Eigen::VectorXd &gradient() const { return gradient_; }
  const SparseMatrix &hessian() const { return hessian_; }
  size_t blockCount() const { return blocks.size(); }
  // The stored block of a key, or null.
  const Eigen::MatrixXd *block(const BlockKey &key) const;

 private:
  void checkBlock(const BlockKey &key) const;
  void checkSegment(int32_t row, int32_t size) const;

  std::unordered_map<BlockKey, Eigen::MatrixXd, BlockKeyHash> blocks;
  Eigen::VectorXd gradient_;
  SparseMatrix hessian_;
};

}  // namespace calibcore
