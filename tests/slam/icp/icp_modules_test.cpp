// The ICP layer's modules on hand-made clouds: registry, filters, matcher,
// outlier filters, checkers, transformation and the registration chain.
#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <Eigen/Eigenvalues>

#include "slam/icp/icp_chain.hpp"
#include "slam/icp/icp_scenes.hpp"
#include "slam/icp/modules.hpp"
#include "support/test_support.hpp"

namespace {

using namespace slam::icp;
using quorvex_test::errorOf;

// The exact text of each refusal is compared through errorOf, while the list of registered modules
// is read from stderr, because it is printed there and is not part of the error message. Every
// CaptureStderr must be closed by GetCapturedStderr before the next capture starts.
TEST(IcpModules, UnknownNamesAndParametersAreRefused) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([] { createDataPointsFilter("VoxelGridDataPointsFilter"); }),
            "Quorvex error: unknown ICP module `VoxelGridDataPointsFilter`");
  const std::string listing = testing::internal::GetCapturedStderr();
  // The listing names the registered modules of the kind asked for.
  EXPECT_NE(listing.find("OctreeGridDataPointsFilter"), std::string::npos) << listing;
  EXPECT_NE(listing.find("SpectralDecompositionDataPointsFilter"), std::string::npos);
  // A matcher's name must not show up when a filter was asked for, which proves that the listing
  // is limited to one kind of module.
  EXPECT_EQ(listing.find("KDTreeMatcher"), std::string::npos);

  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([] { createMatcher("BruteForceMatcher"); }),
            "Quorvex error: unknown ICP module `BruteForceMatcher`");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("KDTreeMatcher"), std::string::npos);

  EXPECT_EQ(errorOf([] {
              createMatcher("KDTreeMatcher", {{"maxDistance", "1"}});
            }),
            "Quorvex error: unknown parameter `maxDistance` of ICP module `KDTreeMatcher`");
  // A decimal comma must be refused. A parser that stops at the first bad character would read
  // "0,15" as 0 and silently set a reach of zero.
  EXPECT_THROW(createMatcher("KDTreeMatcher", {{"maxDist", "0,15"}}), std::invalid_argument);
  // The value 1.5 parses as a number, so this refusal comes from the range of the parameter and
  // not from its syntax.
  EXPECT_THROW(createOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", "1.5"}}),
               std::invalid_argument);
  EXPECT_THROW(createErrorMinimizer("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "yes"}}),
               std::invalid_argument);
  for (const char *name : {"CounterTransformationChecker", "DifferentialTransformationChecker",
                           "BoundTransformationChecker"})
    EXPECT_NE(createTransformationChecker(name), nullptr) << name;
  EXPECT_NE(createInspector("PerformanceInspector"), nullptr);
}

