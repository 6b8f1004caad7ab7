// Splines with irregular knots for the spline tests, and numeric derivatives
// under the splines' knot increments.
#pragma once

#include <cstdint>
#include <functional>

#include <Eigen/Core>

#include "calibcore/lie/so3.hpp"
#include "calibcore/spline/se3_spline.hpp"

namespace calibcore_test {

using PoseSpline = calibcore::Se3Spline<5, double>;

constexpr int64_t kSplineInterval = 10000000;  // 10 ms, the optimiser's interval
constexpr int64_t kSplineStart = 123456789;

// `count` knots of a tumbling, wandering pose (fixed seed): neighbouring
// rotation knots differ by up to about 1.2 rad, positions by up to 0.5 m.
PoseSpline wanderingSpline(int count, unsigned seed = 3);

// Query times spread over the whole range of the spline, both ends included.
std::vector<int64_t> spreadTimes(const PoseSpline &spline, int count);

// Central difference, column by column, of f under the pose knot increment
// (position first, then a left rotation increment) of knot `knot` of `spline`.
// For rotation-valued results `f` returns a vector already relative to the
// unperturbed result.
Eigen::MatrixXd numericKnotJacobian(const PoseSpline &spline, std::size_t knot,
                                    const std::function<Eigen::VectorXd(const PoseSpline &)> &f,
                                    double h = 1e-6);

}  // namespace calibcore_test
