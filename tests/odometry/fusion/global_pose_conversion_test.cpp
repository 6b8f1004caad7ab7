// Global-pose inputs: the per-kind uncertainty limits with their thinned
// warning, non-finite inputs, the WGS84 origin and the imuToOutput transform.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <Eigen/Geometry>

#include "odometry/fusion/fusion_recording_publisher.hpp"
#include "odometry/fusion/global_pose_conversion.hpp"
#include "parameters/parameters.hpp"

namespace global_pose_conversion_test {
namespace {

using odometry::GlobalPoseDropCounter;
using slam::PoseSample;
using slam::PoseSampleMaybeWgs;

// Builds a local-position input whose only varied quality is the horizontal variance, used for
// both x and y. The vertical variance is fixed at 9, so a change of outcome between cases comes
// from the horizontal part.
PoseSampleMaybeWgs input(int kind, double horizontalVariance, double time = 1.0) {
  PoseSampleMaybeWgs s;
  s.time = time;
  s.kind = kind;
  s.position = Eigen::Vector3d(1, 2, 3);
  s.positionCovariance = Eigen::Vector3d(horizontalVariance, horizontalVariance, 9).asDiagonal();
  s.orientationVariance = 0.01;
  return s;
}

// Holds the state that has to survive between conversion calls: the origin converter, the drop
// counter and the output vector. Using one instance for several runs tests the carry-over, a fresh
// instance tests a single call.
struct Converter {
  odometry::Parameters parameters;
  std::optional<util::GnssConverter> gnss;
  GlobalPoseDropCounter counter;
  std::vector<PoseSample> output;

