/*
 * Exercises calibcore::SplineOptimization in two stages: what init() makes of the measurements,
 * and whether repeated optimize() calls lead back to a known truth. The small tests build their
 * input by hand through setRecords and the add functions, while the others take it from
 * makeSplineScene and loadSplineScene. Records and measurements go in before init(), because the
 * time span, the knots and the block offsets depend on them. The recovery test spoils the loaded
 * calibration between loading and init(), then compares the result with the scene, which holds its
 * own truth.
 */
#include "calibcore/optimization/spline_optimization.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "calibcore/camera/camera_model_name.hpp"
#include "calibcore/optimization/poses_optimize.hpp"
#include "spline_scene.hpp"

namespace spline_optimization_test {
namespace {

using calibcore::SE3d;
using calibcore::SO3d;
using calibcore_test::SplineOpt;
using Vec3 = Eigen::Vector3d;

constexpr int64_t kDt = 10000000;

// Gives the optimiser one pinhole camera whose frame coincides with the IMU's. Intrinsics and
// T_i_c are parallel lists, so each camera needs an entry in both.
void setRecords(SplineOpt &opt) {
  opt.calib = std::make_shared<calibcore::Calibration<double>>();
  opt.calib->intrinsics.push_back(calibcore::cameraModelFromName("pinhole"));
  opt.calib->T_i_c.push_back(SE3d());
  opt.mocap_calib = std::make_shared<calibcore::MocapCalibration<double>>();
}

TEST(SplineOptimizationInit, KnotCountOfATenSecondSpan) {
  SplineOpt opt(kDt, 1e-12);
  setRecords(opt);
  // The earliest sample is a gyroscope one and the latest an accelerometer one, so the span has to
  // come from both streams: 10 s / 10 ms = 1000 intervals, and 6 more give 1006 knots. The pose at
  // 3000 ns lies inside and moves neither end.
  opt.addGyroMeasurement(2000, Vec3::Zero());
  opt.addAccelMeasurement(2000 + 10000000000, Vec3::Zero());
  opt.addPoseMeasurement(3000, SE3d());
  opt.init();
  EXPECT_EQ(opt.numKnots(), 1006u);
  EXPECT_EQ(opt.minTimeNs(), 2000);
  EXPECT_EQ(opt.imu_block_offset, 6u * 1006);
  // The part after the knots does not grow with the span: 6 * 1006 = 6036, plus 48 fixed entries,
  // is 6084.
  EXPECT_EQ(opt.opt_size, 6u * 1006 + 24 + 6 + 4 + 14);
  // Weights: inverse variances of the discrete noise.
  const double f = opt.calib->imu_rate_hz;
  // The noise figure is per square root of a hertz, so one sample's variance is its square times
  // the rate, which puts f in the denominator. loadSplineScene scales its noise by the same rule.
  EXPECT_NEAR(opt.common_data.gyro_weight[1],
              1.0 / (f * std::pow(opt.calib->gyroscope_noise_std[1], 2)), 1e-6);
  EXPECT_NEAR(opt.common_data.accel_weight[2],
              1.0 / (f * std::pow(opt.calib->accelerometer_noise_std[2], 2)), 1e-9);
  EXPECT_EQ(opt.common_data.pose_weight, 1e4);
  EXPECT_TRUE(opt.common_data.optimize_gravity);
}

TEST(SplineOptimizationInit, SinglePoseSetsEveryKnot) {
  SplineOpt opt(kDt, 1e-12);
  setRecords(opt);
  const SE3d pose(SO3d::exp(Vec3(0.4, -0.2, 1.1)), Vec3(1, -2, 0.5));
  opt.addGyroMeasurement(0, Vec3::Zero());
  opt.addGyroMeasurement(1500000000, Vec3::Zero());
  // The lone pose lies inside the span, at 0.7 s of 1.5 s, so knots on both sides of it must take
  // its value. The span gives 150 + 6 = 156 knots.
  opt.addPoseMeasurement(700000000, pose);
  opt.init();
  ASSERT_EQ(opt.numKnots(), 156u);
  for (size_t k = 0; k < opt.numKnots(); ++k) {
    // The log of the relative rotation is a rotation vector, so its norm is the angle between the
    // two rotations in radians, whatever the axis.
    EXPECT_LT((opt.getSpline().getKnotSO3(k).inverse() * pose.so3()).log().norm(), 1e-12);
    EXPECT_LT((opt.getSpline().getKnotPos(k) - pose.translation()).norm(), 1e-12);
  }
}

TEST(SplineOptimizationInit, FollowsSeveralPoses) {
  calibcore_test::SplineSceneOptions o;
  o.duration_s = 2.0;
  const calibcore_test::SplineScene scene = calibcore_test::makeSplineScene(o);
  SplineOpt opt(scene.dt_ns, 1e-12);
  calibcore_test::loadSplineScene(opt, scene);
  opt.init();
  // The IMU samples start at start_ns and, at 5 ms steps over 2 s, end exactly on end_ns, so
  // init() must arrive at the trajectory's own grid of 200 + 6 = 206 knots. A duration that is no
  // multiple of the IMU step would end the samples early.
  EXPECT_EQ(opt.minTimeNs(), scene.start_ns);
  EXPECT_EQ(opt.numKnots(), scene.trajectory.numKnots());
  // The coarse spline trails the poses but stays close to them.
  for (const auto &pose : opt.pose_measurements) {
    const SE3d T = opt.getSpline().poseAt(pose.timestamp_ns);
    EXPECT_LT((T.translation() - pose.data.translation()).norm(), 0.15);
    EXPECT_LT((T.so3().inverse() * pose.data.so3()).log().norm(), 0.5);
  }
}

TEST(SplineOptimizationInit, MotionCaptureSamplesNearTheEndsAreDropped) {
  SplineOpt opt(kDt, 1e-12);
  setRecords(opt);
  opt.addGyroMeasurement(0, Vec3::Zero());
  opt.addGyroMeasurement(1000000000, Vec3::Zero());
  opt.addPoseMeasurement(0, SE3d());
  // The span is not widened by motion capture; maxTimeNs is known only after
  // init, so add around the values it will have.
  const int64_t minT = 0, maxT = 0 + (1000000000 / kDt + 6 - 4) * kDt - 1;
  // One second gives 106 knots, and an order-5 spline needs 5 per interval, so 102 intervals are
  // usable and maxT is 1019999999. The limits lie one interval inside each end and are exclusive:
  // 10000000 is dropped and 10000001 kept, 1009999999 is dropped and 1009999998 kept.
  for (int64_t t : {minT - 5, minT + kDt, minT + kDt + 1, int64_t(500000000), maxT - kDt - 1,
                    maxT - kDt, maxT + 100})
    opt.addMocapMeasurement(t, SE3d());
  opt.init();
  ASSERT_EQ(opt.maxTimeNs(), maxT);
  std::vector<int64_t> kept;
  for (const auto &m : opt.mocap_measurements) kept.push_back(m.timestamp_ns);
  EXPECT_EQ(kept, (std::vector<int64_t>{minT + kDt + 1, 500000000, maxT - kDt - 1}));
}

TEST(SplineOptimization, RefusesInitWithoutPosesAndOptimizeBeforeInit) {
  SplineOpt opt(kDt, 1e-12);
  setRecords(opt);
  opt.addGyroMeasurement(0, Vec3::Zero());
  opt.addGyroMeasurement(1000000000, Vec3::Zero());
  double error = 0, reprojection = 0;
  int32_t points = 0;
  try {
    // FAIL() returns from the test at once, so a call that does not throw is reported instead of
    // slipping past the catch block.
    opt.optimize(false, false, true, false, false, false, 4.0, 1e-8, error, points, reprojection,
                 false);
    FAIL() << "optimize before init";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()),
              "Quorvex Cannot optimize: the spline optimization was not initialized.");
  }
  try {
    // The same object is used again: after the refused optimize(), init() must still name the
    // missing poses, the records and gyroscope samples being present.
    opt.init();
    FAIL() << "init without poses";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()),
              "Quorvex Cannot initialize the spline optimization: no pose measurements.");
  }
}

