#include "odometry/front_end/imu_predictor.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "odometry/output/output.hpp"

namespace imu_predictor_test {
namespace {

constexpr double GRAVITY = 9.819;
constexpr double DT = 0.001;

odometry::Output baseOutput(double time, const Eigen::Vector3d &position,
                            const Eigen::Vector4d &orientation = Eigen::Vector4d(1, 0, 0, 0),
                            const Eigen::Vector3d &velocity = Eigen::Vector3d::Zero()) {
  odometry::Output out;
  out.time = time;
  out.setPosition(position);
  out.setOrientation(orientation);
  out.setVelocity(velocity);
  return out;
}

odometry::ImuSample sample(double t, const Eigen::Vector3d &gyroscope,
                           const Eigen::Vector3d &accelerometer) {
  odometry::ImuSample s;
  s.time = t;
  s.accelerometerTime = t;
  s.gyroscope = gyroscope;
  s.accelerometer = accelerometer;
  return s;
}

// A body at rest with the identity orientation measures +g on z.
const Eigen::Vector3d AT_REST(0, 0, GRAVITY);

void feedStill(odometry::ImuPredictor &predictor, double from, double to) {
  for (double t = from; t <= to + 1e-9; t += DT) {
    predictor.addSample(sample(t, Eigen::Vector3d::Zero(), AT_REST));
  }
}

Eigen::Quaterniond quaternion(const Eigen::Vector4d &q) {
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3));
}

TEST(ImuPredictor, NothingBeforeTheFirstBackEndOutput) {
  odometry::ImuPredictor predictor(GRAVITY);
  feedStill(predictor, 0, 0.1);
  EXPECT_FALSE(predictor.predict(0.05).valid());
}

TEST(ImuPredictor, ConstantRateTurnsByRateTimesDuration) {
  odometry::ImuPredictor predictor(GRAVITY);
  predictor.rebase(baseOutput(0, Eigen::Vector3d::Zero()), 0, 0.2);
  // Rotating about z keeps the gravity reading on z.
  const Eigen::Vector3d omega(0, 0, 0.7);
  const double T = 1.5;
  for (int i = 1; i <= static_cast<int>(std::lround(T / DT)); ++i) {
    predictor.addSample(sample(i * DT, omega, AT_REST));
  }
  const odometry::PredictedState s = predictor.predict(T);
  ASSERT_TRUE(s.valid());
  EXPECT_NEAR(s.time, T, 1e-9);
  const double angle = quaternion(s.orientation).angularDistance(Eigen::Quaterniond::Identity());
  EXPECT_NEAR(angle, omega.norm() * T, 1e-9);
  // World-frame angular velocity of a rotation about z is the rate itself.
  EXPECT_NEAR((s.angularVelocity.cwiseAbs() - omega.cwiseAbs()).norm(), 0, 1e-9);
  EXPECT_NEAR(s.position.norm(), 0, 1e-9);

  // A general axis.
  odometry::ImuPredictor tilted(GRAVITY);
  tilted.rebase(baseOutput(0, Eigen::Vector3d::Zero()), 0, 0.2);
  const Eigen::Vector3d axisRate(0.3, -0.4, 1.2);
  for (int i = 1; i <= 1000; ++i) tilted.addSample(sample(i * DT, axisRate, AT_REST));
  const double turned =
      quaternion(tilted.predict(1.0).orientation).angularDistance(Eigen::Quaterniond::Identity());
  EXPECT_NEAR(turned, axisRate.norm(), 1e-9);
}

TEST(ImuPredictor, ConstantAccelerationMovesHalfATSquared) {
  odometry::ImuPredictor predictor(GRAVITY);
  const Eigen::Vector3d v0(0.5, 0, 0);
  predictor.rebase(baseOutput(0, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0), v0), 0,
                   0.2);
  const Eigen::Vector3d a(0.8, -0.3, 0.2);
  const double T = 2.0;
  for (int i = 1; i <= 2000; ++i)
    predictor.addSample(sample(i * DT, Eigen::Vector3d::Zero(), a + AT_REST));
  const odometry::PredictedState s = predictor.predict(T);
  const Eigen::Vector3d expected = Eigen::Vector3d(1, 2, 3) + v0 * T + 0.5 * a * T * T;
  // Explicit Euler lags by a * T * dt / 2.
  EXPECT_NEAR((s.position - expected).norm(), 0, a.norm() * T * DT);
  EXPECT_NEAR((s.velocity - (v0 + a * T)).norm(), 0, 1e-9);
  EXPECT_NEAR((s.acceleration - a).norm(), 0, 1e-9);
}

