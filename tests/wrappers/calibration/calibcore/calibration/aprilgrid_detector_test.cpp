#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "calibcore/calibration/aprilgrid_detector.hpp"
#include "calibcore/calibration/calibration_pattern.hpp"
#include "wrappers/calibration/calibcore/calibration/target_renderer.hpp"

namespace aprilgrid_detector_test {

namespace {

using calibcore::CornerDetections;
using calibcore::TagDetection;
using namespace calibration_test;

const char *GRID_JSON =
    R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.04, "tagSpacing": 0.3})";

struct View {
  std::string name;
  bool fisheye;
  double distance, tiltX, tiltY;
};

class RenderedAprilGrid : public ::testing::TestWithParam<View> {};

// Every corner of the grid found under its layout id, close to the truth.
TEST_P(RenderedAprilGrid, FindsAllCornersNearTruth) {
  const View view = GetParam();
  const int w = 640, h = 480;
  calibcore::CalibrationPattern pattern(GRID_JSON);
  const auto camera = view.fisheye ? fisheyeCamera(w, h) : pinholeCamera(w, h);
  const double extent = 0.04 * 1.3 * 6 - 0.012;
  const Eigen::Matrix4d T =
      viewOfTarget({extent / 2, extent / 2}, view.distance, view.tiltX, view.tiltY);
  const cv::Mat gray = renderTarget(aprilGridAlbedo({}), camera, T, w, h);
  const auto truth = projectCorners(pattern.corner_points_3d, camera, T);

  CornerDetections good, rejected;
  pattern.instantiate()->detect(toManaged(gray), good, rejected, 0, 0);
  ASSERT_EQ(good.size() + rejected.size(), 144u);
  EXPECT_EQ(rejected.size(), 0u);
  // The refinement pulls an isolated square corner slightly into the square
  // (about 0.15 pixels); the bias largely cancels over a tag's four corners.
  // The rest is the renderer's 4 x 4 supersampling and 8-bit steps.
  double worst = 0.0;
  ASSERT_EQ(good.size(), 144u);
  for (size_t k = 0; k < good.size(); ++k) {
    EXPECT_EQ(good.corner_ids[k], static_cast<int32_t>(k));
    worst = std::max(worst, (good.corners[k] - truth[k]).norm());
  }
  EXPECT_LT(worst, 0.6);
  double worstCentre = 0.0;
  for (size_t t = 0; t < 36; ++t) {
    Eigen::Vector2d found = Eigen::Vector2d::Zero(), expected = Eigen::Vector2d::Zero();
    for (size_t j = 0; j < 4; ++j) {
      found += good.corners[4 * t + j] / 4.0;
      expected += truth[4 * t + j] / 4.0;
    }
    worstCentre = std::max(worstCentre, (found - expected).norm());
  }
  EXPECT_LT(worstCentre, 0.25);
}

INSTANTIATE_TEST_SUITE_P(Views, RenderedAprilGrid,
                         ::testing::Values(View{"pinhole_front", false, 0.45, 0.0, 0.0},
                                           View{"pinhole_tilted", false, 0.5, 0.35, -0.3},
                                           View{"fisheye_front", true, 0.25, 0.0, 0.0},
                                           View{"fisheye_tilted", true, 0.28, -0.3, 0.4}),
                         [](const auto &info) { return info.param.name; });

// A tag whose corners sit at the given pixels, outline length from them.
TagDetection tagAt(int id, float x, float y, float side) {
  TagDetection t;
  t.id = id;
  const float c[4][2] = {{x, y + side}, {x + side, y + side}, {x + side, y}, {x, y}};
  for (int j = 0; j < 4; ++j) {
    t.corners[j][0] = c[j][0];
    t.corners[j][1] = c[j][1];
  }
  t.observed_perimeter = 4 * side;
  return t;
}

TEST(AprilGridCorners, TagCountEdgeMarginAndIdRange) {
  const cv::Mat gray(200, 300, CV_8UC1, cv::Scalar(128));
  CornerDetections good, rejected;
  std::vector<TagDetection> tags = {tagAt(0, 10, 10, 40), tagAt(1, 60, 10, 40),
                                    tagAt(2, 110, 10, 40)};
  calibcore::aprilGridCornersFromTags(gray, tags, 36, good, rejected);
  EXPECT_TRUE(good.empty() && rejected.empty()) << "three tags";

  tags.push_back(tagAt(3, 160, 10, 40));
  calibcore::aprilGridCornersFromTags(gray, tags, 36, good, rejected);
  EXPECT_EQ(good.size() + rejected.size(), 16u) << "four tags";

  // The 4-pixel margin: x = 3.9 drops the tag, x = 4.0 keeps it.
  tags[0] = tagAt(0, 3.9f, 10, 40);
  calibcore::aprilGridCornersFromTags(gray, tags, 36, good, rejected);
  EXPECT_TRUE(good.empty() && rejected.empty()) << "x = 3.9";
  tags[0] = tagAt(0, 4.0f, 10, 40);
  calibcore::aprilGridCornersFromTags(gray, tags, 36, good, rejected);
  EXPECT_EQ(good.size() + rejected.size(), 16u) << "x = 4.0";
  // Right and bottom margins against the image size: the width for x, the
  // height for y (the image is wider than tall).
  tags[3] = tagAt(3, 256.1f, 10, 40);
  calibcore::aprilGridCornersFromTags(gray, tags, 36, good, rejected);
  EXPECT_TRUE(good.empty()) << "x > w - 4";
  tags[3] = tagAt(3, 160, 156.1f, 40);
  calibcore::aprilGridCornersFromTags(gray, tags, 36, good, rejected);
  EXPECT_TRUE(good.empty() && rejected.empty()) << "y > h - 4";
  tags[3] = tagAt(3, 160, 156.0f, 40);
  calibcore::aprilGridCornersFromTags(gray, tags, 36, good, rejected);
  EXPECT_EQ(good.size() + rejected.size(), 16u) << "y = h - 4";

  // Tags of the family but outside the grid's ids are dropped first, and so
  // are tags not marked good.
  tags[3] = tagAt(36, 160, 10, 40);
  calibcore::aprilGridCornersFromTags(gray, tags, 36, good, rejected);
  EXPECT_TRUE(good.empty() && rejected.empty()) << "id 36 on a 6x6 grid";
  tags[3] = tagAt(3, 160, 10, 40);
  tags[3].good = false;
  calibcore::aprilGridCornersFromTags(gray, tags, 36, good, rejected);
  EXPECT_TRUE(good.empty() && rejected.empty()) << "tag not good";
}