// A 4 x 4 x 4 lattice with spacing 0.25 m, each lattice point followed by four
// points at most 2 cm beyond it: a 0.2 m octree leaves 0.1925 m cells that hold
// exactly one lattice point and its satellites.
TEST(IcpModules, OctreeKeepsOnePointPerLeaf) {
  std::mt19937 rng(3);
  // Offsets are strictly positive on every axis, so no satellite falls below its lattice point or
  // coincides with it. The 1 mm minimum is also what lets the coordinate check further down tell
  // the two apart.
  std::uniform_real_distribution<float> jitter(0.001f, 0.02f);
  std::vector<Eigen::Vector3f> points;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) {
        // Lattice coordinates run from 0 to 0.75 and satellites reach about 0.77, so halving that
        // extent twice gives 0.1925 m, the first size under 0.2. Cell borders then lie near
        // 0.1925, 0.385 and 0.5775, clear of the clusters that start at 0.25, 0.5 and 0.75.
        const Eigen::Vector3f lattice(0.25f * i, 0.25f * j, 0.25f * k);
        // The lattice point goes in before its satellites, so cluster c starts at input index 5 *
        // c. The tag comparison below depends on this order.
        points.push_back(lattice);
        for (int s = 0; s < 4; ++s)
          points.push_back(lattice + Eigen::Vector3f(jitter(rng), jitter(rng), jitter(rng)));
      }
  DataPoints input(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    input.features.col(static_cast<Eigen::Index>(i)).head<3>() = points[i];
  // A descriptor travels with its point.
  auto &tag = input.allocateDescriptor("tag", 1);
  // The tag is the input index, so after filtering it tells which input point survived.
  for (Eigen::Index i = 0; i < tag.cols(); ++i) tag(0, i) = static_cast<float>(i);

  const DataPoints out = createDataPointsFilter("OctreeGridDataPointsFilter",
                                                {{"maxSizeByNode", "0.2"}, {"buildParallel", "0"}})
                             ->filter(input);
  ASSERT_EQ(out.size(), 64u);
  for (Eigen::Index c = 0; c < 64; ++c) {
    // The first point of each leaf is its lattice point, in input order.
    EXPECT_EQ(out.findDescriptor("tag")->coeff(0, c), 5.0f * c);
    // The shift of 1e-4 guards against rounding: a coordinate stored just below 0.5 would
    // otherwise give a remainder near 0.25 instead of 0. A satellite is at least 0.001 off and
    // fails the 1e-5 tolerance.
    EXPECT_NEAR(std::fmod(out.features(0, c) + 1e-4f, 0.25f), 1e-4f, 1e-5f);
  }
  // Tiny leaves keep every distinct point.
  EXPECT_EQ(createDataPointsFilter("OctreeGridDataPointsFilter", {{"maxSizeByNode", "0.0001"}})
                ->filter(input)
                .size(),
            points.size());
  // An empty set must pass through as an empty set, although it has no extent to build an octree
  // from.
  EXPECT_EQ(createDataPointsFilter("OctreeGridDataPointsFilter", {{"maxSizeByNode", "0.2"}})
                ->filter(DataPoints())
                .size(),
            0u);
}

TEST(IcpModules, KdTreeMatcherAgreesWithBruteForce) {
  const auto reference = icp_test::toDataPoints(icp_test::sample(icp_test::room(), 3000, 1));
  const auto reading = icp_test::toDataPoints(icp_test::sample(icp_test::room(), 500, 2, 0.05f));
  auto matcher = createMatcher("KDTreeMatcher", {{"knn", "3"}, {"maxDist", "0.08"}});
  // The reference has to be handed over first, since findClosests receives only the reading and
  // answers with column numbers of that reference.
  matcher->init(reference);
  const Matches m = matcher->findClosests(reading);
  ASSERT_EQ(m.ids.rows(), 3);
  ASSERT_EQ(m.ids.cols(), 500);
  // Counts the slots beyond the reach. The final check that it is above zero makes sure the
  // INVALID branch was really exercised by these clouds.
  int invalid = 0;
  for (Eigen::Index j = 0; j < reading.features.cols(); ++j) {
    std::vector<std::pair<float, int>> all;
    for (Eigen::Index i = 0; i < reference.features.cols(); ++i)
      all.emplace_back(
          (reference.features.col(i) - reading.features.col(j)).head<3>().squaredNorm(),
          static_cast<int>(i));
    // Pairs sort by squared distance first and by index second, so entry k is the expected k-th
    // neighbour and row k of the matches must hold the same one, nearest first.
    std::sort(all.begin(), all.end());
    for (int k = 0; k < 3; ++k) {
      // The limit is compared in squared units, 0.08 * 0.08 = 0.0064, because both sides store
      // squared distances. A reading point with only one neighbour in reach must have one valid id
      // followed by two INVALID ones.
      if (all[static_cast<std::size_t>(k)].first < 0.08f * 0.08f) {
        EXPECT_EQ(m.ids(k, j), all[static_cast<std::size_t>(k)].second);
        EXPECT_NEAR(m.squaredDistances(k, j), all[static_cast<std::size_t>(k)].first, 1e-6f);
      } else {
        EXPECT_EQ(m.ids(k, j), Matches::INVALID);
        ++invalid;
      }
    }
  }
  EXPECT_GT(invalid, 0);
}

