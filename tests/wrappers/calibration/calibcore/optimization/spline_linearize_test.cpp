/*
 * Checks the spline optimiser's linearisation in stages: the layout of the parameter vector, the
 * effect of an increment on each block, single measurement terms with closed-form answers, and
 * finally the whole gradient and Hessian against central differences. A test sets up and
 * initialises an optimiser, alters its state, lets the accumulators read the spline and common
 * data, then builds the sparse matrix before reading it. The linearising and error-only passes
 * must agree on the error. The numeric check relies on a separate residual function that has to
 * apply the same weights and skip the same records as the accumulators.
 */
#include "calibcore/optimization/spline_linearize.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include <gtest/gtest.h>
#include <Eigen/Dense>

#include "calibcore/camera/camera_model_name.hpp"
#include "calibcore/optimization/poses_optimize.hpp"
#include "calibcore/optimization/spline_optimization.hpp"
#include "calibcore/utils/sophus_utils.hpp"
#include "spline_scene.hpp"

namespace spline_linearize_test {
namespace {

using calibcore::SE3d;
using calibcore::SO3d;
using calibcore_test::SplineOpt;
using Linearize = calibcore::LinearizeSplineOpt<5, double, calibcore::SparseHashAccumulator>;
using ComputeError = calibcore::ComputeErrorSplineOpt<5, double>;
using Vec3 = Eigen::Vector3d;
using Vec6 = Eigen::Matrix<double, 6, 1>;

// Knot spacing in nanoseconds, equal to 10 ms.
constexpr int64_t kDt = 10000000;

// An optimiser over `knots` identity knots from time 0, one pinhole camera,
// laid out and with its common data filled as init would.
struct SmallProblem {
  SplineOpt opt{kDt, 1e-12};
  // Each model name adds one intrinsics entry and one identity extrinsic, so both lists share the
  // camera index.
  explicit SmallProblem(int knots, std::vector<std::string> models = {"pinhole"}) {
    opt.calib = std::make_shared<calibcore::Calibration<double>>();
    opt.mocap_calib = std::make_shared<calibcore::MocapCalibration<double>>();
    for (const std::string &m : models) {
      opt.calib->intrinsics.push_back(calibcore::cameraModelFromName(m));
      opt.calib->T_i_c.push_back(SE3d());
    }
    opt.calib_corner_pos_3d.push_back(Eigen::Vector4d(0, 0, 0, 1));
    opt.gravity = Vec3(0, 0, -9.81);
    opt.addPoseMeasurement(0, SE3d());
    // The last pose sets the length of the spline. For 20 knots it sits at 14 * kDt, and init then
    // creates six knots more than that number of intervals. Cameras and poses have to be in place
    // before init, which derives the layout from them.
    opt.addPoseMeasurement((knots - 6) * kDt, SE3d());
    opt.init();
  }
};

Eigen::MatrixXd denseHessian(const calibcore::SparseHashAccumulator &accum) {
  // Call buildSparseMatrix first, because hessian returns the last assembly and not the blocks
  // still waiting in the map.
  return Eigen::MatrixXd(accum.hessian());
}

TEST(SplineLayout, TwoCamerasOffsetsAndSize) {
  SmallProblem p(20, {"pinhole", "kb4"});
  // Each knot takes six parameters, so the knots fill the first 120 entries.
  const size_t B = 6 * 20;
  EXPECT_EQ(p.opt.numKnots(), 20u);
  EXPECT_EQ(p.opt.imu_block_offset, B);
  // The IMU block has 24 entries: 9 for the accelerometer, 12 for the gyroscope and 3 for gravity.
  // Each camera then takes six, and the last offset in the list marks the end of the block.
  EXPECT_EQ(p.opt.extrinsics_offsets, (std::vector<size_t>{B + 24, B + 30, B + 36}));
  // The pinhole model has 4 parameters and kb4 has 8, which gives the steps from 36 to 40 to 48.
  // The closing offset is also where the motion-capture block starts.
  EXPECT_EQ(p.opt.intrinsics_offsets, (std::vector<size_t>{B + 36, B + 40, B + 48}));
  EXPECT_EQ(p.opt.mocap_block_offset, B + 48);
  // The last 14 entries are two transforms of six each, followed by the motion-capture and camera
  // time offsets.
  EXPECT_EQ(p.opt.opt_size, B + 62);
}

TEST(SplineLayout, IncrementsOfEveryBlock) {
  SmallProblem p(12, {"pinhole", "kb4"});
  SplineOpt &opt = p.opt;
  const SE3d T0(SO3d::exp(Vec3(0.1, -0.2, 0.3)), Vec3(1, 2, 3));
  // With a rotation other than identity, left and right increments give different results, so the
  // expectations below can tell the two conventions apart.
  opt.getSpline().getKnotSO3(4) = T0.so3();
  opt.calib->T_i_c[1] = T0;
  opt.calib->camera_time_offset_ns = 1000;
  opt.mocap_calib->mocap_time_offset_ns = -1000;

  Eigen::VectorXd inc = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(opt.opt_size));
  const Vec3 dr(0.01, 0.02, -0.03), dt(0.1, 0.2, 0.3);
  // Knot 4 starts at 6 * 4 = 24, with translation first and rotation three entries later.
  inc.segment<3>(24) = dt;
  inc.segment<3>(27) = dr;
  const size_t X1 = opt.extrinsics_offsets[1];
  inc.segment<3>(X1) = dt;
  inc.segment<3>(X1 + 3) = dr;
  const size_t B = opt.imu_block_offset, M = opt.mocap_block_offset;
  // Rising values make every slot recognisable. Gyroscope parameter 11 is slot 9 + 11 = 20 and
  // receives 0.021, and gravity starts at slot 21 with 0.022.
  for (int k = 0; k < 24; ++k) inc[B + k] = 0.001 * (k + 1);
  // Time increments are in seconds but the stored offsets are whole nanoseconds, so the fraction
  // is cut off.
  inc[M + 12] = 2.5e-9;   // -1000 + 2.5 -> -997 (towards zero)
  inc[M + 13] = -1.7e-9;  // 1000 - 1.7 -> 998
  // Read before applyInc, which changes the stored intrinsics.
  const Eigen::Vector4d pinhole = opt.calib->intrinsics[0].parameterVector();
  inc.segment<4>(opt.intrinsics_offsets[0]) << 1, 2, 3, 4;
  opt.applyInc(inc);

