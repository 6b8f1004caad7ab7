/*
 * Checks how absolute position samples are tied to key frames and how the transform from the map
 * to the samples' frame is found. The fixture places key frames on a known curve, optionally moved
 * by a yaw and shift, while its samples stay in the true frame. The expected alignment is
 * therefore the inverse of that move. The tests go from pose interpolation, through the table of
 * pose factors, to the aligner's multi-sample and single-sample methods.
 */
#include "aft/alignment/absolute_pose_aligner.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"

namespace aft_absolute_pose_aligner_test {
namespace {

util::SE3d yawShift(double yaw, const Eigen::Vector3d &shift) {
  return util::SE3d(shift, Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())));
}

// A curved, climbing drive: key frame n at time n.
util::SE3d truePose(int32_t n) {
  // The axis is tilted, so roll and pitch change along with yaw. Positions for n = 1, 2, 3 are (8,
  // 3, 0.5), (16, 12, 1) and (24, 27, 1.5).
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.2 * n, Eigen::Vector3d(0.1, 0.2, 1).normalized()));
  return util::SE3d(Eigen::Vector3d(8.0 * n, 3.0 * n * n, 0.5 * n), q);
}

// A map and parameters with the absolute pose prior switched on. Key frames must be added before
// the samples that refer to them.
struct Fixture {
  odometry::Parameters parameters;
  std::unique_ptr<slam::Map> map = slam::createMap();

  Fixture() { parameters.slam.useAbsolutePosePrior = true; }

  // Ids start at 1 and each key frame is linked to the one before it. mapFromTruth multiplies from
  // the left, so it moves the whole trajectory rigidly and keeps its shape.
  void addKeyFrames(int32_t count, const util::SE3d &mapFromTruth = util::SE3d()) {
    for (int32_t n = 1; n <= count; ++n) {
      slam::KeyFrame &kf = map->addKeyFrame(n);
      kf.time = n;
      kf.pose = mapFromTruth * truePose(n);
      if (n > 1) map->setPreviousKeyFrame(n, n - 1);
    }
  }

  // A kind-1 variable on key frame n at the true pose.
  void addSample(int32_t n, bool withOrientation, const Eigen::Vector3d &offset = {0, 0, 0}) {
    // The sample ignores any mapFromTruth given to addKeyFrames; that difference is what the
    // aligner has to recover. The orientation is filled in either way, and hasOrientation alone
    // says whether it counts.
    slam::AbsolutePoseSample sample;
    sample.time = n;
    sample.position = truePose(n).translation + offset;
    sample.hasOrientation = withOrientation;
    sample.orientation = truePose(n).rotation;
    map->addKeyFrameVariable(n) = slam::KeyFrameVariable(sample);
  }
};

// One tolerance serves both metres and radians. angularDistance treats q and -q as the same
// rotation.
void expectTransform(const util::SE3d &actual, const util::SE3d &expected, double tolerance) {
  EXPECT_LT((actual.translation - expected.translation).norm(), tolerance);
  EXPECT_LT(actual.rotation.angularDistance(expected.rotation), tolerance);
}

TEST(AftAbsolutePoseAligner, IntervalsEndAtTheLaterKeyFrame) {
  Fixture f;
  f.addKeyFrames(3);
  double later = 0.0;
  int32_t id = 0;
  struct Case {
    double time;
    bool found;
    int32_t id;
  };
  // The intervals are open at the earlier key frame and closed at the later one: 2.0 belongs to
  // key frame 2, 2.0001 to key frame 3. Time 1.0 is not found because key frame 1 has no
  // predecessor to form an interval with.
  for (const Case &k : {Case{0.5, false, 0}, Case{1.0, false, 0}, Case{1.5, true, 2},
                        Case{2.0, true, 2}, Case{2.0001, true, 3}, Case{3.0, true, 3},
                        Case{3.5, false, 0}}) {
    EXPECT_EQ(aft::interpolateKeyFramePose(*f.map, k.time, later, id), k.found) << k.time;
    if (!k.found) continue;
    EXPECT_EQ(id, k.id) << k.time;
    EXPECT_EQ(later, static_cast<double>(k.id));
  }

  // Halfway: linear position and spherical orientation, relative to L.
  util::SE3d relative;
  // The optional output is the interpolated pose as seen from the later key frame, hence the
  // product with L before comparing.
  ASSERT_TRUE(aft::interpolateKeyFramePose(*f.map, 2.5, later, id, &relative));
  const util::SE3d E = truePose(2), L = truePose(3);
  const util::SE3d halfway(0.5 * (E.translation + L.translation),
                           E.rotation.slerp(0.5, L.rotation));
  expectTransform(L * relative, halfway, 1e-12);
}

