/*
 * Tests how a map optimizer turns a map and an optional slice into a least-squares problem and
 * what it does with the solver's answers. Several tests hand it a recording adapter, so they can
 * inspect the variables, fix flags and residual kinds without solving anything. The adapter is
 * reset for each new problem, so its records describe the latest one only. The convergence tests
 * run real solvers on a disturbed synthetic scene and compare the result with the truth it was
 * built from. Observation and link checks classify the residuals of the last problem, so an
 * optimize call has to come first.
 */
#include "slam/optimization/map_optimizer.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/problem_adapter.hpp"
#include "slam/residuals/imu_factor.hpp"
#include "slam/residuals/key_frame_priors.hpp"
#include "slam/residuals/linear_prior.hpp"
#include "slam/residuals/pose_graph_constraint.hpp"
#include "slam/residuals/pose_prior.hpp"
#include "slam/residuals/recovered_imu_block.hpp"
#include "slam/residuals/reprojection_error.hpp"
#include "slam/residuals/reprojection_error_with_depth.hpp"
#include "slam/residuals/vio_factor.hpp"

namespace map_optimizer_test {
namespace {

using Kinds = slam::ProblemAdapter::ResidualBlock;
using slam::ResidualBlockHandle;
using slam::VariableId;

// A call that does not throw yields the text "no error", so a missing exception fails the string
// comparison and is visible in the test output. Exceptions not derived from std::exception pass
// through.
std::string errorText(const std::function<void()> &call) {
  try {
    call();
  } catch (const std::exception &error) {
    return error.what();
  }
  return "no error";
}

// Records what the problem assembly hands it; every add returns the next
// handle 1, 2, ... and residualBlockCost answers `cost`.
class RecordingAdapter : public slam::ProblemAdapter {
 public:
  // Keeps the address of the position block rather than its values, so a test can prove that the
  // optimizer works directly on the map's storage. The map must outlive any use of the pointer.
  struct Pose {
    const double *position;
    bool fixPosition;
    bool fixOrientation;
  };
  struct State {
    const double *values;
    bool fixed;
    bool marginalised;
  };

  // Chronological log of residual kinds plus "reset", "finish" and "evaluate". Variables and solve
  // do not appear here; they go to their own fields, so positions in this list say nothing about
  // when a variable was added.
  std::vector<std::string> calls;
  std::vector<Pose> poses;
  std::vector<State> states;
  std::vector<CameraVariable> cameras;
  std::vector<PointVariable> points;
  std::vector<IntrinsicsPrior> intrinsicsPriors;
  std::vector<Kinds::GaugeFixConstraint> gauges;
  std::vector<Kinds::PosePrior> posePriors;
  std::vector<Kinds::GravityPrior> gravityPriors;
  std::vector<double *> mapPriorBlocks;
  std::vector<double *> marginalisedBlocks;
  // The same answer is given for every handle. It is read when a check runs, so a test may change
  // it after optimize without building the problem again.
  double cost = 0.0;
  int solveStatus = SOLVE_IMPROVED;
  int solveMaxIterations = 0;
  double solveDamping = 0.0;

