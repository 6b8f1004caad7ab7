// LDLᵀ of a symmetric matrix whose nonzeros lie near the diagonal, without
// pivoting: the velocity-and-bias group of the Schur optimiser couples each
// key frame only to its neighbours, so every row's nonzeros start a few
// entries left of the diagonal and the factor keeps that envelope. A dense
// pivoted factorisation of the group costs n³/3; this one n·b² for a
// bandwidth b.
//
// compute() refuses (returns false) when the envelope is too wide to pay off
// or a pivot is not clearly positive; the caller then uses a dense pivoted
// factorisation instead, so only well-conditioned positive definite groups
// take this path. Header-only; the Schur matrix owns one per precision.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Core>

namespace aft {

template <typename T>
class EnvelopeLdlt {
 public:
  using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
  using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

  // Factorises the lower triangle of a (square) with every diagonal entry
  // multiplied by factor. False, factor unusable, when the envelope holds
  // more than half of the strict lower triangle or a pivot is not above
  // n·ε times its diagonal entry (or not finite).
  bool compute(const Matrix &a, T factor) {
    valid_ = false;
    const Eigen::Index n = a.rows();
    first_.resize(static_cast<std::size_t>(n));
    Eigen::Index envelope = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
      Eigen::Index j = 0;
      while (j < i && a(i, j) == T(0)) ++j;
      first_[static_cast<std::size_t>(i)] = static_cast<int32_t>(j);
      envelope += i - j;
    }
    if (2 * envelope > n * (n - 1) / 2) return false;
    if (lower_.rows() != n) lower_.resize(n, n);
    pivots_.resize(n);
    row_.resize(n);
    const T tolerance = static_cast<T>(n) * std::numeric_limits<T>::epsilon();
    for (Eigen::Index i = 0; i < n; ++i) {
      const Eigen::Index fi = first_[static_cast<std::size_t>(i)];
      // row_(k) = L(i, k) d_k for k in [fi, i).
      for (Eigen::Index j = fi; j < i; ++j) {
        const Eigen::Index k0 = std::max<Eigen::Index>(fi, first_[static_cast<std::size_t>(j)]);
        T t = a(i, j);
        if (j > k0) t -= row_.segment(k0, j - k0).dot(lower_.row(j).segment(k0, j - k0));
        row_(j) = t;
        lower_(i, j) = t / pivots_(j);
      }
      const T diagonal = a(i, i) * factor;
      T d = diagonal;
      if (i > fi) d -= row_.segment(fi, i - fi).dot(lower_.row(i).segment(fi, i - fi));
      if (!(d > 0) || !(d > tolerance * diagonal) || !std::isfinite(d)) return false;
      pivots_(i) = d;
    }
    valid_ = true;
    return true;
  }

  bool valid() const { return valid_; }
  const Vector &pivots() const { return pivots_; }

  // x <- L⁻¹ x, x of n rows (a column of a matrix or a vector); entries
  // before the first nonzero stay zero and are skipped.
  template <typename Column>
  void forward(Column &&x) const {
    const Eigen::Index n = pivots_.size();
    Eigen::Index start = 0;
    while (start < n && x(start) == T(0)) ++start;
    for (Eigen::Index i = start + 1; i < n; ++i) {
      const Eigen::Index k0 = std::max<Eigen::Index>(first_[static_cast<std::size_t>(i)], start);
      if (i > k0) x(i) -= lower_.row(i).segment(k0, i - k0).dot(x.segment(k0, i - k0));
    }
  }

  // x <- A⁻¹ x.
  void solveInPlace(Eigen::Ref<Vector> x) const {
    const Eigen::Index n = pivots_.size();
    forward(x);
    x.array() /= pivots_.array();
    for (Eigen::Index j = n - 1; j > 0; --j) {
      const Eigen::Index fj = first_[static_cast<std::size_t>(j)];
      if (j > fj) x.segment(fj, j - fj) -= x(j) * lower_.row(j).segment(fj, j - fj).transpose();
    }
  }

 private:
  bool valid_ = false;
  // Per row, the column of its first nonzero in the lower triangle.
  std::vector<int32_t> first_;
  // Row-major: each row's envelope is contiguous. Only [first, i) of row i
  // is meaningful.
  Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> lower_;
  Vector pivots_;
  Vector row_;
};

}  // namespace aft