TEST(AprilGridCorners, DuplicatedTagGivesNothing) {
  const cv::Mat gray(200, 400, CV_8UC1, cv::Scalar(128));
  std::vector<TagDetection> tags;
  for (int i = 0; i < 6; ++i) tags.push_back(tagAt(i, 10.0f + 50 * i, 10, 40));
  tags.push_back(tagAt(5, 10, 100, 40));
  CornerDetections good, rejected;
  testing::internal::CaptureStderr();
  calibcore::aprilGridCornersFromTags(gray, tags, 36, good, rejected);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Wild Apriltag detected. Hide them!\n");
  EXPECT_TRUE(good.empty() && rejected.empty());
}

TEST(AprilGridCorners, RadiusFromPerimeter) {
  EXPECT_DOUBLE_EQ(calibcore::aprilTagCornerRadius(160.0), 2.0);
  EXPECT_DOUBLE_EQ(calibcore::aprilTagCornerRadius(400.0), 6.5);
  EXPECT_DOUBLE_EQ(calibcore::aprilTagCornerRadius(40.0), 2.0);
}

// Tags 100 pixels wide (radius 6.5, window 8): a start 6 pixels off the
// corner refines into the accepted record, 7 pixels off into the rejected
// one; output ordered by tag id and corner.
TEST(AprilGridCorners, RefinementMoveDecidesAcceptance) {
  const int w = 560, h = 300;
  AprilGridDrawing drawing;
  drawing.cols = 4;
  drawing.rows = 2;
  drawing.tagSize = 0.1;
  calibcore::CalibrationPattern pattern(
      R"({"tagCols": 4, "tagRows": 2, "tagSize": 0.1, "tagSpacing": 0.3})");
  // Pinhole with focal length 500 at 0.5 m: 100 pixels a tag.
  Eigen::VectorXd p(4);
  p << 500, 500, w / 2.0, h / 2.0;
  const auto camera = calibcore::CameraVariant::fromParameters(5, p);
  const Eigen::Matrix4d T = viewOfTarget({0.245, 0.115}, 0.5);
  const cv::Mat gray = renderTarget(aprilGridAlbedo(drawing), camera, T, w, h);
  const auto truth = projectCorners(pattern.corner_points_3d, camera, T);

  std::vector<TagDetection> tags;
  for (int t = 7; t >= 0; --t) {
    TagDetection tag;
    tag.id = t;
    for (int j = 0; j < 4; ++j) {
      tag.corners[j][0] = static_cast<float>(truth[4 * t + j].x());
      tag.corners[j][1] = static_cast<float>(truth[4 * t + j].y());
    }
    tag.observed_perimeter = 400.0f;
    tags.push_back(tag);
  }
  tags[7].corners[0][0] += 6.0f;  // tag 0, corner 0
  tags[6].corners[2][1] -= 7.0f;  // tag 1, corner 2
  CornerDetections good, rejected;
  calibcore::aprilGridCornersFromTags(gray, tags, 8, good, rejected);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected.corner_ids[0], 6);
  EXPECT_DOUBLE_EQ(rejected.radii[0], 6.5);
  ASSERT_EQ(good.size(), 31u);
  for (size_t k = 1; k < good.size(); ++k) EXPECT_LT(good.corner_ids[k - 1], good.corner_ids[k]);
  EXPECT_EQ(good.corner_ids[0], 0);
  EXPECT_LT((good.corners[0] - truth[0]).norm(), 0.3);
}

// Tags of the family met in the image: a tag hidden leaves out its corners,
// a second copy of one id is refused.
TEST(AprilGridDetector, HiddenAndWildTags) {
  const int w = 480, h = 360;
  const auto camera = pinholeCamera(w, h);
  const Eigen::Matrix4d T = viewOfTarget({0.15, 0.15}, 0.45);
  calibcore::CornerDetections good, rejected;
  calibcore::AprilGridDetector detector(36);

  AprilGridDrawing hidden;
  hidden.hidden = {7, 20};
  detector.detectCorners(*toManaged(renderTarget(aprilGridAlbedo(hidden), camera, T, w, h)), good,
                         rejected);
  EXPECT_EQ(good.size() + rejected.size(), 136u);
  for (int32_t id : good.corner_ids) EXPECT_TRUE(id / 4 != 7 && id / 4 != 20) << id;

  AprilGridDrawing wild;
  wild.hidden = {30};
  wild.extra = {{5, 0, 5}};  // a second tag 5 where tag 30 was
  testing::internal::CaptureStderr();
  detector.detectCorners(*toManaged(renderTarget(aprilGridAlbedo(wild), camera, T, w, h)), good,
                         rejected);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Wild Apriltag detected. Hide them!\n");
  EXPECT_TRUE(good.empty() && rejected.empty());
}

}  // namespace

}  // namespace aprilgrid_detector_test