  void addVelocityBiasVariable(const VelocityBiasVariable &v, bool marginalised) override {
    states.push_back({v.values, v.fixed, marginalised});
  }
  void addPointVariable(const PointVariable &v) override { points.push_back(v); }
  void addPoseVariable(const PoseVariable &v) override {
    poses.push_back({v.position, v.fixPosition, v.fixOrientation});
  }
  void addCameraVariable(const CameraVariable &v) override { cameras.push_back(v); }
  ResidualBlockHandle addMapPrior(const slam::MapPrior &,
                                  const std::vector<double *> &blocks) override {
    // Overwrites instead of appending, so only the blocks of the latest map prior are kept.
    mapPriorBlocks = blocks;
    return note("map prior");
  }
  ResidualBlockHandle addIntrinsicsPrior(const IntrinsicsPrior &prior) override {
    intrinsicsPriors.push_back(prior);
    return note("intrinsics prior");
  }
  ResidualBlockHandle addVelocityBiasPrior(const Kinds::VelocityBiasPrior &prior) override {
    // One callback serves two kinds of prior; the label keeps them apart so that each can be
    // counted on its own.
    return note(prior.velocityOnly ? "velocity prior" : "velocity-bias prior");
  }
  ResidualBlockHandle addVioFactor(const Kinds::VioFactor &) override { return note("vio"); }
  ResidualBlockHandle addRecoveredImuFactor(
      const slam::optimization::ImuBlock<aft::NonLinearRecoveredImuFactor> &) override {
    return note("recovered imu");
  }
  ResidualBlockHandle addImuFactor(const Kinds::ImuFactor &) override { return note("imu"); }
  ResidualBlockHandle addGaugeFixConstraint(const Kinds::GaugeFixConstraint &record) override {
    gauges.push_back(record);
    return note("gauge");
  }
  ResidualBlockHandle addGravityPrior(const Kinds::GravityPrior &record) override {
    gravityPriors.push_back(record);
    return note("gravity");
  }
  ResidualBlockHandle addAbsolutePositionPrior(const Kinds::AbsolutePositionPrior &) override {
    return note("absolute position");
  }
  ResidualBlockHandle addPosePrior(const Kinds::PosePrior &record) override {
    posePriors.push_back(record);
    return note("pose prior");
  }
  ResidualBlockHandle addVector4Prior(const Kinds::LinearPrior4 &) override {
    return note("vector4");
  }
  ResidualBlockHandle addVector3Prior(const Kinds::LinearPrior3 &) override {
    return note("vector3");
  }
  ResidualBlockHandle addRobustPoseGraphConstraint(
      const Kinds::RobustPoseGraphConstraint &) override {
    return note("robust pose graph");
  }
  ResidualBlockHandle addPoseGraphConstraint(const Kinds::PoseGraphConstraint &) override {
    return note("pose graph");
  }
  ResidualBlockHandle addVariableIntrinsicsReprojectionErrorWithDepth(
      const Kinds::VariableIntrinsicsReprojectionErrorWithDepth &) override {
    return note("variable intrinsics depth");
  }
  ResidualBlockHandle addVariableCameraReprojectionError(
      const Kinds::VariableCameraReprojectionError &) override {
    return note("variable camera");
  }
  ResidualBlockHandle addReprojectionErrorWithDepth(
      const Kinds::ReprojectionErrorWithDepth &) override {
    return note("depth");
  }
  ResidualBlockHandle addReprojectionError(const Kinds::ReprojectionError &) override {
    return note("reprojection");
  }
  void finishProblem() override { calls.push_back("finish"); }
  double residualBlockCost(ResidualBlockHandle) override { return cost; }
  int solve(int maxIterations, double initialDamping) override {
    // Nothing is solved: the arguments are stored and the configured status is returned, so poses
    // and points in the map keep their values.
    solveMaxIterations = maxIterations;
    solveDamping = initialDamping;
    return solveStatus;
  }
  void evaluateAfterSolve() override { calls.push_back("evaluate"); }
  bool marginalize(std::vector<double *> blocks, double, slam::MapPrior &) override {
    // The block order is kept exactly as received, since a test compares it. The output prior is
    // left untouched although success is reported.
    marginalisedBlocks = blocks;
    return true;
  }
  double evaluateJacobian(Eigen::MatrixXd *, Eigen::VectorXd *, Eigen::MatrixXd *,
                          Eigen::VectorXd *) override {
    return 12.5;
  }
  // Keeps only the configured answers.
  void reset() override {
    // Assigning a fresh object empties every record, including the solver arguments, so the two
    // configured answers have to be saved first and restored afterwards. Without this a status set
    // before optimize would be lost when the problem is rebuilt. "reset" is logged last, which
    // makes it the first entry of the new problem.
    const double keptCost = cost;
    const int keptStatus = solveStatus;
    *this = RecordingAdapter();
    cost = keptCost;
    solveStatus = keptStatus;
    calls.push_back("reset");
  }

  // Counts since the last reset, not over the adapter's lifetime, so a second optimize call does
  // not add to the first one's numbers.
  std::size_t count(const std::string &kind) const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), kind));
  }

 private:
  // The entry is pushed before the size is taken, so a handle is never zero and no two residuals
  // of one problem share one. With only "reset" in the log, the next residual gets handle 2.
  ResidualBlockHandle note(const std::string &kind) {
    calls.push_back(kind);
    return reinterpret_cast<ResidualBlockHandle>(static_cast<uintptr_t>(calls.size()));
  }
};

// The adapter pointer does not own anything: the unique_ptr went to the optimizer, so use the
// pointer only while that optimizer is alive.
struct Recorded {
  std::unique_ptr<slam::MapOptimizer> optimizer;
  RecordingAdapter *adapter;
};

Recorded recordingOptimizer(const odometry::Parameters &parameters) {
  auto adapter = std::make_unique<RecordingAdapter>();
  // Must be read before the move below, after which the local unique_ptr is null.
  RecordingAdapter *raw = adapter.get();
  return {slam::createMapOptimizer(parameters, std::move(adapter), 1), raw};
}

void observe(slam::Map &map, int32_t k, int32_t m, int32_t camera, bool withDepth) {
  // The key-frame pose maps body to world and the camera pose maps body to camera. The world point
  // therefore goes through the inverse key-frame pose first and the camera pose second.
  const slam::KeyFrame &keyFrame = map.keyFrame(k);
  const slam::Camera &c = map.camera(camera);
  const Eigen::Vector3d inCamera =
      c.pose.transformPoint(keyFrame.pose.inverse().transformPoint(map.mapPoint(m).position));
  Eigen::Vector2f pixel;
  // A failed assertion leaves only this helper, so the observation is not added but the calling
  // test carries on.
  ASSERT_TRUE(c.model->bearingToModel(inCamera, pixel));
  slam::MapPointObservation &observation = map.addObservation(k, m);
  observation.flag = withDepth;
  // Depth is the distance along the viewing ray, not the z coordinate: a point at (3, 0, 4) in the
  // camera frame has depth 5. Observations without depth carry -1.
  observation.depth = withDepth ? static_cast<float>(inCamera.norm()) : -1.0f;
  observation.keyPoints.push_back({camera, pixel.x(), pixel.y()});
}

