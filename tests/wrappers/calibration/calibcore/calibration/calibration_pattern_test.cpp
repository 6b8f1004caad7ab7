/*
 * Checks how a target definition in JSON becomes corner positions, corner lines and a detector,
 * for AprilGrids, checkerboards, circle grids and targets whose observations are listed in the
 * JSON itself. The CalibrationPattern constructor parses and validates the text, extent reads only
 * the size from it, and instantiate returns the object that detects corners and lists the corner
 * lines. The last tests render a target through a known camera and measure how far the detected
 * corners lie from their projections.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibcore/calibration/calibration_pattern.hpp"
#include "wrappers/calibration/calibcore/calibration/target_renderer.hpp"

namespace calibration_pattern_test {

namespace {

using calibcore::CalibrationPattern;
using calibcore::CornerDetections;
using namespace calibration_test;

// One definition with a single sample corner and the shape of its lines. The name becomes the
// test's suffix, so it must be unique and may hold only letters, digits and underscores.
struct LayoutCase {
  std::string name;
  std::string json;
  size_t cornerCount;
  // Index into corner_points_3d, chosen with both row and column above 0 so that both spacings
  // enter the position.
  int32_t cornerId;
  Eigen::Vector3d position;
  // An AprilGrid gives two lines per tag row, 6 x 2 = 12, each with two corners per tag. A circle
  // grid of 11 columns gives lines of 6, since only columns 0, 2, ... 10 lie on them.
  size_t lineCount, lineLength;
};

class TargetLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TargetLayout, CornersAndLines) {
  const LayoutCase c = GetParam();
  CalibrationPattern pattern(c.json);
  ASSERT_EQ(pattern.corner_points_3d.size(), c.cornerCount);
  const Eigen::Vector4d p = pattern.corner_points_3d[static_cast<size_t>(c.cornerId)];
  // isApprox scales its tolerance with the length of the vectors, so it can fail for a tiny
  // deviation from a position at or near zero; the absolute bound covers that case.
  EXPECT_TRUE(p.head<3>().isApprox(c.position, 1e-12) || (p.head<3>() - c.position).norm() < 1e-12)
      << p.transpose();
  EXPECT_EQ(p.w(), 1.0);
  const auto lines = pattern.instantiate()->cornerLines();
  ASSERT_EQ(lines.size(), c.lineCount);
  for (const auto &line : lines) EXPECT_EQ(line.size(), c.lineLength);
}

// How the sample positions come about: AprilGrid corner 30 is corner 2 of tag 7, and with a pitch
// of 0.1 x 1.3 = 0.13 its far edges lie at 0.13 + 0.1 = 0.23. Checkerboard corner 10 on rows of 9
// is column 1, row 1. Circle ids run 4 to a column with a step of half the point distance, 0.02,
// and odd columns are shifted by one step: id 5 is column 1, place 1, so x = 0.02 and y = (2 + 1)
// x 0.02 = 0.06.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TargetLayout,
    ::testing::Values(
        // No "kind": "tagCols" alone selects the AprilGrid; tag 7 is column 1, row 1.
        LayoutCase{"aprilgrid",
                   R"({"tagCols": 6, "tagRows": 6, "tagSize": 0.1, "tagSpacing": 0.3})",
                   144,
                   30,
                   {0.23, 0.23, 0},
                   12,
                   12},
        LayoutCase{"checkerboard",
                   R"({"kind": "checkerboard", "targetCols": 9, "targetRows": 6,
                       "rowSpacingMeters": 0.02, "colSpacingMeters": 0.03})",
                   54,
                   10,
                   {0.03, 0.02, 0},
                   6,
                   9},
        LayoutCase{"circlegrid_odd_row",
                   R"({"kind": "circlegrid", "rows": 4, "cols": 11, "pointDistanceMeters": 0.04})",
                   44,
                   5,
                   {0.02, 0.06, 0},
                   4,
                   6},
        LayoutCase{"circlegrid_even_row",
                   R"({"kind": "circlegrid", "rows": 4, "cols": 11, "pointDistanceMeters": 0.04})",
                   44,
                   9,
                   {0.04, 0.04, 0},
                   4,
                   6},
        // "checkerboard" in a value wins over "custom" in a key.
        LayoutCase{"precedence_checkerboard",
                   R"({"custom_note": "checkerboard", "targetCols": 3, "targetRows": 2,
                       "rowSpacingMeters": 1, "colSpacingMeters": 2})",
                   6,
                   5,
                   {4, 1, 0},
                   2,
                   3},
        LayoutCase{"ext_checker",
                   R"({"kind": "ext_checker", "targetCols": 4, "targetRows": 3,
                       "rowSpacingMeters": 0.1, "colSpacingMeters": 0.2, "images": []})",
                   12,
                   7,
                   {0.6, 0.1, 0},
                   3,
                   4}),
    [](const auto &info) { return info.param.name; });

// Corners 4t to 4t + 3 belong to tag t. The 0-1 edges of the tags in one row form a line, and so
// do the 2-3 edges: tags 0 and 1 give {0, 1, 4, 5} and {2, 3, 6, 7}. The 0-1 lines of all rows
// come first.
TEST(TargetLayout, AprilGridLinesFollowTagEdges) {
  CalibrationPattern pattern(
      R"({"kind": "aprilgrid", "tagCols": 2, "tagRows": 2, "tagSize": 1, "tagSpacing": 0.5})");
  const std::vector<std::vector<int32_t>> expected = {
      {0, 1, 4, 5}, {8, 9, 12, 13}, {2, 3, 6, 7}, {10, 11, 14, 15}};
  EXPECT_EQ(pattern.instantiate()->cornerLines(), expected);
  CalibrationPattern grid(
      R"({"kind": "circlegrid", "rows": 2, "cols": 3, "pointDistanceMeters": 1})");
  // Ids 2 and 3 are the shifted middle column and lie on neither line.
  const std::vector<std::vector<int32_t>> circles = {{0, 4}, {1, 5}};
  EXPECT_EQ(grid.instantiate()->cornerLines(), circles);
}

// Builds a pattern and returns the text of its exception; "(no error)" keeps success apart from an
// exception with an empty text. Both streams are captured because the constructor may print, and
// googletest allows one capture per stream at a time, so a caller must not be capturing already.
std::string errorOf(const std::string &json) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  std::string what = "(no error)";
  try {
    CalibrationPattern pattern(json);
  } catch (const std::exception &e) {
    what = e.what();
  }
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return what;
}

// An empty expected error accepts any refusal; it is used for the JSON text that is cut off before
// its closing brace. The other cases pin the exact text, so a definition refused for the wrong
// reason fails too.
TEST(TargetDefinition, RefusedDefinitions) {
  const struct {
    std::string json, error;
  } cases[] = {
      {R"({"tagRows": 6, "tagSize": 0.1, "tagSpacing": 0.3, "kind": "aprilgrid"})",
       "JSON Parsing failed - provided NVP (tagCols) not found"},
      {R"({"tagCols": 6.0, "tagRows": 6, "tagSize": 0.1, "tagSpacing": 0.3})",
       "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
      {R"({"tagCols": 6, "tagRows": 6, "tagSize": "big", "tagSpacing": 0.3})",
       "rapidjson internal assertion failure: IsNumber()"},
      {R"({"tagCols": 6, "tagRows": 6, "tagSize": 0.1, "tagSpacing": 0.3)", ""},
      {R"({"kind": "hexgrid"})", "Quorvex Unknown calibration pattern type"},
      {R"({"kind": "custom", "features3d": [[0, 0]], "images": []})",
       "Quorvex Calibration pattern: \"features3d\" entry 0 has fewer than 3 numbers."},
      {R"({"kind": "custom", "features3d": [[0, 0, 0]],
           "images": [{"id": 3, "time": 1, "cameraId": 0, "points2d": [{"pixel": [1], "id": 0}]}]})",
       "Quorvex Calibration pattern image 3: a \"pixel\" entry has fewer than 2 numbers."},
      {R"({"kind": "custom", "features3d": [[0, 0, 0]],
           "images": [{"id": 3, "time": 1, "cameraId": 0, "points2d": [{"pixel": [1, 2], "id": 1}]}]})",
       "Quorvex Calibration pattern image 3: corner id 1 is not one of the 1 corners."},
      {R"({"kind": "ext_checker", "targetCols": 2, "targetRows": 2, "rowSpacingMeters": 1,
           "colSpacingMeters": 1,
           "images": [{"id": 0, "time": 1, "cameraId": 0, "points2d": [{"pixel": [1, 2], "id": -1}]}]})",
       "Quorvex Calibration pattern image 0: corner id -1 is not one of the 4 corners."},
      // A time whose nanoseconds no 64-bit count holds (the conversion was
      // undefined).
      {R"({"kind": "custom", "features3d": [[0, 0, 0]],
           "images": [{"id": 4, "time": 1e300, "cameraId": 0, "points2d": []}]})",
       "Quorvex Calibration pattern image 4: the time 1e+300 s is out of range."},
      {R"({"kind": "my custom board", "features3d": [], "images": []})",
       "Quorvex Calibration pattern kind \"my custom board\" is not \"custom\"."},
      // Lengths that shrink the target to a point or turn it inside out.
      {R"({"tagCols": 6, "tagRows": 6, "tagSize": 0, "tagSpacing": 0.3})",
       "Quorvex Invalid AprilGrid tag size: 0 (a positive number of metres)"},
      {R"({"tagCols": 6, "tagRows": 6, "tagSize": -0.04, "tagSpacing": 0.3})",
       "Quorvex Invalid AprilGrid tag size: -0.04 (a positive number of metres)"},
      {R"({"tagCols": 6, "tagRows": 6, "tagSize": 0.04, "tagSpacing": -0.3})",
       "Quorvex Invalid AprilGrid tag spacing: -0.3 (a fraction of the tag size, 0 or more)"},
      {R"({"kind": "checkerboard", "targetCols": 9, "targetRows": 6, "rowSpacingMeters": 0,
           "colSpacingMeters": 0.02})",
       "Quorvex Invalid checkerboard row spacing: 0 (a positive number of metres)"},
      {R"({"kind": "ext_checker", "targetCols": 2, "targetRows": 2, "rowSpacingMeters": 1,
           "colSpacingMeters": -1, "images": []})",
       "Quorvex Invalid checkerboard column spacing: -1 (a positive number of metres)"},
      {R"({"kind": "circlegrid", "rows": 4, "cols": 11, "pointDistanceMeters": 0})",
       "Quorvex Invalid circle grid point distance: 0 (a positive number of metres)"},
  };
  for (const auto &c : cases) {
    const std::string what = errorOf(c.json);
    EXPECT_NE(what, "(no error)") << c.json;
    if (!c.error.empty()) {
      EXPECT_EQ(what, c.error) << c.json;
    }
  }
  // A number key takes an integer.
  EXPECT_EQ(errorOf(R"({"tagCols": 6, "tagRows": 6, "tagSize": 1, "tagSpacing": 0})"),
            "(no error)");
}

// Sizes computed from the definition's counts are formed in 64 bits: corner
// counts beyond the 32-bit corner ids are refused before anything is
// allocated (46341 x 46341 tags overflowed into a crash).
TEST(TargetDefinition, CornerCountsBeyondTheIdsAreRefused) {
  // The corner count can pass the limit even when each side fits: 46341 squared is 2147488281, the
  // first square above 2147483647, and four corners per tag make 8589953124. 65536 squared is
  // 2^32, which 32 bits would reduce to 0. Checkerboards and circle grids have one corner per
  // crossing or circle, so the factor of 4 is absent there.
  const struct {
    std::string json, error;
  } cases[] = {
      {R"({"tagCols": 46341, "tagRows": 46341, "tagSize": 0.1, "tagSpacing": 0.3})",
       "Quorvex Invalid AprilGrid size: 46341 x 46341, 8589953124 corners; corner ids hold at most "
       "2147483647."},
      {R"({"tagCols": 65536, "tagRows": 65536, "tagSize": 0.1, "tagSpacing": 0.3})",
       "Quorvex Invalid AprilGrid size: 65536 x 65536, 17179869184 corners; corner ids hold at "
       "most 2147483647."},
      {R"({"kind": "checkerboard", "targetCols": 100000, "targetRows": 100000,
           "rowSpacingMeters": 0.02, "colSpacingMeters": 0.02})",
       "Quorvex Invalid checkerboard size: 100000 x 100000, 10000000000 corners; corner ids hold "
       "at most 2147483647."},
      {R"({"kind": "circlegrid", "rows": 2147483647, "cols": 2, "pointDistanceMeters": 1})",
       "Quorvex Invalid circle grid size: 2147483647 x 2, 4294967294 corners; corner ids hold at "
       "most 2147483647."},
  };
  for (const auto &c : cases) EXPECT_EQ(errorOf(c.json), c.error) << c.json;
}

// The extent is read without building the target: the units its detector
// reads, the fewest pixels per unit and whether it must be seen whole.
TEST(TargetDefinition, ExtentOfEachKind) {
  const calibcore::PatternExtent grid = CalibrationPattern::extent(
      R"({"tagCols": 46341, "tagRows": 7, "tagSize": 0.1, "tagSpacing": 0.3})");
  EXPECT_EQ(grid.kind, "AprilGrid");
  EXPECT_EQ(grid.unit, "tag");
  EXPECT_EQ(grid.cols, 46341);
  EXPECT_EQ(grid.rows, 7);
  EXPECT_EQ(grid.pixelsPerUnit, 10);
  EXPECT_FALSE(grid.wholeInView);
  EXPECT_EQ(grid.mostUnits, 587);
  const calibcore::PatternExtent board = CalibrationPattern::extent(
      R"({"kind": "checkerboard", "targetCols": 9, "targetRows": 6, "rowSpacingMeters": 1,
          "colSpacingMeters": 1})");
  EXPECT_EQ(board.kind, "checkerboard");
  // The units of a checkerboard are its squares, while targetCols and targetRows count inner
  // corners: 9 x 6 corners need 10 x 7 squares.
  EXPECT_EQ(board.cols, 10);
  EXPECT_EQ(board.rows, 7);
  EXPECT_TRUE(board.wholeInView);
  EXPECT_EQ(board.mostUnits, 0);
  const calibcore::PatternExtent circles = CalibrationPattern::extent(
      R"({"kind": "circlegrid", "rows": 4, "cols": 11, "pointDistanceMeters": 1})");
  EXPECT_EQ(circles.cols, 11);
  EXPECT_EQ(circles.rows, 4);
  EXPECT_EQ(
      CalibrationPattern::extent(R"({"kind": "custom", "features3d": [[0, 0, 0]], "images": []})")
          .kind,
      "");
  // Counts the constructor refuses are not judged here.
  EXPECT_EQ(CalibrationPattern::extent(
                R"({"tagCols": 0, "tagRows": 7, "tagSize": 0.1, "tagSpacing": 0.3})")
                .cols,
            0);
}

// The first two images share camera 0 and the time 1.0000000005 s, which becomes 1000000000 ns as
// the half nanosecond is dropped. The constructor reports the duplicate, and the later image
// replaces the earlier one. Numbers beyond the third of a feature or the second of a pixel, here 9
// and 5, are ignored.
TEST(TargetDefinition, CustomTargetListsObservations) {
  const std::string json =
      R"({"kind": "custom", "features3d": [[0, 0, 0], [1, 0, 0, 9], [0, 1, 0.5]],
    "images": [
      {"id": 0, "time": 1.0000000005, "cameraId": 0, "points2d": [{"pixel": [10, 20], "id": 0}]},
      {"id": 1, "time": 1.0000000005, "cameraId": 0, "points2d": [{"pixel": [11, 21, 5], "id": 2},
                                                                  {"pixel": [12, 22], "id": 1}]},
      {"id": 2, "time": 2, "cameraId": 1, "points2d": [{"pixel": [13, 23], "id": 1}]}]})";
  testing::internal::CaptureStderr();
  CalibrationPattern pattern(json);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Duplicate timestamp 1000000000 (cam 0) in custom calibration target!\n");
  ASSERT_EQ(pattern.corner_points_3d.size(), 3u);
  EXPECT_EQ(pattern.corner_points_3d[2], Eigen::Vector4d(0, 1, 0.5, 1));

  testing::internal::CaptureStderr();
  auto target = pattern.instantiate();
  testing::internal::GetCapturedStderr();
  CornerDetections good, rejected;
  // A leftover corner shows that detect clears its outputs before filling them.
  good.add({1, 1}, 99, 1);
  // The image may be null here, because the corners are looked up by time and camera instead of
  // being detected.
  target->detect(nullptr, good, rejected, 1000000000, 0);
  ASSERT_EQ(good.size(), 2u);  // the later observation
  EXPECT_EQ(good.corner_ids, (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(good.corners[0], Eigen::Vector2d(11, 21));
  EXPECT_EQ(good.radii[1], 2.0);
  target->detect(nullptr, good, rejected, 2000000000, 1);
  EXPECT_EQ(good.corner_ids, (std::vector<int32_t>{1}));
  // Camera 0 has no image at 2 s, so both records come back empty although the call before filled
  // one.
  target->detect(nullptr, good, rejected, 2000000000, 0);
  EXPECT_TRUE(good.empty() && rejected.empty());

  // A custom target has no known line structure, so asking for lines is an error. The second call
  // checks the exception's text and the stderr message.
  EXPECT_THROW(target->cornerLines(), std::runtime_error);
  try {
    testing::internal::CaptureStderr();
    target->cornerLines();
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quorvex ERROR: Custom calibration pattern requires base calibration\n");
    EXPECT_STREQ(e.what(), "Quorvex Custom calibration pattern requires base calibration");
  }
}

// Both images are taken at 0.5 s, so only the camera index tells them apart: camera 1 must give
// corner 3, not corner 0 of camera 0. The line on stdout counts images, not distinct times.
TEST(TargetDefinition, ExternalCheckerboardFindsCameraObservations) {
  const std::string json = R"({"kind": "ext_checker", "targetCols": 2, "targetRows": 2,
    "rowSpacingMeters": 1, "colSpacingMeters": 1, "images": [
      {"id": 0, "time": 0.5, "cameraId": 1, "points2d": [{"pixel": [5, 6], "id": 3}]},
      {"id": 1, "time": 0.5, "cameraId": 0, "points2d": [{"pixel": [7, 8], "id": 0}]}]})";
  testing::internal::CaptureStdout();
  CalibrationPattern pattern(json);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found 2 frames\n");
  testing::internal::CaptureStdout();
  auto target = pattern.instantiate();
  testing::internal::GetCapturedStdout();
  CornerDetections good, rejected;
  target->detect(nullptr, good, rejected, 500000000, 1);
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(good.corner_ids[0], 3);
  EXPECT_EQ(good.corners[0], Eigen::Vector2d(5, 6));
}

// Returns the largest distance from a found corner to the true corner nearest to it. An empty
// detection gives 0, and a true corner that nothing matched goes unnoticed, so the callers assert
// the number of corners first.
double worstNearest(const CornerDetections &good, const std::vector<Eigen::Vector2d> &truth) {
  double worst = 0.0;
  for (const auto &c : good.corners) {
    double best = 1e9;
    for (const auto &t : truth) best = std::min(best, (c - t).norm());
    worst = std::max(worst, best);
  }
  return worst;
}

TEST(RenderedTargets, CheckerboardCornersNearTruth) {
  const int w = 480, h = 360;
  CalibrationPattern pattern(R"({"kind": "checkerboard", "targetCols": 7, "targetRows": 5,
                                 "rowSpacingMeters": 0.03, "colSpacingMeters": 0.03})");
  const auto camera = pinholeCamera(w, h);
  // The view is aimed at the middle of the corners: 6 gaps of 0.03 across and 4 down, halved, give
  // (0.09, 0.06).
  const Eigen::Matrix4d T = viewOfTarget({0.09, 0.06}, 0.5, 0.3, 0.2);
  const cv::Mat gray = renderTarget(checkerboardAlbedo(7, 5, 0.03, 0.03), camera, T, w, h);
  CornerDetections good, rejected;
  pattern.instantiate()->detect(toManaged(gray), good, rejected, 0, 0);
  ASSERT_EQ(good.size(), 35u);
  EXPECT_TRUE(rejected.empty());
  EXPECT_EQ(good.radii[0], 2.0);
  // Ids follow the finder's order, which may start at any board corner:
  // compare every corner with the nearest true one.
  EXPECT_LT(worstNearest(good, projectCorners(pattern.corner_points_3d, camera, T)), 0.15);
}

TEST(RenderedTargets, CircleGridCentresNearTruthAndMirroredRowsReversed) {
  const int w = 480, h = 360;
  const std::string json =
      R"({"kind": "circlegrid", "rows": 4, "cols": 11, "pointDistanceMeters": 0.04})";
  CalibrationPattern pattern(json);
  const auto camera = pinholeCamera(w, h);
  // The middle of the circles: columns reach 10 x 0.02 = 0.2 in x, and the last circle of a
  // shifted column lies at 7 x 0.02 = 0.14 in y.
  const Eigen::Matrix4d T = viewOfTarget({0.1, 0.07}, 0.55, 0.15, -0.1);
  const cv::Mat gray = renderTarget(circleGridAlbedo(4, 11, 0.04), camera, T, w, h);
  CornerDetections good, rejected;
  auto target = pattern.instantiate();
  target->detect(toManaged(gray), good, rejected, 0, 0);
  ASSERT_EQ(good.size(), 44u);
  // Centres of the found grid, against the projected centres in any order.
  EXPECT_LT(worstNearest(good, projectCorners(pattern.corner_points_3d, camera, T)), 0.1);

  // The mirror image has the opposite orientation: its rows come reversed.
  cv::Mat mirrored;
  cv::flip(gray, mirrored, 1);
  CornerDetections flipped;
  target->detect(toManaged(mirrored), flipped, rejected, 0, 0);
  ASSERT_EQ(flipped.size(), 44u);
  const int W = 4, H = 11;
  for (int k = 0; k < W * H; ++k) {
    // cv::flip moves pixel x to w - 1 - x; the same formula takes the corner back into the
    // unmirrored image.
    const Eigen::Vector2d back(w - 1 - flipped.corners[k].x(), flipped.corners[k].y());
    // The groups of four come in reverse order while the order inside a group stays: k = 5 is
    // place 1 of group 1 and matches id (11 - 1 - 1) x 4 + 1 = 37.
    const int expected = (H - 1 - k / W) * W + k % W;
    EXPECT_LT((back - good.corners[expected]).norm(), 0.05) << k;
  }
}

}  // namespace

}  // namespace calibration_pattern_test