// Builds one match per reading point, with match i pointing at reference column i. A negative
// distance marks the match as invalid.
Matches handMatches(const std::vector<float> &distances) {
  Matches m;
  m.ids.resize(1, static_cast<Eigen::Index>(distances.size()));
  m.squaredDistances.resize(1, static_cast<Eigen::Index>(distances.size()));
  for (std::size_t i = 0; i < distances.size(); ++i) {
    m.ids(0, static_cast<Eigen::Index>(i)) =
        distances[i] < 0 ? Matches::INVALID : static_cast<int>(i);
    // An invalid entry still gets a plausible value: -1 is stored as 1, the same as a valid
    // distance of 1. A filter therefore has to look at the id and cannot rely on the distance to
    // recognise it.
    m.squaredDistances(0, static_cast<Eigen::Index>(i)) = distances[i] * distances[i];
  }
  return m;
}

TEST(IcpModules, TrimmedFilterKeepsTheClosestRatio) {
  // Ten valid matches (distances 10 down to 1) and one invalid one.
  const Matches m = handMatches({10, 9, 8, 7, 6, 5, 4, 3, 2, 1, -1});
  const DataPoints none;
  const OutlierWeights w =
      createOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", "0.7"}})->compute(none, none, m);
  // Seven of the ten valid matches survive: 0.7 * 10 = 7, which are distances 7 down to 1 at
  // indices 3 to 9. Index 10 has a small stored distance but an invalid id, so its weight is 0.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(w(0, i), (i >= 3 && i < 10) ? 1.0f : 0.0f) << i;
  // Equal distances at the limit are all kept: identical clouds overlap fully.
  const OutlierWeights ties = createOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", "0.5"}})
                                  ->compute(none, none, handMatches({0, 0, 0, 0}));
  // A ratio of 0.5 would keep two of four, but all four sit exactly at the limit of 0, so the
  // comparison with the limit must include equality.
  EXPECT_EQ(ties.sum(), 4.0f);
}

TEST(IcpModules, SurfaceNormalFilterComparesNormalLines) {
  // Reading normals at 0.4, 0.6 and pi - 0.4 rad from the reference's z, a
  // zero normal and a NaN normal.
  const std::vector<float> angles = {0.4f, 0.6f, static_cast<float>(M_PI) - 0.4f};
  DataPoints reading(5), reference(5);
  auto &a = reading.allocateDescriptor("normals", 3);
  auto &b = reference.allocateDescriptor("normals", 3);
  // The third normal points almost opposite to z. Its line is only 0.4 rad away, so it must be
  // accepted just like the first one.
  for (int i = 0; i < 3; ++i) a.col(i) << std::sin(angles[i]), 0, std::cos(angles[i]);
  a.col(4) << NAN, 0, 1;
  // Reference normals have length 2 on purpose. Without normalising, the 0.6 rad case would give 2
  // * cos(0.6) = 1.65, which exceeds cos(0.5) = 0.88, and would be kept wrongly.
  for (int i = 0; i < 5; ++i) b.col(i) << 0, 0, 2;
  const OutlierWeights w = createOutlierFilter("SurfaceNormalOutlierFilter", {{"maxAngle", "0.5"}})
                               ->compute(reading, reference, handMatches({0, 0, 0, 0, 0}));
  EXPECT_EQ(w, (Eigen::MatrixXf(1, 5) << 1, 0, 1, 0, 0).finished());
  EXPECT_EQ(errorOf([&] {
              createOutlierFilter("SurfaceNormalOutlierFilter")
                  ->compute(DataPoints(5), reference, handMatches({0, 0, 0, 0, 0}));
            }),
            "Quorvex error: SurfaceNormalOutlierFilter: normals not found in descriptors.");
}

