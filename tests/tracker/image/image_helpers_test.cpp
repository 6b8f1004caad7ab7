#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/euroc_images.hpp"
#include "tracker/image/image_helpers.hpp"
#include "tracker/image/image_pyramid.hpp"

namespace {

using tracker::imagesNearlyEqual;

cv::Mat texture(int width, int height, unsigned seed = 3) {
  cv::Mat image(height, width, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(image, image, cv::Size(0, 0), 1.5);
  return image;
}

TEST(ImageHelpers, ImagesNearlyEqual) {
  const cv::Mat a = texture(40, 30);
  cv::Mat b = a.clone();
  EXPECT_TRUE(imagesNearlyEqual(a, cv::Mat(a), 0.0));
  EXPECT_TRUE(imagesNearlyEqual(a, b, 0.0));
  // One element off by 12: L1 difference 12 against 40 * 30 * tolerance.
  b.at<std::uint8_t>(5, 7) += 12;
  EXPECT_FALSE(imagesNearlyEqual(a, b, 0.0));
  EXPECT_FALSE(imagesNearlyEqual(a, b, 12.0 / 1200.0));
  EXPECT_TRUE(imagesNearlyEqual(a, b, 12.1 / 1200.0));
  EXPECT_FALSE(imagesNearlyEqual(a, a.colRange(0, 39), 1e9));
  EXPECT_FALSE(imagesNearlyEqual(a, a.t(), 1e9));
  cv::Mat wide;
  a.convertTo(wide, CV_16S);
  EXPECT_FALSE(imagesNearlyEqual(a, wide, 1e9));
  // Multi-channel images compare every channel.
  cv::Mat c(4, 4, CV_16SC2, cv::Scalar(1, 2)), d = c.clone();
  EXPECT_TRUE(imagesNearlyEqual(c, d, 0.0));
  d.at<cv::Vec2s>(1, 1)[1] = 3;
  EXPECT_FALSE(imagesNearlyEqual(c, d, 0.0));
}

TEST(ImageHelpers, DiffersFromPrevious) {
  odometry::Parameters parameters;
  const auto factory = tracker::ImagePyramid::Factory::create(parameters.tracker);
  const cv::Mat image = texture(160, 120);
  const cv::Mat copy = image.clone();
  cv::Mat changed = image.clone();
  changed(cv::Rect(40, 40, 30, 30)).setTo(0);
  const cv::Mat flat(120, 160, CV_8UC1, cv::Scalar(90));
  const auto p = factory->buildFromMat(image);
  const auto same = factory->buildFromMat(copy);
  const auto other = factory->buildFromMat(changed);
  const auto uniform = factory->buildFromMat(flat);
  const auto &levels = p->images();
  EXPECT_FALSE(tracker::differsFromPrevious(levels, same->images(), 0.1, 0.1, false));
  EXPECT_TRUE(tracker::differsFromPrevious(levels, other->images(), 0.1, 0.1, false));
  EXPECT_TRUE(tracker::differsFromPrevious(levels, other->images(), 0.1, 0.1, true));
  // A uniform image has no gradient: with the check it repeats anything.
  EXPECT_TRUE(tracker::differsFromPrevious(levels, uniform->images(), 0.1, 0.1, false));
  EXPECT_FALSE(tracker::differsFromPrevious(levels, uniform->images(), 0.1, 0.1, true));
  // A large tolerance calls any two images of one size equal.
  EXPECT_FALSE(tracker::differsFromPrevious(levels, other->images(), 1e9, 0.1, false));
  EXPECT_THAT(
      quorvex_test::errorOf([&] { tracker::differsFromPrevious({}, levels, 0.1, 0.1, false); }),
      testing::StartsWith("Quorvex error: x:"));
}

// The test reads one gradient computed from the coarsest level image: its
// decisions are those of the same test on the pyramid's full derivative
// images, threshold for threshold, on real, synthetic, flat and tiny frames.
TEST(ImageHelpers, DuplicateTestMatchesDerivativeImages) {
  odometry::Parameters parameters;
  const auto factory = tracker::ImagePyramid::Factory::create(parameters.tracker);
  std::vector<cv::Mat> frames = {texture(160, 120), texture(160, 120, 5),
                                 cv::Mat(120, 160, CV_8UC1, cv::Scalar(90)),
                                 cv::Mat(120, 160, CV_8UC1, cv::Scalar(0)), texture(37, 23, 7)};
  // Nearly flat: a dark frame with a few faint steps.
  cv::Mat dark(120, 160, CV_8UC1, cv::Scalar(2));
  dark(cv::Rect(30, 20, 50, 40)).setTo(3);
  frames.push_back(dark);
  const std::string data = quorvex_test::dataDir() + "/euroc-v1-01-start";
  for (size_t i = 0; i < 3; ++i) {
    const cv::Mat real = tracker_test::loadEurocFrame(data, "cam0", i);
    if (!real.empty()) frames.push_back(real);
  }
  // The derivative image the flow used to read, and its mean absolute value.
  const auto reference = [](const tracker::ImagePyramid &pyramid) {
    const std::vector<cv::Mat> &levels = pyramid.levels();
    return cv::norm(levels.back(), cv::NORM_L1) / static_cast<double>(levels.back().total());
  };
  for (const cv::Mat &frame : frames) {
    const auto pyramid = factory->buildFromMat(frame);
    const double mean = reference(*pyramid);
    EXPECT_EQ(tracker::meanAbsoluteScharrGradient(pyramid->images().back()), mean)
        << frame.cols << "x" << frame.rows;
    cv::Mat shifted = frame.clone();
    shifted.row(0).setTo(255);
    const auto previous = factory->buildFromMat(shifted);
    // At, just above and just below the gradient, with and without the check.
    for (const double threshold : {mean, std::nextafter(mean, 1e9), std::nextafter(mean, -1e9),
                                   0.1, 1e9}) {
      for (const bool check : {false, true}) {
        const bool expected = !(check && mean < threshold);
        EXPECT_EQ(tracker::differsFromPrevious(previous->images(), pyramid->images(), 0.0,
                                               threshold, check),
                  expected)
            << frame.cols << "x" << frame.rows << " threshold " << threshold;
      }
    }
  }
  EXPECT_THAT(
      quorvex_test::errorOf([] { tracker::meanAbsoluteScharrGradient(cv::Mat(4, 4, CV_16SC1)); }),
      testing::StartsWith("Quorvex error: "));
}

TEST(ImageHelpers, AdjustImageIntensities) {
  const cv::Mat image = texture(64, 48);
  cv::Scalar mean, deviation;
  cv::meanStdDev(image, mean, deviation);
  cv::Mat out;
  // Strength 0 leaves the image as it is.
  tracker::adjustImageIntensities(image, out, 200.0, 3.0, 0.0);
  EXPECT_EQ(cv::norm(out, image, cv::NORM_INF), 0.0);
  // Strength 1 reaches the target mean and deviation (up to rounding).
  tracker::adjustImageIntensities(image, out, 100.0, 20.0, 1.0);
  cv::Scalar m, s;
  cv::meanStdDev(out, m, s);
  EXPECT_NEAR(m[0], 100.0, 0.6);
  EXPECT_NEAR(s[0], 20.0, 0.3);
  // Halfway: the deviation halfway.
  tracker::adjustImageIntensities(image, out, 100.0, 20.0, 0.5);
  cv::meanStdDev(out, m, s);
  EXPECT_NEAR(s[0], (deviation[0] + 20.0) / 2, 0.3);
  // Values beyond 255 saturate.
  tracker::adjustImageIntensities(image, out, 250.0, 100.0, 1.0);
  double lowest, highest;
  cv::minMaxLoc(out, &lowest, &highest);
  EXPECT_EQ(highest, 255.0);
  // In place.
  cv::Mat inPlace = image.clone();
  tracker::adjustImageIntensities(inPlace, inPlace, 100.0, 20.0, 1.0);
  tracker::adjustImageIntensities(image, out, 100.0, 20.0, 1.0);
  EXPECT_EQ(cv::norm(inPlace, out, cv::NORM_INF), 0.0);
  // A uniform image has no deviation to scale: unchanged.
  const cv::Mat flat(10, 10, CV_8UC1, cv::Scalar(7));
  tracker::adjustImageIntensities(flat, out, 100.0, 20.0, 1.0);
  EXPECT_EQ(cv::norm(out, flat, cv::NORM_INF), 0.0);
  EXPECT_EQ(quorvex_test::errorOf(
                [&] { tracker::adjustImageIntensities(cv::Mat(4, 4, CV_8UC3), out, 1, 1, 1); }),
            "Quorvex error: Intensity adjustment needs a non-empty 8-bit grey image, got type 16.");

  // Matching: towards another image's statistics.
  cv::Mat reference;
  image.convertTo(reference, CV_8U, 0.5, 30);
  cv::Mat matched = image.clone();
  tracker::matchImageIntensities(reference, matched, 1.0);
  cv::Scalar rm, rs;
  cv::meanStdDev(reference, rm, rs);
  cv::meanStdDev(matched, m, s);
  EXPECT_NEAR(m[0], rm[0], 0.6);
  EXPECT_NEAR(s[0], rs[0], 0.3);
}

TEST(ImageHelpers, RotateImageQuarterTurns) {
  // 2 x 3: rows (1 2 3) (4 5 6).
  const cv::Mat source = (cv::Mat_<std::uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6);
  const cv::Mat clockwise = (cv::Mat_<std::uint8_t>(3, 2) << 4, 1, 5, 2, 6, 3);
  const cv::Mat halfTurn = (cv::Mat_<std::uint8_t>(2, 3) << 6, 5, 4, 3, 2, 1);
  const cv::Mat counterClockwise = (cv::Mat_<std::uint8_t>(3, 2) << 3, 6, 2, 5, 1, 4);
  const std::pair<int, cv::Mat> cases[] = {
      {0, source},    {1, clockwise},         {2, halfTurn},  {3, counterClockwise},
      {4, source},    {-1, counterClockwise}, {-2, halfTurn}, {-3, clockwise},
      {5, clockwise}, {-7, clockwise}};
  for (const auto &[turns, expected] : cases) {
    cv::Mat out;
    tracker::rotateImageQuarterTurns(source, out, turns);
    ASSERT_EQ(out.size(), expected.size()) << turns;
    EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0) << turns;
    // In place, too.
    cv::Mat image = source.clone();
    tracker::rotateImageQuarterTurns(image, image, turns);
    ASSERT_EQ(image.size(), expected.size()) << turns;
    EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0) << turns;
  }
  // Zero turns copy.
  cv::Mat out;
  tracker::rotateImageQuarterTurns(source, out, 0);
  EXPECT_NE(out.data, source.data);
}

}  // namespace
