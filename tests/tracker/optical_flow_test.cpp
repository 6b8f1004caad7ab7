#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "euroc_images.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Feature;
using tracker::ImagePyramid;
using tracker::OpticalFlow;

// The image content moved by (dx, dy): a point at p appears at p + (dx, dy).
cv::Mat shifted(const cv::Mat &image, double dx, double dy) {
  const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
  cv::Mat out;
  cv::warpAffine(image, out, move, image.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
  return out;
}

// FAST corners of a real frame at least `margin` pixels inside.
std::vector<Feature::Point> cornersOf(const cv::Mat &image,
                                      const odometry::ParametersTracker &parameters, float margin) {
  auto detector =
      tracker::FeatureDetector::createFast(image.cols, image.rows, parameters, nullptr, 0);
  cv::Mat copy = image;
  auto bitmap = util::Bitmap::createReference(copy);
  std::vector<Feature::Point> corners, inside;
  detector->detect(*bitmap, corners, {}, 15, nullptr);
  for (const auto &c : corners) {
    if (c.x >= margin && c.y >= margin && c.x < image.cols - margin && c.y < image.rows - margin) {
      inside.push_back(c);
    }
  }
  return inside;
}

class RealFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = quorvex_test::requireDataSet("euroc-v1-01-start");
    if (dir.empty()) GTEST_SKIP() << "test data set missing: euroc-v1-01-start";
    frame0 = tracker_test::loadEurocFrame(dir, "cam0", 0);
    frame1 = tracker_test::loadEurocFrame(dir, "cam0", 1);
    ASSERT_EQ(frame0.size(), cv::Size(752, 480));
    ASSERT_EQ(frame1.size(), cv::Size(752, 480));
    factory = ImagePyramid::Factory::create(parameters);
    flow = OpticalFlow::create(parameters);
  }

  odometry::ParametersTracker parameters;
  cv::Mat frame0, frame1;
  std::unique_ptr<ImagePyramid::Factory> factory;
  std::unique_ptr<OpticalFlow> flow;
};

// Share of tracked points within 0.1 px of where the content moved; none may
// be further off than 0.25 px (the few worst corners of the real scene sit on
// depth edges and glints, where a window is not one rigid patch).
void expectRecovered(const std::vector<Feature::Point> &points,
                     const std::vector<Feature::Point> &flowPoints,
                     const std::vector<int> &statuses, double dx, double dy) {
  size_t tracked = 0, close = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    if (statuses[i] != 1) continue;
    ++tracked;
    const double error =
        std::hypot(flowPoints[i].x - (points[i].x + dx), flowPoints[i].y - (points[i].y + dy));
    EXPECT_LT(error, 0.25) << i;
    if (error < 0.1) ++close;
  }
  EXPECT_GE(tracked, points.size() * 95 / 100);
  EXPECT_GE(close, tracked * 95 / 100);
}

TEST_F(RealFlow, RecoversAKnownSubPixelShift) {
  const double dx = 2.37, dy = -1.62;
  const auto previous = factory->buildFromMat(frame0);
  const auto next = factory->buildFromMat(shifted(frame0, dx, dy));
  const auto points = cornersOf(frame0, parameters, 20);
  ASSERT_GT(points.size(), 100u);

  std::vector<Feature::Point> flowPoints;
  std::vector<int> statuses;
  flow->compute(*previous, *next, points, flowPoints, statuses, false, -1);
  ASSERT_EQ(flowPoints.size(), points.size());
  ASSERT_EQ(statuses.size(), points.size());
  expectRecovered(points, flowPoints, statuses, dx, dy);

  // Seeded half a pixel off the answer, the flow still lands on it.
  std::vector<Feature::Point> seeded(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    seeded[i] = {static_cast<float>(points[i].x + dx + 0.5),
                 static_cast<float>(points[i].y + dy - 0.5)};
  }
  flow->compute(*previous, *next, points, seeded, statuses, true, -1);
  expectRecovered(points, seeded, statuses, dx, dy);
}