// Rotates by `angle` about z and then shifts by `x`. The translation is set directly in the last
// column, so the rotation does not turn it.
Transform moveBy(float x, float angle = 0.0f) {
  Transform t = Transform::Identity();
  t.topLeftCorner<3, 3>() = Eigen::AngleAxisf(angle, Eigen::Vector3f::UnitZ()).toRotationMatrix();
  t(0, 3) = x;
  return t;
}

TEST(IcpModules, CheckersStopAndGiveUp) {
  bool iterate = true;
  auto counter =
      createTransformationChecker("CounterTransformationChecker", {{"maxIterationCount", "3"}});
  counter->init(Transform::Identity());
  for (int i = 1; i <= 3; ++i) {
    // The flag is looked at before each check, so it must survive the first two checks and be
    // cleared by the third.
    EXPECT_TRUE(iterate) << i;
    counter->check(Transform::Identity(), iterate);
  }
  EXPECT_FALSE(iterate);

  // Steps of 1 cm, then of 0.1 mm: the mean of the last three steps falls
  // below 1 mm on the third small step.
  auto differential =
      createTransformationChecker("DifferentialTransformationChecker",
                                  {{"minDiffRotErr", "0.001"}, {"minDiffTransErr", "0.001"}});
  differential->init(Transform::Identity());
  iterate = true;
  float x = 0.0f;
  // Checkers receive the accumulated transform, not the step, hence the running sum in x. The step
  // is the difference between successive calls.
  for (int i = 0; i < 5; ++i) differential->check(moveBy(x += 0.01f), iterate);
  EXPECT_TRUE(iterate);
  // After two small steps the window still holds one of 10 mm: (10 + 0.1 + 0.1) / 3 = 3.4 mm,
  // above the 1 mm limit. The third small step pushes it out and the mean drops to 0.1 mm.
  differential->check(moveBy(x += 0.0001f), iterate);
  differential->check(moveBy(x += 0.0001f), iterate);
  EXPECT_TRUE(iterate);
  differential->check(moveBy(x += 0.0001f), iterate);
  EXPECT_FALSE(iterate);
  // Small translations but a large rotation step keep it going.
  differential->init(Transform::Identity());
  iterate = true;
  // The translation never changes, but each step turns by 0.01 rad, ten times the rotation limit.
  // Both limits must be met before iteration stops.
  for (int i = 1; i <= 4; ++i) differential->check(moveBy(0.0f, 0.01f * i), iterate);
  EXPECT_TRUE(iterate);

  auto bound = createTransformationChecker(
      "BoundTransformationChecker", {{"maxRotationNorm", "0.1"}, {"maxTranslationNorm", "0.3"}});
  // Bounds are measured from the transform given to init, not from the identity: 1.29 is a move of
  // 0.29 and passes, 1.31 is one of 0.31 and throws.
  bound->init(moveBy(1.0f));
  iterate = true;
  EXPECT_NO_THROW(bound->check(moveBy(1.29f), iterate));
  EXPECT_NO_THROW(bound->check(moveBy(1.0f, 0.09f), iterate));
  EXPECT_THROW(bound->check(moveBy(1.31f), iterate), ConvergenceError);
  EXPECT_THROW(bound->check(moveBy(1.0f, 0.11f), iterate), ConvergenceError);
  // This checker reports trouble only by throwing and leaves the flag untouched, even when a bound
  // is exceeded.
  EXPECT_TRUE(iterate);
}

