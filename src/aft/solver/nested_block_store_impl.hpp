// Definitions of the block store's templates, included only by the two
// units that instantiate them (one per precision, to keep each compile short).
#pragma once

#include "aft/solver/nested_block_store.hpp"
#include "util/logging.hpp"

namespace aft {

template <typename S>
inline Eigen::Map<const Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic>> mapBlock(BlockView<S> block) {
  return {block.data, block.rows, block.cols};
}

template <typename T>
template <typename Block>
template <typename S>
void NestedBlockStore<T>::BlockTable<Block>::add(int key, BlockView<S> block) {
  QUORVEX_ASSERT(key >= 0);
  if (static_cast<std::size_t>(key) >= index.size()) index.resize(static_cast<std::size_t>(key) + 1, -1);
  int32_t position = index[static_cast<std::size_t>(key)];
  if (position < 0) {
    keys.push_back(key);
    position = static_cast<int32_t>(count);
    ++count;
    if (blocks.size() < count) blocks.emplace_back(block.rows, block.cols);
    // A reused position keeps its storage when the element count is unchanged.
    blocks[position].resize(block.rows, block.cols);
    blocks[position].setZero();
    index[static_cast<std::size_t>(key)] = position;
  } else {
    // Summing a block of another shape would read or write outside one of them.
    QUORVEX_ASSERT(position >= 0 && static_cast<uint64_t>(position) < count);
    QUORVEX_ASSERT(blocks[position].rows() == block.rows && blocks[position].cols() == block.cols);
  }
  // The conversion happens element by element inside the sum: double to float
  // rounds each element before it is added, float to double is exact.
  if (block.rows == 3 && block.cols == 3) {
    // Points, positions and rotations: a fixed-size sum.
    Eigen::Map<Eigen::Matrix<T, 3, 3>>(blocks[position].data()) +=
        Eigen::Map<const Eigen::Matrix<S, 3, 3>>(block.data).template cast<T>();
    return;
  }
  blocks[position] += mapBlock(block).template cast<T>();
}

template <typename T>
template <typename Block>
void NestedBlockStore<T>::BlockTable<Block>::clear() {
  // Resetting key by key keeps the clear proportional to the blocks in use.
  for (int64_t key : keys) index[static_cast<std::size_t>(key)] = -1;
  keys.clear();
  count = 0;
}

template <typename T>
template <typename Block>
bool NestedBlockStore<T>::BlockTable<Block>::forEach(
    absl::FunctionRef<bool(int64_t key, const Block &block)> fn) const {
  QUORVEX_ASSERT(keys.size() == count && blocks.size() >= count);
  // Positions are handed out in first-insertion order, the order of keys.
  for (uint64_t position = 0; position < count; ++position)
    if (!fn(keys[position], blocks[position])) return false;
  return true;
}

template <typename T>
const typename NestedBlockStore<T>::Matrix &NestedBlockStore<T>::Solver::solve(
    const Eigen::Ref<const Matrix> &rhs) {
  if (small) {
    smallResult = smallLdlt.solve(rhs);
    return smallResult;
  }
  largeResult = largeLdlt.solve(rhs);
  return largeResult;
}

template <typename T>
void NestedBlockStore<T>::Solver::solveInto(const Eigen::Ref<const Matrix> &rhs,
                                            Eigen::Ref<Matrix> result) {
  if (small)
    result = smallLdlt.solve(rhs);
  else
    result = largeLdlt.solve(rhs);
}

template <typename T>
void NestedBlockStore<T>::Solver::solveInPlace(
    Eigen::Ref<Eigen::Matrix<T, Eigen::Dynamic, 1>> values) {
  if (small)
    smallLdlt.solveInPlace(values);
  else
    largeLdlt.solveInPlace(values);
}

template <typename T>
template <typename S>
void NestedBlockStore<T>::addAny(int row, int column, BlockView<S> block) {
  QUORVEX_ASSERT(row >= column && block.rows > 0 && block.cols > 0);
  const int64_t nested = nestedBlock.rows();
  if (row >= nestedStart && row < nestedStart + nested) {
    const int64_t r = row - nestedStart, c = column - nestedStart;
    QUORVEX_ASSERT(c >= 0 && r + block.rows <= nested && c + block.cols <= nested);
    nestedBlock.block(r, c, block.rows, block.cols) += mapBlock(block).template cast<T>();
    return;
  }
  // Outside the nested group only diagonal blocks exist: an off-diagonal
  // block between two eliminated variables there has no place to go (filing
  // it by row would turn it into a diagonal block and solve a wrong system).
  QUORVEX_ASSERT(row == column && block.rows == block.cols);
  if (block.rows > 3)
    largeBlocks.add(row, block);
  else
    smallBlocks.add(row, block);
}

template <typename T>
void NestedBlockStore<T>::add(int row, int column, BlockView<float> block) {
  addAny(row, column, block);
}

template <typename T>
void NestedBlockStore<T>::add(int row, int column, BlockView<double> block) {
  addAny(row, column, block);
}

template <typename T>
void NestedBlockStore<T>::clear() {
  smallBlocks.clear();
  largeBlocks.clear();
  nestedBlock.setZero();
}

template <typename T>
bool NestedBlockStore<T>::forEachBlock(Callback fn) {
  const bool smallDone = smallBlocks.forEach([&](int64_t key, const SmallMatrix &block) {
    smallScratch_ = block;
    return fn(static_cast<int>(key), smallScratch_, solver);
  });
  if (!smallDone) return false;
  const bool largeDone = largeBlocks.forEach([&](int64_t key, const Matrix &block) {
    return fn(static_cast<int>(key), block, solver);
  });
  if (!largeDone) return false;
  if (nestedBlock.rows() > 0) return fn(nestedStart, nestedBlock, solver);
  return true;
}

template <typename T>
bool solveDampedLdlt(typename NestedBlockStore<T>::Solver &solver,
                     const typename NestedBlockStore<T>::Matrix &block, T lambda) {
  const T factor = lambda + T(1);
  if (block.rows() > 3) {
    solver.small = false;
    solver.largeWork = block;
    solver.largeWork.diagonal() *= factor;
    solver.largeLdlt.compute(solver.largeWork);
  } else {
    solver.small = true;
    solver.smallWork = block;
    solver.smallWork.diagonal() *= factor;
    solver.smallLdlt.compute(solver.smallWork);
  }
  return true;
}

}  // namespace aft