// Ground truth as a closed formula, so tests can recompute it after the map was changed. Key frame
// 2 sits at (0.6, 0.1, 0) with a yaw of 0.1 rad.
util::SE3d truePose(int32_t k) {
  return util::SE3d(Eigen::Vector3d(0.3 * k, 0.05 * k, 0.0),
                    Eigen::Quaterniond(Eigen::AngleAxisd(0.05 * k, Eigen::Vector3d::UnitZ())));
}

// Key frames 1..keyFrames on a line, a stereo pair of pinhole cameras,
// `points` map points 4-8 m ahead seen by every key frame with camera 0 (every
// other one with depth), odometry links with the true relative poses.
std::unique_ptr<slam::Map> makeScene(int32_t keyFrames, int32_t points, bool withLinks = true) {
  auto map = slam::createMap();
  const double pinhole[4] = {400, 400, 320, 240};
  map->addCamera(0).model = slam::Camera::Model::create(1, pinhole, 4);
  slam::Camera &right = map->addCamera(1);
  right.model = slam::Camera::Model::create(1, pinhole, 4);
  right.pose.translation = Eigen::Vector3d(-0.1, 0, 0);
  // Camera looks along the body's x axis: body x -> camera z.
  const Eigen::Matrix3d bodyToCamera =
      (Eigen::Matrix3d() << 0, -1, 0, 0, 0, -1, 1, 0, 0).finished();
  // Runs after both cameras were added so that each gets the rotation. The translation is applied
  // after it, in camera axes: a body point (4, 0, 0) becomes (0, 0, 4) in camera 0 and (-0.1, 0,
  // 4) in camera 1.
  for (auto &entry : map->cameras()) entry.second.pose.rotation = Eigen::Quaterniond(bodyToCamera);
  for (int32_t k = 1; k <= keyFrames; ++k) {
    slam::KeyFrame &keyFrame = map->addKeyFrame(k);
    keyFrame.time = k;
    keyFrame.pose = truePose(k);
    keyFrame.odometryPose = keyFrame.pose;
    if (k > 1) {
      map->setPreviousKeyFrame(k, k - 1);
      if (withLinks) {
        slam::KeyFrameLink &link = map->addKeyFrameLink(k - 1, k);
        link.kind = slam::KeyFrameLink::ODOMETRY;
        // The link pose takes coordinates from the earlier key frame k - 1 into the later one k.
        // Swapping the factors would contradict the key-frame poses and spoil the convergence
        // tests.
        link.pose = truePose(k).inverse() * truePose(k - 1);
        for (int i = 0; i < 3; ++i) {
          // The covariance array holds two 3x3 blocks one after the other. Step 4 walks a
          // diagonal, so indices 0, 4, 8 and 9, 13, 17 are set.
          link.covariance[i * 4] = 1e-4f;
          link.covariance[9 + i * 4] = 1e-4f;
        }
      }
    }
  }
  // The fixed seed gives the same points on every run with a given standard library.
  std::mt19937 random(5);
  std::uniform_real_distribution<double> spread(-1.5, 1.5);
  for (int32_t j = 0; j < points; ++j) {
    const int32_t m = 100 + j;
    map->addMapPoint(m).position = Eigen::Vector3d(4.0 + 0.08 * j, spread(random), spread(random));
    // Even j gets depth, so points 100, 102, ... have it and 101, 103, ... do not. Tests derive
    // their expected residual counts from this split.
    for (int32_t k = 1; k <= keyFrames; ++k) observe(*map, k, m, 0, j % 2 == 0);
  }
  return map;
}

