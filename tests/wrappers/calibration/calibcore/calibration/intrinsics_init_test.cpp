/*
 * Checks the two ways of getting first camera intrinsics from detected target corners: from the
 * target's lines in one view, and from homographies over several views. Unlike a plain projection,
 * each view is rendered to an image and run through the real detector, so the results are compared
 * within a tolerance. The tests also fix that a failed or stopped estimate leaves the output
 * vector as it was, and that the stop check is called during the work.
 */
#include <vector>

#include <gtest/gtest.h>

#include "calibcore/calibration/intrinsics_init.hpp"
#include "calibcore/utils/stop_check.hpp"
#include "wrappers/calibration/calibcore/calibration/target_renderer.hpp"

namespace intrinsics_init_test {
namespace {

using namespace calibcore;
using namespace calibration_test;

const char *GRID_JSON =
    R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.04, "tagSpacing": 0.3})";
constexpr int W = 640, H = 480;
// Side length of the board: six tags at a pitch of 0.04 * 1.3 = 0.052, less the gap of 0.012 after
// the last one, gives 0.3. Half of it is the board's centre, which the views are aimed at.
const double EXTENT = 0.04 * 1.3 * 6 - 0.012;

// The centre is half the image size less half a pixel, 640 / 2 - 0.5 = 319.5, which is the value
// the estimates are expected to return.
CameraVariant camera500() {
  return CameraVariant::fromParameters(5, Eigen::Vector4d(500, 500, 319.5, 239.5));
}

// The unified camera of the line method's own assumption (alpha 0.5).
CameraVariant unified500() {
  Eigen::VectorXd p(5);
  p << 500, 500, 319.5, 239.5, 0.5;
  return CameraVariant::fromParameters(4, p);
}

// Renders the board with the given camera and detects its corners. Rejected candidates are
// dropped, and some corners may be missing, so callers check the count before using the result.
CornerDetections detectView(CalibrationPattern &pattern, double distance, double tiltX,
                            double tiltY, const CameraVariant &camera = camera500()) {
  const Eigen::Matrix4d T = viewOfTarget({EXTENT / 2, EXTENT / 2}, distance, tiltX, tiltY);
  const cv::Mat gray = renderTarget(aprilGridAlbedo({}), camera, T, W, H);
  CornerDetections good, rejected;
  pattern.instantiate()->detect(toManaged(gray), good, rejected, 0, 0);
  return good;
}

TEST(IntrinsicsFromLines, OneRenderedViewGivesFocalLengthAndCentre) {
  CalibrationPattern pattern(GRID_JSON);
  const CornerDetections d = detectView(pattern, 0.3, 0.35, -0.3, unified500());
  // Guards the test's premise: with most of the 144 corners found, a failure below points to the
  // initialisation and not to the detector.
  ASSERT_GT(d.size(), 100u);
  Eigen::Vector4d intrinsics = Eigen::Vector4d::Zero();
  ASSERT_TRUE(initializeIntrinsicsFromLines(d.corners, d.corner_ids, pattern, W, H, intrinsics, 9));
  EXPECT_NEAR(intrinsics[0], 500.0, 5.0) << intrinsics.transpose();
  // Exact equality, because this method yields a single focal length for both axes.
  EXPECT_EQ(intrinsics[0], intrinsics[1]);
  EXPECT_EQ(intrinsics[2], 319.5);
  EXPECT_EQ(intrinsics[3], 239.5);
}

// Straight image lines (a distortion-free pinhole camera) give no candidate:
// the camera phase then falls back to homographies.
TEST(IntrinsicsFromLines, PinholeViewGivesNoCandidate) {
  CalibrationPattern pattern(GRID_JSON);
  const CornerDetections d = detectView(pattern, 0.4, 0.35, -0.3);
  ASSERT_GT(d.size(), 100u);
  // Recognisable values, so that any write to the output on failure would show.
  Eigen::Vector4d intrinsics(1, 2, 3, 4);
  EXPECT_FALSE(
      initializeIntrinsicsFromLines(d.corners, d.corner_ids, pattern, W, H, intrinsics, 9));
  EXPECT_EQ(intrinsics, Eigen::Vector4d(1, 2, 3, 4));
}