TEST(IcpModules, RigidTransformationMovesPointsAndNormals) {
  auto rigid = createTransformation("RigidTransformation");
  DataPoints set(1);
  set.features.col(0) << 1, 0, 0, 1;
  set.allocateDescriptor("normals", 3).col(0) << 1, 0, 0;
  // A quarter turn takes (1, 0, 0) to (0, 1, 0), and the shift then gives (2, 1, 0). The normal
  // takes the rotation alone and must end at (0, 1, 0).
  const Transform t = moveBy(2.0f, static_cast<float>(M_PI / 2));
  const DataPoints out = rigid->compute(set, t);
  EXPECT_TRUE(out.features.col(0).isApprox(Eigen::Vector4f(2, 1, 0, 1), 1e-6f));
  EXPECT_TRUE(out.findDescriptor("normals")->col(0).isApprox(Eigen::Vector3f(0, 1, 0), 1e-6f));

  Transform skewed = t;
  // Changing one off-diagonal entry makes the upper block no longer orthonormal, while the
  // translation stays as it was.
  skewed(0, 1) += 0.05f;
  EXPECT_TRUE(rigid->checkParameters(t));
  EXPECT_FALSE(rigid->checkParameters(skewed));
  const Transform corrected = rigid->correctParameters(skewed);
  EXPECT_TRUE(rigid->checkParameters(corrected));
  EXPECT_NEAR(corrected(0, 3), 2.0f, 1e-6f);
  // The transformation does not repair a skewed matrix by itself: callers must use
  // correctParameters first or get an error.
  EXPECT_THROW(rigid->compute(set, skewed), TransformationError);
  Transform nan = t;
  // NaN needs its own case because every ordered comparison with it is false, so a test of the
  // form "deviation above the limit" would let it through.
  nan(0, 0) = NAN;
  EXPECT_THROW(rigid->compute(set, nan), TransformationError);
}

TEST(IcpModules, NormalEstimationFindsPlaneNormals) {
  // A 1 m floor sampled densely and a 1 m line along x above it.
  icp_test::Sample s = icp_test::sample(icp_test::onePlane(), 2000, 4);
  for (int i = 0; i < 200; ++i) {
    s.points.emplace_back(-0.5f + 0.005f * i, 0.0f, 1.0f);
    // Placeholder normals keep both arrays the same length.
    s.normals.emplace_back(0, 0, 0);
  }
  // The sensor above the floor: oriented normals point up.
  for (auto &p : s.points) p.z() -= 2.0f;
  const DataPoints input = icp_test::toDataPoints(s, false);

  // The inner filter runs first, so the observation directions are already attached to the points
  // when the normals are oriented in the next step.
  DataPoints withNormals =
      createDataPointsFilter("SurfaceNormalDataPointsFilter", {{"knn", "7"}, {"maxDist", "0.2"}})
          ->filter(createDataPointsFilter("ObservationDirectionDataPointsFilter")->filter(input));
  withNormals = createDataPointsFilter("OrientNormalsDataPointsFilter")->filter(withNormals);
  const auto &n = *withNormals.findDescriptor("normals");
  // Only the first 2000 points are checked, as they are the floor. The line points that follow
  // have no unique normal.
  for (Eigen::Index i = 0; i < 2000; ++i) ASSERT_GT(n(2, i), 0.99f) << i;

  // Structure sampling: the floor keeps one point per 0.1 m cell at most,
  // every kept floor point has the floor normal turned towards the origin,
  // and the line keeps more points per metre than the floor per cell row.
  const DataPoints spectral = createDataPointsFilter("SpectralDecompositionDataPointsFilter",
                                                     {{"knn", "10"}, {"sigma", "0.1"}})
                                  ->filter(input);
  const auto &sn = *spectral.findDescriptor("normals");
  int floor = 0, line = 0;
  for (Eigen::Index i = 0; i < spectral.features.cols(); ++i) {
    // After the shift the line lies at z = -1 and the floor near -2, so -1.5 separates them.
    if (spectral.features(2, i) < -1.5f) {
      ++floor;
      EXPECT_GT(sn(2, i), 0.99f);
    } else {
      ++line;
    }
  }
  EXPECT_LE(floor, 21 * 21);
  EXPECT_GT(floor, 250);
  EXPECT_GE(line, 19);
  EXPECT_LT(spectral.size(), input.size() / 3);

  // Points without a usable neighbourhood get the zero normal and are removed.
  DataPoints lonely(2);
  lonely.features.col(1) << 5, 5, 5, 1;
  const DataPoints est = createDataPointsFilter("SurfaceNormalDataPointsFilter")->filter(lonely);
  EXPECT_EQ(createRemovePointsWithoutNormalsFilter()->filter(est).size(), 0u);
  DataPoints nanNormal = est;
  nanNormal.findDescriptor("normals")->col(0) << NAN, 0, 0;
  // Only the exact zero normal counts as missing here. The point with the NaN normal stays, so
  // this filter does not clear away NaN normals.
  EXPECT_EQ(createRemovePointsWithoutNormalsFilter()->filter(nanNormal).size(), 1u);
  EXPECT_EQ(errorOf([] { createRemovePointsWithoutNormalsFilter()->filter(DataPoints(3)); }),
            "Quorvex error: RemovePointsWithoutNormalsDataPointsFilter: normals not found in "
            "descriptors.");
}

