// The blocks of a Schur-complement system that are factorised one at a time:
// the diagonal block of every variable (kept and eliminated alike) and the
// optional dense nested group of eliminated variables that directly follows
// the kept part. Internal to the Schur matrix (schur_matrix_impl.hpp), which owns
// one store; visible here only so that its routing and walks can be tested.
//
// All storage is kept from one step to the next: clear() empties the tables
// without releasing block storage or hash tables, and blocks of up to 3 x 3
// live in fixed-capacity storage, so a warm store does not allocate.
// Defined in nested_block_store_impl.hpp, instantiated for float and double
// in one unit each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <absl/functional/function_ref.h>
#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "aft/solver/block_view.hpp"

namespace aft {

template <typename T>
class NestedBlockStore {
 public:
  using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
  using SmallMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, 3, 3>;

  // Damped LDLT of one block at a time, shared by every callback of a walk.
  struct Solver {
    // True when the block factorised last had at most 3 rows.
    bool small = false;
    SmallMatrix smallWork;
    Matrix smallResult;
    Eigen::LDLT<SmallMatrix, Eigen::Lower> smallLdlt;
    Matrix largeWork;
    Matrix largeResult;
    Eigen::LDLT<Matrix, Eigen::Lower> largeLdlt;

    // Solves with the current factorisation for a right-hand side with as
    // many rows as the factorised block (a vector segment or a band of rows).
    // The result is overwritten by the next solve.
    const Matrix &solve(const Eigen::Ref<const Matrix> &rhs);
    // The same solve written straight into the caller's rows (no result
    // matrix in between), and in place on a vector segment.
    void solveInto(const Eigen::Ref<const Matrix> &rhs, Eigen::Ref<Matrix> result);
    void solveInPlace(Eigen::Ref<Eigen::Matrix<T, Eigen::Dynamic, 1>> values);
  };

  // Diagonal blocks keyed by their first row, in first-insertion order.
  template <typename Block>
  struct BlockTable {
    uint64_t count = 0;
    // Position of the block keyed by each row, -1 for none: keys are rows of
    // the system, so a plain array beats hashing on every add.
    std::vector<int32_t> index;
    std::vector<int64_t> keys;
    // Positions below count are in use; the rest keep their storage.
    std::vector<Block> blocks;

    template <typename S>
    void add(int key, BlockView<S> block);
    void clear();
    // Visits the blocks in use in keys order; stops at the first false.
    bool forEach(absl::FunctionRef<bool(int64_t key, const Block &block)> fn) const;
  };

  // Walks take their callback by reference: no allocation per walk.
  using Callback = absl::FunctionRef<bool(int key, const Matrix &block, Solver &solver)>;

  // First row of the nested group (the reduced dimension when there is one,
  // else 0) and the group itself, lower block triangle only.
  int32_t nestedStart = 0;
  Matrix nestedBlock;
  BlockTable<SmallMatrix> smallBlocks;
  BlockTable<Matrix> largeBlocks;
  Solver solver;

  // A block on or below the diagonal: inside the nested range it goes into
  // nestedBlock, otherwise it must be a square diagonal block (row = column)
  // and goes to a table by its row count. Anything else is a caller error and
  // raises the internal error.
  void add(int row, int column, BlockView<float> block);
  void add(int row, int column, BlockView<double> block);
  void clear();
  // Small blocks, then large blocks (first-insertion order each), then the
  // nested block (key nestedStart) when it has rows. Stops at the first call
  // that returns false and then returns false.
  bool forEachBlock(Callback fn);

 private:
  template <typename S>
  void addAny(int row, int column, BlockView<S> block);
  // Small blocks reach callbacks through this copy, kept between walks.
  Matrix smallScratch_;
};

// Factorises the block with every diagonal element multiplied by (lambda + 1)
// in the solver. The factorisation's status is not examined: an indefinite
// or singular damped block is still used (its tiny pivots give zero
// components). Always returns true.
template <typename T>
bool solveDampedLdlt(typename NestedBlockStore<T>::Solver &solver,
                     const typename NestedBlockStore<T>::Matrix &block, T lambda);

extern template class NestedBlockStore<float>;
extern template class NestedBlockStore<double>;
extern template struct NestedBlockStore<float>::BlockTable<NestedBlockStore<float>::SmallMatrix>;
extern template struct NestedBlockStore<float>::BlockTable<NestedBlockStore<float>::Matrix>;
extern template struct NestedBlockStore<double>::BlockTable<NestedBlockStore<double>::SmallMatrix>;
extern template struct NestedBlockStore<double>::BlockTable<NestedBlockStore<double>::Matrix>;

}  // namespace aft