double degrees(double radians) { return radians * 180.0 / M_PI; }

// IMU samples with the noise of a real sensor (EuRoC's imu0: gyroscope
// 1.6968e-4 rad/s/sqrt(Hz), accelerometer 2.0e-3 m/s^2/sqrt(Hz), 200 Hz) and
// exact corners: a camera-to-IMU rotation 5 degrees off and a 5 ms camera
// time offset are recovered, with the biases and gravity.
TEST(SplineOptimization, RecoversCameraToImuRotationAndTimeOffset) {
  calibcore_test::SplineSceneOptions o;
  o.duration_s = 2.5;
  o.camera_time_offset_ns = 5000000;
  o.gyro_noise_density = 1.6968e-4;
  o.accel_noise_density = 2.0e-3;
  const calibcore_test::SplineScene scene = calibcore_test::makeSplineScene(o);
  SplineOpt opt(scene.dt_ns, 1e-12);
  calibcore_test::loadSplineScene(opt, scene);
  // Only the optimiser's records are spoiled; scene.truth stays as the reference. The time offset
  // starts 5 ms off and the biases start at zero.
  opt.calib->camera_time_offset_ns = 0;
  opt.calib->accel_calibration.getParam().setZero();
  opt.calib->gyro_calibration.getParam().setZero();
  const Vec3 axis = Vec3(0.3, -1.0, 0.5).normalized();
  // The axis is normalised so that the exponent's length is the angle: the start is exactly 5
  // degrees off, in the same measure as the final check.
  opt.calib->T_i_c[0].so3() = opt.calib->T_i_c[0].so3() * SO3d::exp(5.0 * M_PI / 180.0 * axis);
  opt.gravity = scene.gravity + Vec3(0.2, 0.1, -0.1);
  opt.init();

  double error = 0, reprojection = 0;
  int32_t points = 0;
  bool converged = false;
  int iterations = 0;
  testing::internal::CaptureStdout();
  // The last argument turns the report on for this call only. Its return value is not used; the
  // loop below carries on from the state it leaves.
  opt.optimize(false, false, true, true, false, false, 4.0, 1e-8, error, points, reprojection,
               true);
  const std::string firstReport = testing::internal::GetCapturedStdout();
  EXPECT_THAT(firstReport, testing::StartsWith("[LINEARIZE] Error: ")) << firstReport;
  EXPECT_NE(firstReport.find("\t[ACCEPTED] lambda:"), std::string::npos) << firstReport;
  testing::internal::CaptureStdout();
  // Counting starts at 1 for the call above, so there are at most 50 calls in all.
  for (iterations = 1; iterations < 50 && !converged; ++iterations)
    converged = opt.optimize(false, false, true, true, false, false, 4.0, 1e-8, error, points,
                             reprojection, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(converged) << iterations;

  const SE3d &T = opt.calib->T_i_c[0];
  const SE3d &truth = scene.truth.T_i_c[0];
  EXPECT_LT(degrees((T.so3().inverse() * truth.so3()).log().norm()), 0.05);
  EXPECT_LT((T.translation() - truth.translation()).norm(), 0.01);
  // The tolerance is 0.2 ms on an offset of 5 ms.
  EXPECT_NEAR(static_cast<double>(opt.calib->camera_time_offset_ns), 5e6, 2e5);
  EXPECT_LT((opt.gravity - scene.gravity).norm(), 0.05);
  EXPECT_LT((opt.calib->gyro_calibration.getParam().head<3>() -
             scene.truth.gyro_calibration.getParam().head<3>())
                .norm(),
            2e-3);
  // This is the mean error per point. If no point were counted and both values were zero, the
  // quotient would not be a number and the check would fail.
  EXPECT_LT(reprojection / points, 0.05);
  // The scale entries and the intrinsics had no terms: untouched.
  EXPECT_EQ(opt.calib->gyro_calibration.getParam().tail<9>().cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(opt.calib->intrinsics[0].parameterVector(),
            scene.truth.intrinsics[0].parameterVector());
}

}  // namespace
}  // namespace spline_optimization_test
