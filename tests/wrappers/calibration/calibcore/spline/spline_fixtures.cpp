/*
 * Builds a reproducible spline from a random walk over its knots, picks evenly spaced query times
 * on a spline, and differentiates any vector function of a spline with respect to one pose knot.
 */
#include "spline_fixtures.hpp"

#include <random>

namespace calibcore_test {

PoseSpline wanderingSpline(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const auto random3 = [&] { return Eigen::Vector3d(uniform(rng), uniform(rng), uniform(rng)); };
  PoseSpline spline(kSplineInterval, kSplineStart);
  // Creates all `count` knots first, because the loop overwrites knots through references and does
  // not append any.
  spline.fillKnots(calibcore::SE3d(), std::size_t(count));
  calibcore::SO3d rotation = calibcore::SO3d::exp(3.0 * random3());
  Eigen::Vector3d position = random3();
  for (int i = 0; i < count; ++i) {
    spline.getKnotSO3(i) = rotation;
    spline.getKnotPos(i) = position;
    rotation = rotation * calibcore::SO3d::exp(0.7 * random3());
    position += 0.3 * random3();
  }
  return spline;
}

std::vector<int64_t> spreadTimes(const PoseSpline &spline, int count) {
  std::vector<int64_t> times;
  const int64_t first = spline.minTimeNs(), last = spline.maxTimeNs();
  // `count` must be at least 2, as it is divided by count - 1. Multiplying before dividing makes
  // the last time exactly `last`.
  for (int k = 0; k < count; ++k) times.push_back(first + (last - first) * k / (count - 1));
  return times;
}

Eigen::MatrixXd numericKnotJacobian(const PoseSpline &spline, std::size_t knot,
                                    const std::function<Eigen::VectorXd(const PoseSpline &)> &f,
                                    double h) {
  Eigen::MatrixXd jacobian;
  for (int k = 0; k < 6; ++k) {
    PoseSpline plus = spline, minus = spline;
    Eigen::Matrix<double, 6, 1> inc = Eigen::Matrix<double, 6, 1>::Zero();
    inc[k] = h;
    plus.applyKnotIncrement(knot, inc);
    minus.applyKnotIncrement(knot, -inc);
    const Eigen::VectorXd column = (f(plus) - f(minus)) / (2 * h);
    // The number of rows is known only once `f` has been evaluated.
    if (k == 0) jacobian.resize(column.size(), 6);
    jacobian.col(k) = column;
  }
  return jacobian;
}

}  // namespace calibcore_test
