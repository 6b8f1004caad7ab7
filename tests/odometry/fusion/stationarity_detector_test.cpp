// The accelerometer stillness test: the Dickey-Fuller statistic against an
// independent least-squares fit, and the decision on typical reading series.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "odometry/fusion/stationarity_detector.hpp"
#include "parameters/parameters.hpp"

namespace stationarity_detector_test {

using odometry::StationarityDetector;
using odometry::StationarityWindow;

// Checks the window's statistic and deviation against the same quantities computed from scratch by
// a QR least-squares fit. The 80 readings exceed the 51 that a window of 50 needs, so the values
// must also be right after old pairs have been pushed out.
TEST(StationarityWindow, StatisticMatchesAnIndependentFit) {
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 0.02);
  // A mean-reverting series: x(k) = 0.4 x(k-1) + noise around 9.8.
  std::vector<double> series{9.8};
  for (int k = 1; k < 80; ++k) series.push_back(9.8 + 0.4 * (series.back() - 9.8) + noise(random));

  const int n = 50;
  StationarityWindow window(n);
  for (double x : series) window.addSample(x);
  ASSERT_TRUE(window.isFull());

  // The window holds the last n (x(k-1), x(k) - x(k-1)) pairs.
  Eigen::MatrixXd design(n, 2);
  Eigen::VectorXd differences(n);
  // Here first = 80 - 50 = 30, so the pairs run from (x29, x30) to (x78, x79). It must be at least
  // 1, because the first pair reads the element before it.
  const size_t first = series.size() - n;
  for (int i = 0; i < n; ++i) {
    design(i, 0) = series[first + i - 1];
    design(i, 1) = 1.0;
    differences(i) = series[first + i] - series[first + i - 1];
  }
  // Each change is fitted as slope * previous value + constant. For this series the slope should
  // lie near 0.4 - 1 = -0.6.
  const Eigen::Vector2d fit = design.colPivHouseholderQr().solve(differences);
  // Divided by n - 2 because the fit uses up two degrees of freedom, the slope and the constant.
  const double s2 = (differences - design * fit).squaredNorm() / (n - 2);
  const Eigen::Matrix2d covariance = s2 * (design.transpose() * design).inverse();
  // The statistic is the slope divided by its standard error; strongly negative values speak for a
  // series that returns to its mean.
  const double expected = fit(0) / std::sqrt(covariance(0, 0));
  EXPECT_NEAR(window.tStatistic(), expected, 1e-6 * std::abs(expected));

  double mean = 0;
  // The deviation covers the previous values of the pairs, so the newest reading is not part of it
  // yet.
  for (int i = 0; i < n; ++i) mean += design(i, 0) / n;
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += (design(i, 0) - mean) * (design(i, 0) - mean);
  EXPECT_NEAR(window.deviation(), std::sqrt(sum / (n - 1)), 1e-12);
}

TEST(StationarityWindow, ReportsNothingUntilFull) {
  // Three pairs take four readings, so after three readings the window is one short and both
  // results stay at 0.
  StationarityWindow window(3);
  for (double x : {1.0, 2.0, 1.5}) window.addSample(x);
  EXPECT_FALSE(window.isFull());
  EXPECT_EQ(window.tStatistic(), 0.0);
  EXPECT_EQ(window.deviation(), 0.0);
  window.addSample(1.7);
  EXPECT_TRUE(window.isFull());
  EXPECT_NE(window.deviation(), 0.0);
  // Without buffers nothing is kept and nothing is ever full.
  StationarityWindow none(0);
  for (double x : {1.0, 2.0, 3.0}) none.addSample(x);
  EXPECT_FALSE(none.isFull());
}

// Readings of one kind on every axis, or a different kind on one axis.
std::vector<Eigen::Vector3d> readings(int count, double sigma, bool randomWalk, double zSigma,
                                      unsigned seed = 3) {
  std::mt19937 random(seed);
  std::normal_distribution<double> unit(0.0, 1.0);
  std::vector<Eigen::Vector3d> out;
  // Shared start or centre of the series, with z near gravity.
  Eigen::Vector3d walk(0.1, -0.2, 9.8);
  for (int k = 0; k < count; ++k) {
    Eigen::Vector3d noise(sigma * unit(random), sigma * unit(random), zSigma * unit(random));
    if (randomWalk) {
      // The steps add up, so the walk never gets pulled back to its start.
      walk += noise;
      out.push_back(walk);
    } else {
      out.push_back(Eigen::Vector3d(0.1, -0.2, 9.8) + noise);
    }
  }
  return out;
}

TEST(StationarityDetector, DecisionTable) {
  struct Case {
    const char *name;
    std::vector<Eigen::Vector3d> series;
    bool stationary;
  };
  // The vibrating axis is white noise too, but at 0.08 its spread alone must rule out stillness,
  // even with two quiet axes. Readings without any variation also count as not stationary.
  const Case cases[] = {
      {"white noise around a constant", readings(200, 0.01, false, 0.01), true},
      {"random walk", readings(200, 0.01, true, 0.01), false},
      {"one vibrating axis", readings(200, 0.01, false, 0.08), false},
      {"constant readings", readings(200, 0.0, false, 0.0), false},
  };
  odometry::Parameters parameters;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new detector for each case, so that no readings carry over from the previous series.
    StationarityDetector detector(parameters.odometry);
    for (const Eigen::Vector3d &a : c.series) detector.addAccelerometer(a);
    EXPECT_EQ(detector.isStationary(), c.stationary);
  }
}

TEST(StationarityDetector, The51stReadingIsTheFirstThatCanSayYes) {
  odometry::Parameters parameters;
  // The counts below rest on this default: 50 pairs need 51 readings, so the answer must stay no
  // through the fiftieth.
  ASSERT_EQ(parameters.odometry.stationarityWindow, 50.0);
  StationarityDetector detector(parameters.odometry);
  const std::vector<Eigen::Vector3d> series = readings(51, 0.01, false, 0.01, 11);
  for (int k = 0; k < 50; ++k) {
    detector.addAccelerometer(series[k]);
    EXPECT_FALSE(detector.isStationary()) << k;
  }
  detector.addAccelerometer(series[50]);
  EXPECT_TRUE(detector.isStationary());
}

}  // namespace stationarity_detector_test
