// The real EuRoC stereo pair through the whole chain: rectification, the
// undistorters onto the rectified views and block-matching disparity, checked
// against features matched independently by optical flow.
#include <algorithm>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/camera/stereo_disparity.hpp"
#include "tracker/camera/stereo_rectifier.hpp"
#include "tracker/camera/undistorter.hpp"
#include "tracker/euroc_stereo.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Camera;

struct Match {
  cv::Point2f left, right;
};

// Corners of the left image followed into the right one and back; only
// matches that come back within half a pixel are kept.
std::vector<Match> matchFeatures(const cv::Mat &left, const cv::Mat &right) {
  std::vector<cv::Point2f> corners, forward, backward;
  cv::goodFeaturesToTrack(left, corners, 400, 0.01, 8);
  std::vector<std::uint8_t> okForward, okBackward;
  std::vector<float> error;
  const cv::Size window(21, 21);
  cv::calcOpticalFlowPyrLK(left, right, corners, forward, okForward, error, window, 3);
  cv::calcOpticalFlowPyrLK(right, left, forward, backward, okBackward, error, window, 3);
  std::vector<Match> matches;
  for (size_t i = 0; i < corners.size(); ++i) {
    if (!okForward[i] || !okBackward[i] || cv::norm(backward[i] - corners[i]) > 0.5) continue;
    matches.push_back({corners[i], forward[i]});
  }
  return matches;
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

TEST(EurocStereo, RectifiedPairAlignsRowsAndGivesDepth) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const euroc_test::EurocCamera cams[2] = {euroc_test::readCamera(dir, 0),
                                           euroc_test::readCamera(dir, 1)};
  const int width = cams[0].width, height = cams[0].height;
  odometry::Parameters parameters;
  parameters.tracker.undistortImages = true;

  const auto rectifier =
      tracker::StereoRectifier::create(width, height, cams[0].definition, cams[1].definition,
                                       {cams[0].imuToCamera, cams[1].imuToCamera}, parameters);
  const auto rectified = rectifier->rectifiedCameras();
  cv::Mat rectifiedImages[2];
  cv::Mat raw[2];
  for (int i = 0; i < 2; ++i) {
    const auto undistorter =
        tracker::Undistorter::createForCamera(width, height, rectified[i], parameters.tracker);
    ASSERT_NE(undistorter, nullptr);
    raw[i] = euroc_test::readImage(dir, i, 3);
    const auto input = util::Bitmap::createReference(raw[i]);
    const std::shared_ptr<const Camera> camera =
        Camera::create(cams[i].definition, cams[i].width, cams[i].height);
    rectifiedImages[i] = undistorter->undistort(*input, camera).image->asOpenCvMat().clone();
  }

  // Rows: matched points land on the same row within a pixel (a few flow
  // mismatches aside), far better than in the raw pair.
  const std::vector<Match> matches = matchFeatures(rectifiedImages[0], rectifiedImages[1]);
  ASSERT_GT(matches.size(), 100u);
  std::vector<double> rowErrors;
  for (const Match &m : matches) rowErrors.push_back(std::abs(m.left.y - m.right.y));
  const double rowError = median(rowErrors);
  EXPECT_LT(rowError, 0.3);
  EXPECT_GT(std::count_if(rowErrors.begin(), rowErrors.end(), [](double e) { return e < 1.0; }),
            static_cast<long>(matches.size() * 9 / 10));
  std::vector<double> rawRowErrors;
  for (const Match &m : matchFeatures(raw[0], raw[1])) {
    rawRowErrors.push_back(std::abs(m.left.y - m.right.y));
  }
  EXPECT_GT(median(rawRowErrors), 3 * rowError + 0.5);

  // Disparity: block matching agrees with the optical-flow disparity, and the
  // points lie on the first rectified view's rays at room distances.
  const auto stereo =
      tracker::StereoDisparity::create(width, height, rectifier->disparityToDepth());
  const auto left = util::Bitmap::createReference(rectifiedImages[0]);
  const auto right = util::Bitmap::createReference(rectifiedImages[1]);
  const auto disparity = stereo->compute(*left, *right);
  int withDepth = 0, agreeing = 0;
  for (const Match &m : matches) {
    Eigen::Vector3f point;
    const Eigen::Vector2f pixel(std::round(m.left.x), std::round(m.left.y));
    if (stereo->pointAt(*disparity, pixel, point) < 0.0f) continue;
    ++withDepth;
    const float stored = disparity->asOpenCvMat().at<std::int16_t>(int(pixel.y()), int(pixel.x()));
    agreeing += std::abs(stored / 16.0f - (m.left.x - m.right.x)) < 1.5f;
    const float distance = stereo->distanceAt(*disparity, pixel);
    EXPECT_GT(distance, 0.5f);
    EXPECT_LT(distance, 15.0f);
    Eigen::Vector2d back;
    ASSERT_TRUE(rectified[0]->rayToPixel(point.cast<double>(), back));
    EXPECT_LT((back - pixel.cast<double>()).norm(), 0.01);
  }
  EXPECT_GT(withDepth, static_cast<int>(matches.size()) / 2);
  EXPECT_GT(agreeing, withDepth * 8 / 10);
}

}  // namespace
