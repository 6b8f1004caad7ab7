/*
 * Checks corner detection on images whose corners are known beforehand. Synthetic cases draw a few
 * bright dots on black, run them through a detector built for that image size and compare the
 * returned positions with the dots; a real camera frame adds checks of count and spacing. Masking
 * is tested both by which corners come back and by the exported mask itself. The sub-pixel
 * adjuster is tested on rendered edges. A detector is tied to the image size given at creation
 * and, when asked, adapts its threshold from call to call, so tests that depend on call history
 * keep one detector throughout.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/euroc_images.hpp"
#include "tracker/tracking/feature_detector.hpp"
#include "tracker/tracking/subpixel_adjuster.hpp"
#include "tracker/tracking/tracker_visualization.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Feature;
using tracker::FeatureDetector;

// Column, row and grey value of one pixel to light up. The position must lie inside the image, as
// dotImage does not check it.
struct Dot {
  int x, y;
  unsigned char value;
};

// Isolated bright pixels on black: FAST finds exactly one corner at each, with a
// response that grows with the brightness.
cv::Mat dotImage(const std::vector<Dot> &dots, int width = 640, int height = 480) {
  // OpenCV takes rows before columns, so height comes first here and y comes first in at() below.
  cv::Mat image(height, width, CV_8UC1, cv::Scalar(0));
  for (const Dot &d : dots) image.at<unsigned char>(d.y, d.x) = d.value;
  return image;
}

// Runs one detection without visualisation and returns the corners in the order the detector gave
// them. The image argument is a copied Mat header that shares its pixels with the caller's image,
// and it outlives the bitmap that refers to it.
std::vector<Feature::Point> detect(FeatureDetector &detector, cv::Mat image,
                                   const std::vector<Feature::Point> &existing, int radius) {
  auto bitmap = util::Bitmap::createReference(image);
  std::vector<Feature::Point> corners;
  detector.detect(*bitmap, corners, existing, radius, nullptr);
  return corners;
}

// Exact comparison of floats works for these tests because FAST reports whole pixel positions,
// which a float holds without rounding.
bool contains(const std::vector<Feature::Point> &corners, float x, float y) {
  for (const auto &c : corners) {
    if (c.x == x && c.y == y) return true;
  }
  return false;
}

TEST(FeatureDetector, ChoosesByExactName) {
  odometry::ParametersTracker parameters;
  EXPECT_NE(FeatureDetector::create(640, 480, parameters, nullptr, 0), nullptr);
  parameters.featureDetector = "GFTT";
  EXPECT_NE(FeatureDetector::create(640, 480, parameters, nullptr, 0), nullptr);
  // The name must match in full: neither lower case nor a trailing space is forgiven. The rejected
  // name is repeated at the end of the message.
  for (const char *name : {"fast", "FAST ", "ORB", ""}) {
    parameters.featureDetector = name;
    EXPECT_EQ(
        quorvex_test::errorOf([&] { FeatureDetector::create(640, 480, parameters, nullptr, 0); }),
        std::string("Quorvex error: invalid feature detector ") + name);
  }
}

TEST(FeatureDetector, WrongImageOrMaskSizeIsAnError) {
  odometry::ParametersTracker parameters;
  // Mat takes rows first, so this mask is 320 wide and 240 high, half the detector's size in both
  // directions.
  const cv::Mat smallMask(240, 320, CV_8UC1, cv::Scalar(1));
  EXPECT_NE(quorvex_test::errorOf([&] {
              FeatureDetector::create(640, 480, parameters, &smallMask, 0);
            }).find("Quorvex error: Feature detector mask"),
            std::string::npos);
  auto detector = FeatureDetector::create(640, 480, parameters, nullptr, 0);
  // The size is checked at detection as well, because the detector was built for 640x480 before it
  // saw an image.
  EXPECT_NE(quorvex_test::errorOf([&] {
              detect(*detector, dotImage({}, 320, 240), {}, 0);
            }).find("Quorvex error: Feature detector for 640x480 images got a 320x240 image"),
            std::string::npos);
}

TEST(FeatureDetector, FastOrdersByResponseAndThinsAtTheRadius) {
  odometry::ParametersTracker parameters;
  // Two dots 10 px apart; the brighter one answers more strongly.
  const cv::Mat image = dotImage({{100, 100, 120}, {110, 100, 250}, {300, 300, 180}});
  auto detector = FeatureDetector::createFast(640, 480, parameters, nullptr, 0);
  struct Case {
    int radius;
    // The first two dots are 10 px apart. Radius 10 keeps both because they are not closer than
    // 10; radius 11 drops the weaker one at x = 100, so 3 becomes 2. The third dot is about 276 px
    // away and is not affected.
    size_t count;
  } cases[] = {{0, 3}, {10, 3}, {11, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.radius);
    const auto corners = detect(*detector, image, {}, c.radius);
    // A fatal check, because the lines below index the first two corners. By brightness the order
    // is 250 at x = 110, 180 at x = 300, then 120 at x = 100 if it survived.
    ASSERT_EQ(corners.size(), c.count);
    EXPECT_EQ(corners[0].x, 110);
    EXPECT_EQ(corners[1].x, 300);
    // At exactly the radius both stay; just inside it the weaker one goes.
    EXPECT_EQ(contains(corners, 100, 100), c.count == 3);
  }
}

TEST(FeatureDetector, FastKeepsAtMostMaxTracks) {
  odometry::ParametersTracker parameters;
  parameters.maxTracks = 7;
  std::vector<Dot> dots;
  // Positions run from x = 20 to 495 and values from 40 to 230, so the cast to unsigned char loses
  // nothing. Steps of 25 px keep the FAST circles, 3 px in radius, from touching a neighbouring
  // dot.
  for (int i = 0; i < 20; ++i)
    dots.push_back({20 + 25 * i, 50, static_cast<unsigned char>(40 + 10 * i)});
  auto detector = FeatureDetector::createFast(640, 480, parameters, nullptr, 0);
  // Radius 0 turns thinning off, which leaves the track limit as the reason for dropping corners.
  const auto corners = detect(*detector, dotImage(dots), {}, 0);
  // Index 0 must be dot 19 at x = 495 with value 230, and index 6 must be dot 13 at x = 345 with
  // value 170. The dots were added weakest first, so returning them in input order would fail.
  ASSERT_EQ(corners.size(), 7u);
  // The seven brightest, strongest first.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(corners[i].x, 20 + 25 * (19 - i));
}

// The square around an existing point is half open, from centre minus radius up to but not
// including centre plus radius, and is clipped to the image. One detector serves all the cases, so
// a square left over from an earlier case could hide a later dot.
TEST(FeatureDetector, ExistingPointsClearASquareStrictlyInsideTheImage) {
  odometry::ParametersTracker parameters;
  auto detector = FeatureDetector::createFast(640, 480, parameters, nullptr, 0);
  struct Case {
    Feature::Point existing;
    // The dots stay more than 3 px away from the image edge, where FAST cannot test a full circle.
    // A missing corner therefore means that it was masked.
    int dotX, dotY;
    // Whether the dot must survive. For (0.5, 10) the square starts at column 0 and ends at 9, so
    // it covers the dot at column 5. A NaN coordinate compares false with any bound, so that point
    // does not count as inside and masks nothing.
    bool found;
  } cases[] = {
      // Around (100, 100) with radius 10: rows and columns 90 to 109.
      {{100, 100}, 90, 90, false},
      {{100, 100}, 109, 109, false},
      {{100, 100}, 89, 100, true},
      {{100, 100}, 100, 89, true},
      {{100, 100}, 110, 100, true},
      {{100, 100}, 100, 110, true},
      // Truncation: (100.9, 100.9) still centres the square on pixel 100.
      {{100.9f, 100.9f}, 110, 110, true},
      // A point on the border itself masks nothing; half a pixel inside does.
      {{0.0f, 10.0f}, 5, 12, true},
      {{0.5f, 10.0f}, 5, 12, false},
      {{10.0f, 0.0f}, 12, 5, true},
      {{640.0f, 470.0f}, 634, 470, true},
      {{639.5f, 470.0f}, 634, 470, false},
      {{std::nanf(""), 100}, 100, 100, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.existing.x << "," << c.existing.y << " dot " << c.dotX << "," << c.dotY);
    const auto corners = detect(*detector, dotImage({{c.dotX, c.dotY, 200}}), {c.existing}, 10);
    EXPECT_EQ(contains(corners, c.dotX, c.dotY), c.found);
  }
  // Radius 0 masks nothing.
  EXPECT_EQ(detect(*detector, dotImage({{100, 100, 200}}), {{100, 100}}, 0).size(), 1u);
}

TEST(FeatureDetector, FixedMaskLimitsEveryDetection) {
  odometry::ParametersTracker parameters;
  cv::Mat mask(480, 640, CV_8UC1, cv::Scalar(255));
  // Zero forbids detection and non-zero allows it, so the dot at x = 100 is blocked and the one at
  // x = 400 is free.
  mask(cv::Rect(0, 0, 320, 480)).setTo(0);
  const cv::Mat image = dotImage({{100, 100, 200}, {400, 100, 200}});
  for (const char *name : {"FAST", "GFTT"}) {
    SCOPED_TRACE(name);
    parameters.featureDetector = name;
    auto detector = FeatureDetector::create(640, 480, parameters, &mask, 1);
    mask.setTo(0);  // the detector keeps its own copy
    const auto corners = detect(*detector, image, {}, 0);
    // Without this check, a detector that still read the caller's cleared mask would return
    // nothing and the loop below would pass without testing a corner.
    ASSERT_FALSE(corners.empty());
    for (const auto &c : corners) EXPECT_GE(c.x, 320.0f);
    // Reopens the right half, which brings the mask back to its starting state for the next
    // detector name.
    mask(cv::Rect(320, 0, 320, 480)).setTo(255);
  }
}

TEST(FeatureDetector, DynamicFastThresholdFollowsTheRawCornerCount) {
  odometry::ParametersTracker parameters;
  parameters.dynamicFastThreshold = true;
  // 150 strong dots (below the 200-corner target) and one dim dot whose
  // contrast of 9 is seen only once the threshold is 8 or less.
  std::vector<Dot> dots;
  // A grid of 10 rows by 15 columns gives the 150 strong dots, 20 px apart.
  for (int row = 0; row < 10; ++row) {
    for (int column = 0; column < 15; ++column)
      dots.push_back({20 + 20 * column, 20 + 20 * row, 250});
  }
  dots.push_back({500, 400, 9});
  const cv::Mat image = dotImage(dots);
  auto detector = FeatureDetector::createFast(640, 480, parameters, nullptr, 0);
  // Call k runs with round(10 * 1.02^-(k - 1)): 10 10 10 9 9 9 9 9 9 8 ...
  for (int call = 1; call <= 13; ++call) {
    SCOPED_TRACE(call);
    const auto corners = detect(*detector, image, {}, 0);
    // FAST needs a contrast strictly above the threshold. Call 9 runs at 10 / 1.02^8 = 8.54,
    // rounded to 9, and misses the dim dot; call 10 runs at 8.37, rounded to 8, and finds it. The
    // total of 151 is still below 200, so the threshold goes on falling and the dot stays found.
    EXPECT_EQ(contains(corners, 500, 400), call >= 10);
    EXPECT_EQ(corners.size(), call >= 10 ? 151u : 150u);
  }

  // Without the switch the threshold stays put.
  parameters.dynamicFastThreshold = false;
  // A new detector, so that the lowered threshold of the first one does not carry over. Twelve
  // calls go past call 10, where the adaptive detector began to see the dim dot.
  auto fixed = FeatureDetector::createFast(640, 480, parameters, nullptr, 0);
  for (int call = 1; call <= 12; ++call) EXPECT_EQ(detect(*fixed, image, {}, 0).size(), 150u);
}

TEST(FeatureDetector, RealImageCornersKeepTheRadiusAndAvoidExistingPoints) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const cv::Mat image = tracker_test::loadEurocFrame(dir, "cam0", 0);
  ASSERT_EQ(image.size(), cv::Size(752, 480));
  odometry::ParametersTracker parameters;
  const int radius = 20;
  const std::vector<Feature::Point> existing = {{200, 200}, {400, 300}, {600, 100}};
  for (const char *name : {"FAST", "GFTT"}) {
    SCOPED_TRACE(name);
    parameters.featureDetector = name;
    auto detector = FeatureDetector::create(752, 480, parameters, nullptr, 0);
    const auto corners = detect(*detector, image, existing, radius);
    // The lower bound makes sure that the distance checks below have enough corners to work on.
    EXPECT_GT(corners.size(), 50u);
    EXPECT_LE(corners.size(), 200u);
    for (const auto &c : corners) {
      for (const auto &e : existing) {
        // Both axes must be under the radius for a violation, since the masked area is a square
        // and not a circle. A corner 20 px to the right of a point and level with it is allowed.
        EXPECT_FALSE(std::abs(c.x - e.x) < radius && std::abs(c.y - e.y) < radius);
      }
    }
    if (std::string(name) == "FAST") {
      for (size_t i = 0; i < corners.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
          const float dx = corners[i].x - corners[j].x, dy = corners[i].y - corners[j].y;
          // Compares squares, so 400 for radius 20, and accepts a pair at exactly the radius. GFTT
          // is left out because its spacing is covered by its own test below.
          EXPECT_GE(dx * dx + dy * dy, radius * radius);
        }
      }
    }
  }
}

TEST(FeatureDetector, GfttMinimumDistanceScalesWithTheImage) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const cv::Mat euroc = tracker_test::loadEurocFrame(dir, "cam0", 0);
  ASSERT_FALSE(euroc.empty());
  odometry::ParametersTracker parameters;
  parameters.featureDetector = "GFTT";
  struct Case {
    int width, height;
    // 33.33 is 50 * 480 / 720, so the distance follows the image height. Scaling by width would
    // give 25.
    float minDistance;
  } cases[] = {{1280, 720, 50.0f}, {640, 480, 33.33f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.width);
    cv::Mat image;
    cv::resize(euroc, image, cv::Size(c.width, c.height));
    auto detector = FeatureDetector::create(c.width, c.height, parameters, nullptr, 0);
    const auto corners = detect(*detector, image, {}, 0);
    ASSERT_GT(corners.size(), 20u);
    float closest = 1e9f;
    for (size_t i = 0; i < corners.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        closest =
            std::min(closest, std::hypot(corners[i].x - corners[j].x, corners[i].y - corners[j].y));
      }
    }
    // The allowance of 0.01 covers the rounding of 33.33. The upper bound matters as much: far too
    // large a spacing would pass the first check alone.
    EXPECT_GE(closest, c.minDistance - 0.01f);
    EXPECT_LT(closest, c.minDistance + 8.0f);
  }
}

// Renders at 4x and averages down, so edges land between pixels, then blurs.
cv::Mat supersampled(const std::function<bool(double, double)> &bright) {
  const int f = 4;
  cv::Mat big(480 * f, 640 * f, CV_8UC1);
  for (int y = 0; y < big.rows; ++y) {
    for (int x = 0; x < big.cols; ++x) {
      // Output pixel 0 is the mean of samples at -0.375, -0.125, 0.125 and 0.375, which centre on
      // 0. Without the final -0.5, shapes would land half a pixel off.
      const double px = (x + 0.5) / f - 0.5, py = (y + 0.5) / f - 0.5;  // pixel-centre units
      big.at<unsigned char>(y, x) = bright(px, py) ? 220 : 30;
    }
  }
  cv::Mat image;
  // The factor is a whole 4, so INTER_AREA averages 16 samples per pixel. A pixel half covered by
  // the bright side becomes 125, between 30 and 220.
  cv::resize(big, image, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
  cv::GaussianBlur(image, image, cv::Size(5, 5), 1.0);
  return image;
}

TEST(SubPixelAdjuster, FollowsASubPixelShiftAndKeepsCornersInTheImage) {
  odometry::ParametersTracker parameters;
  parameters.subPixelIterations = 30;
  parameters.subPixelWindow = 5;
  auto adjuster = tracker::SubPixelAdjuster::create(parameters);

  std::vector<cv::Point2f> none;
  adjuster->adjust(cv::Mat(), none);  // returns before reading the (empty) image
  EXPECT_TRUE(none.empty());

  // The corner of a square, then the same square moved by a quarter pixel:
  // the refined positions differ by that quarter pixel.
  cv::Point2f refined[2];
  for (int k = 0; k < 2; ++k) {
    // A quarter pixel is exactly one sample of the 4x rendering, so the second image is a true
    // shift of the first.
    const double shift = 0.25 * k;
    const cv::Mat image =
        supersampled([&](double x, double y) { return x > 200.1 + shift && y > 150.1 + shift; });
    // Starts about 2 px from the real corner on each axis, within reach of the window of 5.
    std::vector<cv::Point2f> corners = {{202.0f, 152.0f}};
    adjuster->adjust(image, corners);
    refined[k] = corners[0];
  }
  // Comparing the difference between the two results cancels an offset that rendering and blurring
  // give to both.
  EXPECT_NEAR(refined[1].x - refined[0].x, 0.25f, 0.03f);
  EXPECT_NEAR(refined[1].y - refined[0].y, 0.25f, 0.03f);

  // A wedge whose apex lies left of the image, at x = -1.5: refinement pulls
  // the corner out of the image, so it keeps its detector position. A corner
  // inside keeps its refined position even after a move of several pixels.
  const cv::Mat wedge = supersampled([](double x, double y) {
    // At x = 0 the wedge is already 1.5 px wide on either side of y = 240, so its two edges are
    // visible while the apex is not. The second shape puts an ordinary corner at (300.5, 200.5).
    return (x < 40 && std::abs(y - 240.0) < x + 1.5) || (x > 300.5 && y > 200.5);
  });
  std::vector<cv::Point2f> corners = {{2.0f, 240.0f}, {303.0f, 203.0f}};
  std::vector<cv::Point2f> unchecked = corners;
  // Plain OpenCV refinement with the adjuster's window of 5 and 30 iterations, to show where the
  // corners go without the bounds check.
  cv::cornerSubPix(wedge, unchecked, cv::Size(5, 5), cv::Size(-1, -1),
                   cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.03));
  ASSERT_LT(unchecked[0].x, 0.0f);  // what the adjuster must undo
  adjuster->adjust(wedge, corners);
  // Exact equality: the corner returns to its starting position and is not clamped to the image
  // edge.
  EXPECT_EQ(corners[0], cv::Point2f(2.0f, 240.0f));
  EXPECT_NEAR(corners[1].x, 300.5f, 0.3f);
  EXPECT_NEAR(corners[1].y, 200.5f, 0.3f);
}

}  // namespace

namespace {

// The effective mask (caller's mask minus the squares around existing points)
// reaches the visualisation record only when the export is switched on.
TEST(FeatureDetector, ExportsTheEffectiveMaskWhenAsked) {
  cv::Mat image = dotImage({{100, 100, 200}, {300, 200, 200}});
  auto bitmap = util::Bitmap::createReference(image);
  const std::vector<Feature::Point> existing = {{300.f, 200.f}};
  for (const bool exportMask : {false, true}) {
    odometry::ParametersTracker parameters;
    parameters.exportDetectionMask = exportMask;
    auto detector = FeatureDetector::create(640, 480, parameters, nullptr, 1);
    tracker::TrackerVisualization visualisation;
    std::vector<Feature::Point> corners;
    detector->detect(*bitmap, corners, existing, 10, &visualisation);
    if (!exportMask) {
      EXPECT_TRUE(visualisation.detectionMasks.empty());
      continue;
    }
    // The detector was created with index 1, so its mask is stored in slot 1 and the list grows to
    // two entries.
    ASSERT_EQ(visualisation.detectionMasks.size(), 2u);
    const cv::Mat &mask = visualisation.detectionMasks[1];
    ASSERT_EQ(mask.size(), image.size());
    EXPECT_NE(mask.at<unsigned char>(100, 100), 0);
    // at() takes the row first, so this is the existing point at (300, 200), the centre of its
    // square.
    EXPECT_EQ(mask.at<unsigned char>(200, 300), 0);
  }
}

// Calls in a row with other existing points and radii leave no squares of the
// earlier calls behind: each effective mask is the caller's mask minus the
// squares of that call only.
TEST(FeatureDetector, EachCallMasksOnlyItsOwnSquares) {
  cv::Mat image = dotImage({{100, 100, 200}});
  auto bitmap = util::Bitmap::createReference(image);
  cv::Mat fixed(480, 640, CV_8UC1, cv::Scalar(1));
  // Blocks the left 50 columns for good, so the comparison also shows that this part survives the
  // clearing of old squares.
  fixed(cv::Rect(0, 0, 50, 480)).setTo(0);
  odometry::ParametersTracker parameters;
  parameters.exportDetectionMask = true;
  auto detector = FeatureDetector::create(640, 480, parameters, &fixed, 0);
  // Large squares are followed by a small one, by no points and by radius 0, so remains of an
  // earlier call would show up in a later mask.
  const std::vector<std::pair<std::vector<Feature::Point>, int>> calls = {
      {{{300.f, 200.f}, {320.f, 210.f}, {5.f, 470.f}}, 30},
      {{{600.f, 20.f}}, 12},
      {{}, 30},
      {{{300.f, 200.f}, {639.5f, 479.5f}}, 0},
      {{{100.5f, 400.5f}, {620.f, 300.f}}, 40},
  };
  for (const auto &call : calls) {
    tracker::TrackerVisualization visualisation;
    std::vector<Feature::Point> corners;
    detector->detect(*bitmap, corners, call.first, call.second, &visualisation);
    cv::Mat expected = fixed.clone();
    const int r = call.second;
    for (const Feature::Point &p : call.first) {
      if (r <= 0 || !(p.x > 0 && p.x < 640 && p.y > 0 && p.y < 480)) continue;
      const int x0 = std::max(0, static_cast<int>(p.x) - r);
      // The end is exclusive and limited to 639, so the last column stays open. For (620, 300)
      // with radius 40, columns 580 to 638 are cleared. The last row is treated likewise.
      const int x1 = std::min(static_cast<int>(p.x) + r, 639);
      const int y0 = std::max(0, static_cast<int>(p.y) - r);
      const int y1 = std::min(static_cast<int>(p.y) + r, 479);
      if (x1 > x0 && y1 > y0) expected(cv::Rect(x0, y0, x1 - x0, y1 - y0)).setTo(0);
    }
    ASSERT_EQ(visualisation.detectionMasks.size(), 1u);
    // The comparison yields a non-zero value at each differing pixel, so a count of 0 means that
    // the masks agree everywhere, including the caller's value of 1.
    EXPECT_EQ(cv::countNonZero(visualisation.detectionMasks[0] != expected), 0)
        << "radius " << r << ", " << call.first.size() << " points";
  }
}

}  // namespace
