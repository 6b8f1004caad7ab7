// Velocity pseudo-measurements from pose positions: the spacing rules, the
// permanent switch-off by a real velocity, and the difference quotient on a
// real trajectory.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "odometry/fusion/velocity_generator.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "synthetic/trajectory.hpp"
#include "util/pose_sample.hpp"

namespace velocity_generator_test {
namespace {

// Only time and position are set; the other fields keep what PoseSample gives them by default,
// since these tests vary nothing else.
slam::PoseSample poseAt(double time, const Eigen::Vector3d &position) {
  slam::PoseSample sample;
  sample.time = time;
  sample.position = position;
  return sample;
}

// Position along x at 1 m/s.
Eigen::Vector3d positionAt(double time) { return Eigen::Vector3d(time, 0, 0); }

// The poses are added in the order of poseTimes, which need not be sorted, and generate then runs
// once at generateTime.
struct SpacingCase {
  const char *name;
  std::vector<double> poseTimes;
  double generateTime;
  bool expectVelocity;
};

TEST(VelocityGenerator, SpacingRules) {
  const std::vector<SpacingCase> cases = {
      {"1.9 s apart", {0.0, 1.9}, 1.9, false},
      {"exactly 2.0 s apart", {0.0, 1.9, 2.0}, 2.0, true},
      {"6.5 s apart", {0.0, 6.5}, 6.5, false},
      {"6.0 s apart", {0.0, 6.0}, 6.0, true},
      {"a single pose", {1.0}, 1.0, false},
      {"out of order ignored", {0.0, 2.0, 1.0}, 2.0, true},
      // The 7.2 s horizon drops the only older pose before generating.
      {"dropped by the horizon", {0.0, 7.3}, 7.3, false},
  };
  odometry::Parameters parameters;
  for (const SpacingCase &c : cases) {
    SCOPED_TRACE(c.name);
    auto generator = odometry::VelocityGenerator::create(parameters);
    for (double t : c.poseTimes) generator->addPose(poseAt(t, positionAt(t)));
    std::optional<odometry::VelocitySample> slot;
    generator->generate(c.generateTime, slot);
    ASSERT_EQ(slot.has_value(), c.expectVelocity);
    // The assertion above has already settled that no velocity was due here, and reading an empty
    // optional would be undefined.
    if (!slot) continue;
    EXPECT_EQ(slot->time, c.generateTime);  // the newest pose time in every case here
    EXPECT_TRUE(slot->flag);
    EXPECT_EQ(slot->covariance, Eigen::Matrix3d::Identity());
    EXPECT_NEAR(slot->velocity.x(), 1.0, 1e-12);
    EXPECT_NEAR(slot->velocity.y(), 0.0, 1e-12);
  }
}

// The second pose at 2.0 s lies 100 m off in y. Had it replaced the first one, the velocity would
// be (1, 50, 0) instead of (2 - 0) / 2 = 1 along x alone.
TEST(VelocityGenerator, APoseAtTheNewestTimeIsIgnored) {
  odometry::Parameters parameters;
  auto generator = odometry::VelocityGenerator::create(parameters);
  generator->addPose(poseAt(0.0, Eigen::Vector3d(0, 0, 0)));
  generator->addPose(poseAt(2.0, Eigen::Vector3d(2, 0, 0)));
  generator->addPose(poseAt(2.0, Eigen::Vector3d(2, 100, 0)));
  std::optional<odometry::VelocitySample> slot;
  generator->generate(2.0, slot);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->velocity, Eigen::Vector3d(1, 0, 0));
}

// At 4.0 s the poses at 0.0 and 1.0 are at least 2 s back and the newer one has to win: (16 - 10)
// / (4 - 1) = 2. The pose at 0.0 would give 16 / 4 = 4 and the one at 3.0, only 1 s back, would
// give 5.
TEST(VelocityGenerator, ChoosesTheNewestPoseAtLeastOneSpacingBack) {
  odometry::Parameters parameters;
  auto generator = odometry::VelocityGenerator::create(parameters);
  // Different speeds per stretch: only the pair (1.0, 4.0) gives 2 m/s.
  generator->addPose(poseAt(0.0, Eigen::Vector3d(0, 0, 0)));
  generator->addPose(poseAt(1.0, Eigen::Vector3d(10, 0, 0)));
  generator->addPose(poseAt(3.0, Eigen::Vector3d(11, 0, 0)));
  generator->addPose(poseAt(4.0, Eigen::Vector3d(16, 0, 0)));
  std::optional<odometry::VelocitySample> slot;
  generator->generate(4.0, slot);
  ASSERT_TRUE(slot);
  EXPECT_NEAR(slot->velocity.x(), 2.0, 1e-12);
}

TEST(VelocityGenerator, HorizonDropsOldPosesOnAddAndGenerate) {
  odometry::Parameters parameters;
  auto generator = odometry::VelocityGenerator::create(parameters);
  generator->addPose(poseAt(0.0, positionAt(0.0)));
  generator->addPose(poseAt(5.0, positionAt(5.0)));
  std::optional<odometry::VelocitySample> slot;
  generator->generate(5.0, slot);
  ASSERT_TRUE(slot);
  // At 7.3 s the pose at 0 s is beyond the horizon: nothing is generated,
  // and it does not come back.
  slot.reset();
  // No pose has been added since 5.0 s, so here the generate time alone moves the horizon. Only
  // the pose at 5.0 s remains, and one pose makes no pair.
  generator->generate(7.3, slot);
  EXPECT_FALSE(slot);
  generator->addPose(poseAt(7.3, positionAt(7.3)));
  generator->generate(7.3, slot);
  ASSERT_TRUE(slot);
  EXPECT_NEAR(slot->velocity.x(), 1.0, 1e-12);  // from the pose at 5.0 s
}

TEST(VelocityGenerator, RealVelocityDisablesForGoodUntilReenabled) {
  odometry::Parameters parameters;
  auto generator = odometry::VelocityGenerator::create(parameters);
  generator->addPose(poseAt(0.0, positionAt(0.0)));
  generator->addPose(poseAt(2.0, positionAt(2.0)));

  // A slot that already holds a sample when generate is called counts as a real velocity.
  std::optional<odometry::VelocitySample> real = odometry::VelocitySample{};
  real->velocity = Eigen::Vector3d(5, 5, 5);
  // The poses at 0 and 2 s would be enough to generate 1 m/s, so the unchanged (5, 5, 5) shows
  // that the given sample wins. Its flag reads false, where generated samples carry true.
  generator->generate(2.0, real);
  EXPECT_FALSE(real->flag);
  EXPECT_EQ(real->velocity, Eigen::Vector3d(5, 5, 5));  // left as given

  // At each of these times an older pose within the allowed spacing exists, for example 0.0 for
  // 3.0 and 2.0 for 4.0. The empty slots thus come from the switch-off and not from the spacing
  // rules.
  for (double t : {3.0, 4.0, 5.0}) {
    generator->addPose(poseAt(t, positionAt(t)));
    std::optional<odometry::VelocitySample> slot;
    generator->generate(t, slot);
    EXPECT_FALSE(slot) << t;
  }
  generator->setEnabled(true);
  std::optional<odometry::VelocitySample> slot;
  // No pose is added after re-enabling, so the generator has to work from those it already holds.
  generator->generate(5.0, slot);
  EXPECT_TRUE(slot);
}

// The generator is compared with a plain backward search over all poses given so far. The search
// needs neither the upper spacing limit nor the horizon, because at 10 Hz the newest match is only
// slightly more than 2 s old.
TEST(VelocityGenerator, EqualsTheDifferenceQuotientOfRealGroundTruth) {
  QUORVEX_REQUIRE_DATA(data, "euroc-v1-01-motion");
  const synthetic::GroundTruth truth =
      synthetic::readEurocGroundTruth(data + "/mav0/gt0/data.csv");
  ASSERT_GT(truth.samples.size(), 400u);

  odometry::Parameters parameters;
  auto generator = odometry::VelocityGenerator::create(parameters);
  // Poses at 10 Hz (every fourth 40 Hz row), as a positioning system would give.
  std::vector<const synthetic::GroundTruthSample *> given;
  int generated = 0;
  for (size_t i = 0; i < 400; i += 4) {
    const synthetic::GroundTruthSample &s = truth.samples[i];
    // The pointers stay valid because truth is const and its sample vector never reallocates.
    given.push_back(&s);
    generator->addPose(poseAt(s.time, s.position));
    std::optional<odometry::VelocitySample> slot;
    generator->generate(s.time, slot);
    // The newest earlier given pose at least 2 s older.
    const synthetic::GroundTruthSample *older = nullptr;
    // Starting one past rbegin skips the pose that was just added, which is the one being
    // differenced.
    for (auto it = given.rbegin() + 1; it != given.rend(); ++it) {
      if (s.time - (*it)->time >= 2.0) {
        older = *it;
        break;
      }
    }
    ASSERT_EQ(slot.has_value(), older != nullptr) << s.time;
    if (!older) continue;
    ++generated;
    const Eigen::Vector3d expected = (s.position - older->position) / (s.time - older->time);
    EXPECT_LT((slot->velocity - expected).norm(), 1e-12);
    EXPECT_EQ(slot->time, s.time);
  }
  // Without this the test would also pass if neither side ever found a pair. The 400 rows span
  // about 10 s, so roughly 80 of the 100 poses have a partner 2 s back.
  EXPECT_GT(generated, 50);
}

}  // namespace
}  // namespace velocity_generator_test
