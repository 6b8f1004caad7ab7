/*
 * Collects dense Hessian blocks in a hash map and a dense gradient, then turns them into a sparse
 * matrix and solves the damped system. The order is reset(), adding blocks, buildSparseMatrix(),
 * then hessianDiagonal() and solve(), which may be repeated with other dampings.
 */
#include "calibcore/optimization/sparse_hash_accumulator.hpp"

#include <limits>
#include <vector>

#include <Eigen/SparseCholesky>

#include "calibcore/utils/error.hpp"

namespace calibcore {
namespace {

// FNV-1a over the four bytes, lowest first by shifting, so the result does not depend on the
// machine's byte order.
uint64_t blockKeyFieldHash(int32_t value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (int byte = 0; byte < 4; ++byte) {
    hash ^= (bits >> (8 * byte)) & 0xffu;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

// The shifts of the running seed make the order of the fields count, so a block and its mirror
// image do not systematically collide.
size_t BlockKeyHash::operator()(const BlockKey &key) const {
  uint64_t seed = 0;
  for (int32_t field : {key.row, key.col, key.rows, key.cols})
    seed ^= (seed << 12) + blockKeyFieldHash(field) + 0x9e3779b97f4a7c15ULL + (seed >> 4);
  return static_cast<size_t>(seed);
}

void SparseHashAccumulator::reset(int32_t n) {
  CALIBCORE_ASSERT(n >= 0);
  blocks.clear();
  gradient_.setZero(n);
}

// The sums are widened to 64 bits first, so a start near the int32_t limit cannot wrap around and
// pass.
void SparseHashAccumulator::checkBlock(const BlockKey &key) const {
  const int64_t n = gradient_.size();
  CALIBCORE_ASSERT(key.row >= 0 && key.col >= 0 && int64_t(key.row) + key.rows <= n &&
                   int64_t(key.col) + key.cols <= n);
}

void SparseHashAccumulator::checkSegment(int32_t row, int32_t size) const {
  CALIBCORE_ASSERT(row >= 0 && int64_t(row) + size <= gradient_.size());
}

const Eigen::MatrixXd *SparseHashAccumulator::block(const BlockKey &key) const {
  auto it = blocks.find(key);
  return it == blocks.end() ? nullptr : &it->second;
}

void SparseHashAccumulator::buildSparseMatrix() {
  const int32_t n = static_cast<int32_t>(gradient_.size());
  std::vector<Eigen::Triplet<double, int32_t>> triplets;
  triplets.reserve(36 * blocks.size() + static_cast<size_t>(n));
  for (const auto &[key, block] : blocks)
    for (int32_t i = 0; i < key.rows; ++i)
      for (int32_t j = 0; j < key.cols; ++j)
        triplets.emplace_back(key.row + i, key.col + j, block(i, j));
  // Stores every diagonal entry, even for parameters without blocks, so solve() can add damping
  // without inserting elements. The tiny value is lost in rounding beside ordinary entries;
  // setFromTriplets() sums duplicates.
  for (int32_t i = 0; i < n; ++i) triplets.emplace_back(i, i, std::numeric_limits<double>::min());
  hessian_ = SparseMatrix(n, n);
  hessian_.setFromTriplets(triplets.begin(), triplets.end());
}

Eigen::VectorXd SparseHashAccumulator::hessianDiagonal() const { return hessian_.diagonal(); }

bool SparseHashAccumulator::solve(const Eigen::VectorXd &d, Eigen::VectorXd &x) const {
  const int64_t n = hessian_.rows();
  if (d.size() != n || gradient_.size() != n)
    raiseError("Damping of %lld values for a system of size %lld", static_cast<long long>(d.size()),
               static_cast<long long>(n));
  // Damps a copy, leaving hessian_ ready for the next attempt.
  SparseMatrix damped = hessian_;
  for (int64_t i = 0; i < n; ++i) damped.coeffRef(i, i) += d[i];
  Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower> ldlt;
  ldlt.compute(damped);
  if (ldlt.info() != Eigen::Success) {
    x.setZero(n);
    return false;
  }
  x = ldlt.solve(gradient_);
  return ldlt.info() == Eigen::Success && x.allFinite();
}

}  // namespace calibcore