// The chain with a given minimiser on a cloud moved by a known transform.
struct ChainCase {
  const char *minimizer;
  bool force4Dof;
  // Maps the reading's coordinates into those of the reference, which is what the chain is
  // expected to return.
  util::SE3d truth;
  // Point-to-point has no normals to slide along: on another sample of the
  // planes it settles millimetres off, so its reading is the same points with
  // their own noise.
  bool samePoints;
};

class IcpChainRecovers : public testing::TestWithParam<ChainCase> {};

TEST_P(IcpChainRecovers, KnownTransformWithNoiseAndOutliers) {
  const ChainCase &c = GetParam();
  std::mt19937 rng(14);
  std::normal_distribution<float> noise(0.0f, 0.002f);
  // Takes the sample by value, so `base` stays clean, but shares the generator, so each call draws
  // new noise. Even with samePoints the two clouds never match exactly.
  auto noisy = [&](icp_test::Sample s) {
    for (auto &p : s.points) p += Eigen::Vector3f(noise(rng), noise(rng), noise(rng));
    return s;
  };
  const icp_test::Sample base = icp_test::sample(icp_test::threePlanes(), 2000, 11);
  const icp_test::Sample reference = noisy(base);
  // The reading: the same planes (another sample unless samePoints) with 5%
  // outliers, seen from a sensor displaced by the transform.
  icp_test::Sample local =
      noisy(c.samePoints ? base : icp_test::sample(icp_test::threePlanes(), 2000, 12));
  icp_test::addOutliers(local, 100, 13, {0.2f, 0.2f, 0.2f}, {2.0f, 2.0f, 2.0f});
  // Moving by the inverse makes `truth` itself the motion that brings the reading back onto the
  // reference, so the result can be compared with it directly.
  const icp_test::Sample reading = icp_test::moved(local, c.truth.inverse());

  IcpChain chain;
  chain.matcher = createMatcher("KDTreeMatcher", {{"maxDist", "0.5"}});
  ModuleParameters minimizerParameters;
  if (c.force4Dof) minimizerParameters["force4DOF"] = "1";
  chain.errorMinimizer = createErrorMinimizer(c.minimizer, minimizerParameters);
  // The chain comes with checkers of its own. They are dropped so that only the three added below
  // decide when to stop.
  chain.checkers.clear();
  chain.checkers.push_back(
      createTransformationChecker("CounterTransformationChecker", {{"maxIterationCount", "60"}}));
  chain.checkers.push_back(
      createTransformationChecker("DifferentialTransformationChecker",
                                  {{"minDiffRotErr", "0.00001"}, {"minDiffTransErr", "0.00001"}}));
  // The bounds must leave room for the true motion: the largest case has a translation of about
  // 0.15 m and a rotation well below 0.78 rad.
  chain.checkers.push_back(createTransformationChecker(
      "BoundTransformationChecker", {{"maxRotationNorm", "0.78"}, {"maxTranslationNorm", "0.35"}}));
  const Transform t =
      chain.compute(icp_test::toDataPoints(reading), icp_test::toDataPoints(reference));
  const util::SE3d found = util::SE3d::fromMatrix(t.cast<double>());
  // Single precision with noise and outliers: millimetres.
  EXPECT_LT(icp_test::distance(found, c.truth), 0.002) << found.translation.transpose();
  EXPECT_LT(icp_test::angleDegrees(found, c.truth), 0.1);
  EXPECT_GT(chain.iterationCount(), 2) << "iterations";

  // Three orthogonal planes constrain every translation.
  const Eigen::Matrix3d block = chain.errorMinimizer->covariance().bottomRightCorner<3, 3>();
  // Eigenvalues come in increasing order, so ev[0] / ev[2] compares the best constrained direction
  // with the worst. It is near 1 when all translations are held equally well.
  const Eigen::Vector3d ev = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(block).eigenvalues();
  EXPECT_GT(ev[0] / ev[2], 0.3) << ev.transpose();
}