TEST_F(RealFlow, ConsecutiveFramesOfTheStillRigBarelyMove) {
  const auto previous = factory->buildFromMat(frame0);
  const auto next = factory->buildFromMat(frame1);
  const auto points = cornersOf(frame0, parameters, 10);
  ASSERT_GT(points.size(), 100u);
  std::vector<Feature::Point> flowPoints;
  std::vector<int> statuses;
  flow->compute(*previous, *next, points, flowPoints, statuses, false, -1);
  size_t tracked = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    if (statuses[i] != 1) continue;
    ++tracked;
    EXPECT_LT(std::hypot(flowPoints[i].x - points[i].x, flowPoints[i].y - points[i].y), 0.3) << i;
  }
  EXPECT_GE(tracked, points.size() * 95 / 100);
}

TEST_F(RealFlow, StatusesAtTheBordersAndOnFlatGround) {
  // Content moves 6 px left and 4 px up; a flat patch has nothing to track.
  cv::Mat source = frame0.clone();
  source(cv::Rect(300, 200, 80, 80)).setTo(128);
  const auto previous = factory->buildFromMat(source);
  const auto next = factory->buildFromMat(shifted(source, -6, -4));
  const auto corners = cornersOf(source, parameters, 20);
  ASSERT_FALSE(corners.empty());
  const std::vector<Feature::Point> points = {
      corners[0],  // tracked
      {3, 240},    // lands at x = -3
      {340, 240},  // inside, on the flat patch: lost
  };
  std::vector<Feature::Point> flowPoints;
  std::vector<int> statuses;
  flow->compute(*previous, *next, points, flowPoints, statuses, false, -1);
  EXPECT_EQ(statuses, (std::vector<int>{1, 5, 3}));
  EXPECT_LT(flowPoints[1].x, 0.0f);

  // Lost either way; seeded far outside, the lost point also ends outside.
  std::vector<Feature::Point> seeds = {{340, 240}, {-100, 240}};
  flow->compute(*previous, *next, {{340, 240}, {340, 240}}, seeds, statuses, true, -1);
  EXPECT_EQ(statuses, (std::vector<int>{3, 5}));
}

TEST_F(RealFlow, IterationOverrideAppliesToThatCallOnly) {
  // A tiny epsilon, so that every call runs to its iteration limit.
  parameters.flowEpsilon = 1e-9;
  flow = OpticalFlow::create(parameters);
  const double dx = 3.6, dy = 2.7;
  const auto previous = factory->buildFromMat(frame0);
  const auto next = factory->buildFromMat(shifted(frame0, dx, dy));
  const auto points = cornersOf(frame0, parameters, 20);
  ASSERT_GT(points.size(), 50u);
  std::vector<Feature::Point> full, once, again;
  std::vector<int> statuses;
  flow->compute(*previous, *next, points, full, statuses, false, -1);
  flow->compute(*previous, *next, points, once, statuses, false, 1);
  flow->compute(*previous, *next, points, again, statuses, false, -1);
  size_t differing = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    if (once[i].x != full[i].x || once[i].y != full[i].y) ++differing;
    EXPECT_EQ(again[i].x, full[i].x);
    EXPECT_EQ(again[i].y, full[i].y);
  }
  EXPECT_GT(differing, points.size() / 2);
}

TEST(OpticalFlow, EdgeCasesOfTheArguments) {
  odometry::ParametersTracker parameters;
  auto factory = ImagePyramid::Factory::create(parameters);
  auto flow = OpticalFlow::create(parameters);
  cv::Mat image(120, 160, CV_8UC1);
  cv::randu(image, 0, 256);
  const auto pyramid = factory->buildFromMat(image);

  // No points: both outputs end empty.
  std::vector<Feature::Point> flowPoints = {{1, 2}};
  std::vector<int> statuses = {1, 1};
  flow->compute(*pyramid, *pyramid, {}, flowPoints, statuses, true, -1);
  EXPECT_TRUE(flowPoints.empty());
  EXPECT_TRUE(statuses.empty());

  // Initial flow needs one guess per point.
  EXPECT_EQ(
      quorvex_test::errorOf([&] {
        flow->compute(*pyramid, *pyramid, {{50, 50}, {60, 60}}, flowPoints, statuses, true, -1);
      }),
      "Quorvex error: Optical flow got 0 initial positions for 2 points.");

  // A pyramid without levels.
  class Empty : public ImagePyramid {
   public:
    const std::vector<cv::Mat> &levels() const override { return none; }
    std::vector<cv::Mat> none;
  } empty;
  EXPECT_THROW(flow->compute(*pyramid, empty, {{50, 50}}, flowPoints, statuses, false, -1),
               std::out_of_range);
}

}  // namespace