  // Knot 4: position added, rotation turned on the left.
  EXPECT_TRUE(opt.getSpline().getKnotPos(4).isApprox(dt));
  EXPECT_TRUE(opt.getSpline().getKnotSO3(4).matrix().isApprox((SO3d::exp(dr) * T0.so3()).matrix()));
  // Camera 1's transform: right increment, translation rotated by the old rotation.
  EXPECT_TRUE(opt.calib->T_i_c[1].so3().matrix().isApprox((T0.so3() * SO3d::exp(dr)).matrix()));
  EXPECT_TRUE(opt.calib->T_i_c[1].translation().isApprox(T0.translation() + T0.so3() * dt));
  EXPECT_NEAR(opt.calib->accel_calibration.getParam()[0], 0.001, 1e-15);
  EXPECT_NEAR(opt.calib->gyro_calibration.getParam()[11], 0.021, 1e-15);
  EXPECT_TRUE(opt.gravity.isApprox(Vec3(0.022, 0.023, -9.81 + 0.024)));
  EXPECT_TRUE(opt.calib->intrinsics[0].parameterVector().isApprox(pinhole + Eigen::Vector4d(1, 2, 3, 4)));
  EXPECT_EQ(opt.mocap_calib->mocap_time_offset_ns, -997);
  EXPECT_EQ(opt.calib->camera_time_offset_ns, 998);
}

TEST(SplineTerms, GyroscopeOnEqualKnots) {
  SmallProblem p(12);
  SplineOpt &opt = p.opt;
  const SO3d R = SO3d::exp(Vec3(0.3, 0.2, -0.1));
  // Equal rotation knots mean zero angular velocity, which leaves only the negated measurement as
  // residual.
  for (size_t k = 0; k < opt.numKnots(); ++k) opt.getSpline().getKnotSO3(k) = R;
  calibcore::AlignedDeque<calibcore::GyroData> gyro(1);
  gyro[0].timestamp_ns = opt.maxTimeNs();  // the last valid time is used
  gyro[0].data = Vec3(0.1, -0.2, 0.3);
  const Vec3 w = opt.common_data.gyro_weight;

  Linearize lin(opt.opt_size, &opt.spline, opt.common_data);
  lin.accumulate_gyro(gyro);
  // The error is the plain weighted sum of squares, without a factor of one half.
  EXPECT_NEAR(lin.error, w.dot(gyro[0].data.cwiseAbs2()), 1e-9 * lin.error);
  lin.accum.buildSparseMatrix();
  const Eigen::MatrixXd H = denseHessian(lin.accum);
  // The gyroscope parameters follow the 9 accelerometer parameters, and the bias comes first among
  // them.
  const Eigen::Index G = static_cast<Eigen::Index>(opt.imu_block_offset + 9);
  const Eigen::MatrixXd Hbias = H.block(G, G, 12, 12);
  EXPECT_TRUE((Hbias.topLeftCorner<3, 3>().isApprox(Eigen::Matrix3d(w.asDiagonal()))));
  Eigen::MatrixXd rest = Hbias;
  rest.topLeftCorner<3, 3>().setZero();
  // The bound is not zero because assembly leaves the smallest normal double on untouched diagonal
  // entries.
  EXPECT_LT(rest.cwiseAbs().maxCoeff(), 1e-300);
  // Residual -m: the bias gradient is J_b^T W r = -W m, the scale part 0.
  const Eigen::VectorXd b = lin.accum.gradient();
  EXPECT_TRUE(b.segment<3>(G).isApprox(Vec3(-(w.asDiagonal() * gyro[0].data))));
  EXPECT_EQ(b.segment<9>(G + 3).cwiseAbs().maxCoeff(), 0.0);

  ComputeError err(opt.opt_size, &opt.spline, opt.common_data);
  err.accumulate_gyro(gyro);
  EXPECT_DOUBLE_EQ(err.error, lin.error);
}

TEST(SplineTerms, AccelerometerWithConstantAcceleration) {
  for (bool optimizeGravity : {true, false}) {
    SCOPED_TRACE(optimizeGravity);
    SmallProblem p(12);
    SplineOpt &opt = p.opt;
    // Position knots i^2 a dt^2 / 2 give the acceleration a everywhere.
    const Vec3 a(0.5, -1.0, 2.0);
    const double dts = kDt * 1e-9;
    for (size_t k = 0; k < opt.numKnots(); ++k) {
      opt.getSpline().getKnotSO3(k) = SO3d();
      // The second difference of k * k is 2, so 0.5 * 2 * dts^2 * a divided by dts^2 gives a.
      // Identity rotations keep the body and world axes aligned, so no rotation enters the
      // expected residual.
      opt.getSpline().getKnotPos(k) = 0.5 * double(k * k) * dts * dts * a;
    }
    calibcore::AlignedDeque<calibcore::AccelData> accel(1);
    accel[0].timestamp_ns = opt.maxTimeNs();
    accel[0].data = Vec3(0.3, 0.1, -9.0);
    // Gravity is added to the acceleration, so a body at rest would read gravity itself. The
    // numbers here give (0.2, -1.1, 1.19).
    const Vec3 r = a + opt.gravity - accel[0].data;
    const Vec3 w = opt.common_data.accel_weight;
    // Working on a copy changes the gravity flag for this pass only and leaves the optimiser's own
    // data alone.
    auto common = opt.common_data;
    common.optimize_gravity = optimizeGravity;

    Linearize lin(opt.opt_size, &opt.spline, common);
    lin.accumulate_accel(accel);
    EXPECT_NEAR(lin.error, w.dot(r.cwiseAbs2()), 1e-9 * lin.error);
    lin.accum.buildSparseMatrix();
    const Eigen::MatrixXd H = denseHessian(lin.accum);
    const Eigen::VectorXd b = lin.accum.gradient();
    // Gravity follows 9 accelerometer and 12 gyroscope parameters, hence 21.
    const Eigen::Index V = static_cast<Eigen::Index>(opt.imu_block_offset + 21);
    if (optimizeGravity) {
      // J_g = I: the gravity blocks are W and W r.
      EXPECT_TRUE((H.block<3, 3>(V, V).isApprox(Eigen::Matrix3d(w.asDiagonal()))));
      EXPECT_TRUE(b.segment<3>(V).isApprox(Vec3(w.asDiagonal() * r), 1e-9));
    } else {
      Eigen::MatrixXd rows = H.middleRows(V, 3);
      // With gravity held fixed, its rows may contain nothing beyond the tiny diagonal value, and
      // its gradient must be exactly zero.
      EXPECT_LT(rows.cwiseAbs().maxCoeff(), 1e-300);
      EXPECT_EQ(b.segment<3>(V).cwiseAbs().maxCoeff(), 0.0);
    }
  }
}

TEST(SplineTerms, RangeEndsOfPoseCornerAndMocapRecords) {
  SmallProblem p(12);
  SplineOpt &opt = p.opt;
  // Pose at exactly minTimeNs is used, one after maxTimeNs skipped.
  calibcore::AlignedDeque<calibcore::PoseData> poses(2);
  poses[0].timestamp_ns = opt.minTimeNs();
  poses[0].data = SE3d(SO3d(), Vec3(0.1, 0, 0));
  poses[1].timestamp_ns = opt.maxTimeNs() + 1;
  poses[1].data = SE3d(SO3d(), Vec3(5, 0, 0));
  ComputeError poseErr(opt.opt_size, &opt.spline, opt.common_data);
  poseErr.accumulate_poses(poses);
  // The identity spline leaves the measured 0.1 as residual, so the error is 0.1 squared times the
  // pose weight of 1e4, or 100. The second pose would add 25 * 1e4 if it were used.
  EXPECT_NEAR(poseErr.error, 1e4 * 0.01, 1e-9);

  // Corners: a frame whose shifted time equals maxTimeNs is skipped, one at
  // minTimeNs is used.
  opt.calib_corner_pos_3d = {Eigen::Vector4d(0.1, 0.05, 1.0, 1.0)};
  opt.calib->camera_time_offset_ns = 700;
  calibcore::SplineCornerRecord record;
  record.corners.push_back(Eigen::Vector2d(300, 200));
  record.corner_ids.push_back(0);
  for (int64_t shifted : {opt.maxTimeNs(), opt.minTimeNs()}) {
    // Taking the camera offset away here makes the shifted time land exactly on the range end
    // under test.
    record.timestamp_ns = shifted - 700;
    Linearize lin(opt.opt_size, &opt.spline, opt.common_data);
    lin.accumulate_corners(record);
    // Corner times use a half-open range, unlike poses, for which maxTimeNs itself still counts.
    EXPECT_EQ(lin.num_points, shifted == opt.minTimeNs() ? 1 : 0);
    EXPECT_EQ(lin.accum.blockCount() > 0, shifted == opt.minTimeNs());
  }

  // A motion-capture record equal to its prediction: zero residual and
  // zero gradient.
  opt.mocap_calib->T_moc_w = SE3d(SO3d::exp(Vec3(0.2, 0.1, 0)), Vec3(1, 2, 3));
  opt.mocap_calib->T_i_mark = SE3d(SO3d::exp(Vec3(0, -0.3, 0.1)), Vec3(0.1, 0, 0));
  opt.mocap_calib->mocap_time_offset_ns = 3000;
  // Three and a half knot intervals after the start, well inside the range and between two knots.
  const int64_t t = opt.minTimeNs() + 35 * kDt / 10;
  calibcore::AlignedDeque<calibcore::MocapPoseData> mocap(1);
  mocap[0].timestamp_ns = t - 3000;
  // The prediction chains the marker to the IMU, to the world and to the motion-capture frame, and
  // the record's time is moved back by the offset to match.
  mocap[0].data = opt.mocap_calib->T_moc_w * opt.spline.poseAt(t) * opt.mocap_calib->T_i_mark;
  Linearize lin(opt.opt_size, &opt.spline, opt.common_data);
  lin.accumulate_mocap(mocap);
  EXPECT_LT(lin.error, 1e-20);
  EXPECT_LT(lin.accum.gradient().cwiseAbs().maxCoeff(), 1e-8);
  // Shows that the record was really used, since a skipped one would also leave zero error and
  // zero gradient.
  EXPECT_GT(lin.accum.blockCount(), 0u);
}

// ---- Whole-problem check against numeric Jacobians ------------------------

// Every residual of every term, weighted by the square root of its weight,
// computed from the optimiser's state through the splines' and cameras'
// plain evaluations.
Eigen::VectorXd stackedResiduals(const SplineOpt &opt) {
  std::vector<double> r;
  const auto push = [&](const Eigen::VectorXd &v) {
    for (Eigen::Index k = 0; k < v.size(); ++k) r.push_back(v[k]);
  };
  const auto &spline = opt.spline;
  const auto &cd = opt.common_data;
  for (const auto &rec : opt.pose_measurements) {
    // The time tests in this function have to match those of the accumulators, or the two sides
    // would sum different records.
    if (rec.timestamp_ns > spline.maxTimeNs()) continue;
    // Scaling by the root of the weight makes the squared norm of the stack equal the weighted
    // error, and J^T J then carries the weights too.
    const double s = std::sqrt(cd.pose_weight);
    push(s * (spline.getPosSpline().evaluate<0>(rec.timestamp_ns) - rec.data.translation()));
    push(s * (spline.getSo3Spline().evaluate(rec.timestamp_ns) * rec.data.so3().inverse()).log());
  }
  for (const auto &rec : opt.corner_measurements) {
    const int64_t t = rec.timestamp_ns + opt.calib->camera_time_offset_ns;
    if (t < spline.minTimeNs() || t >= spline.maxTimeNs()) continue;
    // The spline pose times the extrinsic maps camera to world, so its inverse takes the board
    // points into the camera.
    const Eigen::Matrix4d T_c_w =
        (spline.poseAt(t) * opt.calib->T_i_c[size_t(rec.camera_index)]).inverse().matrix();
    for (size_t k = 0; k < rec.corners.size(); ++k) {
      Eigen::Vector2d proj;
      // Points that fail to project add no rows, so the length of the result can depend on the
      // state.
      if (!opt.calib->intrinsics[size_t(rec.camera_index)].project(
              T_c_w * opt.calib_corner_pos_3d[size_t(rec.corner_ids[k])], proj))
        continue;
      // Corners enter with weight one, which matches the accumulators only while every residual
      // stays below the Huber threshold.
      push(proj - rec.corners[k]);
    }
  }
  for (const auto &rec : opt.mocap_measurements) {
    const int64_t t = rec.timestamp_ns + opt.mocap_calib->mocap_time_offset_ns;
    if (t < spline.minTimeNs() || t >= spline.maxTimeNs()) continue;
    const SE3d e = rec.data.inverse() * opt.mocap_calib->T_moc_w * spline.poseAt(t) *
                   opt.mocap_calib->T_i_mark;
    push(std::sqrt(cd.mocap_weight) * calibcore::decoupledPoseLog(e));
  }
  for (const auto &rec : opt.accel_measurements)
    push(cd.accel_weight.cwiseSqrt().cwiseProduct(spline.accelResidual(
        rec.timestamp_ns, rec.data, opt.calib->accel_calibration, opt.gravity, nullptr)));
  for (const auto &rec : opt.gyro_measurements)
    push(cd.gyro_weight.cwiseSqrt().cwiseProduct(
        spline.gyroResidual(rec.timestamp_ns, rec.data, opt.calib->gyro_calibration)));
  // The map only views the local vector. Returning by value copies the numbers out before that
  // vector is destroyed.
  return Eigen::Map<Eigen::VectorXd>(r.data(), static_cast<Eigen::Index>(r.size()));
}

// Residuals after applyInc of `inc`, with the state restored afterwards.
Eigen::VectorXd residualsAfter(SplineOpt &opt, const Eigen::VectorXd &inc) {
  // The objects behind the shared pointers are copied, not the pointers, which would still see the
  // changes. Applying the negated increment instead would not restore the state exactly, because
  // time offsets are cut to whole nanoseconds.
  const calibcore::Calibration<double> calib = *opt.calib;
  const calibcore::MocapCalibration<double> mocap = *opt.mocap_calib;
  const auto spline = opt.spline;
  const Vec3 gravity = opt.gravity;
  opt.applyInc(inc);
  const Eigen::VectorXd r = stackedResiduals(opt);
  *opt.calib = calib;
  *opt.mocap_calib = mocap;
  // Assigning in place keeps the address of the spline, to which the accumulators were given a
  // pointer.
  opt.spline = spline;
  opt.gravity = gravity;
  return r;
}

TEST(SplineTerms, WholeProblemMatchesNumericJacobians) {
  calibcore_test::SplineSceneOptions o;
  o.duration_s = 0.3;
  o.frame_rate_hz = 10;
  o.camera_time_offset_ns = 2000000;
  o.mocap_time_offset_ns = -1000000;
  const calibcore_test::SplineScene scene = calibcore_test::makeSplineScene(o);
  SplineOpt opt(scene.dt_ns, 1e-12);
  calibcore_test::loadSplineScene(opt, scene, true);
  opt.init();
  // Away from the truth everywhere, so that every residual and Jacobian
  // column is exercised (scale entries too).
  opt.calib->accel_calibration.getParam() << 0.1, 0.2, -0.1, 0.01, 0.02, -0.01, 0.03, 0.01, -0.02;
  opt.calib->gyro_calibration.getParam() << 0.02, 0.01, -0.01, 0.01, -0.02, 0.005, 0.01, 0.02,
      -0.01, 0.003, 0.004, -0.005;
  calibcore::applyPoseIncrement(opt.calib->T_i_c[0], (Vec6() << 0.01, -0.01, 0.005, 0.02, -0.01, 0.03).finished());
  calibcore::applyPoseIncrement(opt.mocap_calib->T_moc_w, (Vec6() << 0.01, 0.02, 0.0, 0.01, 0.0, -0.02).finished());
  opt.gravity += Vec3(0.1, -0.1, 0.2);
  // Many corners out of the Huber threshold would change the weights; keep
  // the residuals quadratic.
  const double huber = 1e9;
  // Optional parameter groups are switched on because the numeric Jacobian perturbs every
  // parameter. A group left out would have zero columns in the Hessian but not in the reference.
  auto common = opt.common_data;
  common.optimize_intrinsics = true;
  common.optimize_time_offset = true;
  common.optimize_imu_scale = true;
  common.huber_threshold = huber;

  Linearize lin(opt.opt_size, &opt.spline, common);
  ComputeError err(opt.opt_size, &opt.spline, common);
  lin.accumulate_poses(opt.pose_measurements);
  err.accumulate_poses(opt.pose_measurements);
  for (const auto &rec : opt.corner_measurements) {
    lin.accumulate_corners(rec);
    err.accumulate_corners(rec);
  }
  lin.accumulate_mocap(opt.mocap_measurements);
  err.accumulate_mocap(opt.mocap_measurements);
  lin.accumulate_accel(opt.accel_measurements);
  err.accumulate_accel(opt.accel_measurements);
  lin.accumulate_gyro(opt.gyro_measurements);
  err.accumulate_gyro(opt.gyro_measurements);
  // Guards against a scene in which too few corners are visible for the comparison to mean
  // anything.
  ASSERT_GT(lin.num_points, 100);
  ASSERT_FALSE(opt.mocap_measurements.empty());
  EXPECT_NEAR(err.error, lin.error, 1e-12 * lin.error);
  EXPECT_EQ(err.num_points, lin.num_points);

  opt.common_data = common;  // the residual function reads the weights
  const Eigen::VectorXd r0 = stackedResiduals(opt);
  // Confirms that the stacked residuals describe the same cost before their derivatives are used
  // as the reference.
  EXPECT_NEAR(r0.squaredNorm(), lin.error, 1e-9 * lin.error);

  const Eigen::Index n = static_cast<Eigen::Index>(opt.opt_size);
  const Eigen::Index M = static_cast<Eigen::Index>(opt.mocap_block_offset);
  Eigen::MatrixXd J(r0.size(), n);
  for (Eigen::Index k = 0; k < n; ++k) {
    // The time offsets are kept in whole nanoseconds: a longer step.
    const double h = (k >= M + 12) ? 1e-5 : 1e-6;
    Eigen::VectorXd inc = Eigen::VectorXd::Zero(n);
    inc[k] = h;
    const Eigen::VectorXd plus = residualsAfter(opt, inc);
    inc[k] = -h;
    const Eigen::VectorXd minus = residualsAfter(opt, inc);
    // A point or record entering or leaving the stack would shift the rows, and the difference
    // below would then subtract unrelated residuals.
    ASSERT_EQ(plus.size(), r0.size());
    ASSERT_EQ(minus.size(), r0.size());
    // Central differences cancel the second-order term, so the error shrinks with the square of
    // the step.
    J.col(k) = (plus - minus) / (2 * h);
  }
  // The gradient is J^T r, with no sign change and no factor of two, and the Hessian is the
  // Gauss-Newton product without second derivatives.
  const Eigen::VectorXd bNum = J.transpose() * r0;
  const Eigen::MatrixXd HNum = J.transpose() * J;

  lin.accum.buildSparseMatrix();
  const Eigen::MatrixXd L = denseHessian(lin.accum);
  // Only the symmetric diagonal blocks reach above the diagonal: every
  // coupling lies below it (the solve reads the lower triangle only).
  double upperMismatch = 0.0;
  for (Eigen::Index i = 0; i < L.rows(); ++i)
    for (Eigen::Index j = i + 1; j < L.cols(); ++j)
      if (L(i, j) != 0.0) upperMismatch = std::max(upperMismatch, std::abs(L(i, j) - L(j, i)));
  EXPECT_LT(upperMismatch, 1e-12 * L.cwiseAbs().maxCoeff());
  // Mirrors the strictly lower part, so the diagonal is counted once and the result compares with
  // the full numeric product.
  const Eigen::MatrixXd H = Eigen::MatrixXd(L.triangularView<Eigen::Lower>()) +
                            Eigen::MatrixXd(L.triangularView<Eigen::StrictlyLower>()).transpose();
  const Eigen::VectorXd &b = lin.accum.gradient();

  const double scale = HNum.cwiseAbs().maxCoeff();
  const double gradScale = bNum.cwiseAbs().maxCoeff();
  for (Eigen::Index k = 0; k < n; ++k) {
    SCOPED_TRACE(k);
    // Time columns get a looser bound because of rounding to nanoseconds. Their steps span 20000
    // ns, and cutting up to 1 ns at each end can change the slope by about 1e-4, still within
    // 1e-3.
    const double rel = (k >= M + 12) ? 1e-3 : 1e-5;
    // The absolute part, tied to the largest entry, keeps columns that are zero or nearly zero
    // from demanding an exact match.
    EXPECT_LE((H.col(k) - HNum.col(k)).norm(), rel * HNum.col(k).norm() + 1e-8 * scale);
    EXPECT_LE(std::abs(b[k] - bNum[k]), rel * std::abs(bNum[k]) + 1e-7 * gradScale);
  }
}

}  // namespace
}  // namespace spline_linearize_test
