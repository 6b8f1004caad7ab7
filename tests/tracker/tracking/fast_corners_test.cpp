#include <vector>

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "support/test_support.hpp"
#include "tracker/euroc_images.hpp"
#include "tracker/tracking/fast_corners.hpp"

namespace {

// OpenCV's FAST with non-maximum suppression, then its pixel-mask filter.
std::vector<cv::KeyPoint> reference(const cv::Mat &image, const cv::Mat &mask, int threshold) {
  std::vector<cv::KeyPoint> keypoints;
  cv::FAST(image, keypoints, threshold, true, cv::FastFeatureDetector::TYPE_9_16);
  if (!mask.empty()) cv::KeyPointsFilter::runByPixelsMask(keypoints, mask);
  return keypoints;
}

void expectSame(const std::vector<cv::KeyPoint> &ours, const std::vector<cv::KeyPoint> &theirs) {
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    ASSERT_EQ(ours[i].pt, theirs[i].pt) << i;
    ASSERT_EQ(ours[i].response, theirs[i].response) << i;
  }
}

// The same corners, scores and order as OpenCV's, on real frames, noise (also
// narrow) and a synthetic image of dots, with and without a mask of cleared
// squares (a masked corner still suppresses its weaker neighbours).
TEST(FastCorners, FindsWhatOpenCvFinds) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  std::vector<cv::Mat> images = {tracker_test::loadEurocFrame(dir, "cam0", 0),
                                 tracker_test::loadEurocFrame(dir, "cam1", 3)};
  cv::Mat noise(97, 131, CV_8UC1);
  cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 0, 256);
  images.push_back(noise);
  // Blurred dots of several sizes and contrasts, some touching.
  cv::Mat dots(120, 160, CV_8UC1, cv::Scalar(40));
  for (int i = 0; i < 60; ++i) {
    cv::circle(dots, cv::Point(5 + (i * 37) % 150, 5 + (i * 23) % 110), 1 + i % 3,
               cv::Scalar(90 + (i * 29) % 160), cv::FILLED);
  }
  cv::GaussianBlur(dots, dots, cv::Size(5, 5), 1.0);
  images.push_back(dots);
  // Narrow noise, rows of 31 and 33 pixels inside the border: one shorter
  // than a vector of 32, one with a single pixel past it.
  for (const int cols : {37, 39}) {
    cv::Mat narrow(60, cols, CV_8UC1);
    cv::RNG(static_cast<uint64_t>(cols)).fill(narrow, cv::RNG::UNIFORM, 0, 256);
    images.push_back(narrow);
  }

  tracker::FastCorners fast;
  std::vector<cv::KeyPoint> ours;
  for (size_t n = 0; n < images.size(); ++n) {
    const cv::Mat &image = images[n];
    ASSERT_FALSE(image.empty());
    cv::Mat mask(image.size(), CV_8UC1, cv::Scalar(1));
    cv::RNG rng(static_cast<uint64_t>(n) + 11);
    for (int k = 0; k < 40; ++k) {
      const int x = rng.uniform(0, image.cols), y = rng.uniform(0, image.rows);
      mask(cv::Rect(x, y, image.cols / 8, image.rows / 8) & cv::Rect(0, 0, image.cols, image.rows))
          .setTo(0);
    }
    for (const int threshold : {5, 10, 40}) {
      SCOPED_TRACE(testing::Message() << "image " << n << " threshold " << threshold);
      fast.detect(image, nullptr, threshold, ours);
      const std::vector<cv::KeyPoint> all = reference(image, cv::Mat(), threshold);
      expectSame(ours, all);
      fast.detect(image, &mask, threshold, ours);
      const std::vector<cv::KeyPoint> masked = reference(image, mask, threshold);
      EXPECT_LT(masked.size(), all.size());
      expectSame(ours, masked);
    }
  }
  // Real frames give plenty of corners at the default threshold.
  fast.detect(images[0], nullptr, 10, ours);
  EXPECT_GT(ours.size(), 500u);
}

TEST(FastCorners, TinyAndInvalidImages) {
  tracker::FastCorners fast;
  std::vector<cv::KeyPoint> corners = {cv::KeyPoint(1, 1, 1)};
  fast.detect(cv::Mat(6, 6, CV_8UC1, cv::Scalar(9)), nullptr, 10, corners);
  EXPECT_TRUE(corners.empty());
  EXPECT_NE(quorvex_test::errorOf([&] {
              fast.detect(cv::Mat(20, 20, CV_8UC3), nullptr, 10, corners);
            }).find("Quorvex error: FAST needs an 8-bit grey image"),
            std::string::npos);
  const cv::Mat wrongMask(10, 20, CV_8UC1);
  EXPECT_NE(quorvex_test::errorOf([&] {
              fast.detect(cv::Mat(20, 20, CV_8UC1), &wrongMask, 10, corners);
            }).find("Quorvex error: FAST mask"),
            std::string::npos);
}

}  // namespace
