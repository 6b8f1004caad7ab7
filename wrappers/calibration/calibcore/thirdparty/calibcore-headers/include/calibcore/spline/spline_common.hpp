// The basis of the tool's uniform B-splines of order N (degree N - 1) over
// integer nanosecond time. A query time falls into segment s with normalised
// time u in [0, 1); the value there blends knots s .. s + N - 1:
//   value(u) = sum_j w_j(u) knot_{s+j},  w = blend * monomialVector(0, u),
// and derivative D of the value per second is
//   (1e9 / interval)^D * blend * monomialVector(D, u).
// The cumulative table gives the weights of the rotation spline, which blends
// the differences between neighbouring knots.
//
// Tables are N x N: rows of the blend tables are the knot's position in the
// segment, columns the power of u; rows of the power table are the derivative
// order. Defined for the orders the tool uses (4 and 5, double).
#pragma once

#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

namespace calibcore {

// Entry (n, i): the factor in front of u^(i - n) in the n-th derivative of
// u^i, i! / (i - n)! for i >= n and 0 otherwise.
template <typename Scalar, int N>
Eigen::Matrix<Scalar, N, N> buildPowerCoeffTable();

// The uniform B-spline basis in monomial form, divided by (N - 1)!.
template <typename Scalar, int N>
Eigen::Matrix<Scalar, N, N> buildBlendTable();

// Row j is the sum of rows j .. N - 1 of the blend table: the weight of the
// difference knot_{s+j} - knot_{s+j-1} in a cumulative spline. Row 0 is
// (1, 0, ..., 0).
template <typename Scalar, int N>
Eigen::Matrix<Scalar, N, N> buildCumulativeBlendTable();

// p[i] = powerCoeffs(derivative, i) * u^(i - derivative) for i >= derivative,
// 0 below.
template <typename Scalar, int N>
Eigen::Matrix<Scalar, N, 1> monomialVector(const Eigen::Matrix<Scalar, N, N> &powerCoeffs,
                                           int derivative, Scalar u);

namespace spline_detail {

// A query time located in a spline: segment index and normalised time.
template <typename Scalar>
struct Segment {
  int64_t s = 0;
  Scalar u = 0;
};

// Locates time_ns in a spline with `knotCount` knots. A time before the start
// or whose segment lacks knots is a programming error (one diagnostic line,
// then the assertion report). A time on a knot boundary belongs to the later
// segment, with u = 0.
template <typename Scalar, int N>
Segment<Scalar> locate(int64_t time_ns, int64_t start_t_ns, int64_t interval_ns,
                       std::size_t knotCount);

// (1e9 / interval_ns)^k for k = 0 .. Count - 1; interval_ns must be positive
// (programming error otherwise: every query divides by it).
template <typename Scalar, int Count>
Eigen::Matrix<Scalar, Count, 1> inverseIntervalPowers(int64_t interval_ns);

}  // namespace spline_detail

}  // namespace calibcore
