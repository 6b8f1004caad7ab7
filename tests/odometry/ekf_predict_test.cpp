#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "ekf_test_support.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_implementation.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"

namespace ekf_predict_test {

namespace {

using odometry::EKF;

const Eigen::Vector3d GYROSCOPE(0.01, -0.02, 0.03);
const Eigen::Vector3d ACCELEROMETER(0.1, -0.2, 9.9);

odometry::Parameters smallFilter() {
  odometry::Parameters parameters;
  parameters.odometry.cameraTrailLength = 3;
  return parameters;
}

// A filter in a state with correlations everywhere, its clock at t.
std::unique_ptr<EKF> busyFilter(const odometry::Parameters &parameters, double t) {
  auto ekf = EKF::create(parameters);
  Eigen::VectorXd x = ekf->mean();
  x.head<6>() = ekf_test::randomVector(6, 1);
  x.segment<4>(6) = Eigen::Vector4d(0.9, 0.1, -0.3, 0.2).normalized();
  ekf->setMean(x);
  ekf->setCovariance(ekf_test::randomCovariance(ekf->stateSize(), 2, 1e-3));
  ekf->setTime(t);
  return ekf;
}

// A filter holding another one's state and time: predicting it is a plain
// propagation.
std::unique_ptr<EKF> copyOf(const odometry::Parameters &parameters, const EKF &ekf) {
  auto copy = EKF::create(parameters);
  copy->setMean(ekf.mean());
  copy->setCovariance(ekf.covariance());
  double t = 0;
  EXPECT_TRUE(ekf.currentTime(t));
  copy->setTime(t);
  return copy;
}

void expectSameState(const EKF &a, const EKF &b) {
  EXPECT_EQ(a.mean(), b.mean());
  EXPECT_EQ(a.covariance(), b.covariance());
}

TEST(EkfPredict, FirstSampleOnlyStartsTheClock) {
  const odometry::Parameters parameters;
  auto ekf = EKF::create(parameters);
  const Eigen::VectorXd mean = ekf->mean();
  const Eigen::MatrixXd P = ekf->covariance();
  ekf->predict(12.5, GYROSCOPE, ACCELEROMETER);
  double t = 0;
  EXPECT_TRUE(ekf->currentTime(t));
  EXPECT_EQ(t, 12.5);
  EXPECT_EQ(ekf->mean(), mean);
  EXPECT_EQ(ekf->covariance(), P);
  EXPECT_EQ(ekf->printState().substr(ekf->printState().rfind("t ")), "t 0.000");
}

// A sample that is not newer than the last one changes nothing, the clock
// included, so the next interval is measured from the newest sample and no
// interval is integrated twice.
TEST(EkfPredict, SamplesThatAreNotNewerLeaveTheClock) {
  const odometry::Parameters parameters = smallFilter();
  auto ekf = busyFilter(parameters, 1.0);
  auto reference = copyOf(parameters, *ekf);
  ekf->predict(1.01, GYROSCOPE, ACCELEROMETER);
  reference->predict(1.01, GYROSCOPE, ACCELEROMETER);
  const Eigen::VectorXd mean = ekf->mean();
  for (const double older : {1.01, 1.005, 0.5}) {
    ekf->predict(older, GYROSCOPE, ACCELEROMETER);
    EXPECT_EQ(ekf->mean(), mean);
    double t = 0;
    ekf->currentTime(t);
    EXPECT_EQ(t, 1.01);
  }
  ekf->predict(1.02, GYROSCOPE, ACCELEROMETER);
  reference->predict(1.02, GYROSCOPE, ACCELEROMETER);
  expectSameState(*ekf, *reference);
}

TEST(EkfPredict, NonFiniteSamplesAreSkipped) {
  const odometry::Parameters parameters = smallFilter();
  auto ekf = busyFilter(parameters, 1.0);
  const double nan = std::nan("");
  const Eigen::VectorXd mean = ekf->mean();
  testing::internal::CaptureStderr();
  ekf->predict(nan, GYROSCOPE, ACCELEROMETER);
  ekf->predict(1.1, Eigen::Vector3d(nan, 0, 0), ACCELEROMETER);
  ekf->predict(1.1, GYROSCOPE, Eigen::Vector3d(0, INFINITY, 0));
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("Quorvex WARN: predict: IMU sample at time nan is not finite"),
            std::string::npos);
  EXPECT_EQ(ekf->mean(), mean);
  double t = 0;
  ekf->currentTime(t);
  EXPECT_EQ(t, 1.0);
}

// A long gap is one step: no upper limit on dt.
TEST(EkfPredict, LongGapIsOneStep) {
  const odometry::Parameters parameters = smallFilter();
  auto ekf = busyFilter(parameters, 0.0);
  const Eigen::Vector3d velocity = ekf->velocity();
  const Eigen::Vector3d position = ekf->position();
  ekf->predict(100.0, Eigen::Vector3d::Zero(), ACCELEROMETER);
  EXPECT_TRUE(ekf->position().isApprox(position + 100.0 * velocity, 1e-12));
}

TEST(EkfPredict, AveragingWithoutHoldingTheMotionIsRefusedWhenBuilt) {
  odometry::Parameters parameters;
  parameters.odometry.holdMotionWhileStationary = false;
  try {
    EKF::create(parameters);
    FAIL() << "built";
  } catch (const std::invalid_argument &e) {
    EXPECT_EQ(std::string(e.what()),
              "Quorvex error: useStationaryAverageUpdates requires holdMotionWhileStationary to "
              "be true");
  }
  // Without averaging, a stationary filter that does not hold the motion
  // propagates as a moving one, after the start-of-period updates.
  parameters.odometry.useStationaryAverageUpdates = false;
  parameters.odometry.cameraTrailLength = 3;
  auto ekf = busyFilter(parameters, 0.0);
  auto reference = copyOf(parameters, *ekf);
  ekf->setStationary(true);
  ekf->predict(0.01, GYROSCOPE, ACCELEROMETER);
  reference->zeroVelocityUpdate(parameters.odometry.imuStationaryVelocityVariance);
  reference->gyroscopeBiasUpdate(GYROSCOPE, parameters.odometry.imuStationaryGyroBiasVariance);
  reference->normalizeQuaternions(false);
  reference->predict(0.01, GYROSCOPE, ACCELEROMETER);
  expectSameState(*ekf, *reference);
}

// The start of a stationary period applies the zero-velocity and gyroscope-
// bias updates; the samples of the period leave the mean alone. The sample
// that ends it applies the averaged-accelerometer, gyroscope-bias and zero-
// velocity updates from the exponentially weighted averages, then
// propagates. Checked for a one-sample period and, with a fast forgetting
// rate, for a three-sample one; and without a gyroscope-bias variance.
TEST(EkfPredict, StationaryPeriods) {
  struct Case {
    int samples;
    double decay;
    double gyroscopeBiasVariance;
  };
  for (const Case &c : {Case{1, 1e-5, 1e-6}, Case{3, 5.0, 1e-6}, Case{2, 1e-5, 0.0}}) {
    SCOPED_TRACE(testing::Message() << c.samples << " samples, decay " << c.decay);
    odometry::Parameters parameters = smallFilter();
    parameters.odometry.gyroscopeBiasDecay = c.decay;
    parameters.odometry.imuStationaryGyroBiasVariance = c.gyroscopeBiasVariance;
    const double velocityVariance = parameters.odometry.imuStationaryVelocityVariance;
    auto ekf = busyFilter(parameters, 0.0);

    // The start: the same as applying the updates by hand without moving.
    auto start = copyOf(parameters, *ekf);
    start->zeroVelocityUpdate(velocityVariance);
    if (c.gyroscopeBiasVariance > 0) start->gyroscopeBiasUpdate(GYROSCOPE, c.gyroscopeBiasVariance);
    start->normalizeQuaternions(false);
    ekf->setStationary(true);
    ekf->predict(0.01, GYROSCOPE, ACCELEROMETER);
    EXPECT_EQ(ekf->mean(), start->mean());
    const Eigen::MatrixXd difference = ekf->covariance() - start->covariance();
    EXPECT_TRUE(difference.topLeftCorner(10, 10).isZero(0));
    EXPECT_TRUE(difference.rightCols(difference.cols() - 16).isZero(0));
    EXPECT_GT(difference(10, 10), 0);

    // Readings that differ per sample, with their weighted averages.
    Eigen::Vector3d gyroscopeSum = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerSum = Eigen::Vector3d::Zero();
    double weight = 0;
    double t = 0.01;
    auto accumulate = [&](const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer,
                          double dt) {
      const double discount = std::exp(-dt * c.decay);
      weight = (weight + dt) * discount;
      gyroscopeSum = (gyroscopeSum + dt * gyroscope) * discount;
      accelerometerSum = (accelerometerSum + dt * accelerometer) * discount;
    };
    accumulate(GYROSCOPE, ACCELEROMETER, 0.01);
    for (int i = 1; i < c.samples; ++i) {
      const Eigen::Vector3d gyroscope = GYROSCOPE * (1 + i);
      const Eigen::Vector3d accelerometer = ACCELEROMETER + Eigen::Vector3d(0.1 * i, 0, 0);
      const double dt = 0.01 * i;
      t += dt;
      const Eigen::VectorXd mean = ekf->mean();
      ekf->predict(t, gyroscope, accelerometer);
      EXPECT_EQ(ekf->mean(), mean);
      accumulate(gyroscope, accelerometer, dt);
    }

    // The end, against the updates by hand on a copy, then a propagation.
    auto end = copyOf(parameters, *ekf);
    auto *endImplementation = dynamic_cast<odometry::EKFImplementation *>(end.get());
    ASSERT_NE(endImplementation, nullptr);
    endImplementation->stationaryAccelerometerUpdate(accelerometerSum / weight, velocityVariance);
    if (c.gyroscopeBiasVariance > 0) {
      end->gyroscopeBiasUpdate(gyroscopeSum / weight, c.gyroscopeBiasVariance);
    }
    end->zeroVelocityUpdate(velocityVariance);
    end->normalizeQuaternions(false);
    end->predict(t + 0.01, GYROSCOPE, ACCELEROMETER);
    ekf->setStationary(false);
    ekf->predict(t + 0.01, GYROSCOPE, ACCELEROMETER);
    EXPECT_TRUE(ekf->mean().isApprox(end->mean(), 1e-12));
    EXPECT_TRUE(ekf->covariance().isApprox(end->covariance(), 1e-12));
  }
}

// Without averaging only the start of a period updates; its end is a plain
// propagation.
TEST(EkfPredict, WithoutAveragingTheEndOfAPeriodTriggersNothing) {
  odometry::Parameters parameters = smallFilter();
  parameters.odometry.useStationaryAverageUpdates = false;
  auto ekf = busyFilter(parameters, 0.0);
  ekf->setStationary(true);
  ekf->predict(0.01, GYROSCOPE, ACCELEROMETER);
  ekf->predict(0.02, GYROSCOPE, ACCELEROMETER);
  auto reference = copyOf(parameters, *ekf);
  ekf->setStationary(false);
  ekf->predict(0.03, GYROSCOPE, ACCELEROMETER);
  reference->predict(0.03, GYROSCOPE, ACCELEROMETER);
  expectSameState(*ekf, *reference);
}

}  // namespace

}  // namespace ekf_predict_test