TEST(AftAbsolutePoseAligner, AbsolutePoseFactorTable) {
  Fixture f;
  f.parameters.odometry.externalPosePositionNoiseScale = 2.0;
  f.parameters.odometry.externalPoseOrientationNoiseScale = 3.0;
  f.parameters.odometry.gnssPositionNoiseScale = 5.0;
  f.addKeyFrames(3);

  // An external pose at t = 2.25, exactly on the true trajectory.
  aft::VioFrameInput input;
  input.hasExternalPose = true;
  slam::PoseSample &sample = input.externalPose;
  sample.time = 2.25;
  const util::SE3d E = truePose(2), L = truePose(3);
  // A quarter of the way along the straight line from key frame 2 to 3, which is (18, 15.75,
  // 1.125). Interpolation is linear, so this point, not the curve's own at 2.25, makes key frame 3
  // come out exactly at L.
  sample.position = E.translation + 0.25 * (L.translation - E.translation);
  const Eigen::Quaterniond q = E.rotation.slerp(0.25, L.rotation);
  // The sample stores its quaternion with w first.
  sample.orientation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
  sample.positionCovariance = Eigen::Matrix3d::Identity() * 0.5;
  // An off-diagonal entry makes the later comparisons cover more than a scaled identity.
  sample.positionCovariance(0, 1) = 0.1;
  sample.orientationVariance = 0.01;
  sample.kind = 1;

  aft::AbsolutePoseTable table;
  // The parameter switch and the presence of a pose are turned off one at a time, so each is shown
  // to suffice for leaving the table empty.
  f.parameters.slam.useAbsolutePosePrior = false;
  aft::addAbsolutePoseFactor(*f.map, input, table, f.parameters);
  EXPECT_TRUE(table.empty());
  f.parameters.slam.useAbsolutePosePrior = true;
  input.hasExternalPose = false;
  aft::addAbsolutePoseFactor(*f.map, input, table, f.parameters);
  EXPECT_TRUE(table.empty());
  input.hasExternalPose = true;

  // With orientation: the pose key frame 3 must have, here its true pose.
  aft::addAbsolutePoseFactor(*f.map, input, table, f.parameters);
  ASSERT_EQ(table.size(), 1u);
  // The table is keyed by the later key frame of the interval, and the entry carries that key
  // frame's time, 3.0, instead of the sample's 2.25.
  const slam::AbsolutePoseSample &entry = table.at(3);
  EXPECT_EQ(entry.time, 3.0);
  EXPECT_TRUE(entry.hasOrientation);
  expectTransform(util::SE3d(entry.position, entry.orientation), L, 1e-9);
  // The noise scales apply to standard deviations, so covariances grow by their squares: 2 * 2 = 4
  // for position, and 0.01 * 3 * 3 = 0.09 for orientation.
  EXPECT_TRUE(entry.positionCovariance.isApprox(4.0 * sample.positionCovariance));
  EXPECT_TRUE(entry.orientationCovariance.isApprox(Eigen::Matrix3d::Identity() * 0.09));

  // Without orientation (none given, or the switch off): the raw position,
  // an unknown orientation; a later sample replaces the entry. GNSS scale.
  const Eigen::Vector4d given = sample.orientation;
  for (const bool switchOff : {false, true}) {
    f.parameters.slam.absolutePoseOrientation = !switchOff;
    // The first pass has an all-zero quaternion with the switch on, the second a valid one with
    // the switch off. The valid value was saved beforehand because the first pass overwrites it.
    sample.orientation = switchOff ? given : Eigen::Vector4d::Zero();
    sample.kind = 0;
    aft::addAbsolutePoseFactor(*f.map, input, table, f.parameters);
    ASSERT_EQ(table.size(), 1u);
    const slam::AbsolutePoseSample &raw = table.at(3);
    EXPECT_FALSE(raw.hasOrientation);
    EXPECT_EQ(raw.position, sample.position);
    EXPECT_TRUE(raw.orientation.coeffs().isApprox(Eigen::Quaterniond::Identity().coeffs()));
    // Kind 0 takes the GNSS scale, 5 * 5 = 25, where kind 1 above took the external pose scale.
    EXPECT_TRUE(raw.positionCovariance.isApprox(25.0 * sample.positionCovariance));
    // Compared entry by entry, since isApprox would subtract infinity from infinity and fail on
    // the resulting NaN.
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        if (r == c) {
          EXPECT_EQ(raw.orientationCovariance(r, c), std::numeric_limits<double>::infinity());
        } else {
          EXPECT_EQ(raw.orientationCovariance(r, c), 0.0);
        }
      }
    }
  }

  // Outside the key frames' span nothing is attached.
  sample.time = 3.5;
  // Emptied first, so that the entry left from the loop cannot be mistaken for a new one.
  table.clear();
  aft::addAbsolutePoseFactor(*f.map, input, table, f.parameters);
  EXPECT_TRUE(table.empty());
}