  // The result refers to the output member, so a later run also changes what an earlier returned
  // reference shows.
  std::vector<PoseSample> &run(const std::vector<PoseSampleMaybeWgs> &inputs,
                               odometry::DebugPublisher *publisher = nullptr) {
    odometry::convertGlobalPoses(parameters, gnss, inputs, output, counter, publisher);
    return output;
  }
};

TEST(GlobalPoseConversion, UncertaintyLimitsPerKind) {
  struct Case {
    const char *name;
    // Kind 0 is checked against the GNSS limit and the other kinds used here against the external
    // one. Zero or a negative limit turns the check off.
    double gnssLimit, externalLimit;
    int kind;
    double variance;
    bool kept;
  };
  // The horizontal uncertainty h grows with the square root of the variance: 40 gives about 7.5,
  // and half of that variance gives 7.5 / 1.41, about 5.3. A limit of 6 therefore separates the
  // two, while a limit of 8 keeps both.
  const Case cases[] = {
      {"GNSS diag(40, 40), h about 7.5, over 6", 6.0, 6.0, 0, 40, false},
      {"GNSS diag(20, 20), h about 5.3", 6.0, 6.0, 0, 20, true},
      {"external diag(40, 40)", 6.0, 6.0, 3, 40, false},
      {"external diag(20, 20)", 6.0, 6.0, 1, 20, true},
      {"GNSS limit 0 keeps all", 0.0, 6.0, 0, 1e6, true},
      {"external limit -1 keeps all", 6.0, -1.0, 2, 1e6, true},
      {"the other kind's limit does not apply", 0.0, 6.0, 1, 40, false},
      {"a larger limit", 8.0, 6.0, 0, 40, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Converter conv;
    conv.parameters.odometry.maxGnssUncertainty = c.gnssLimit;
    conv.parameters.odometry.maxExternalPoseUncertainty = c.externalLimit;
    // Captured only to keep the expected warnings out of the test log; the text is checked in the
    // next test.
    testing::internal::CaptureStderr();
    const auto &out = conv.run({input(c.kind, c.variance)});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(conv.counter.droppedCount, c.kept ? 0u : 1u);
  }
}

// The warning threshold starts at 1 and grows tenfold each time it is reached, so a steady stream
// of bad inputs does not flood stderr.
TEST(GlobalPoseConversion, DropWarningsAtOneTenAndHundred) {
  Converter conv;
  testing::internal::CaptureStderr();
  // Earlier output is replaced on every call; kept inputs do not count.
  conv.run({input(0, 1), input(0, 40)});
  EXPECT_EQ(conv.output.size(), 1u);
  // The first call dropped one input, so these 24 calls bring the count to 25. The tenth drop
  // comes at i = 9 and gives the second warning.
  for (int i = 1; i < 25; ++i) conv.run({input(0, 40)});
  EXPECT_TRUE(conv.output.empty());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Quorvex WARN: Dropping `GNSS` global pose inputs (count 1). Consider increasing "
            "`maxGnssUncertainty` (current value 6.0).\n"
            "Quorvex WARN: Dropping `GNSS` global pose inputs (count 10). Consider increasing "
            "`maxGnssUncertainty` (current value 6.0).\n");
  EXPECT_EQ(conv.counter.droppedCount, 25u);
  EXPECT_EQ(conv.counter.nextWarningCount, 100u);

  // One counter for both kinds: the 100th drop is an external pose.
  conv.parameters.odometry.maxExternalPoseUncertainty = 5.5;
  testing::internal::CaptureStderr();
  // 74 more drops bring the count to 99, one short of the next warning.
  for (int i = 25; i < 99; ++i) conv.run({input(0, 40)});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  // Kind 7 is external, and its h of about 7.5 exceeds 5.5. The message names the kind and limit
  // of the input that reached the threshold, although the 99 drops before it were GNSS ones.
  conv.run({input(7, 40)});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Dropping `EXTERNAL` global pose inputs (count 100). Consider "
            "increasing `maxExternalPoseUncertainty` (current value 5.5).\n");
}

TEST(GlobalPoseConversion, NonFiniteInputsAreDropped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char *name;
    // Damages one field of an otherwise acceptable input, so the drop can only come from that
    // field.
    std::function<void(PoseSampleMaybeWgs &)> spoil;
  };
  const Case cases[] = {
      {"NaN horizontal variance", [&](PoseSampleMaybeWgs &s) { s.positionCovariance(0, 0) = nan; }},
      {"NaN vertical variance", [&](PoseSampleMaybeWgs &s) { s.positionCovariance(2, 2) = nan; }},
      {"infinite position", [&](PoseSampleMaybeWgs &s) { s.position.y() = inf; }},
      {"NaN orientation",
       [&](PoseSampleMaybeWgs &s) {
         s.orientation = {nan, 0, 0, 0};
       }},
      {"NaN orientation variance", [&](PoseSampleMaybeWgs &s) { s.orientationVariance = nan; }},
      {"NaN latitude",
       [&](PoseSampleMaybeWgs &s) {
         s.hasWgs = true;
         s.wgs = {nan, 24.0, 10.0};
       }},
      {"infinite altitude",
       [&](PoseSampleMaybeWgs &s) {
         s.hasWgs = true;
         s.wgs = {60.0, 24.0, -inf};
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A limit of 0 turns the uncertainty check off, which shows that non-finite values are
    // rejected independently of it. A plain comparison would not do: NaN compares false with any
    // limit and would slip through.
    for (const double limit : {6.0, 0.0}) {
      Converter conv;
      conv.parameters.odometry.maxGnssUncertainty = limit;
      PoseSampleMaybeWgs s = input(0, 1);
      c.spoil(s);
      testing::internal::CaptureStderr();
      // The good input follows the spoiled one with a different time, so the time of the single
      // output shows which of the two survived.
      conv.run({s, input(0, 1, 2.0)});
      const std::string err = testing::internal::GetCapturedStderr();
      ASSERT_EQ(conv.output.size(), 1u);
      EXPECT_EQ(conv.output[0].time, 2.0);
      EXPECT_EQ(conv.counter.droppedCount, 1u);
      EXPECT_NE(err.find("(count 1)"), std::string::npos) << err;
      // A bad WGS84 input never becomes the origin.
      EXPECT_FALSE(conv.gnss.has_value());
    }
  }
  // A NaN in the unused local position of a WGS84 input does not matter.
  Converter conv;
  PoseSampleMaybeWgs s = input(0, 1);
  s.hasWgs = true;
  s.wgs = {60.0, 24.0, 10.0};
  // The position is computed from the WGS84 coordinates instead, so the finiteness check must look
  // only at the position that is used.
  s.position.x() = nan;
  EXPECT_EQ(conv.run({s}).size(), 1u);
}

TEST(GlobalPoseConversion, FirstWgsInputIsTheOrigin) {
  Converter conv;
  fusion_test::RecordingPublisher publisher;
  PoseSampleMaybeWgs first = input(0, 1), second = input(0, 1, 2.0), local = input(0, 1, 3.0);
  first.hasWgs = second.hasWgs = true;
  first.wgs = {60.17, 24.94, 12.0};
  second.wgs = {60.171, 24.94, 13.0};
  // The local input sits between the two WGS84 ones to show that it neither needs the converter
  // nor disturbs it: its position comes out as given.
  const auto &out = conv.run({first, local, second}, &publisher);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_LT(out[0].position.norm(), 1e-6);
  EXPECT_EQ(out[1].position, Eigen::Vector3d(1, 2, 3));
  // 0.001 degrees of latitude north and 1 m up.
  EXPECT_NEAR(out[2].position.x(), 0.0, 1e-3);
  // One degree of latitude is about 111.4 km at 60 degrees north, so 0.001 degrees is about 111.4
  // m.
  EXPECT_NEAR(out[2].position.y(), 111.4, 0.3);
  EXPECT_NEAR(out[2].position.z(), 1.0, 0.01);
  // Two WGS84 inputs but one announcement, because the converter is published only when it is
  // created.
  ASSERT_EQ(publisher.converters.size(), 1u);
  EXPECT_LT((publisher.converters[0].wgsToEnu(first.wgs)).norm(), 1e-6);
  ASSERT_TRUE(conv.gnss.has_value());
  // The converter lives on; a later call keeps the origin and says nothing.
  conv.run({second}, &publisher);
  // Had this call taken its own first input as the origin, y would be 0 here.
  EXPECT_NEAR(conv.output[0].position.y(), 111.4, 0.3);
  EXPECT_EQ(publisher.converters.size(), 1u);
  for (const PoseSample &p : out) EXPECT_EQ(p.positionCovariance(2, 2), 9);
}

// Checks that a pose given for the IMU is moved to the output frame: position, orientation and
// covariance all change, while time, kind and orientation variance are carried over.
TEST(GlobalPoseConversion, ImuToOutputMovesInputsWithAnOrientation) {
  std::optional<util::GnssConverter> noConverter;
  const Eigen::Matrix3d A =
      Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
  Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
  imuToOutput.topLeftCorner<3, 3>() = A;
  imuToOutput.block<3, 1>(0, 3) = Eigen::Vector3d(0.1, -0.2, 0.3);

  PoseSampleMaybeWgs oriented = input(2, 1);
  const Eigen::Quaterniond q =
      Eigen::Quaterniond(Eigen::AngleAxisd(-1.1, Eigen::Vector3d(0.3, 0.2, 1).normalized()));
  oriented.orientation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
  // The off-diagonal terms and unequal variances make a missing rotation or a swapped transpose
  // visible; a multiple of the identity would hide both.
  oriented.positionCovariance << 2, 0.3, 0.1, 0.3, 1, -0.2, 0.1, -0.2, 4;
  oriented.orientationVariance = 0.02;

  // T * imuToOutput, composed independently with Eigen's transforms.
  const Eigen::Isometry3d T = Eigen::Translation3d(oriented.position) * q;
  const Eigen::Isometry3d expected = T * Eigen::Isometry3d(imuToOutput);
  // Neither a converter nor a publisher is needed, since the input has no WGS84 coordinates.
  const PoseSample moved = odometry::convertGlobalPose(noConverter, imuToOutput, oriented, nullptr);
  EXPECT_LT((moved.position - expected.translation()).norm(), 1e-12);
  const Eigen::Quaterniond got(moved.orientation(0), moved.orientation(1), moved.orientation(2),
                               moved.orientation(3));
  // The angular distance treats q and -q as the same rotation, so the sign of the result does not
  // matter.
  EXPECT_LT(got.angularDistance(Eigen::Quaterniond(expected.rotation())), 1e-9);
  // The covariance is turned by the rotation part of imuToOutput alone; the orientation of the
  // sample does not enter.
  EXPECT_LT((moved.positionCovariance - A.transpose() * oriented.positionCovariance * A).norm(),
            1e-12);
  EXPECT_EQ(moved.time, oriented.time);
  EXPECT_EQ(moved.orientationVariance, 0.02);
  EXPECT_EQ(moved.kind, 2);

  // Without an orientation, or with the identity, the pose passes unchanged.
  PoseSampleMaybeWgs plain = oriented;
  // An all-zero quaternion marks a missing orientation. Without one, the offset cannot be turned
  // into the world frame, so the transform has to be skipped.
  plain.orientation.setZero();
  const struct {
    const PoseSampleMaybeWgs *sample;
    Eigen::Matrix4d transform;
  } unchanged[] = {{&plain, imuToOutput}, {&oriented, Eigen::Matrix4d::Identity()}};
  for (const auto &u : unchanged) {
    const PoseSample same =
        odometry::convertGlobalPose(noConverter, u.transform, *u.sample, nullptr);
    // Compared exactly, because an unchanged pose must not pick up rounding errors.
    EXPECT_EQ(same.position, u.sample->position);
    EXPECT_EQ(same.orientation, u.sample->orientation);
    EXPECT_EQ(same.positionCovariance, u.sample->positionCovariance);
  }
}

}  // namespace
}  // namespace global_pose_conversion_test