// The case with force4DOF uses a pose whose first two angles are zero, since a solution limited to
// yaw and translation could not recover a tilt.
INSTANTIATE_TEST_SUITE_P(
    Minimizers, IcpChainRecovers,
    testing::Values(ChainCase{"PointToPlaneWithCovErrorMinimizer", false,
                              icp_test::pose(0.05, -0.04, 0.1, {0.12, -0.08, 0.05}), false},
                    ChainCase{"PointToPlaneWithCovErrorMinimizer", true,
                              icp_test::pose(0.0, 0.0, 0.12, {-0.1, 0.09, 0.06}), false},
                    ChainCase{"PointToPointWithCovErrorMinimizer", false,
                              icp_test::pose(0.03, 0.02, -0.05, {0.04, 0.03, -0.02}), true}));

TEST(IcpModules, OnePlaneLeavesTranslationUnconstrained) {
  const icp_test::Sample plane = icp_test::sample(icp_test::onePlane(), 2000, 21, 0.002f);
  const icp_test::Sample other = icp_test::sample(icp_test::onePlane(), 2000, 22, 0.002f);
  IcpChain chain;
  chain.errorMinimizer = createErrorMinimizer("PointToPlaneWithCovErrorMinimizer");
  const Transform t = chain.compute(icp_test::toDataPoints(other), icp_test::toDataPoints(plane));
  // The unconstrained directions do not move.
  EXPECT_LT((t.topRightCorner<3, 1>().norm()), 0.01f);
  const Eigen::Matrix3d block = chain.errorMinimizer->covariance().bottomRightCorner<3, 3>();
  const Eigen::Vector3d ev = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(block).eigenvalues();
  // Along the plane the uncertainty is over a thousand times larger than across it. Together with
  // the 0.3 required for three planes, this shows that the ratio separates good geometry from poor
  // geometry.
  EXPECT_LT(ev[0] / ev[2], 1e-3) << ev.transpose();
}

TEST(IcpModules, ChainRefusesTooFewMatchesAndEmptySets) {
  IcpChain chain;
  const auto a = icp_test::toDataPoints(icp_test::sample(icp_test::threePlanes(), 200, 1));
  EXPECT_THROW(chain.compute(DataPoints(), a), ConvergenceError);
  // Nothing within the matcher's reach.
  chain.matcher = createMatcher("KDTreeMatcher", {{"maxDist", "0.1"}});
  const auto far = icp_test::toDataPoints(icp_test::moved(
      icp_test::sample(icp_test::threePlanes(), 200, 2), icp_test::pose(0, 0, 0, {10, 0, 0})));
  // With no match at all the chain must throw. Returning the starting transform would look like a
  // successful registration.
  EXPECT_THROW(chain.compute(far, a), ConvergenceError);
}

}  // namespace