TEST(AftAbsolutePoseAligner, MultiSampleRecoversYawAndShift) {
  Fixture f;
  f.parameters.slam.absolutePoseOrientation = false;
  const util::SE3d truthToMap = yawShift(-0.7, {10, -5, 2});
  f.addKeyFrames(6, truthToMap);
  // Vertical differences do not disturb the yaw.
  for (int32_t n = 1; n <= 6; ++n) f.addSample(n, false, {0, 0, 0.3 * (n % 2)});

  auto aligner = aft::createAbsolutePoseAligner(f.parameters);
  ASSERT_EQ(aligner->align(*f.map), aft::AbsolutePoseAligner::ALIGNED);
  const util::SE3d mapToTruth = truthToMap.inverse();
  const util::SE3d T = aligner->alignment();
  EXPECT_LT(T.rotation.angularDistance(mapToTruth.rotation), 1e-9);
  // Only x and y are compared: the samples on odd key frames sit 0.3 too high, so the vertical
  // shift has no exact expected value.
  EXPECT_LT((T.translation.head<2>() - mapToTruth.translation.head<2>()).norm(), 1e-9);
  // Aligned key-frame positions land on the samples (up to the vertical).
  for (int32_t n = 1; n <= 6; ++n) {
    const Eigen::Vector3d moved = T.transformPoint(f.map->keyFrame(n).pose.translation);
    EXPECT_LT((moved - truePose(n).translation).head<2>().norm(), 1e-9) << n;
  }
  // Aligned once and for all.
  f.map->clearKeyFrameVariables(1);
  EXPECT_EQ(aligner->align(*f.map), aft::AbsolutePoseAligner::ALIGNED);
}

TEST(AftAbsolutePoseAligner, SamplesWithinTheSpreadNeverAlign) {
  Fixture f;
  f.parameters.slam.absolutePoseOrientation = false;
  f.parameters.slam.absoluteAlignmentDistance = 30.0;
  auto aligner = aft::createAbsolutePoseAligner(f.parameters);
  f.addKeyFrames(40);
  EXPECT_EQ(aligner->align(*f.map), aft::AbsolutePoseAligner::NO_SAMPLES);
  // Forty samples, all within 30 m of the first one's position.
  for (int32_t n = 1; n <= 40; ++n) {
    const Eigen::Vector3d near =
        n == 1 ? Eigen::Vector3d::Zero() : Eigen::Vector3d(29.0 * std::cos(n), 29.0 * std::sin(n), 0.0);
    // addSample adds the true position of key frame n, so subtracting it here leaves the sample at
    // the first position plus near. Samples may lie almost 58 m apart, as for n = 2 and n = 5, and
    // still not align: the 30 m are measured from the first one.
    f.addSample(n, false, truePose(1).translation + near - truePose(n).translation);
    EXPECT_EQ(aligner->align(*f.map), aft::AbsolutePoseAligner::NOT_ALIGNED);
  }
  // One sample beyond the spread aligns.
  f.addSample(40, false, {0, 0, 0});
  EXPECT_EQ(aligner->align(*f.map), aft::AbsolutePoseAligner::ALIGNED);
}

TEST(AftAbsolutePoseAligner, SingleSampleWithOrientation) {
  Fixture f;
  const util::SE3d truthToMap = yawShift(1.1, {-3, 4, 0.5});
  f.addKeyFrames(3, truthToMap);
  auto aligner = aft::createAbsolutePoseAligner(f.parameters);
  EXPECT_EQ(aligner->align(*f.map), aft::AbsolutePoseAligner::NO_SAMPLES);
  // One full pose fixes the whole transform: the sample's pose times the inverse of key frame 2's
  // map pose equals the inverse of truthToMap, height included.
  f.addSample(2, true);
  ASSERT_EQ(aligner->align(*f.map), aft::AbsolutePoseAligner::ALIGNED);
  expectTransform(aligner->alignment(), truthToMap.inverse(), 1e-9);
}

TEST(AftAbsolutePoseAligner, FirstSampleWithoutOrientationSwitchesToMultiSampleForGood) {
  Fixture f;
  f.parameters.slam.absoluteAlignmentDistance = 1.0;
  const util::SE3d truthToMap = yawShift(0.4, {1, 2, 3});
  f.addKeyFrames(4, truthToMap);
  f.addSample(1, false);
  f.addSample(2, false);
  auto aligner = aft::createAbsolutePoseAligner(f.parameters);
  // Two samples are present, about 12 m apart and so past the 1 m distance, yet this call still
  // answers NO_SAMPLES. It only changes the method, and the next call aligns.
  EXPECT_EQ(aligner->align(*f.map), aft::AbsolutePoseAligner::NO_SAMPLES);
  // The first sample now has an orientation, but the multi-sample method
  // stays: it aligns positions only, with the horizontal rotation.
  f.map->clearKeyFrameVariables(1);
  f.addSample(1, true);
  ASSERT_EQ(aligner->align(*f.map), aft::AbsolutePoseAligner::ALIGNED);
  const util::SE3d T = aligner->alignment();
  EXPECT_LT(T.rotation.angularDistance(truthToMap.inverse().rotation), 1e-9);
  const Eigen::Vector3d mean = 0.5 * (truePose(1).translation + truePose(2).translation);
  const Eigen::Vector3d meanMap =
      0.5 * (f.map->keyFrame(1).pose.translation + f.map->keyFrame(2).pose.translation);
  // The samples carry no offset here, so the midpoint of the two key frames must land on the
  // midpoint of the samples in all three coordinates.
  EXPECT_LT((T.transformPoint(meanMap) - mean).norm(), 1e-9);
}

}  // namespace
}  // namespace aft_absolute_pose_aligner_test
