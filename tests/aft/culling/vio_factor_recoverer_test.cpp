// The VIO factor recoverer: scaling of the linearised marginal and of the
// VIO factors it meets, the caller's map left alone, failures, the debug
// picture, and a recovery through the real factor-graph optimiser.
#include "aft/culling/vio_factor_recoverer.hpp"

#include <gtest/gtest.h>

#include "aft/culling/culling_test_support.hpp"
#include "parameters/parameters.hpp"
#include "slam/debug/debug_publisher.hpp"
#include "support/test_support.hpp"

namespace vio_factor_recoverer_test {
namespace {

using namespace culling_test;

// Key frames 1-2-3 joined by VIO factors, with two map points.
std::unique_ptr<slam::Map> chainMap() {
  auto map = slam::createMap();
  addKeyFrame(*map, 1, -1, {0, 0, 0});
  addKeyFrame(*map, 2, 1, {0.5, 0.1, 0});
  addKeyFrame(*map, 3, 2, {1.0, 0.3, 0.1});
  addVioLink(*map, 1, 2, 11);
  addVioLink(*map, 2, 3, 12);
  // Key frame 2 is listed for both points, so a slice that asks for the map points of key frame 2
  // picks up 7 and 8, although only 8 also lists key frame 1.
  addMapPoint(*map, 7, {2, 0, 1}, {2});
  addMapPoint(*map, 8, {2, 1, 1}, {1, 2});
  return map;
}

// Key frames go in as 1, 3, 2, with the one to be eliminated last. The marginal's variable order
// (3, 1) and the ascending order of the debug picture therefore do not simply repeat the slice
// order.
slam::MapSlice sliceOf(slam::Map &map) {
  slam::MapSlice slice;
  slam::MapSlice::Builder builder;
  builder.reset(map).addCameras(true).addKeyFrame(1).addKeyFrame(3).addKeyFrame(2)
      .addKeyFrameMapPoints(2).build(slice);
  return slice;
}

// Stands in for a marginal over two key frames: 30 = 2 * 15 tangent coordinates, 32 = 2 * 16
// stored ones, since a quaternion takes four numbers for three degrees of freedom. A has more rows
// (36) than columns (30), so AᵀA is symmetric and, for random entries, positive definite. A given
// seed repeats the same prior.
slam::MapPrior randomPrior(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd A(36, 30);
  for (Eigen::Index i = 0; i < A.size(); ++i) A.data()[i] = normal(rng);
  slam::MapPrior prior;
  prior.matrix = A.transpose() * A;
  prior.vector.resize(30);
  for (Eigen::Index i = 0; i < 30; ++i) prior.vector(i) = normal(rng);
  prior.linearizationPoint = Eigen::VectorXd::Zero(32);
  return prior;
}

TEST(VioFactorRecoverer, ReturnsTheLinearisedMarginalTimes4s) {
  // The factor 4s is 1 for the first scale and 8 for the second. Both are powers of two, so the
  // multiplication does not round and the results can be compared exactly.
  for (const float scale : {0.25f, 2.0f}) {
    odometry::Parameters parameters;
    parameters.slam.recoveredFactorScale = scale;
    parameters.slam.factorRecoveryMaxIterations = 7;
    ScriptedOptimizer *optimizer = nullptr;
    std::unique_ptr<slam::Map> map = chainMap();
    // No VIO factor in the slice: the links are IMU factors.
    for (auto &entry : map->keyFrameLinks()) entry.second.kind = slam::KeyFrameLink::RECOVERED_IMU;
    auto recoverer = aft::createVioFactorRecoverer(parameters, scripted(optimizer));
    // The pointer is null until scripted() has run, so the answer can only be set once the
    // recoverer has been created.
    optimizer->answer = randomPrior(5);
    const slam::MapSlice slice = sliceOf(*map);

    slam::VioFactorPayload out;
    ASSERT_TRUE(recoverer->recover(*map, slice, 1, 3, out, nullptr, false));
    EXPECT_EQ(optimizer->optimizeCalls, 0);
    // The later key frame comes first. The rows and columns of the marginal follow this order, and
    // the dense check in the last test lays out its tangent the same way.
    EXPECT_EQ(optimizer->lastVariables,
              (std::vector<slam::VariableId>{{slam::VariableId::KEY_FRAME_POSE, 3},
                                             {slam::VariableId::KEY_FRAME_POSE, 1}}));
    EXPECT_EQ(optimizer->lastBound, parameters.slam.recoveryThresholdA);

    // The expectation runs the same linearisation helper on the same marginal, so this test pins
    // the scaling and the arguments, not the linearisation itself. Only S and c take the factor;
    // qRef and B must come through unchanged.
    slam::ProblemAdapter::ResidualBlock::VioFactor expected;
    ASSERT_TRUE(aft::mapCullingHelpers::linearizeRecoveredFactor(
        map->keyFrame(1).pose, map->keyFrame(3).pose, velocityBias(*map, 1),
        velocityBias(*map, 3), optimizer->answer->matrix, optimizer->answer->vector, expected));
    const double factor = 4.0 * scale;
    for (size_t i = 0; i < out.S.size(); ++i) ASSERT_EQ(out.S[i], factor * expected.S[i]) << i;
    for (size_t i = 0; i < out.c.size(); ++i) ASSERT_EQ(out.c[i], factor * expected.c[i]) << i;
    EXPECT_EQ(out.qRef, expected.qRef);
    EXPECT_EQ(out.B, expected.B);
  }
}

TEST(VioFactorRecoverer, WeakensVioFactorsOnItsCopyOnly) {
  odometry::Parameters parameters;
  parameters.slam.recoveredFactorScale = 0.5f;
  ScriptedOptimizer *optimizer = nullptr;
  std::unique_ptr<slam::Map> map = chainMap();
  const std::string before = snapshot(*map);
  auto recoverer = aft::createVioFactorRecoverer(parameters, scripted(optimizer));
  optimizer->answer = randomPrior(6);
  // A copy by value, taken before the recovery, so that the comparison below does not depend on
  // the map staying untouched.
  const slam::VioFactorPayload original = map->keyFrameLink(1, 2).vioFactor;
  std::array<double, 26 * 26> seen{};
  // Runs while the recoverer marginalises, the moment at which its working copy can be looked at.
  // A failed ASSERT in here leaves only the lambda; seen then stays all zero, and the comparison
  // after the recovery fails as well for any nonzero entry of S.
  optimizer->onMarginalize = [&](slam::Map &work) {
    ASSERT_NE(&work, map.get());
    seen = work.keyFrameLink(1, 2).vioFactor.S;
  };
  slam::VioFactorPayload out;
  util::SE3d pose;
  ASSERT_TRUE(recoverer->recover(*map, sliceOf(*map), 1, 3, out, &pose, true));
  // With s = 0.5 the divisor is 4 * 0.5 = 2, the same number by which the recovered factor is
  // multiplied on the way out.
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_DOUBLE_EQ(seen[i], original.S[i] / 2.0) << i;
  // The optimisation holds the first key frame and leaves its heading free.
  EXPECT_EQ(optimizer->optimizeCalls, 1);
  EXPECT_EQ(optimizer->optimizedSlice.anchorKeyFrame, 1);
  EXPECT_FALSE(optimizer->optimizedSlice.fixInertialAnchor);
  EXPECT_EQ(optimizer->marginalizedSlice.anchorKeyFrame, -1);  // the caller's slice
  EXPECT_EQ(snapshot(*map), before);
}

TEST(VioFactorRecoverer, FailuresReportFalse) {
  odometry::Parameters parameters;
  ScriptedOptimizer *optimizer = nullptr;
  std::unique_ptr<slam::Map> map = chainMap();
  auto recoverer = aft::createVioFactorRecoverer(parameters, scripted(optimizer));
  slam::VioFactorPayload out;
  optimizer->optimizeStatus = slam::MapOptimizer::FAILED;
  EXPECT_FALSE(recoverer->recover(*map, sliceOf(*map), 1, 3, out, nullptr, true));
  // A failed optimisation ends the recovery before the marginalisation is reached.
  EXPECT_EQ(optimizer->marginalizeCalls, 0);
  optimizer->optimizeStatus = slam::MapOptimizer::NOT_IMPROVED;
  optimizer->marginalizeResult = false;
  EXPECT_FALSE(recoverer->recover(*map, sliceOf(*map), 1, 3, out, nullptr, true));
  // An empty marginal cannot be linearised into a factor.
  optimizer->marginalizeResult = true;
  optimizer->answer = slam::MapPrior();
  EXPECT_FALSE(recoverer->recover(*map, sliceOf(*map), 1, 3, out, nullptr, false));

  // A zero scale is refused when the recoverer is created, not at the first recovery.
  parameters.slam.recoveredFactorScale = 0.0f;
  EXPECT_EQ(quorvex_test::errorOf([&] { aft::createVioFactorRecoverer(parameters); }),
            "Quorvex error: Invalid value for recoveredFactorScale: 0");
}

// Keeps the ids and flags in the order of the calls and drops the other arguments, so the test can
// compare whole lists, order included.
struct RecordingPublisher : slam::DebugPublisher {
  std::vector<std::pair<int, int>> keyFrames;
  std::vector<std::pair<int, int>> mapPoints;
  void publishKeyFrame(int id, double, const Eigen::Matrix4d &, int flags) override {
    keyFrames.emplace_back(id, flags);
  }
  void publishMapPoint(int id, const slam::MapPoint &, int flags) override {
    mapPoints.emplace_back(id, flags);
  }
};

TEST(VioFactorRecoverer, PublishesItsWorkMapWithShiftedIds) {
  odometry::Parameters parameters;
  ScriptedOptimizer *optimizer = nullptr;
  std::unique_ptr<slam::Map> map = chainMap();
  auto recoverer = aft::createVioFactorRecoverer(parameters, scripted(optimizer));
  RecordingPublisher publisher;
  // Before the first recovery there is no work map, so nothing is published; a null publisher is
  // accepted too.
  recoverer->publishDebug(&publisher);
  recoverer->publishDebug(nullptr);
  EXPECT_TRUE(publisher.keyFrames.empty());

  // The marginalisation is made to fail, yet the work map must still be there to publish
  // afterwards: the debug picture does not depend on a successful recovery.
  optimizer->marginalizeResult = false;
  slam::VioFactorPayload out;
  recoverer->recover(*map, sliceOf(*map), 1, 3, out, nullptr, false);
  recoverer->publishDebug(&publisher);
  // Key frame ids are lowered by 100000, so 1 becomes -99999, while map points keep their own ids.
  // Key frames 1 and 3, the ends of the new factor, carry 64 on top of 256; the eliminated key
  // frame 2 does not.
  EXPECT_EQ(publisher.keyFrames, (std::vector<std::pair<int, int>>{
                                     {1 - 100000, 256 | 64}, {2 - 100000, 256}, {3 - 100000, 256 | 64}}));
  EXPECT_EQ(publisher.mapPoints, (std::vector<std::pair<int, int>>{{7, 1024}, {8, 1024}}));
}

TEST(VioFactorRecoverer, RecoversThroughTheFactorGraphOptimiser) {
  odometry::Parameters parameters;
  // The oldest key frame of a problem without prior gets a gravity prior of
  // this weight; negligible here, so the two factors alone are the truth.
  parameters.odometry.factorGraphPositionNoise = 1e12;
  std::unique_ptr<slam::Map> map = chainMap();
  const std::string before = snapshot(*map);
  auto recoverer = aft::createVioFactorRecoverer(parameters);
  slam::MapSlice slice;
  slam::MapSlice::Builder builder;
  // No map points are added here, unlike in sliceOf, so the two VIO factors are the information
  // that the dense computation below has to reproduce.
  builder.reset(*map).addCameras(true).addKeyFrame(1).addKeyFrame(3).addKeyFrame(2).build(slice);

  slam::VioFactorPayload out;
  util::SE3d pose;
  ASSERT_TRUE(recoverer->recover(*map, slice, 1, 3, out, &pose, false));
  // Without optimisation the returned pose is that of key frame 3 exactly as stored, hence the
  // comparison without tolerance.
  EXPECT_EQ(pose.translation, map->keyFrame(3).pose.translation);
  EXPECT_EQ(pose.rotation.coeffs(), map->keyFrame(3).pose.rotation.coeffs());
  ASSERT_TRUE(recoverer->recover(*map, slice, 1, 3, out, &pose, true));
  EXPECT_EQ(snapshot(*map), before);

  // Without optimisation the recovered factor carries exactly the dense
  // marginal of the two factors onto key frames 3 and 1 (2 eliminated).
  ASSERT_TRUE(recoverer->recover(*map, slice, 1, 3, out, nullptr, false));
  // Three key frames of 15 tangent coordinates each: key frame 3 starts at column 0, key frame 1
  // at 15 and key frame 2 at 30.
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(45, 45);
  Eigen::VectorXd g = Eigen::VectorXd::Zero(45);
  // Tangent order 3, 1, 2.
  const auto add = [&](int32_t earlier, int32_t later, int earlierAt, int laterAt) {
    Eigen::Matrix<double, 26, 1> r;
    Eigen::Matrix<double, 26, 30> J;
    vioResidual(*map, earlier, later, map->keyFrameLink(earlier, later).vioFactor, r, J);
    Eigen::Matrix<double, 26, 45> full = Eigen::Matrix<double, 26, 45>::Zero();
    // vioResidual puts the later key frame in the left 15 columns of J and the earlier one in the
    // right 15. Each half moves to its key frame's place in the 45 columns, and the products then
    // add up the normal equations of both factors.
    full.middleCols<15>(laterAt) = J.leftCols<15>();
    full.middleCols<15>(earlierAt) = J.rightCols<15>();
    H += full.transpose() * full;
    g += full.transpose() * r;
  };
  add(1, 2, 15, 30);
  add(2, 3, 30, 0);
  std::vector<int> kept(30);
  // Columns 0 to 29 are key frames 3 and 1. Key frame 2 was placed last, so the Schur complement
  // eliminates columns 30 to 44.
  for (int i = 0; i < 30; ++i) kept[i] = i;
  Eigen::MatrixXd Hm;
  Eigen::VectorXd gm;
  schurComplement(H, g, kept, Hm, gm);

  Eigen::Matrix<double, 26, 1> r;
  Eigen::Matrix<double, 26, 30> J;
  // For the factor from 1 to 3, J already has key frame 3 on the left and 1 on the right, which is
  // the order of Hm, so no columns need moving.
  vioResidual(*map, 1, 3, out, r, J);
  const double scale = Hm.cwiseAbs().maxCoeff();
  // Compared as JᵀJ and Jᵀr because a square root of the information is not unique: an orthogonal
  // turn of the rows changes J but not these products. The tolerance is relative to the largest
  // entry, with a floor of 1 for the gradient in case it is close to zero.
  EXPECT_LT((J.transpose() * J - Hm).cwiseAbs().maxCoeff(), 1e-5 * scale);
  EXPECT_LT((J.transpose() * r - gm).cwiseAbs().maxCoeff(), 1e-5 * std::max(1.0, gm.norm()));
}

}  // namespace
}  // namespace vio_factor_recoverer_test
