#include "slam/driver/sync_slam_base.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "parameters/parameters.hpp"
#include "slam/debug/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/bundle_adjustment_scene.hpp"

namespace sync_slam_base_test {
namespace {

using slam::BundleAdjuster;

// Takes every call and draws nothing.
slam::DebugPublisher silentPublisher;

// Exposes the protected base to the tests; with a debug publisher unless
// told otherwise.
class Driver : public slam::SyncSlamBase {
 public:
  explicit Driver(const odometry::Parameters &parameters, bool publisher = true)
      : SyncSlamBase("SLAM", parameters, publisher ? &silentPublisher : nullptr) {}

  using SyncSlamBase::bundleAdjuster;
  using SyncSlamBase::calibrationValidator;
  using SyncSlamBase::debugObservations;
  using SyncSlamBase::lastFixedRound;
  using SyncSlamBase::localWindowRepeats;
  using SyncSlamBase::localWindowStart;
  using SyncSlamBase::map;
  using SyncSlamBase::mapPointPriority;
  using SyncSlamBase::optimizationRound;
  using SyncSlamBase::optimizeMap;
  using SyncSlamBase::scoredMapPoints;
  using SyncSlamBase::slamParameters;

  BundleAdjuster::Status run(int kind, const std::vector<int32_t> *fixed = nullptr,
                             const int32_t *loop = nullptr) {
    MapOptimizationArgs args;
    args.kind = kind;
    args.fixedKeyFrames = fixed;
    args.loopClosure = loop;
    return optimizeMap(args);
  }
};

odometry::Parameters solverParameters() {
  odometry::Parameters parameters;
  parameters.slam.solverMaxIterations = 20;
  parameters.slam.solverTimeLimit = 1.0f;
  return parameters;
}

// Moves the scene's records into the driver's own map.
void fillMap(Driver &driver, const ba_scene::Options &options) {
  driver.map = ba_scene::makeScene(options);
}

struct DispatchCase {
  // The case's name in test names: readable and the same in every build.
  const char *name;
  int kind;
  bool local;
  bool globalInstead;
  bool fixedList;
  std::string stage;
};

// Also what test listings print for a case (instead of its bytes, among
// them the stage text's address).
void PrintTo(const DispatchCase &c, std::ostream *out) { *out << c.name; }

class Dispatch : public testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, RunsTheChosenAdjustment) {
  const DispatchCase &c = GetParam();
  odometry::Parameters parameters = solverParameters();
  parameters.slam.bundleAdjustEachKeyframe = c.local;
  parameters.slam.globalBaEachKeyframe = c.globalInstead;
  Driver driver(parameters);
  fillMap(driver, {8, 60, 4, 4});
  driver.scoredMapPoints.insert(5);
  const std::vector<int32_t> fixed = {1};
  const int32_t loop = 2;
  const BundleAdjuster::Status status = driver.run(c.kind, c.fixedList ? &fixed : nullptr, &loop);
  EXPECT_EQ(driver.optimizationRound, 1);
  EXPECT_STREQ(driver.bundleAdjuster->stage(), c.stage.c_str());
  if (c.stage.empty()) {
    EXPECT_EQ(status, BundleAdjuster::NOT_IMPROVED);
    EXPECT_TRUE(driver.scoredMapPoints.empty());
    EXPECT_TRUE(driver.debugObservations.empty());
  } else {
    EXPECT_NE(status, BundleAdjuster::FAILED);
    EXPECT_FALSE(driver.debugObservations.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    SyncSlamBase, Dispatch,
    testing::Values(DispatchCase{"Kind0Off", 0, false, false, false, ""},
                    DispatchCase{"Kind0GlobalWithoutLocal", 0, false, true, false, ""},
                    DispatchCase{"Kind0Local", 0, true, false, false, "local BA"},
                    DispatchCase{"Kind0LocalAsGlobal", 0, true, true, false, "global BA"},
                    DispatchCase{"Kind1Global", 1, false, false, false, "global BA"},
                    DispatchCase{"Kind2FixedKeyFrames", 2, false, false, true, "VIO BA"},
                    DispatchCase{"Kind2NoFixedKeyFrames", 2, false, false, false, "global BA"},
                    DispatchCase{"Kind3LoopClosure", 3, false, false, false,
                                 "loop closure BA post"}),
    [](const testing::TestParamInfo<DispatchCase> &info) { return std::string(info.param.name); });

TEST(SyncSlamBase, UnknownKindIsAnInternalError) {
  Driver driver(solverParameters());
  fillMap(driver, {6, 40, 4, 4});
  for (const int kind : {4, -1}) {
    try {
      driver.run(kind);
      ADD_FAILURE() << "kind " << kind << " accepted";
    } catch (const std::runtime_error &error) {
      EXPECT_THAT(std::string(error.what()), testing::StartsWith("Quorvex error: x:"))
          << error.what();
    }
  }
  EXPECT_EQ(driver.optimizationRound, 2);
}

// Local adjustments on a map that gains one key frame per call; returns the
// window start after each call.
std::vector<int32_t> windowStarts(uint32_t repeatLimit, int32_t lookBack, int calls) {
  odometry::Parameters parameters = solverParameters();
  parameters.slam.bundleAdjustEachKeyframe = true;
  parameters.slam.localBaRepeat = repeatLimit;
  parameters.slam.localBaLookBack = lookBack;
  Driver driver(parameters);
  std::vector<int32_t> starts;
  for (int call = 0; call < calls; ++call) {
    fillMap(driver, {6 + call, 60, 4, 4});
    driver.run(0);
    starts.push_back(driver.localWindowStart);
  }
  if (repeatLimit == 0) {
    EXPECT_EQ(driver.localWindowRepeats, 0);
  }
  return starts;
}

TEST(SyncSlamBase, LocalWindowStartRotates) {
  // Each start serves two adjustments, then moves one key frame on.
  EXPECT_EQ(windowStarts(2, 100, 7), (std::vector<int32_t>{1, 1, 2, 2, 3, 3, 4}));
  EXPECT_EQ(windowStarts(3, 100, 7), (std::vector<int32_t>{1, 1, 1, 2, 2, 2, 3}));
  // A short look-back cuts the start to 3 key frames behind the newest.
  EXPECT_EQ(windowStarts(2, 3, 4), (std::vector<int32_t>{3, 4, 5, 6}));
  // Off: the adjuster picks its own window and the members stay.
  EXPECT_EQ(windowStarts(0, 100, 3), (std::vector<int32_t>{-1, -1, -1}));
}

TEST(SyncSlamBase, MapPointPriorityFormula) {
  Driver driver(solverParameters());
  slam::Map &map = *driver.map;
  ba_scene::addStereoCameras(map);
  for (int32_t k = 1; k <= 3; ++k) {
    map.addKeyFrame(k).time = k;
    map.addMapPoint(k).position = Eigen::Vector3d(5, k, 0);
  }
  // Map point 1: seen by 1, 2 (stereo) and 3; map point 2: by 1 and 2;
  // map point 3: by 1 only.
  for (const auto &[k, m] :
       std::vector<std::pair<int32_t, int32_t>>{{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {1, 3}}) {
    slam::MapPointObservation &observation = map.addObservation(k, m);
    observation.keyPoints.push_back({0, 1.0f, 1.0f});
    if (k == 2 && m == 1) observation.keyPoints.push_back({1, 1.0f, 1.0f});
  }
  slam::MapSlice::Builder builder;
  builder.reset(map).addKeyFrame(1).addKeyFrame(2).addKeyFrame(3);
  driver.optimizationRound = 10;
  driver.lastFixedRound[2] = 7;

  EXPECT_EQ(driver.mapPointPriority(1, builder), 100000.0f + 20000 + 1000 + 30);
  EXPECT_EQ(driver.mapPointPriority(2, builder), 10000.0f + 0 + 20 + 3);
  EXPECT_EQ(driver.mapPointPriority(3, builder), 10000.0f + 1000 + 10);
  EXPECT_EQ(driver.scoredMapPoints.size(), 3u);

  // Without key frame 3 in the slice nobody is seen by the newest key frame.
  builder.reset(map).addKeyFrame(1).addKeyFrame(2);
  EXPECT_EQ(driver.mapPointPriority(1, builder), 20000.0f + 1000 + 20);
}

TEST(SyncSlamBase, FixedHistoryAndDebugObservations) {
  odometry::Parameters parameters = solverParameters();
  parameters.slam.vioBaMaxMapPoints = 30;
  Driver driver(parameters);
  fillMap(driver, {6, 40, 4, 4});
  driver.lastFixedRound[999] = 0;

  // A failed adjustment keeps the history but still refills the debug
  // observations.
  driver.map->keyFrame(1).pose.rotation.coeffs() *= 1e-4;
  EXPECT_EQ(driver.run(1), BundleAdjuster::FAILED);
  EXPECT_EQ(driver.lastFixedRound.size(), 1u);
  EXPECT_FALSE(driver.debugObservations.empty());

  // A map point that is no longer scored loses its entry.
  fillMap(driver, {6, 40, 4, 4});
  const std::vector<int32_t> fixed = {1};
  EXPECT_NE(driver.run(2, &fixed), BundleAdjuster::FAILED);
  EXPECT_EQ(driver.scoredMapPoints.size(), 40u);
  EXPECT_TRUE(driver.lastFixedRound.empty());

  // One debug observation per reprojection term, inliers on an exact map.
  std::size_t terms = 0;
  driver.bundleAdjuster->mapOptimizer().checkObservations(
      *driver.map, [&](int32_t, int32_t, int32_t, bool) { ++terms; });
  EXPECT_EQ(driver.debugObservations.size(), terms);
  for (const slam::MapOptimizer::DebugObservation &observation : driver.debugObservations) {
    EXPECT_FALSE(observation.outlier);
    EXPECT_NEAR((observation.measuredPoint - observation.mapPoint).norm(), 0.0, 1e-3);
    EXPECT_GT((observation.mapPoint - observation.cameraCentre).norm(), 1.0);
  }
}

TEST(SyncSlamBase, NoDebugObservationsWithoutAPublisher) {
  Driver driver(solverParameters(), false);
  fillMap(driver, {6, 40, 4, 4});
  const std::vector<int32_t> fixed = {1};
  EXPECT_NE(driver.run(2, &fixed), BundleAdjuster::FAILED);
  EXPECT_STREQ(driver.bundleAdjuster->stage(), "VIO BA");
  EXPECT_TRUE(driver.debugObservations.empty());
}

TEST(SyncSlamBase, ValidatorSeesOnlySuccessfulAdjustments) {
  odometry::Parameters parameters = solverParameters();
  EXPECT_TRUE(Driver(parameters).calibrationValidator == nullptr);

  char directory[] = "/tmp/quorvex_sync_slam_base_XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  parameters.slam.calibrationValidationPath = std::string(directory) + "/calibration.json";
  parameters.slam.validationMinBinCount = 1;
  Driver driver(parameters);
  ASSERT_TRUE(driver.calibrationValidator != nullptr);

  // A failed adjustment takes no snapshot.
  fillMap(driver, {10, 80, 4, 4, true});
  driver.map->keyFrame(1).pose.rotation.coeffs() *= 1e-4;
  EXPECT_EQ(driver.run(1), BundleAdjuster::FAILED);
  EXPECT_EQ(driver.calibrationValidator->snapshotCount(), 0u);
  EXPECT_EQ(driver.run(0), BundleAdjuster::NOT_IMPROVED);
  EXPECT_EQ(driver.calibrationValidator->snapshotCount(), 0u);

  fillMap(driver, {10, 80, 4, 4, true});
  ba_scene::disturb(*driver.map, 0.02, 0.02, 4);
  EXPECT_EQ(driver.run(1), BundleAdjuster::SUCCESS);
  EXPECT_EQ(driver.calibrationValidator->snapshotCount(), 1u);
  std::remove(parameters.slam.calibrationValidationPath.c_str());
  rmdir(directory);
}

}  // namespace
}  // namespace sync_slam_base_test