TEST(MapOptimizer, ModesAndConstruction) {
  odometry::Parameters parameters;
  // Request 0 lets the parameters choose, which gives mode 1 by default. Requests 2 and 3 both
  // report mode 3.
  EXPECT_EQ(slam::createMapOptimizer(parameters, 0)->mode(), 1);
  EXPECT_EQ(slam::createMapOptimizer(parameters, 1)->mode(), 1);
  EXPECT_EQ(slam::createMapOptimizer(parameters, 2)->mode(), 3);
  EXPECT_EQ(slam::createMapOptimizer(parameters, 3)->mode(), 3);
  EXPECT_EQ(errorText([&] { slam::createMapOptimizer(parameters, 7); }),
            "Quorvex error: built without support 7");
  EXPECT_EQ(errorText([&] { slam::createMapOptimizer(parameters, -1); }),
            "Quorvex error: built without support -1");
  // Kind 2 is refused by the solver itself.
  EXPECT_THAT(errorText([&] { slam::createMapOptimizer(parameters, 4); }),
              testing::StartsWith("Quorvex error: x:"));
  // The flag changes only the automatic choice; an explicit request for 1 still wins.
  parameters.slam.useFactorGraphSolver = true;
  EXPECT_EQ(slam::createMapOptimizer(parameters, 0)->mode(), 3);
  EXPECT_EQ(slam::createMapOptimizer(parameters, 1)->mode(), 1);

  // The VIO absolute prior is on by default, so enabling landmarks alone is enough to trigger the
  // conflict warning. The whole stderr text is compared, so any other output during construction
  // fails the test too.
  parameters.slam.useLandmarks = true;
  testing::internal::CaptureStderr();
  slam::createMapOptimizer(parameters, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Automatically disabling -useVioAbsolutePrior with "
            "-useAbsolutePosePrior, -useLandmarks\n");
  parameters.slam.useVioAbsolutePrior = false;
  testing::internal::CaptureStderr();
  slam::createMapOptimizer(parameters, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Solves the scene from a disturbed start with key frame 1 fixed and checks
// that it returns to the truth.
void expectConvergence(int32_t mode) {
  odometry::Parameters parameters;
  parameters.slam.solverMaxIterations = 100;
  // The scene is exact up to float rounding, so the undisturbed values copied below are the
  // expected optimum.
  auto map = makeScene(3, 50);
  std::map<int32_t, Eigen::Vector3d> points;
  for (const auto &entry : map->mapPoints()) points[entry.first] = entry.second.position;

  std::mt19937 random(11);
  std::normal_distribution<double> noise(0.0, 0.03);
  // Key frame 1 keeps its true pose because it is fixed later. The link poses also stay at the
  // truth, as they were stored before the disturbance.
  for (int32_t k = 2; k <= 3; ++k) {
    slam::KeyFrame &keyFrame = map->keyFrame(k);
    keyFrame.pose.translation += Eigen::Vector3d(noise(random), noise(random), noise(random));
    keyFrame.pose.rotation =
        (keyFrame.pose.rotation *
         Eigen::Quaterniond(Eigen::AngleAxisd(0.01, Eigen::Vector3d(1, 2, -1).normalized())))
            .normalized();
  }
  for (auto &entry : map->mapPoints()) {
    entry.second.position += Eigen::Vector3d(noise(random), noise(random), noise(random));
  }

  slam::MapSlice slice;
  slice.assign(*map, nullptr);
  // Observations and relative links do not determine where the whole scene lies. Holding key frame
  // 1 at its true pose removes that freedom, so absolute poses can be compared below.
  slice.fixed.insert(VariableId(VariableId::KEY_FRAME_POSE, 1));
  auto optimizer = slam::createMapOptimizer(parameters, mode);
  ASSERT_EQ(optimizer->optimize(*map, &slice), slam::MapOptimizer::IMPROVED) << mode;
  for (int32_t k = 1; k <= 3; ++k) {
    const util::SE3d error = truePose(k).inverse() * map->keyFrame(k).pose;
    EXPECT_LT(error.translation.norm(), 1e-4) << "mode " << mode << " key frame " << k;
    // The vector part of a unit quaternion has norm sin(angle / 2), so 1e-5 allows about 2e-5 rad.
    EXPECT_LT(error.rotation.vec().norm(), 1e-5) << "mode " << mode << " key frame " << k;
  }
  for (const auto &entry : points) {
    EXPECT_LT((map->mapPoint(entry.first).position - entry.second).norm(), 1e-3)
        << "mode " << mode << " point " << entry.first;
  }
  // Exact observations: every residual is an inlier afterwards.
  int observations = 0;
  optimizer->checkObservations(*map, [&](int32_t, int32_t, int32_t camera, bool outlier) {
    ++observations;
    EXPECT_EQ(camera, 0);
    EXPECT_FALSE(outlier);
  });
  // 50 points times 3 key frames, all seen by camera 0. The count guards against a check that
  // passes because the callback never ran.
  EXPECT_EQ(observations, 150);
  int links = 0;
  optimizer->checkKeyFrameLinks(*map, [&](int32_t from, int32_t to, bool consistent) {
    EXPECT_EQ(to, from + 1);
    EXPECT_TRUE(consistent);
    ++links;
  });
  EXPECT_EQ(links, 2);
}

TEST(MapOptimizer, ConvergesToTheTruthOnCeres) { expectConvergence(1); }

TEST(MapOptimizer, ConvergesToTheTruthOnTheFactorGraphSolver) {
  // An ASSERT failure inside the helper returns only from the helper, so mode 3 still runs when
  // mode 2 fails. The mode in the messages tells them apart.
  expectConvergence(2);
  expectConvergence(3);
}

TEST(MapOptimizer, MapPriorOnlyWhenComplete) {
  odometry::Parameters parameters;
  auto recorded = recordingOptimizer(parameters);
  auto map = makeScene(2, 1);
  // Key frame 9 does not exist in this map, so one missing variable is enough to drop the whole
  // prior.
  map->setPrior(slam::MapPrior(), {VariableId(VariableId::KEY_FRAME_POSE, 1),
                                   VariableId(VariableId::KEY_FRAME_POSE, 9)});
  recorded.optimizer->optimize(*map, nullptr);
  EXPECT_EQ(recorded.adapter->count("map prior"), 0u);
  // A pose variable stands for two blocks, translation then rotation. No inertial state was added
  // to key frame 2, so no third block follows.
  map->setPrior(slam::MapPrior(), {VariableId(VariableId::KEY_FRAME_POSE, 2)});
  recorded.optimizer->optimize(*map, nullptr);
  EXPECT_EQ(recorded.adapter->count("map prior"), 1u);
  EXPECT_EQ(recorded.adapter->mapPriorBlocks,
            (std::vector<double *>{map->keyFrame(2).pose.translation.data(),
                                   map->keyFrame(2).pose.rotation.coeffs().data()}));
  // Map points are not accepted as prior variables: this is an error, unlike the absent key frame
  // above, which is passed over silently.
  map->setPrior(slam::MapPrior(), {VariableId(VariableId::MAP_POINT, 100)});
  const std::string error = errorText([&] { recorded.optimizer->optimize(*map, nullptr); });
  EXPECT_THAT(error, testing::StartsWith("Quorvex error: x:")) << error;
}

TEST(MapOptimizer, PassesTheSolverSettingsAndStatus) {
  odometry::Parameters parameters;
  parameters.slam.solverMaxIterations = 7;
  // This value is expected to arrive as the adapter's initialDamping argument. 0.25 is exact in
  // both float and double, so it can be compared for equality.
  parameters.slam.solverTimeLimit = 0.25f;
  auto recorded = recordingOptimizer(parameters);
  auto map = makeScene(2, 3);
  for (const int status : {0, 1, 2}) {
    // Set before optimize, because the status survives the reset that starts each problem. Status
    // 2 is the one after which no evaluation follows.
    recorded.adapter->solveStatus = status;
    EXPECT_EQ(recorded.optimizer->optimize(*map, nullptr), status);
    EXPECT_EQ(recorded.adapter->count("evaluate"), status == 2 ? 0u : 1u);
  }
  EXPECT_EQ(recorded.adapter->solveMaxIterations, 7);
  EXPECT_EQ(recorded.adapter->solveDamping, 0.25);
  EXPECT_EQ(recorded.optimizer->computeJacobian(*map, nullptr, nullptr, nullptr, nullptr, nullptr),
            12.5);
  // Computing the Jacobian builds a problem but neither solves nor evaluates, so "finish" stays
  // the last entry.
  EXPECT_EQ(recorded.adapter->calls.back(), "finish");
}

TEST(MapOptimizer, WholeMapProblemWithoutInertialStates) {
  odometry::Parameters parameters;
  auto recorded = recordingOptimizer(parameters);
  auto map = makeScene(3, 4, false);
  recorded.optimizer->optimize(*map, nullptr);
  const RecordingAdapter &a = *recorded.adapter;
  EXPECT_EQ(a.calls.front(), "reset");
  EXPECT_EQ(a.poses.size(), 3u);
  EXPECT_EQ(a.cameras.size(), 2u);
  EXPECT_EQ(a.points.size(), 4u);
  EXPECT_TRUE(a.states.empty());
  for (const auto &pose : a.poses) EXPECT_FALSE(pose.fixPosition || pose.fixOrientation);
  for (const auto &camera : a.cameras) {
    // Cameras take part in the problem even when they are not optimized; they are then entered as
    // fully fixed.
    EXPECT_TRUE(camera.fixPosition && camera.fixOrientation && camera.noIntrinsics);
  }
  EXPECT_EQ(a.count("pose graph"), 0u);
  EXPECT_EQ(a.count("gravity"), 3u);  // one loose prior per key frame
  EXPECT_EQ(a.gravityPriors[0].weight(0, 0), 100.0f);
  // 4 points times 3 key frames give 12 observations; points 100 and 102 have depth, which makes 6
  // of each kind.
  EXPECT_EQ(a.count("depth"), 6u);
  EXPECT_EQ(a.count("reprojection"), 6u);
  // The default status leads to an evaluation, so "evaluate" is last and "finish" comes just
  // before it.
  EXPECT_EQ(a.calls[a.calls.size() - 2], "finish");
}

// One row of input settings together with the fix flags expected for key frame 2. An anchor of -1
// selects no key frame.
struct GaugeCase {
  const char *name;
  int32_t anchor;
  bool fixInertialAnchor;
  int32_t marker;  // key-frame variable type on the anchor, 0 none
  bool mapPrior;
  // Of key frame 2.
  bool positionHeld;
  bool orientationHeld;
  bool stateHeld;
  bool gaugeFix;
};

class MapOptimizerGauge : public ::testing::TestWithParam<GaugeCase> {};

TEST_P(MapOptimizerGauge, FollowsTheGaugeTable) {
  const GaugeCase &c = GetParam();
  odometry::Parameters parameters;
  auto recorded = recordingOptimizer(parameters);
  auto map = makeScene(3, 2, false);
  // With inertial states present, a single gravity prior is expected for the whole chain instead
  // of one per key frame as in the pose-only scene.
  for (int32_t k = 1; k <= 3; ++k) map->addKeyFrameImuState(k);
  if (c.marker != 0) map->addKeyFrameVariable(2).type = c.marker;
  if (c.mapPrior) {
    slam::MapPrior prior;
    map->setPrior(prior, {VariableId(VariableId::KEY_FRAME_POSE, 1),
                          VariableId(VariableId::KEY_FRAME_POSE, 3)});
  }
  slam::MapSlice slice;
  slice.assign(*map, nullptr);
  // The anchor is the middle key frame, so the test can also show that the neighbours on both
  // sides stay free.
  slice.anchorKeyFrame = c.anchor;
  slice.fixInertialAnchor = c.fixInertialAnchor;
  recorded.optimizer->optimize(*map, &slice);
  const RecordingAdapter &a = *recorded.adapter;

  ASSERT_EQ(a.poses.size(), 3u);
  ASSERT_EQ(a.states.size(), 3u);
  // Checking the address first confirms that index 1 is key frame 2; the flag checks below rely on
  // that order.
  EXPECT_EQ(a.poses[1].position, map->keyFrame(2).pose.translation.data());
  EXPECT_EQ(a.poses[1].fixPosition, c.positionHeld) << c.name;
  EXPECT_EQ(a.poses[1].fixOrientation, c.orientationHeld) << c.name;
  EXPECT_EQ(a.states[1].fixed, c.stateHeld) << c.name;
  EXPECT_EQ(a.gauges.size(), c.gaugeFix ? 1u : 0u) << c.name;
  if (c.gaugeFix) {
    // The constraint acts on the rotation block alone; the position is already held through its
    // fix flag.
    EXPECT_EQ(a.gauges[0].blocks[0].values, map->keyFrame(2).pose.rotation.coeffs().data());
    EXPECT_TRUE(a.gauges[0].reference.isApprox(
        map->keyFrame(2).odometryPose.rotation.coeffs().cast<float>()));
  }
  for (const std::size_t other : {0u, 2u}) {
    EXPECT_FALSE(a.poses[other].fixPosition || a.poses[other].fixOrientation);
    EXPECT_FALSE(a.states[other].fixed);
  }
  // The first key frame's tilt prior exists only without a map prior; the
  // map prior covers key frames 1 and 3: position, orientation, state each.
  EXPECT_EQ(a.count("gravity"), c.mapPrior ? 0u : 1u);
  EXPECT_EQ(a.mapPriorBlocks.size(), c.mapPrior ? 6u : 0u);
}

// In these rows the anchor is held completely only with inertial anchoring, no marker and no map
// prior. Without inertial anchoring, or with a marker of type 3 or 4, the position stays held and
// a gauge constraint replaces the hold on orientation and state. A map prior leaves just the
// position held. The row names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, MapOptimizerGauge,
    ::testing::Values(GaugeCase{"none", -1, true, 0, false, false, false, false, false},
                      GaugeCase{"held", 2, true, 0, false, true, true, true, false},
                      GaugeCase{"heading", 2, false, 0, false, true, false, false, true},
                      GaugeCase{"vioPrior", 2, true, 3, false, true, false, false, true},
                      GaugeCase{"initialState", 2, true, 4, false, true, false, false, true},
                      GaugeCase{"mapPrior", 2, true, 0, true, true, false, false, false}),
    [](const ::testing::TestParamInfo<GaugeCase> &info) { return info.param.name; });

// A fixed key frame holds its inertial state too, unless the slice fixes
// poses only.
TEST(MapOptimizer, FixedPosesOnlyLeaveTheInertialStateVariable) {
  for (const bool posesOnly : {false, true}) {
    odometry::Parameters parameters;
    auto recorded = recordingOptimizer(parameters);
    auto map = makeScene(3, 2, false);
    for (int32_t k = 1; k <= 3; ++k) map->addKeyFrameImuState(k);
    slam::MapSlice slice;
    slice.assign(*map, nullptr);
    slice.fixed.insert(VariableId(VariableId::KEY_FRAME_POSE, 2));
    slice.fixedPosesOnly = posesOnly;
    recorded.optimizer->optimize(*map, &slice);
    const RecordingAdapter &a = *recorded.adapter;
    ASSERT_EQ(a.states.size(), 3u);
    EXPECT_TRUE(a.poses[1].fixPosition && a.poses[1].fixOrientation);
    // The pose is fixed in both runs; only the state of the same key frame follows the switch.
    EXPECT_EQ(a.states[1].fixed, !posesOnly);
    EXPECT_FALSE(a.states[0].fixed || a.states[2].fixed);
  }
}

TEST(MapOptimizer, KeyFrameVariableRecords) {
  odometry::Parameters parameters;
  auto recorded = recordingOptimizer(parameters);
  auto map = makeScene(2, 1);
  for (int32_t k = 1; k <= 2; ++k) map->addKeyFrameImuState(k);
  // A key frame may carry several records, and each call appends another one. The absolute sample
  // on key frame 2 adds no residual until its prior is enabled further down.
  map->addKeyFrameVariable(1).type = 2;
  map->addKeyFrameVariable(1).type = 3;
  map->addKeyFrameVariable(2).type = 4;
  slam::AbsolutePoseSample sample;
  sample.position = Eigen::Vector3d(1, 2, 3);
  sample.positionCovariance = Eigen::Matrix3d::Identity() * 0.04;
  sample.orientationCovariance = Eigen::Matrix3d::Identity() * 0.01;
  map->addKeyFrameVariable(2) = slam::KeyFrameVariable(sample);

  recorded.optimizer->optimize(*map, nullptr);
  const RecordingAdapter &a = *recorded.adapter;
  EXPECT_EQ(a.count("velocity prior"), 1u);
  EXPECT_EQ(a.count("velocity-bias prior"), 1u);
  EXPECT_EQ(a.count("pose graph"), 1u);
  // Only the VIO prior: absolute priors are off by default.
  ASSERT_EQ(a.posePriors.size(), 1u);
  // Square-root information is one over the standard deviation: 50 means 0.02 for position and 500
  // means 0.002 for orientation.
  EXPECT_FLOAT_EQ(a.posePriors[0].sqrtInformation(0, 0), 50.0f);
  EXPECT_FLOAT_EQ(a.posePriors[0].sqrtInformation(3, 3), 500.0f);
  EXPECT_EQ(a.posePriors[0].sqrtInformation(0, 1), 0.0f);

  parameters.slam.useAbsolutePosePrior = true;
  parameters.slam.absolutePosePriorNoHeight = true;
  // This setting makes construction print the warning about disabling the VIO prior. It is
  // captured only to keep the output quiet.
  testing::internal::CaptureStderr();
  // Replaces the optimizer and its adapter, so `a` must not be used from here on; the checks go
  // through recorded.adapter.
  recorded = recordingOptimizer(parameters);
  testing::internal::GetCapturedStderr();
  recorded.optimizer->optimize(*map, nullptr);
  ASSERT_EQ(recorded.adapter->posePriors.size(), 1u);  // the VIO prior drops out
  const Kinds::PosePrior &absolute = recorded.adapter->posePriors[0];
  EXPECT_EQ(absolute.position, sample.position);
  // The position covariance 0.04 gives 1 / sqrt(0.04) = 5. The height row is zeroed by the
  // no-height setting, so z adds no cost.
  EXPECT_NEAR(absolute.sqrtInformation(0, 0), 5.0f, 1e-5f);
  EXPECT_EQ(absolute.sqrtInformation.row(2).norm(), 0.0f);
  EXPECT_EQ(absolute.blocks[0].values, map->keyFrame(2).pose.translation.data());
  // With the factor-graph back end the absolute priors wait for alignment.
  parameters.slam.useFactorGraphBackEnd = true;
  testing::internal::CaptureStderr();
  recorded = recordingOptimizer(parameters);
  testing::internal::GetCapturedStderr();
  recorded.optimizer->optimize(*map, nullptr);
  EXPECT_TRUE(recorded.adapter->posePriors.empty());
  // The same optimizer picks this up on its next call, so alignment is read from the map each time
  // a problem is built.
  map->setGloballyAligned(true);
  recorded.optimizer->optimize(*map, nullptr);
  EXPECT_EQ(recorded.adapter->posePriors.size(), 1u);

  map->addKeyFrameVariable(1).type = 5;
  EXPECT_EQ(errorText([&] { recorded.optimizer->optimize(*map, nullptr); }),
            "Quorvex error: unsupported 5");
}

TEST(MapOptimizer, VariableCameras) {
  odometry::Parameters parameters;
  parameters.slam.optimizeCameras = true;
  auto map = makeScene(2, 2, false);
  slam::MapSlice slice;
  slice.assign(*map, nullptr);
  // Camera 1 is excluded through the slice, so camera 0 alone shows the effect of the optimization
  // settings.
  slice.fixed.insert(VariableId(VariableId::CAMERA, 1));
  {
    // Intrinsics fixed: no projection callbacks, no intrinsics priors, the
    // plain residual kinds.
    auto recorded = recordingOptimizer(parameters);
    recorded.optimizer->optimize(*map, &slice);
    const RecordingAdapter &a = *recorded.adapter;
    EXPECT_TRUE(a.intrinsicsPriors.empty());
    EXPECT_EQ(a.count("reprojection"), 2u);
    EXPECT_EQ(a.count("depth"), 2u);
    ASSERT_EQ(a.cameras.size(), 2u);
    EXPECT_TRUE(a.cameras[0].noIntrinsics && a.cameras[0].fixPosition);
  }
  parameters.slam.optimizeCameraIntrinsics = true;
  parameters.slam.optimizeCameraOrientation = true;
  parameters.slam.cameraIntrinsicsPriorLayout = 2;
  auto recorded = recordingOptimizer(parameters);
  recorded.optimizer->optimize(*map, &slice);
  const RecordingAdapter &a = *recorded.adapter;
  ASSERT_EQ(a.cameras.size(), 2u);
  EXPECT_FALSE(a.cameras[0].noIntrinsics);
  EXPECT_EQ(a.cameras[0].intrinsicCount, 4);
  // The intrinsics block is the model's own parameter array, so a solver step would change the
  // camera model in place.
  EXPECT_EQ(a.cameras[0].intrinsics, map->camera(0).model->parameters());
  EXPECT_TRUE(a.cameras[0].fixPosition);
  EXPECT_FALSE(a.cameras[0].fixOrientation);
  EXPECT_TRUE(a.cameras[1].noIntrinsics && a.cameras[1].fixOrientation);
  // Camera 1 is fixed, so only camera 0 receives a prior.
  ASSERT_EQ(a.intrinsicsPriors.size(), 1u);
  EXPECT_EQ(a.intrinsicsPriors[0].blockSize, 4);
  EXPECT_EQ(a.intrinsicsPriors[0].onesCount, 1);
  EXPECT_FLOAT_EQ(a.intrinsicsPriors[0].weight, 1000.0f);
  // 2 points times 2 key frames give 4 observations, half with depth. All are seen by camera 0, so
  // all switch to the variable kinds.
  EXPECT_EQ(a.count("variable camera"), 2u);
  EXPECT_EQ(a.count("variable intrinsics depth"), 2u);
}

TEST(MapOptimizer, ChecksClassifyTheLastProblem) {
  odometry::Parameters parameters;
  auto recorded = recordingOptimizer(parameters);
  auto map = makeScene(2, 2);
  int calls = 0;
  // No problem has been built yet, so there are no residuals to classify and the callback stays
  // silent.
  recorded.optimizer->checkObservations(*map, [&](int32_t, int32_t, int32_t, bool) { ++calls; });
  EXPECT_EQ(calls, 0);

  recorded.optimizer->optimize(*map, nullptr);
  recorded.adapter->cost = 4.5;
  // Point 100 has depth: 2c/3 = 3 <= 4; point 101 has none: 2c/2 = 4.5 > 4.
  map->removeObservation(1, 101);
  std::vector<std::tuple<int32_t, int32_t, bool>> seen;
  recorded.optimizer->checkObservations(
      *map, [&](int32_t k, int32_t m, int32_t, bool outlier) { seen.emplace_back(k, m, outlier); });
  EXPECT_EQ(seen, (std::vector<std::tuple<int32_t, int32_t, bool>>{
                      {1, 100, false}, {2, 100, false}, {2, 101, true}}));

  // The two costs bracket the limit: 7.5 still counts as consistent, 7.6 does not.
  for (const auto &[linkCost, linkConsistent] : {std::pair(7.5, true), std::pair(7.6, false)}) {
    // Structured bindings cannot be captured by a lambda in C++17.
    const double cost = linkCost;
    const bool consistent = linkConsistent;
    recorded.adapter->cost = cost;
    int links = 0;
    recorded.optimizer->checkKeyFrameLinks(*map, [&](int32_t from, int32_t to, bool ok) {
      EXPECT_EQ(from, 1);
      EXPECT_EQ(to, 2);
      EXPECT_EQ(ok, consistent) << cost;
      ++links;
    });
    EXPECT_EQ(links, 1);
  }
  // An empty callback is not skipped; with one link to report, calling it throws.
  EXPECT_THROW(recorded.optimizer->checkKeyFrameLinks(*map, {}), std::bad_function_call);
}

TEST(MapOptimizer, MarginalizeNamesKeyFrameBlocks) {
  odometry::Parameters parameters;
  auto recorded = recordingOptimizer(parameters);
  auto map = makeScene(3, 2);
  // Only key frame 2 gets an inertial state, so the two requested key frames contribute different
  // numbers of blocks.
  map->addKeyFrameImuState(2);
  slam::MapPrior prior;
  ASSERT_TRUE(recorded.optimizer->marginalize(
      *map, nullptr,
      {VariableId(VariableId::KEY_FRAME_POSE, 2), VariableId(VariableId::KEY_FRAME_POSE, 1)}, 1e-6f,
      prior));
  const RecordingAdapter &a = *recorded.adapter;
  ASSERT_EQ(a.states.size(), 1u);
  // The state is already flagged when the variable is added, before the blocks are handed over.
  EXPECT_TRUE(a.states[0].marginalised);
  // Blocks follow the order of the request, 2 before 1, not the key-frame order. Key frame 2 gives
  // translation, rotation and state; key frame 1 gives only the first two.
  EXPECT_EQ(
      a.marginalisedBlocks,
      (std::vector<double *>{
          map->keyFrame(2).pose.translation.data(), map->keyFrame(2).pose.rotation.coeffs().data(),
          map->keyFrameImuState(2).data(), map->keyFrame(1).pose.translation.data(),
          map->keyFrame(1).pose.rotation.coeffs().data()}));

  const std::string error = errorText([&] {
    recorded.optimizer->marginalize(*map, nullptr, {VariableId(VariableId::MAP_POINT, 100)}, 1.0f,
                                    prior);
  });
  EXPECT_THAT(error, testing::StartsWith("Quorvex error: x:")) << error;
  EXPECT_EQ(recorded.adapter->calls.back(), "finish");  // after the problem was built

  // Ceres does not marginalise.
  auto ceres = slam::createMapOptimizer(parameters, 1);
  EXPECT_THAT(errorText([&] {
                ceres->marginalize(*map, nullptr, {VariableId(VariableId::KEY_FRAME_POSE, 2)}, 1.0f,
                                   prior);
              }),
              testing::StartsWith("Quorvex error: x:"));
}

}  // namespace
}  // namespace map_optimizer_test
