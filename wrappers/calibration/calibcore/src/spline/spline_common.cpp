/*
 * Supplies the shared basis of the vector and rotation splines. The table builders produce the
 * blend matrix, its cumulative form and the derivative factors of the monomials for order N;
 * monomialVector applies those factors for a given u. locate turns a time into a segment index and
 * u, and inverseIntervalPowers converts derivatives by u into derivatives per second.
 */
#include "calibcore/spline/spline_common.hpp"

#include <cmath>

#include "calibcore/utils/error.hpp"

namespace calibcore {

namespace {

// Binomial coefficient C(n, k); 0 when k > n.
template <typename Scalar>
Scalar binomial(int n, int k) {
  if (k < 0 || k > n) return Scalar(0);
  Scalar result(1);
  // After step i the value is C(n - k + i, i), so each division comes out even: C(5, 2) goes 4 / 1
  // = 4, then 4 * 5 / 2 = 10.
  for (int i = 1; i <= k; ++i) result = result * Scalar(n - k + i) / Scalar(i);
  return result;
}

// The blend table before the division by (N - 1)!; entries are integers.
template <typename Scalar, int N>
Eigen::Matrix<Scalar, N, N> unscaledBlendTable() {
  constexpr int degree = N - 1;
  Eigen::Matrix<Scalar, N, N> table;
  for (int j = 0; j < N; ++j) {
    for (int n = 0; n < N; ++n) {
      Scalar sum(0);
      for (int s = j; s < N; ++s) {
        const Scalar sign = (s - j) % 2 == 0 ? Scalar(1) : Scalar(-1);
        // std::pow(0, 0) is 1.
        sum += sign * binomial<Scalar>(N, s - j) * std::pow(Scalar(degree - s), Scalar(degree - n));
      }
      // Row j belongs to the segment's knot j, column n to u^n. For N = 5, entry (0, 0) is 256 -
      // 405 + 160 - 10 = 1 and column 0 is (1, 11, 11, 1, 0), the weights at u = 0 times 24.
      table(j, n) = binomial<Scalar>(degree, degree - n) * sum;
    }
  }
  return table;
}

template <typename Scalar>
Scalar factorial(int n) {
  Scalar result(1);
  for (int i = 2; i <= n; ++i) result *= Scalar(i);
  return result;
}

}  // namespace

template <typename Scalar, int N>
Eigen::Matrix<Scalar, N, N> buildPowerCoeffTable() {
  Eigen::Matrix<Scalar, N, N> table = Eigen::Matrix<Scalar, N, N>::Zero();
  table.row(0).setOnes();
  for (int n = 1; n < N; ++n) {
    // The factor is 0 at i = n - 1, which clears the term that had become constant. For N = 5, row
    // 1 is (0, 1, 2, 3, 4) and row 2 is (0, 0, 2, 6, 12).
    for (int i = n - 1; i < N; ++i) table(n, i) = Scalar(i - n + 1) * table(n - 1, i);
  }
  return table;
}

template <typename Scalar, int N>
Eigen::Matrix<Scalar, N, N> buildBlendTable() {
  return unscaledBlendTable<Scalar, N>() / factorial<Scalar>(N - 1);
}

template <typename Scalar, int N>
Eigen::Matrix<Scalar, N, N> buildCumulativeBlendTable() {
  Eigen::Matrix<Scalar, N, N> table = unscaledBlendTable<Scalar, N>();
  // Row j gathers the rows below it before any of those is changed.
  for (int j = 0; j < N; ++j) {
    for (int k = j + 1; k < N; ++k) table.row(j) += table.row(k);
  }
  return table / factorial<Scalar>(N - 1);
}

template <typename Scalar, int N>
Eigen::Matrix<Scalar, N, 1> monomialVector(const Eigen::Matrix<Scalar, N, N> &powerCoeffs,
                                           int derivative, Scalar u) {
  Eigen::Matrix<Scalar, N, 1> p = Eigen::Matrix<Scalar, N, 1>::Zero();
  Scalar power(1);
  // Terms below the derivative order have vanished and stay zero. For N = 5 and derivative 2 the
  // result is (0, 0, 2, 6u, 12u^2).
  for (int i = derivative; i < N; ++i) {
    p[i] = powerCoeffs(derivative, i) * power;
    power *= u;
  }
  return p;
}

namespace spline_detail {

// With a 10 ms interval, a time 25 ms after the start gives s = 2 and u = 0.5, and N = 5 then
// needs at least 7 knots. u stays below 1, since a time exactly on a knot boundary opens the next
// segment. interval_ns must be positive; the spline constructors check that through
// inverseIntervalPowers.
template <typename Scalar, int N>
Segment<Scalar> locate(int64_t time_ns, int64_t start_t_ns, int64_t interval_ns,
                       std::size_t knotCount) {
  // Named like the splines' member so that the failed condition reads as
  // theirs.
  const struct {
    std::size_t count;
    std::size_t size() const { return count; }
  } knots_{knotCount};

  const int64_t st_ns = time_ns - start_t_ns;
  // Checked before the division, which rounds toward zero: -5 / 10 is 0 and would pass the test on
  // s.
  CALIBCORE_ASSERT_STREAM(
      st_ns >= 0, "st_ns " << st_ns << " time_ns " << time_ns << " start_t_ns " << start_t_ns);
  const int64_t s = st_ns / interval_ns;
  CALIBCORE_ASSERT_STREAM(s >= 0, "s " << s);
  CALIBCORE_ASSERT_STREAM(size_t(s + N) <= knots_.size(),
                          "s " << s << " N " << N << " knots.size() " << knots_.size());
  Segment<Scalar> segment;
  segment.s = s;
  // The remainder is taken in integers, so a large nanosecond count loses no precision before it
  // becomes a fraction.
  segment.u = Scalar(st_ns % interval_ns) / Scalar(interval_ns);
  return segment;
}

template <typename Scalar, int Count>
Eigen::Matrix<Scalar, Count, 1> inverseIntervalPowers(int64_t interval_ns) {
  CALIBCORE_ASSERT(interval_ns > 0);
  Eigen::Matrix<Scalar, Count, 1> powers;
  powers[0] = Scalar(1);
  // The guard keeps a vector of size 1 from being written past its end. 1e9 turns the nanosecond
  // interval into a rate per second.
  if (Count > 1) powers[1] = Scalar(1e9) / Scalar(interval_ns);
  for (int k = 2; k < Count; ++k) powers[k] = powers[k - 1] * powers[1];
  return powers;
}

}  // namespace spline_detail

#define CALIBCORE_INSTANTIATE_SPLINE_BASIS(Scalar, N)                                             \
  template Eigen::Matrix<Scalar, N, N> buildPowerCoeffTable<Scalar, N>();                         \
  template Eigen::Matrix<Scalar, N, N> buildBlendTable<Scalar, N>();                              \
  template Eigen::Matrix<Scalar, N, N> buildCumulativeBlendTable<Scalar, N>();                    \
  template Eigen::Matrix<Scalar, N, 1> monomialVector<Scalar, N>(                                 \
      const Eigen::Matrix<Scalar, N, N> &, int, Scalar);                                          \
  template spline_detail::Segment<Scalar> spline_detail::locate<Scalar, N>(int64_t, int64_t,      \
                                                                           int64_t, std::size_t); \
  template Eigen::Matrix<Scalar, N, 1> spline_detail::inverseIntervalPowers<Scalar, N>(int64_t);

// So3Spline asks for DEG inverse powers, one fewer than its order, so order 5 needs the size 4
// instance too.
CALIBCORE_INSTANTIATE_SPLINE_BASIS(double, 4)
CALIBCORE_INSTANTIATE_SPLINE_BASIS(double, 5)

}  // namespace calibcore

#undef CALIBCORE_INSTANTIATE_SPLINE_BASIS
