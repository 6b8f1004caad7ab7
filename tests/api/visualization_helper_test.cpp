/*
 * Checks how bitmaps, bitmap pairs, frame sets and depth images are composed into one picture.
 * Each call returns the picture and a list of placements (x, y, width, height) in the order of the
 * inputs, wherever they land. The helper keeps its canvas between calls: the render target takes
 * its size from it, so a visualization must come first, and a panel without new content can go on
 * showing the old one. Pixels are read as (row, column), placements as (x, y).
 */
#include "api/visualization_helper.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "util/bitmap.hpp"

#include "support/test_support.hpp"

namespace visualization_helper_test {
namespace {

using api::Placement;
using quorvex_test::errorOf;

// Every channel gets the value, alpha included. The fill relies on asOpenCvMat giving a view of
// the bitmap's own pixels.
std::shared_ptr<util::Bitmap> filled(int width, int height, quorvex::ColorFormat format,
                                     int value) {
  std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createZeroed(width, height, format);
  bitmap->asOpenCvMat().setTo(cv::Scalar::all(value));
  return bitmap;
}

TEST(VisualizationHelper, PairLayouts) {
  struct Case {
    int layout;
    int pictureWidth, pictureHeight;
    std::vector<Placement> placements;
    // Pixel value at the top-left of the picture (first bitmap is 10, second 20).
    int topLeft;
  };
  // Layouts 0 and 2 are side by side, 1 and 3 stacked; in 1 and 2 the second bitmap comes first.
  // Values outside 0 ... 3 wrap modulo 4, negative ones too: -1 acts as 3 and 5 as 1.
  const std::vector<Case> cases = {
      {0, 640, 200, {{0, 0, 320, 200}, {320, 0, 320, 200}}, 10},
      {1, 320, 400, {{0, 200, 320, 200}, {0, 0, 320, 200}}, 20},
      {2, 640, 200, {{320, 0, 320, 200}, {0, 0, 320, 200}}, 20},
      {3, 320, 400, {{0, 0, 320, 200}, {0, 200, 320, 200}}, 10},
      {-1, 320, 400, {{0, 0, 320, 200}, {0, 200, 320, 200}}, 10},
      {5, 320, 400, {{0, 200, 320, 200}, {0, 0, 320, 200}}, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.layout);
    odometry::Parameters parameters;
    parameters.odometry.visualizationLayout = c.layout;
    auto helper = api::VisualizationHelper::create(320, 200, parameters);
    auto result = helper->visualizeBitmapPair(filled(320, 200, quorvex::ColorFormat::RGBA, 10),
                                              filled(320, 200, quorvex::ColorFormat::RGBA, 20));
    EXPECT_EQ(result->picture.cols, c.pictureWidth);
    EXPECT_EQ(result->picture.rows, c.pictureHeight);
    EXPECT_EQ(result->placements, c.placements);
    EXPECT_EQ(result->picture.at<cv::Vec4b>(0, 0)[0], c.topLeft);
    // The render target matches the composed picture, not the 320x200 given to create.
    const auto target = helper->renderTarget();
    EXPECT_EQ(target->getWidth(), c.pictureWidth);
    EXPECT_EQ(target->getHeight(), c.pictureHeight);
  }
}

TEST(VisualizationHelper, RenderTargetNeedsACanvas) {
  odometry::Parameters parameters;
  auto helper = api::VisualizationHelper::create(320, 200, parameters);
  EXPECT_EQ(errorOf([&] { helper->renderTarget(); }),
            "Quorvex error: The VIDEO visualization render target must not be created before first "
            "output from VIO API.");
  // A single bitmap makes a 4-channel canvas of its size.
  auto result = helper->visualizeBitmap(filled(64, 48, quorvex::ColorFormat::GRAY, 7));
  // The placement has the size given to create, while the canvas has the bitmap's 64x48.
  EXPECT_EQ(result->placements, (std::vector<Placement>{{0, 0, 320, 200}}));
  EXPECT_EQ(result->picture.at<uint8_t>(0, 0), 7);
  auto target = helper->renderTarget();
  EXPECT_EQ(target->getWidth(), 64);
  EXPECT_EQ(target->getHeight(), 48);
  EXPECT_EQ(target->getColorFormat(), quorvex::ColorFormat::RGBA);
}

TEST(VisualizationHelper, MismatchedPairIsRefused) {
  odometry::Parameters parameters;
  auto helper = api::VisualizationHelper::create(320, 200, parameters);
  EXPECT_NE(errorOf([&] {
              // Equal sizes but different colour formats: the pair must be refused, not converted.
              helper->visualizeBitmapPair(filled(32, 20, quorvex::ColorFormat::GRAY, 1),
                                          filled(32, 20, quorvex::ColorFormat::RGBA, 1));
            }).find("Quorvex error: Cannot lay out two images"),
            std::string::npos);
}

// A frame set of `count` slots; slot i has a grey bitmap of value 10 (i + 1),
// except the slots listed as absent.
std::unique_ptr<tracker::FrameSet> frameSet(int count, int width, int height,
                                            const std::vector<int> &absent = {}) {
  auto set = std::make_unique<tracker::FrameSet>();
  // Must come before the loop, which dereferences the slots it makes. Absent slots are left as
  // they are here, without a bitmap.
  set->resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (std::find(absent.begin(), absent.end(), i) != absent.end()) continue;
    tracker::Frame &frame = *set->frames[i];
    frame.present = true;
    frame.bitmap = filled(width, height, quorvex::ColorFormat::GRAY, 10 * (i + 1));
    frame.width = width;
    frame.height = height;
  }
  return set;
}

TEST(VisualizationHelper, FrameSetGrid) {
  odometry::Parameters parameters;
  auto helper = api::VisualizationHelper::create(320, 200, parameters);
  // Three 40x30 frames need a 2x2 grid, hence 80x60. The grey value must reach all three colour
  // channels, so each frame below is read through a different one.
  auto result = helper->visualizeFrameSet(*frameSet(3, 40, 30));
  ASSERT_EQ(result->picture.cols, 80);
  ASSERT_EQ(result->picture.rows, 60);
  EXPECT_EQ(result->picture.type(), CV_8UC3);
  EXPECT_EQ(result->placements,
            (std::vector<Placement>{{0, 0, 40, 30}, {40, 0, 40, 30}, {0, 30, 40, 30}}));
  EXPECT_EQ(result->picture.at<cv::Vec3b>(5, 5)[0], 10);
  EXPECT_EQ(result->picture.at<cv::Vec3b>(5, 45)[1], 20);
  EXPECT_EQ(result->picture.at<cv::Vec3b>(35, 5)[2], 30);
  // The lower right cell stays black.
  EXPECT_EQ(cv::countNonZero(result->picture(cv::Rect(40, 30, 40, 30)).reshape(1)), 0);
  EXPECT_EQ(helper->renderTarget()->getWidth(), 80);

  // Five frames on a 3x2 grid: the fifth goes to column 2, row 0; an absent
  // frame keeps its cell black with a full-size placement.
  result = helper->visualizeFrameSet(*frameSet(5, 10, 10, {1}));
  EXPECT_EQ(result->picture.cols, 30);
  EXPECT_EQ(result->picture.rows, 20);
  EXPECT_EQ(result->placements[1], (Placement{10, 0, 10, 10}));
  // Plain row order on three columns would put index 4 at {10, 10}; the expected cell is the third
  // one of the top row instead.
  EXPECT_EQ(result->placements[4], (Placement{20, 0, 10, 10}));
  EXPECT_EQ(result->picture.at<cv::Vec3b>(5, 25)[0], 50);
  EXPECT_EQ(result->picture.at<cv::Vec3b>(5, 15)[0], 0);

  EXPECT_EQ(errorOf([&] { helper->visualizeFrameSet(*frameSet(10, 8, 8)); }),
            "Quorvex error: Cannot visualize a frame set of 10 frames (at most 9).");
}

TEST(VisualizationHelper, DepthTo8Bit) {
  cv::Mat depth(1, 4, CV_16UC1);
  depth.at<uint16_t>(0, 0) = 1000;  // 1 m
  depth.at<uint16_t>(0, 1) = 4000;  // 4 m
  depth.at<uint16_t>(0, 2) = 9000;
  depth.at<uint16_t>(0, 3) = 0;
  cv::Mat out;
  // The factor 0.001 turns the stored values into metres. 1 m lands at a quarter of the range, 64;
  // 4 m reaches 255 and 9 m is clamped there. A stored 0 stays black.
  api::depthTo8Bit(depth, 0.001, out);
  EXPECT_EQ(out.type(), CV_8UC1);
  EXPECT_EQ(out.at<uint8_t>(0, 0), 64);
  EXPECT_EQ(out.at<uint8_t>(0, 1), 255);
  EXPECT_EQ(out.at<uint8_t>(0, 2), 255);
  EXPECT_EQ(out.at<uint8_t>(0, 3), 0);
}

TEST(VisualizationHelper, DepthPanels) {
  // OpenCV takes rows first, so this is the same 30x20 size as the helpers below get as width and
  // height.
  cv::Mat depth(20, 30, CV_16UC1, cv::Scalar(1000));
  {
    odometry::Parameters parameters;  // useStereo on, SLAM off
    auto helper = api::VisualizationHelper::create(30, 20, parameters);
    auto result = helper->visualizeDepth(depth, 0.001, true, nullptr, nullptr);
    EXPECT_EQ(result->picture.cols, 60);
    EXPECT_EQ(result->picture.rows, 20);
    EXPECT_EQ(result->placements, (std::vector<Placement>{{0, 0, 30, 20}, {30, 0, 30, 20}}));
    EXPECT_EQ(result->picture.at<cv::Vec3b>(0, 0)[0], 64);
    // Stereo gives a second panel even without a bitmap for it; column 40 lies in that panel and
    // is black.
    EXPECT_EQ(result->picture.at<cv::Vec3b>(0, 40)[0], 0);
  }
  {
    odometry::Parameters parameters;
    // SLAM adds a bottom row, which makes 60x40 with four placements. The two bitmaps go there, 7
    // on the left and 9 on the right.
    parameters.slam.useSlam = true;
    auto helper = api::VisualizationHelper::create(30, 20, parameters);
    auto result = helper->visualizeDepth(depth, 0.001, true,
                                         filled(30, 20, quorvex::ColorFormat::GRAY, 7),
                                         filled(30, 20, quorvex::ColorFormat::GRAY, 9));
    EXPECT_EQ(result->picture.cols, 60);
    EXPECT_EQ(result->picture.rows, 40);
    EXPECT_EQ(result->placements.size(), 4u);
    EXPECT_EQ(result->placements[3], (Placement{30, 20, 30, 20}));
    EXPECT_EQ(result->picture.at<cv::Vec3b>(25, 5)[0], 7);
    EXPECT_EQ(result->picture.at<cv::Vec3b>(25, 35)[0], 9);
    // Without bitmaps the bottom row keeps what it showed.
    result = helper->visualizeDepth(depth, 0.001, true, nullptr, nullptr);
    EXPECT_EQ(result->picture.at<cv::Vec3b>(25, 35)[0], 9);
  }
  {
    // A larger, unaligned depth image is cropped, with one note.
    odometry::Parameters parameters;
    parameters.tracker.useStereo = false;
    auto helper = api::VisualizationHelper::create(10, 10, parameters);
    // The capture spans both calls and the text is compared exactly, so a note from the second
    // call would fail the test.
    testing::internal::CaptureStderr();
    auto result = helper->visualizeDepth(depth, 0.001, false, nullptr, nullptr);
    helper->visualizeDepth(depth, 0.001, false, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quorvex WARN: NOTE: depth image is cropped in visualization\n");
    EXPECT_EQ(result->picture.cols, 10);
    EXPECT_EQ(result->placements, (std::vector<Placement>{{0, 0, 10, 10}}));
  }
}

TEST(VisualizationHelper, ImageAndDepth) {
  odometry::Parameters parameters;
  auto helper = api::VisualizationHelper::create(30, 20, parameters);
  cv::Mat image(20, 30, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::Mat depth(20, 30, CV_16UC1, cv::Scalar(4000));
  auto aligned = helper->visualizeImageAndDepth(image, depth, 0.001, true);
  EXPECT_EQ(aligned->picture.type(), CV_8UC4);
  EXPECT_EQ(aligned->picture.cols, 60);
  // With an aligned depth image the second placement is empty, although the depth is still drawn:
  // column 31 shows 4 m as 255.
  EXPECT_EQ(aligned->placements, (std::vector<Placement>{{0, 0, 30, 20}, {0, 0, 0, 0}}));
  EXPECT_EQ(aligned->picture.at<cv::Vec4b>(0, 31)[0], 255);

  cv::Mat smallDepth(10, 40, CV_16UC1, cv::Scalar(1000));
  auto unaligned = helper->visualizeImageAndDepth(image, smallDepth, 0.001, false);
  // Each half is as wide as the wider input, 2 * 40 = 80, and the height is the larger of 20 and
  // 10. The second placement still uses the 30x20 given to create.
  EXPECT_EQ(unaligned->picture.cols, 80);
  EXPECT_EQ(unaligned->picture.rows, 20);
  EXPECT_EQ(unaligned->placements[1], (Placement{30, 0, 30, 20}));

  EXPECT_THAT(errorOf([&] { helper->visualizeImageAndDepth(cv::Mat(), depth, 1, true); }),
              testing::StartsWith("Quorvex error: x:"));
  // Changed after the helper was created, yet the next call must notice. The helper therefore
  // reads the caller's object, which has to outlive it.
  parameters.tracker.useStereo = false;
  EXPECT_THAT(errorOf([&] { helper->visualizeImageAndDepth(image, depth, 1, true); }),
              testing::StartsWith("Quorvex error: x:"));
}

}  // namespace
}  // namespace visualization_helper_test
