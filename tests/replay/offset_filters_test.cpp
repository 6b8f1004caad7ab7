// The pose, heading and velocity offset filters against util::GnssConverter.
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replay/offset_filters.hpp"
#include "replay/replay_test_support.hpp"
#include "util/gnss_converter.hpp"

namespace offset_filters_test {
namespace {

using odometry::InputRecord;
using replay_test::ScriptedSource;

// The altitude of 200 m is the base for the percentage offsets below: 10% is 20 m.
const quorvex::WgsCoordinates ORIGIN{60.17, 24.94, 200.0};

// A global pose at an east-north-up position relative to ORIGIN.
InputRecord poseAt(const Eigen::Vector3d &enu, quorvex::Quaternion orientation = {},
                   quorvex::GlobalPoseKind kind = quorvex::GlobalPoseKind::GNSS) {
  // An orientation left at {} is all zeros, which stands for a pose without one.
  InputRecord r;
  r.time = 1.0;
  r.globalPoseInput = quorvex::InputGlobalPose{};
  r.globalPoseInput->coordinates = util::GnssConverter(ORIGIN).enuToWgs(enu);
  r.globalPoseInput->enuOrientation = orientation;
  // Unequal variances make a quarter turn visible as a swap of the first two diagonal entries.
  r.globalPoseInput->enuPositionCovariance = {{{4, 0, 0}, {0, 1, 0}, {0, 0, 9}}};
  r.globalPoseInput->kind = kind;
  return r;
}

InputRecord velocity(double x, double y, double z) {
  InputRecord r;
  r.time = 1.0;
  r.velocity = InputRecord::Velocity{};
  r.velocity->velocity = {x, y, z};
  r.velocity->velocityCovariance = {{{4, 0, 0}, {0, 1, 0}, {0, 0, 9}}};
  return r;
}

// Undoes poseAt's conversion with the same ORIGIN, so results compare in metres; the record must
// hold a global pose.
Eigen::Vector3d enuOf(const InputRecord &r) {
  return util::GnssConverter(ORIGIN).wgsToEnu(r.globalPoseInput->coordinates);
}

using FilterMaker = std::function<std::unique_ptr<odometry::InputFilter>(
    std::shared_ptr<odometry::InputFilter>, const std::string &)>;

// Builds the filter over the records and drains it, with the warnings of
// construction and run.
std::vector<InputRecord> filtered(const FilterMaker &make, std::vector<InputRecord> records,
                                  const std::string &text, std::string *warnings) {
  testing::internal::CaptureStderr();
  std::unique_ptr<odometry::InputFilter> filter;
  try {
    filter = make(std::make_shared<ScriptedSource>(std::move(records)), text);
  } catch (...) {
    // Ends the capture before rethrowing; left open, it would make the next CaptureStderr abort.
    testing::internal::GetCapturedStderr();
    throw;
  }
  auto out = replay_test::drain(*filter);
  const std::string log = testing::internal::GetCapturedStderr();
  if (warnings) *warnings = log;
  return out;
}

std::vector<InputRecord> poseOffset(std::vector<InputRecord> records, const std::string &text,
                                    std::string *warnings = nullptr) {
  return filtered(odometry::createFilterPoseOffset, std::move(records), text, warnings);
}

std::vector<InputRecord> velocityOffset(std::vector<InputRecord> records, const std::string &text,
                                        std::string *warnings = nullptr) {
  return filtered(odometry::createFilterVelocityOffset, std::move(records), text, warnings);
}

// Compares the length of the difference; the default of 1 mm leaves room for the round trip
// through WGS coordinates.
void expectNear(const Eigen::Vector3d &a, const Eigen::Vector3d &b, double tolerance = 1e-3) {
  EXPECT_LT((a - b).norm(), tolerance) << a.transpose() << " vs " << b.transpose();
}

// The offset is added along east, north and up: (50, -20, 3) + (1, 2, 3) = (51, -18, 6). The
// ground-truth pose moves the same way as the GNSS one.
TEST(PoseOffset, PositionOffsetsInTheFirstPosesFrame) {
  const std::vector<InputRecord> poses = {
      poseAt({0, 0, 0}), poseAt({50, -20, 3}, {}, quorvex::GlobalPoseKind::GROUND_TRUTH)};
  auto out = poseOffset(poses, "gnss-pos,1,2,3");
  expectNear(enuOf(out[0]), {1, 2, 3});
  expectNear(enuOf(out[1]), {51, -18, 6});
  // 10% of the first altitude, 200 m.
  out = poseOffset(poses, "gnss-pos,0,0,10%");
  expectNear(enuOf(out[0]), {0, 0, 20});
  // The percentage is fixed by the first pose: the second gets the same 20 m, 3 + 20 = 23, not 10%
  // of its own altitude.
  expectNear(enuOf(out[1]), {50, -20, 23});
  // A later group of the same kind replaces the earlier.
  out = poseOffset(poses, "gnss-pos,5,5,5:gnss-pos,0,1,0");
  // -20 + 1 = -19; adding up both groups would have given -14.
  expectNear(enuOf(out[1]), {50, -19, 3});
}

// Positions turn counterclockwise about the first pose, so that pose stays put and (100, 0, 5)
// becomes (0, 100, 5).
TEST(PoseOffset, HeadingTurnsPositionsOrientationsAndVelocities) {
  // A 90 degree turn about up has the quaternion z = sin 45 and w = cos 45, both sqrt(0.5).
  const double h = std::sqrt(0.5);
  const std::vector<InputRecord> records = {poseAt({0, 0, 0}, {0, 0, 0, 1}), poseAt({100, 0, 5}),
                                            velocity(1, 0, 0)};
  const auto out = poseOffset(records, "gnss-heading,90");
  expectNear(enuOf(out[0]), {0, 0, 0});
  // East turns into north.
  expectNear(enuOf(out[1]), {0, 100, 5}, 0.01);
  const quorvex::Quaternion &q = out[0].globalPoseInput->enuOrientation;
  // q and -q are the same rotation, hence the absolute values; the positive product of z and w
  // then rules out a turn of -90 degrees.
  EXPECT_NEAR(std::abs(q.z), h, 1e-9);
  EXPECT_NEAR(std::abs(q.w), h, 1e-9);
  EXPECT_GT(q.z * q.w, 0);
  // A pose without orientation never gets one.
  const quorvex::Quaternion &none = out[1].globalPoseInput->enuOrientation;
  EXPECT_TRUE(none.x == 0 && none.y == 0 && none.z == 0 && none.w == 0);
  const quorvex::Matrix3d &c = out[1].globalPoseInput->enuPositionCovariance;
  // The covariance turns with the position: the east and north variances swap from 4, 1 to 1, 4
  // and up keeps its 9.
  EXPECT_NEAR(c[0][0], 1, 1e-9);
  EXPECT_NEAR(c[1][1], 4, 1e-9);
  EXPECT_NEAR(c[2][2], 9, 1e-9);
  const quorvex::Vector3d &v = out[2].velocity->velocity;
  expectNear({v.x, v.y, v.z}, {0, 1, 0}, 1e-9);
  EXPECT_NEAR(out[2].velocity->velocityCovariance[0][0], 1, 1e-9);
  EXPECT_NEAR(out[2].velocity->velocityCovariance[1][1], 4, 1e-9);
}

// The option text puts w first, while quorvex::Quaternion is written x, y, z, w here: 1,0,0,0 in
// the text and {0, 0, 0, 1} in the code are the same identity.
TEST(PoseOffset, OrientationOffsetOnTheLeft) {
  const std::vector<InputRecord> records = {poseAt({0, 0, 0}, {0, 0, 0, 1}), poseAt({1, 0, 0}),
                                            velocity(1, 0, 0)};
  auto out = poseOffset(records, "gnss-ori,1,0,0,0");
  const quorvex::Quaternion &same = out[0].globalPoseInput->enuOrientation;
  EXPECT_TRUE(same.x == 0 && same.y == 0 && same.z == 0 && same.w == 1);
  // Half a turn about up (w, x, y, z = 0, 0, 0, 1).
  out = poseOffset(records, "gnss-ori,0,0,0,1");
  const quorvex::Quaternion &turned = out[0].globalPoseInput->enuOrientation;
  // The exact comparison holds because the product only multiplies and adds zeros and ones.
  EXPECT_TRUE(turned.x == 0 && turned.y == 0 && turned.z == 1 && turned.w == 0);
  const quorvex::Quaternion &none = out[1].globalPoseInput->enuOrientation;
  EXPECT_TRUE(none.x == 0 && none.y == 0 && none.z == 0 && none.w == 0);
  // Without a heading rotation velocities stay.
  EXPECT_EQ(out[2].velocity->velocity.x, 1);
}

// A wrong number of values or an unknown kind warns, and the filter goes on without that offset; a
// value that is not a number throws instead.
TEST(PoseOffset, MalformedGroupsWarnAndDisableTheirOffset) {
  struct Case {
    std::string text;
    std::string warning;
  };
  // Each names the option and the group, and says what to write.
  const std::string position =
      "a position offset is gnss-pos,east,north,up in metres (or % of the first altitude), e.g. "
      "gnss-pos,1,2,0; the group is ignored.\n";
  const std::string heading =
      "a heading offset is gnss-heading,degrees, e.g. gnss-heading,90; the group is ignored.\n";
  const std::vector<Case> cases = {
      {"gnss-pos,1,2", "poseOffset group `gnss-pos,1,2`: " + position},
      {"gnss-pos,1,,3", "poseOffset group `gnss-pos,1,,3`: " + position},
      {"gnss-pos,1,2,3:gnss-pos,1", "poseOffset group `gnss-pos,1`: " + position},
      {"gnss-foo,1",
       "poseOffset group `gnss-foo,1`: `gnss-foo` is not an offset kind (gnss-pos, gnss-ori or "
       "gnss-heading); the group is ignored.\n"},
      {"gnss-ori,1,0,0",
       "poseOffset group `gnss-ori,1,0,0`: an orientation offset is gnss-ori,w,x,y,z (a "
       "world-to-world rotation), e.g. gnss-ori,1,0,0,0; the group is ignored.\n"},
      {"gnss-heading", "poseOffset group `gnss-heading`: " + heading},
      {"gnss-heading,1,2", "poseOffset group `gnss-heading,1,2`: " + heading},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string warnings;
    const auto out =
        poseOffset({poseAt({0, 0, 0}, {0, 0, 0, 1}), velocity(1, 0, 0)}, c.text, &warnings);
    EXPECT_EQ(warnings, "Quorvex WARN: " + c.warning);
    // The pose stays at the origin in each case, also for gnss-pos,1,2,3:gnss-pos,1: the malformed
    // group discards the valid position offset before it. Heading groups differ, as the check
    // after the loop shows.
    expectNear(enuOf(out[0]), {0, 0, 0});
    EXPECT_EQ(out[0].globalPoseInput->enuOrientation.w, 1);
    EXPECT_EQ(out[1].velocity->velocity.x, 1);
  }
  // A failing heading group keeps an earlier one.
  std::string warnings;
  const auto out = poseOffset({velocity(1, 0, 0)}, "gnss-heading,90:gnss-heading", &warnings);
  // The 90 degree turn still applies: (1, 0, 0) becomes (0, 1, 0).
  EXPECT_NEAR(out[0].velocity->velocity.y, 1, 1e-9);
  // No records are passed, so these errors come from the option text alone.
  EXPECT_THROW(poseOffset({}, "gnss-pos,x,1,2"), std::invalid_argument);
  // 1e99 fits a double, so the accepted range is narrower than that type's.
  EXPECT_THROW(poseOffset({}, "gnss-heading,1e99"), std::out_of_range);
  EXPECT_EQ(quorvex_test::errorOf([] { poseOffset({}, "gnss-ori,1,0,0,w"); }),
            "Quorvex error: poseOffset group `gnss-ori,1,0,0,w`: `w` is not a number.");
}

Eigen::Vector3d vectorOf(const InputRecord &r) {
  const quorvex::Vector3d &v = r.velocity->velocity;
  return {v.x, v.y, v.z};
}

// Percentages are taken per axis from the first velocity and then stay constant: 10% of (10, 20,
// 30) is (1, 2, 3), which the zero velocity of the second record also receives.
TEST(VelocityAndHeadingOffset, ConstantAndRelativeOffsets) {
  const std::vector<InputRecord> records = {velocity(10, 20, 30), velocity(0, 0, 0)};
  auto out = velocityOffset(records, "10%");
  expectNear(vectorOf(out[0]), {11, 22, 33}, 1e-5);
  expectNear(vectorOf(out[1]), {1, 2, 3}, 1e-5);
  EXPECT_EQ(out[1].velocity->velocityCovariance[0][0], 4);
  out = velocityOffset(records, "1");
  expectNear(vectorOf(out[1]), {1, 1, 1}, 1e-9);
  out = velocityOffset(records, "1,-2,50%");
  // Absolute and relative values mix per axis: z is 50% of the first record's 30, so 15.
  expectNear(vectorOf(out[1]), {1, -2, 15}, 1e-5);
  for (const char *text : {"1,2", "1,,3", "1,2,3,4"}) {
    std::string warnings;
    out = velocityOffset(records, text, &warnings);
    EXPECT_EQ(warnings, "Quorvex WARN: velocityOffset `" + std::string(text) +
                            "`: write one offset for x, y and z alike or three, in metres per "
                            "second or % of the first velocity, e.g. 0.5, 1,0,0 or 10%; it is "
                            "ignored.\n")
        << text;
    expectNear(vectorOf(out[0]), {10, 20, 30}, 1e-9);
  }
  EXPECT_EQ(quorvex_test::errorOf([] { velocityOffset({}, "fast"); }),
            "Quorvex error: velocityOffset `fast`: `fast` is not a number.");
  EXPECT_THROW(velocityOffset({}, "fast"), std::invalid_argument);

  InputRecord heading;
  heading.heading = 355.0f;
  auto filter = odometry::createFilterHeadingOffset(
      std::make_shared<ScriptedSource>(std::vector<InputRecord>{heading, velocity(1, 0, 0)}),
      10.0f);
  out = replay_test::drain(*filter);
  // The sum is not wrapped: 355 + 10 stays 365, so code after this filter must accept headings
  // beyond 360.
  EXPECT_EQ(*out[0].heading, 365.0f);
  // A record without a heading gets none.
  EXPECT_FALSE(out[1].heading);
}

}  // namespace
}  // namespace offset_filters_test
