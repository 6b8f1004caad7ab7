/*
 * Checks the joint optimisation of frame poses, camera-to-rig transforms and intrinsics on
 * synthetic scenes. A typical test loads a scene, perturbs the state, calls optimize and compares
 * the result with the truth or with copies taken beforehand. StubbedOptimization replaces the
 * error of the trial state, which drives the accept, reject and damping logic without needing a
 * scene that misbehaves. A second group compares the assembled Hessian and gradient with numeric
 * differences; it relies on residuals() giving the same row order for each state and on moved()
 * using the optimiser's own variable layout.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "calibcore/optimization/poses_optimize.hpp"
#include "calibcore/utils/stop_check.hpp"
#include "synthetic_scene.hpp"

namespace poses_optimize_test {
namespace {

using calibcore::CornerEntry;
using calibcore::FramePoseMap;
using calibcore::PosesOptimization;
using calibcore::SE3d;
using Vec6 = Eigen::Matrix<double, 6, 1>;

// An optimiser whose trial-state error can be replaced.
class StubbedOptimization : public PosesOptimization {
 public:
  // While empty, the real evaluation runs. A stub affects the trial error and not the
  // linearisation, so a test can compare real starting totals with invented trial totals.
  std::function<void(double &, int32_t &, double &)> stub;

 protected:
  void computeError(double &error, int32_t &num_points, double &reprojection) const override {
    if (stub)
      stub(error, num_points, reprojection);
    else
      PosesOptimization::computeError(error, num_points, reprojection);
  }
};

Vec6 vec6(double a, double b, double c, double d, double e, double f) {
  Vec6 v;
  v << a, b, c, d, e, f;
  return v;
}

// Intrinsics scaled by `scale`, camera i > 0 moved by 1 cm and 1 degree, frame
// poses by up to 5 mm and 0.5 degree.
void perturb(PosesOptimization &opt, double scale, uint32_t seed = 3) {
  // A camera is replaced as a whole, so its count of optimised parameters is saved and set again.
  // For "kb2" that count of 6 out of 8 is what holds the last two parameters fixed.
  for (auto &camera : opt.calib->intrinsics) {
    const Eigen::VectorXd p = camera.parameterVector() * scale;
    const int32_t count = camera.optimized_param_count;
    camera = calibcore::CameraVariant::fromParameters(camera.modelIndex(), p);
    camera.optimized_param_count = count;
  }
  const double degree = M_PI / 180.0;
  // Camera 0 is skipped because its transform is held fixed and the optimiser could not undo a
  // change to it. The three translation parts combine to a length of 0.01, and the rotation (0.6,
  // 0.8, 0) to one degree.
  for (size_t i = 1; i < opt.calib->T_i_c.size(); ++i)
    calibcore::applyPoseIncrement(opt.calib->T_i_c[i],
                                  vec6(0.01 / std::sqrt(3.0), -0.01 / std::sqrt(3.0),
                                       0.01 / std::sqrt(3.0), 0.6 * degree, 0.8 * degree, 0.0));
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (auto &frame : opt.frame_poses) {
    Vec6 inc;
    for (int k = 0; k < 3; ++k) inc[k] = 0.003 * unit(random);
    for (int k = 3; k < 6; ++k) inc[k] = 0.3 * degree * unit(random);
    calibcore::applyPoseIncrement(frame.second, inc);
  }
}

// The logarithm of the relative rotation is its axis times its angle, so the norm is the angle in
// radians. It does not depend on the signs of the two quaternions.
double rotationAngle(const SE3d &a, const SE3d &b) { return (a.inverse() * b).so3().log().norm(); }

// The comparison is exact on purpose: a rejected step has to bring back the very same numbers, and
// undoing it by applying the opposite increment would leave rounding errors. A quaternion with
// flipped sign counts as a difference, although it is the same rotation.
bool sameState(const PosesOptimization &a, const FramePoseMap &poses,
               const calibcore::Calibration<double> &calib) {
  for (const auto &frame : poses) {
    const SE3d &T = a.frame_poses.at(frame.first);
    if (T.unitQuaternion().coeffs() != frame.second.unitQuaternion().coeffs() ||
        T.translation() != frame.second.translation())
      return false;
  }
  for (size_t i = 0; i < calib.T_i_c.size(); ++i) {
    if (a.calib->T_i_c[i].unitQuaternion().coeffs() != calib.T_i_c[i].unitQuaternion().coeffs() ||
        a.calib->T_i_c[i].translation() != calib.T_i_c[i].translation())
      return false;
    if (a.calib->intrinsics[i].parameterVector() != calib.intrinsics[i].parameterVector())
      return false;
  }
  return true;
}

TEST(PosesOptimization, LayoutOfTwoCamerasAndThreeFrames) {
  PosesOptimization opt;
  opt.resetCalib(2, {"kb4", "pinhole"});
  ASSERT_EQ(opt.calib->intrinsics.size(), 2u);
  EXPECT_EQ(opt.calib->intrinsics[0].parameterCount(), 8);
  EXPECT_EQ(opt.calib->intrinsics[1].parameterCount(), 4);
  ASSERT_EQ(opt.calib->T_i_c.size(), 2u);
  EXPECT_TRUE(opt.calib->T_i_c[1].matrix().isIdentity(0.0));
  for (int64_t t : {5, 7, 9}) opt.frame_poses[t] = SE3d();
  opt.init();
  // Three frames of 6 variables fill 0 to 17, then two transforms of 6 end at 30, and the 8 and 4
  // camera parameters end at 42. Both lists carry one extra entry, the end of their section.
  EXPECT_EQ(opt.extrinsics_offsets, (std::vector<size_t>{18, 24, 30}));
  EXPECT_EQ(opt.intrinsics_offsets, (std::vector<size_t>{30, 38, 42}));
  EXPECT_EQ(opt.opt_size, 42u);
  std::vector<size_t> offsets;
  for (const auto &entry : opt.pose_offsets) offsets.push_back(entry.second);
  // The offsets are sorted because the test requires the three slots to exist without saying which
  // frame gets which.
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(offsets, (std::vector<size_t>{0, 6, 12}));

  // The previous record stays with whoever holds it.
  const auto held = opt.calib;
  opt.resetCalib(1, {"kb2"});
  EXPECT_EQ(held->intrinsics.size(), 2u);
  EXPECT_EQ(opt.calib->intrinsics[0].optimized_param_count, 6);
  // The number of cameras and the number of model names must agree.
  EXPECT_THROW(opt.resetCalib(2, {"kb4"}), std::runtime_error);
}

TEST(PosesOptimization, QualityToDampingFactor) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    // The expected factors follow max(1/3, 1 - (2 * rho - 1)^3). For rho = 0.25 this is 1 + 0.125,
    // for -0.5 it is 1 + 8 = 9, and for 1.5 it is 1 - 8, raised to 1/3. NaN has to give 1/3 too,
    // so the order of arguments matters if the limit is written with std::max.
    double rho, factor;
  } cases[] = {{1.0, 1.0 / 3.0}, {0.5, 1.0},       {0.0, 2.0},  {1.5, 1.0 / 3.0},
               {0.25, 1.125},    {nan, 1.0 / 3.0}, {-0.5, 9.0}, {1e300, 1.0 / 3.0}};
  for (const auto &c : cases)
    EXPECT_DOUBLE_EQ(calibcore::lambdaFactorForQuality(c.rho), c.factor) << c.rho;
}

TEST(PosesOptimization, SyntheticSceneConverges) {
  const auto scene = calibcore_test::makeScene({"pinhole-radtan8", "kb4"}, 20);
  PosesOptimization opt;
  calibcore_test::loadScene(opt, scene);
  perturb(opt, 1.02);
  const SE3d T0 = opt.calib->T_i_c[0];

  double error = 0, reprojection = 0;
  int points = 0;
  bool converged = false;
  testing::internal::CaptureStdout();
  // One call makes at most one accepted step, so the caller repeats until convergence is reported.
  // The limit of 70 turns a failure to converge into a failed expectation instead of an endless
  // loop.
  for (int i = 0; i < 70 && !converged; ++i)
    converged = opt.optimize(true, true, 4.0, 1e-8, error, points, reprojection, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(converged);
  // The minimum count keeps the mean below meaningful and the division valid; a tiny total over a
  // handful of corners would prove little.
  ASSERT_GT(points, 2000);
  EXPECT_LT(reprojection / points, 1e-6);

  // The rational distortion's coefficients are not separable over the field
  // of view; its mapping and the projection parameters are.
  for (size_t c = 0; c < 2; ++c) {
    const auto &truth = scene.truth.intrinsics[c];
    const auto &got = opt.calib->intrinsics[c];
    const Eigen::VectorXd p = got.parameterVector(), q = truth.parameterVector();
    EXPECT_LT((p.head<4>() - q.head<4>()).cwiseAbs().maxCoeff(), 1e-5) << c;
    // Camera 1 is the "kb4" one, whose eight parameters can all be recovered, so they are compared
    // directly.
    if (c == 1) {
      EXPECT_LT((p - q).cwiseAbs().maxCoeff(), 1e-7) << p.transpose();
    }
    for (const CornerEntry &entry : scene.entries) {
      if (entry.key.camera_index != static_cast<int32_t>(c)) continue;
      // The frame pose times the camera transform takes camera coordinates to the target's, so its
      // inverse brings the target points into the camera. True poses are used for both
      // projections, which leaves the intrinsics as the sole difference.
      const Eigen::Matrix4d T_c_w =
          (scene.frame_poses.at(entry.key.frame_time_ns) * scene.truth.T_i_c[c]).inverse().matrix();
      for (int32_t id : entry.corner_ids) {
        Eigen::Vector2d a, b;
        const Eigen::Vector4d x = T_c_w * scene.corners3d[static_cast<size_t>(id)];
        ASSERT_TRUE(got.project(x, a));
        ASSERT_TRUE(truth.project(x, b));
        ASSERT_LT((a - b).norm(), 1e-6);
      }
    }
  }
  EXPECT_LT(rotationAngle(opt.calib->T_i_c[1], scene.truth.T_i_c[1]), 1e-7);
  EXPECT_LT((opt.calib->T_i_c[1].translation() - scene.truth.T_i_c[1].translation()).norm(), 1e-7);
  for (const auto &frame : scene.frame_poses)
    EXPECT_LT((opt.frame_poses.at(frame.first).translation() - frame.second.translation()).norm(),
              1e-7);
  // Camera 0 defines the rig frame and never moves.
  EXPECT_EQ(opt.calib->T_i_c[0].unitQuaternion().coeffs(), T0.unitQuaternion().coeffs());
  EXPECT_EQ(opt.calib->T_i_c[0].translation(), T0.translation());
}

// Collects the damping of each attempt in the order printed. std::stod stops at the first
// character that does not belong to the number, so the text after it on the line does no harm.
std::vector<double> printedLambdas(const std::string &out) {
  std::vector<double> values;
  std::istringstream lines(out);
  std::string line;
  const std::string tag = "lambda:";
  while (std::getline(lines, line)) {
    const size_t at = line.find(tag);
    if (at != std::string::npos) values.push_back(std::stod(line.substr(at + tag.size())));
  }
  return values;
}

TEST(PosesOptimization, RisingErrorRejectsTenTimesAndRestoresState) {
  const auto scene = calibcore_test::makeScene({"pinhole", "kb4"}, 3);
  StubbedOptimization opt;
  calibcore_test::loadScene(opt, scene);
  perturb(opt, 1.01);
  const FramePoseMap poses = opt.frame_poses;
  const calibcore::Calibration<double> calib = *opt.calib;
  // Each call returns a larger error than the one before, starting far above the real one, so no
  // attempt can look like an improvement.
  double rising = 1e9;
  opt.stub = [&](double &e, int32_t &n, double &r) {
    e = (rising += 1.0);
    n = 1;
    r = 1.0;
  };

  double error = 0, reprojection = 0;
  int points = 0;
  testing::internal::CaptureStdout();
  const bool converged = opt.optimize(true, true, 4.0, 1e-8, error, points, reprojection, true);
  const std::string out = testing::internal::GetCapturedStdout();
  // Giving up after ten rejections in a row is reported as convergence, so a caller's loop ends
  // here too.
  EXPECT_TRUE(converged);
  EXPECT_EQ(opt.consecutive_rejections, 10u);
  EXPECT_DOUBLE_EQ(opt.lambda, 100.0);
  // Each rejection multiplies lambda by lambda_vee and then doubles lambda_vee. From 2, ten
  // doublings give 2048.
  EXPECT_DOUBLE_EQ(opt.lambda_vee, 2048.0);
  // The factors between attempts are 2, 4, 8, 16, 32 and 64. The next would be 128 and give about
  // 268, which is cut to the upper limit of 100.
  const std::vector<double> expected = {1e-6,      2e-6,     8e-6, 6.4e-5, 1.024e-3,
                                        3.2768e-2, 2.097152, 100,  100,    100};
  const std::vector<double> lambdas = printedLambdas(out);
  ASSERT_EQ(lambdas.size(), expected.size()) << out;
  // The values were read back from printed text with few digits, hence the relative tolerance.
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(lambdas[i], expected[i], 1e-5 * expected[i]);
  EXPECT_THAT(out, testing::StartsWith("[LINEARIZE] Error: ")) << out;
  // The quality is negative because the error rose where the model predicted a decrease.
  EXPECT_NE(out.find("\t[REJECTED] lambda:1e-06 step_quality: -"), std::string::npos) << out;
  EXPECT_NE(out.find("\n[CONVERGED]\n"), std::string::npos);
  EXPECT_TRUE(sameState(opt, poses, calib));
  // The out-values keep the linearisation totals.
  double e0 = 0, r0 = 0;
  int32_t n0 = 0;
  opt.stub = nullptr;
  // The state has been restored, so evaluating it again must give the totals from before the first
  // attempt and not the stub's.
  calibcore::ComputeErrorPosesOpt evaluation(opt.opt_size, &opt.frame_poses, opt.common_data);
  for (const auto &entry : opt.corner_data) evaluation.evaluate(entry);
  e0 = evaluation.error, r0 = evaluation.reprojection_error, n0 = evaluation.num_points;
  EXPECT_DOUBLE_EQ(error, e0);
  EXPECT_DOUBLE_EQ(reprojection, r0);
  EXPECT_EQ(points, n0);
}

// Each attempt of an iteration solves and evaluates the whole problem: the
// run's stop check is called before each, and what it raises leaves the
// state whole (the rejected steps undone).
TEST(PosesOptimization, TheStopCheckIsCalledBeforeEachAttempt) {
  // The type does not derive from std::exception, so a handler for standard exceptions inside the
  // optimiser would not swallow it.
  struct Stop {};
  const auto scene = calibcore_test::makeScene({"pinhole"}, 3);
  StubbedOptimization opt;
  calibcore_test::loadScene(opt, scene);
  perturb(opt, 1.01);
  const FramePoseMap poses = opt.frame_poses;
  const calibcore::Calibration<double> calib = *opt.calib;
  double rising = 1e9;
  opt.stub = [&](double &e, int32_t &n, double &r) {
    e = (rising += 1.0);
    n = 1;
    r = 1.0;
  };
  size_t calls = 0;
  // The scope object needs a name: an unnamed temporary would end at the semicolon, before
  // optimize runs. The counter it captures by reference is declared earlier and so outlives it.
  calibcore::StopCheckScope stopping([&](bool) {
    if (++calls == 4) throw Stop();
  });
  double error = 0, reprojection = 0;
  int points = 0;
  EXPECT_THROW(opt.optimize(true, true, 4.0, 1e-8, error, points, reprojection, false), Stop);
  // Three attempts rejected, the fourth not begun.
  EXPECT_EQ(calls, 4u);
  EXPECT_EQ(opt.consecutive_rejections, 3u);
  EXPECT_TRUE(sameState(opt, poses, calib));
}

TEST(PosesOptimization, DivergedStepsAreRejectedAndLowerErrorAccepted) {
  const auto scene = calibcore_test::makeScene({"pinhole"}, 3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN compares false with everything, so a check that merely asks whether the trial error is
  // larger would let it through. Both values must be treated as a failed step.
  for (double trial : {nan, inf}) {
    StubbedOptimization opt;
    calibcore_test::loadScene(opt, scene);
    perturb(opt, 1.01);
    const FramePoseMap poses = opt.frame_poses;
    const calibcore::Calibration<double> calib = *opt.calib;
    opt.stub = [&](double &e, int32_t &n, double &r) {
      e = trial;
      n = 10;
      r = 1.0;
    };
    double error = 0, reprojection = 0;
    int points = 0;
    opt.optimize(true, true, 4.0, 1e-8, error, points, reprojection, false);
    EXPECT_EQ(opt.consecutive_rejections, 10u) << trial;
    // The reported error is the finite one from the linearisation; the trial value must not reach
    // the caller.
    EXPECT_TRUE(std::isfinite(error));
    EXPECT_TRUE(sameState(opt, poses, calib)) << trial;
  }

  StubbedOptimization opt;
  calibcore_test::loadScene(opt, scene);
  perturb(opt, 1.01);
  opt.stub = [](double &e, int32_t &n, double &r) {
    e = 0.0;
    n = 4;
    r = 2.0;
  };
  double error = 0, reprojection = 0;
  int points = 0;
  EXPECT_FALSE(opt.optimize(true, true, 4.0, 1e-8, error, points, reprojection, false));
  EXPECT_EQ(opt.consecutive_rejections, 0u);
  // The stub's total of 2 over 4 points is a mean of 0.5, which is kept for the convergence test
  // of the next call.
  EXPECT_DOUBLE_EQ(opt.prev_mean_reprojection_error, 0.5);
  EXPECT_EQ(points, 4);
  EXPECT_DOUBLE_EQ(reprojection, 2.0);
  // An accepted step of good quality lowers the damping below its starting value of 1e-6.
  EXPECT_LT(opt.lambda, 1e-6);
  // A second step at the same mean converges.
  EXPECT_TRUE(opt.optimize(true, true, 4.0, 1e-8, error, points, reprojection, false));
}

TEST(PosesOptimization, UnsolvableSystemIsARejectedAttempt) {
  const auto scene = calibcore_test::makeScene({"pinhole"}, 3);
  PosesOptimization opt;
  calibcore_test::loadScene(opt, scene);
  perturb(opt, 1.01);
  const FramePoseMap poses = opt.frame_poses;
  const calibcore::Calibration<double> calib = *opt.calib;
  // A damping that is not a number makes every factorisation fail.
  opt.lambda = std::numeric_limits<double>::quiet_NaN();
  double error = 0, reprojection = 0;
  int points = 0;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(opt.optimize(true, true, 4.0, 1e-8, error, points, reprojection, true));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(opt.consecutive_rejections, 10u);
  // A failed solve gives no step to judge, so the message names the failure in place of a step
  // quality. It still counts towards the ten rejections.
  EXPECT_NE(out.find("\t[REJECTED] lambda:nan linear solve failed\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[ACCEPTED]"), std::string::npos);
  EXPECT_TRUE(sameState(opt, poses, calib));
}

TEST(PosesOptimization, StepWithoutAnyChangeIsAccepted) {
  // No corner entries: no error before or after and no predicted decrease.
  PosesOptimization opt;
  opt.resetCalib(1, {"pinhole"});
  opt.calib->intrinsics[0].initFromPinhole(500, 500, 320, 240);
  opt.frame_poses[1] = SE3d();
  opt.init();
  // This test does not use loadScene, so it connects the shared data itself. The pointer to the
  // calibration has to be taken after resetCalib, which installs a new record.
  opt.common_data.calib = opt.calib.get();
  opt.common_data.calib_corner_pos_3d = &opt.calib_corner_pos_3d;
  opt.common_data.pose_offsets = &opt.pose_offsets;
  opt.common_data.extrinsics_offsets = &opt.extrinsics_offsets;
  opt.common_data.intrinsics_offsets = &opt.intrinsics_offsets;
  // The out-values start at 1 to show that optimize overwrites them with the empty totals.
  double error = 1, reprojection = 1;
  int points = 1;
  EXPECT_FALSE(opt.optimize(true, true, 4.0, 1e-8, error, points, reprojection, false));
  EXPECT_EQ(opt.consecutive_rejections, 0u);
  // Zero actual decrease over zero predicted decrease is 0/0, and 1/3 is the factor that
  // lambdaFactorForQuality gives for NaN. The step must therefore not be mistaken for a failed
  // one.
  EXPECT_DOUBLE_EQ(opt.lambda, 1e-6 / 3.0);
  EXPECT_EQ(points, 0);
  EXPECT_EQ(error, 0.0);
}

// ---- Linearisation against numeric differences ----------------------------

struct State {
  // Both members are held by value, so a variable can be moved here without touching the
  // optimiser.
  FramePoseMap poses;
  calibcore::Calibration<double> calib;
};

Eigen::VectorXd residuals(const State &s, const std::vector<CornerEntry> &entries,
                          const calibcore_test::SyntheticScene &scene) {
  // Each corner adds x and then y, in the order of the entries. Two states with the same entries
  // therefore give vectors whose rows match, and their difference can be taken directly. No robust
  // weight is applied.
  std::vector<double> r;
  for (const CornerEntry &entry : entries) {
    const size_t c = static_cast<size_t>(entry.key.camera_index);
    const Eigen::Matrix4d T_c_w =
        (s.poses.at(entry.key.frame_time_ns) * s.calib.T_i_c[c]).inverse().matrix();
    for (size_t j = 0; j < entry.corners.size(); ++j) {
      Eigen::Vector2d proj;
      EXPECT_TRUE(s.calib.intrinsics[c].project(
          T_c_w * scene.corners3d[static_cast<size_t>(entry.corner_ids[j])], proj));
      r.push_back(proj.x() - entry.corners[j].x());
      r.push_back(proj.y() - entry.corners[j].y());
    }
  }
  // Converting the map to the returned vector copies the values, so nothing refers to the local
  // buffer afterwards.
  return Eigen::Map<Eigen::VectorXd>(r.data(), static_cast<Eigen::Index>(r.size()));
}

// The state with variable k of the optimiser's layout moved by h.
State moved(const PosesOptimization &opt, size_t k, double h) {
  State s{opt.frame_poses, *opt.calib};
  for (auto &frame : s.poses) {
    // The offset is looked up by frame time because the order of the slots is not assumed. The
    // ranges are half open, so one k moves one variable: with a pose at offset 6, k = 10 sets
    // component 4 of its increment, a rotation part.
    const size_t o = opt.pose_offsets.at(frame.first);
    if (k >= o && k < o + 6) {
      Vec6 inc = Vec6::Zero();
      inc[static_cast<int>(k - o)] = h;
      calibcore::applyPoseIncrement(frame.second, inc);
    }
  }
  // Poses and transforms are moved through applyPoseIncrement, the parametrisation the analytic
  // derivatives must match. Camera parameters are simply added to.
  for (size_t c = 0; c < s.calib.T_i_c.size(); ++c) {
    const size_t o = opt.extrinsics_offsets[c];
    if (k >= o && k < o + 6) {
      Vec6 inc = Vec6::Zero();
      inc[static_cast<int>(k - o)] = h;
      calibcore::applyPoseIncrement(s.calib.T_i_c[c], inc);
    }
    const size_t oi = opt.intrinsics_offsets[c];
    calibcore::CameraVariant &camera = s.calib.intrinsics[c];
    if (k >= oi && k < oi + static_cast<size_t>(camera.parameterCount())) {
      Eigen::VectorXd p = camera.parameterVector();
      p[static_cast<Eigen::Index>(k - oi)] += h;
      const int32_t count = camera.optimized_param_count;
      camera = calibcore::CameraVariant::fromParameters(camera.modelIndex(), p);
      camera.optimized_param_count = count;
    }
  }
  return s;
}

void compareWithNumeric(bool withTranslation) {
  auto scene = calibcore_test::makeScene({"pinhole", "kb2"}, 2, 5);
  // A few corners per entry keep the numeric Jacobian small.
  for (CornerEntry &entry : scene.entries) {
    CornerEntry thin{entry.key, {}, {}};
    // Every ninth corner is kept, and its id is copied along with it, since corners and corner_ids
    // are matched by index.
    for (size_t j = 0; j < entry.corners.size(); j += 9) {
      thin.corners.push_back(entry.corners[j]);
      thin.corner_ids.push_back(entry.corner_ids[j]);
    }
    entry = thin;
  }
  // Non-zero distortion in the held-fixed trailing parameters of "kb2".
  PosesOptimization opt;
  calibcore_test::loadScene(opt, scene);
  perturb(opt, 1.01);
  // No residual reaches this threshold, so all weights are 1 and the plain products of the numeric
  // Jacobian are the right reference.
  opt.common_data.huber_threshold = 1e9;
  opt.common_data.optimize_intrinsics = true;
  opt.common_data.optimize_extrinsic_translation = withTranslation;

  calibcore::LinearizePosesOpt lopt(opt.opt_size, &opt.frame_poses, opt.common_data);
  for (const auto &entry : opt.corner_data) lopt.linearize(entry);
  // The blocks gathered by linearize must be assembled before hessian() is read.
  lopt.accum.buildSparseMatrix();
  // The solver reads the lower triangle (own blocks are stored whole).
  const Eigen::MatrixXd stored = Eigen::MatrixXd(lopt.accum.hessian());
  // The strict lower part is mirrored and the diagonal is then copied once. Adding the whole lower
  // triangle to its transpose would double the diagonal.
  const Eigen::MatrixXd strict = stored.triangularView<Eigen::StrictlyLower>();
  Eigen::MatrixXd H = strict + strict.transpose();
  H.diagonal() = stored.diagonal();

  const State base{opt.frame_poses, *opt.calib};
  const Eigen::VectorXd r = residuals(base, opt.corner_data, scene);
  const size_t n = opt.opt_size;
  Eigen::MatrixXd J(r.size(), static_cast<Eigen::Index>(n));
  const double h = 1e-6;
  // With two frames, two transforms and 4 + 8 camera parameters there are 36 columns, each needing
  // two full evaluations of the residuals.
  for (size_t k = 0; k < n; ++k)
    J.col(static_cast<Eigen::Index>(k)) = (residuals(moved(opt, k, h), opt.corner_data, scene) -
                                           residuals(moved(opt, k, -h), opt.corner_data, scene)) /
                                          (2 * h);
  // Held fixed: camera 0's transform, camera 1's translation without the
  // translation switch, and the last two parameters of the "kb2" camera.
  J.middleCols(static_cast<Eigen::Index>(opt.extrinsics_offsets[0]), 6).setZero();
  if (!withTranslation)
    J.middleCols(static_cast<Eigen::Index>(opt.extrinsics_offsets[1]), 3).setZero();
  // The "kb2" block starts at 28, so this clears columns 34 and 35. A cleared column also empties
  // the matching row and column of the reference Hessian and its gradient entry.
  J.middleCols(static_cast<Eigen::Index>(opt.intrinsics_offsets[1]) + 6, 2).setZero();

  const Eigen::MatrixXd Hn = J.transpose() * J;
  const Eigen::VectorXd bn = J.transpose() * r;
  const double scaleH = Hn.cwiseAbs().maxCoeff();
  const double scaleB = bn.cwiseAbs().maxCoeff();
  // The tolerance refers to the largest entry because pose and camera terms differ by orders of
  // magnitude.
  EXPECT_LT((H - Hn).cwiseAbs().maxCoeff(), 1e-6 * scaleH) << withTranslation;
  EXPECT_LT((lopt.accum.gradient() - bn).cwiseAbs().maxCoeff(), 1e-6 * scaleB) << withTranslation;
  // With unit weights the robust cost is the plain sum of squared residuals.
  EXPECT_NEAR(lopt.error, r.squaredNorm(), 1e-9 * r.squaredNorm());
  // Fixed variables get no term at all.
  EXPECT_EQ(lopt.accum.gradient().segment(static_cast<Eigen::Index>(opt.extrinsics_offsets[0]), 6),
            Vec6::Zero());
  EXPECT_EQ(
      lopt.accum.gradient().segment(static_cast<Eigen::Index>(opt.intrinsics_offsets[1]) + 6, 2),
      Eigen::Vector2d::Zero());
}

TEST(LinearizePosesOpt, MatchesNumericGaussNewton) { compareWithNumeric(true); }
TEST(LinearizePosesOpt, MatchesNumericGaussNewtonRotationOnly) { compareWithNumeric(false); }

TEST(LinearizePosesOpt, NoIntrinsicsTermsWhenIntrinsicsFixed) {
  const auto scene = calibcore_test::makeScene({"pinhole", "kb4"}, 2);
  PosesOptimization opt;
  calibcore_test::loadScene(opt, scene);
  perturb(opt, 1.01);
  opt.common_data.optimize_intrinsics = false;
  opt.common_data.optimize_extrinsic_translation = true;
  calibcore::LinearizePosesOpt lopt(opt.opt_size, &opt.frame_poses, opt.common_data);
  for (const auto &entry : opt.corner_data) lopt.linearize(entry);
  // A pose block per frame, a transform-to-pose block per frame and the
  // transform's own block (camera 1 sees both frames), nothing else.
  size_t camera1Entries = 0;
  for (const auto &entry : opt.corner_data) camera1Entries += entry.key.camera_index == 1;
  ASSERT_EQ(camera1Entries, 2u);
  // Camera 0 adds pose blocks but none for its own transform, which is fixed. Repeated
  // contributions to one block are counted once, so the pose of a frame seen by both cameras is a
  // single block.
  EXPECT_EQ(lopt.accum.blockCount(), 2u + 2u + 1u);
  // The last 12 variables are the 4 pinhole and 8 "kb4" parameters, which close the layout.
  EXPECT_TRUE(lopt.accum.gradient().tail(12).isZero(0.0));
  // Linearisation and evaluation agree on the totals.
  calibcore::ComputeErrorPosesOpt evaluation(opt.opt_size, &opt.frame_poses, opt.common_data);
  for (const auto &entry : opt.corner_data) evaluation.evaluate(entry);
  // Exact equality is required, so trial errors can be compared with linearised ones without a
  // bias from different arithmetic.
  EXPECT_EQ(evaluation.error, lopt.error);
  EXPECT_EQ(evaluation.num_points, lopt.num_points);
  EXPECT_EQ(evaluation.reprojection_error, lopt.reprojection_error);
}

TEST(PosesOptimization, TrailingParametersOfKb2StayFixed) {
  auto scene = calibcore_test::makeScene({"kb2"}, 6);
  PosesOptimization opt;
  calibcore_test::loadScene(opt, scene);
  perturb(opt, 1.01);
  const Eigen::VectorXd before = opt.calib->intrinsics[0].parameterVector();
  double error = 0, reprojection = 0;
  int points = 0;
  for (int i = 0; i < 5; ++i)
    opt.optimize(true, true, 4.0, 1e-8, error, points, reprojection, false);
  const Eigen::VectorXd after = opt.calib->intrinsics[0].parameterVector();
  // The first parameter must change; otherwise the two checks below would also pass if the
  // intrinsics had not been optimised at all.
  EXPECT_NE(after[0], before[0]);
  EXPECT_EQ(after[6], before[6]);
  EXPECT_EQ(after[7], before[7]);
}

TEST(PosesOptimization, PoseIncrementRotatesTranslationByOldRotation) {
  SE3d T(Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())),
         Eigen::Vector3d(1, 2, 3));
  calibcore::applyPoseIncrement(T, vec6(1, 0, 0, 0, 0, M_PI / 2));
  // The old rotation, a quarter turn, takes (1, 0, 0) to (0, 1, 0), so the result is (1, 3, 3).
  // With the updated half turn it would be (0, 2, 3).
  EXPECT_TRUE(T.translation().isApprox(Eigen::Vector3d(1, 3, 3), 1e-12));
  // Two quarter turns make a half turn, where q and -q are equally likely results. Measuring the
  // angle between the rotations avoids depending on that sign.
  EXPECT_NEAR(
      rotationAngle(T, SE3d(Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitZ())),
                            Eigen::Vector3d::Zero())),
      0.0, 1e-12);
}

}  // namespace
}  // namespace poses_optimize_test