TEST(IntrinsicsFromLines, EmptyDetectionLeavesOutput) {
  CalibrationPattern pattern(GRID_JSON);
  Eigen::Vector4d intrinsics(1, 2, 3, 4);
  EXPECT_FALSE(initializeIntrinsicsFromLines({}, {}, pattern, W, H, intrinsics, 9));
  EXPECT_EQ(intrinsics, Eigen::Vector4d(1, 2, 3, 4));
}

// The initialisation is a long step for a large target: the run's stop
// check is called per target line and per view, and what it raises ends it.
TEST(IntrinsicsInitialisation, StopsAtTheStopCheck) {
  struct Stop {};
  CalibrationPattern pattern(GRID_JSON);
  const CornerDetections d = detectView(pattern, 0.3, 0.35, -0.3, unified500());
  ASSERT_GT(d.size(), 100u);
  size_t calls = 0;
  {
    // Counts the calls without stopping. The inner block ends this scope before the throwing one
    // is set up.
    calibcore::StopCheckScope counting([&](bool) { ++calls; });
    Eigen::Vector4d intrinsics;
    initializeIntrinsicsFromLines(d.corners, d.corner_ids, pattern, W, H, intrinsics, 9);
    // Two lines (the tags' upper and lower edges) per row of the 6 x 6 grid.
    EXPECT_EQ(calls, 12u);
    calls = 0;
    // The same view twice is enough here, since only the number of calls matters and the result is
    // ignored.
    initializeIntrinsicsFromHomographies({&d, &d}, pattern, W, H, intrinsics);
    EXPECT_EQ(calls, 2u);
  }
  calibcore::StopCheckScope stopping([](bool) { throw Stop(); });
  Eigen::Vector4d intrinsics(1, 2, 3, 4);
  EXPECT_THROW(initializeIntrinsicsFromLines(d.corners, d.corner_ids, pattern, W, H, intrinsics, 9),
               Stop);
  EXPECT_THROW(initializeIntrinsicsFromHomographies({&d}, pattern, W, H, intrinsics), Stop);
  // Both calls were ended by the exception, and neither had written a partial result.
  EXPECT_EQ(intrinsics, Eigen::Vector4d(1, 2, 3, 4));
}

TEST(IntrinsicsFromHomographies, TiltedViewsWithinOnePercent) {
  CalibrationPattern pattern(GRID_JSON);
  // The boards are tilted about different axes because a view parallel to the image plane says
  // nothing about the focal length.
  std::vector<CornerDetections> views = {detectView(pattern, 0.45, 0.4, 0.0),
                                         detectView(pattern, 0.45, 0.0, 0.4),
                                         detectView(pattern, 0.5, -0.3, 0.3)};
  // Holds pointers into `views`, which must therefore not grow or go away while the list is in
  // use.
  std::vector<const CornerDetections *> list;
  for (const auto &v : views) {
    ASSERT_GT(v.size(), 100u);
    list.push_back(&v);
  }
  Eigen::Vector4d intrinsics = Eigen::Vector4d::Zero();
  ASSERT_TRUE(initializeIntrinsicsFromHomographies(list, pattern, W, H, intrinsics));
  EXPECT_NEAR(intrinsics[0], 500.0, 5.0);
  EXPECT_NEAR(intrinsics[1], 500.0, 5.0);
  EXPECT_EQ(intrinsics.tail<2>(), Eigen::Vector2d(319.5, 239.5));

  Eigen::Vector4d untouched(1, 2, 3, 4);
  EXPECT_FALSE(initializeIntrinsicsFromHomographies({}, pattern, W, H, untouched));
  EXPECT_EQ(untouched, Eigen::Vector4d(1, 2, 3, 4));
  // A detection too small for a homography fails the whole estimate.
  CornerDetections three;
  // A homography needs at least four points. The three good views stay in the list, so the small
  // one alone causes the failure.
  for (int i = 0; i < 3; ++i) three.add(views[0].corners[i], views[0].corner_ids[i], 1.0);
  list.push_back(&three);
  EXPECT_FALSE(initializeIntrinsicsFromHomographies(list, pattern, W, H, untouched));
  EXPECT_EQ(untouched, Eigen::Vector4d(1, 2, 3, 4));
}

}  // namespace
}  // namespace intrinsics_init_test