// A time between two samples is reached with the later sample's reading held
// over part of its step; that part is not kept, so the sample still counts
// in full afterwards. Past the last sample the state stays there.
TEST(ImuPredictor, PredictionReachesTheTimeInsideTheCoveringSample) {
  odometry::ImuPredictor predictor(GRAVITY);
  const Eigen::Vector3d v0(2, 0, 0);
  predictor.rebase(baseOutput(0, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), v0), 0,
                   0.2);
  const Eigen::Vector3d a(1, 0, 0);
  for (int i = 1; i <= 50; ++i)
    predictor.addSample(sample(i * DT, Eigen::Vector3d::Zero(), a + AT_REST));
  const odometry::PredictedState inside = predictor.predict(0.0325);
  EXPECT_NEAR(inside.time, 0.0325, 1e-12);
  EXPECT_NEAR(inside.velocity.x(), 2 + 0.0325, 1e-9);
  // Explicit Euler: each step moves by the velocity at its start.
  double x = 0;
  for (int i = 0; i < 32; ++i) x += DT * (2 + i * DT);
  x += 0.0005 * (2 + 0.032);
  EXPECT_NEAR(inside.position.x(), x, 1e-12);
  // The part step was not kept: the full sample at 0.033 follows 0.032.
  EXPECT_NEAR(predictor.predict(0.033).velocity.x(), 2 + 0.033, 1e-9);
  // Already past: the integrated state as it is.
  EXPECT_NEAR(predictor.predict(0.02).time, 0.033, 1e-9);
  EXPECT_NEAR(predictor.predict(1.0).time, 0.05, 1e-9);
  // Everything integrated and still short of the time: nothing.
  EXPECT_FALSE(predictor.predict(2.0).valid());
}

TEST(ImuPredictor, BufferIsBoundedWithoutBackEndOutputs) {
  odometry::ImuPredictor predictor(GRAVITY);
  for (int i = 0; i < 30000; ++i)
    predictor.addSample(sample(i * 0.01, Eigen::Vector3d::Zero(), AT_REST));
  EXPECT_LE(predictor.bufferedSamples(),
            static_cast<size_t>(odometry::ImuPredictor::MAX_BUFFER_SECONDS / 0.01) + 2);
}

// Re-basing with a blend: the prediction moves from the old to the new
// estimate linearly (position) and by slerp (orientation).
TEST(ImuPredictor, SmoothingConvergesOverTheBlendTime) {
  const double d = 0.5;
  const Eigen::Vector3d jump(0.1, 0.05, 0);
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ()));
  const Eigen::Vector4d turned(turn.w(), turn.x(), turn.y(), turn.z());

  odometry::ImuPredictor predictor(GRAVITY);
  predictor.rebase(baseOutput(0, Eigen::Vector3d::Zero()), 0, 0.2);
  feedStill(predictor, DT, 1.0);
  ASSERT_TRUE(predictor.predict(1.0).valid());
  predictor.rebase(baseOutput(1.0, jump, turned), d, 0.2);
  EXPECT_NEAR(predictor.blendRemaining(), d, 1e-12);
  feedStill(predictor, 1.0 + DT, 1.6);
  for (double x : {0.1, 0.2, 0.3, 0.4}) {
    const odometry::PredictedState s = predictor.predict(1.0 + x + 1e-9);
    const double f = 1 - x / d;
    EXPECT_NEAR((s.position - (1 - f) * jump).norm(), 0, 1e-6) << x;
    const double angle = quaternion(s.orientation).angularDistance(turn);
    EXPECT_NEAR(angle, f * 0.2, 1e-6) << x;
  }
  const odometry::PredictedState end = predictor.predict(1.6);
  EXPECT_NEAR((end.position - jump).norm(), 0, 1e-9);
  EXPECT_NEAR(quaternion(end.orientation).angularDistance(turn), 0, 1e-9);
}

// Table: when the jump is taken at once.
TEST(ImuPredictor, LargeJumpsAndFirstInitialisedOutputsAreNotBlended) {
  struct Case {
    const char *name;
    double jump;
    double maxJump;
    bool justInitialized;
    bool blended;
  };
  const Case cases[] = {
      {"short jump", 0.1, 0.2, false, true},
      {"long jump", 0.3, 0.2, false, false},
      {"no limit", 5.0, -1.0, false, true},
      {"just initialised", 0.1, 0.2, true, false},
  };
  for (const Case &c : cases) {
    odometry::ImuPredictor predictor(GRAVITY);
    predictor.rebase(baseOutput(0, Eigen::Vector3d::Zero()), 0, c.maxJump);
    feedStill(predictor, DT, 1.0);
    ASSERT_TRUE(predictor.predict(1.0).valid());
    odometry::Output out = baseOutput(1.0, Eigen::Vector3d(c.jump, 0, 0));
    out.justInitialized = c.justInitialized;
    predictor.rebase(out, 0.5, c.maxJump);
    feedStill(predictor, 1.0 + DT, 1.1);
    const double x = predictor.predict(1.1).position.x();
    if (c.blended) {
      EXPECT_NEAR(x, c.jump * 0.2, 1e-6) << c.name;
    } else {
      EXPECT_NEAR(x, c.jump, 1e-9) << c.name;
    }
  }
}

}  // namespace
}  // namespace imu_predictor_test
