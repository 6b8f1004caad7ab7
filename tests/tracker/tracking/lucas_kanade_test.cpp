/*
 * Checks the optical flow kernel against OpenCV's pyramidal Lucas-Kanade on the same pyramids and
 * settings. pointsOf picks the points, compare runs both kernels and counts where they disagree,
 * and the tests set limits on those counts. compare also demands that the kernel's two entry
 * points, with and without ready derivative images, agree exactly. Artificial shifts give a known
 * answer, while real frames test agreement alone. The last test covers flat images, empty input
 * and arguments that must be refused.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/euroc_images.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/image_shift.hpp"
#include "tracker/tracking/lucas_kanade.hpp"

namespace {

using tracker::Feature;
using tracker::LucasKanade;
using tracker_test::shifted;

// FAST corners of the frame, plus points close to every edge and corner of
// it, where the window reaches into the border.
std::vector<Feature::Point> pointsOf(const cv::Mat &image) {
  std::vector<cv::KeyPoint> keypoints;
  cv::FAST(image, keypoints, 20, true);
  std::vector<Feature::Point> points;
  // Takes one keypoint in three, which shortens the comparison and still spreads over the whole
  // frame.
  for (size_t i = 0; i < keypoints.size(); i += 3) {
    points.push_back({keypoints[i].pt.x, keypoints[i].pt.y});
  }
  const float w = static_cast<float>(image.cols), h = static_cast<float>(image.rows);
  // Each distance adds six points, 24 in all. On a 752x480 frame, d = 2.5 gives (2.5, 177.6) at
  // the left edge and (748.5, 292.8) at the right. With d = 0 the points sit on the outermost
  // pixel centres.
  for (float d : {0.0f, 0.6f, 2.5f, 7.3f}) {
    points.push_back({d, h * 0.37f});
    points.push_back({w - 1 - d, h * 0.61f});
    points.push_back({w * 0.29f, d});
    points.push_back({w * 0.73f, h - 1 - d});
    points.push_back({d, d});
    points.push_back({w - 1 - d, h - 1 - d});
  }
  return points;
}

// Tally of one run: points found by both kernels, by ours alone and by OpenCV's alone. far is a
// part of both and counts results more than 0.05 px apart. Points lost by both appear nowhere.
struct Comparison {
  size_t both = 0, ours = 0, theirs = 0, far = 0;
};

// Our kernel and OpenCV's on the same pyramids, the same settings.
Comparison compare(const cv::Mat &from, const cv::Mat &to, const odometry::ParametersTracker &p,
                   const std::vector<Feature::Point> &points, bool seeded,
                   std::vector<Feature::Point> *result = nullptr) {
  auto factory = tracker::ImagePyramid::Factory::create(p);
  const auto previous = factory->buildFromMat(from);
  const auto next = factory->buildFromMat(to);
  std::vector<Feature::Point> ours(points.size());
  std::vector<cv::Point2f> in, theirs;
  for (const auto &q : points) in.push_back({q.x, q.y});
  if (seeded) {
    // The seed is offset from the starting point and not from the true answer, so it may lie
    // further off than no seed would.
    for (size_t i = 0; i < points.size(); ++i) ours[i] = {points[i].x + 1.5f, points[i].y - 0.5f};
    // OpenCV reads its initial flow from the output vector, so that vector must hold one seed per
    // point before the call.
    for (const auto &q : ours) theirs.push_back({q.x, q.y});
  }
  std::vector<unsigned char> found(points.size()), status;
  std::vector<float> errors;
  LucasKanade::Settings settings;
  settings.window = p.flowWindowSize;
  settings.maxLevel = p.pyramidLevels;
  settings.iterations = p.flowIterations;
  settings.epsilon = p.flowEpsilon;
  settings.minEigenvalue = p.flowMinEigenThreshold;
  LucasKanade kernel;
  // From the level images alone (derivatives computed around the points),
  // before the derivative images exist: the very same results.
  std::vector<Feature::Point> fromImages = ours;
  std::vector<unsigned char> foundFromImages(points.size());
  kernel.trackImages(previous->images(), next->images(), points.data(), fromImages.data(),
                     foundFromImages.data(), points.size(), seeded, settings);
  // ours goes in holding the seeds and comes out holding the results. That is why fromImages was
  // copied from it earlier: both calls must start from the same values.
  kernel.track(previous->levels(), next->levels(), points.data(), ours.data(), found.data(),
               points.size(), seeded, settings);
  size_t differ = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    // Statuses must match for all points, but positions count only where the point was found. The
    // comparison is exact, without a tolerance.
    if (found[i] != foundFromImages[i] ||
        (found[i] && (ours[i].x != fromImages[i].x || ours[i].y != fromImages[i].y))) {
      ++differ;
    }
  }
  EXPECT_EQ(differ, 0u);
  cv::calcOpticalFlowPyrLK(previous->levels(), next->levels(), in, theirs, status, errors,
                           cv::Size(p.flowWindowSize, p.flowWindowSize), p.pyramidLevels,
                           cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                                            p.flowIterations, p.flowEpsilon),
                           seeded ? cv::OPTFLOW_USE_INITIAL_FLOW : 0, p.flowMinEigenThreshold);
  Comparison c;
  for (size_t i = 0; i < points.size(); ++i) {
    if (found[i] && status[i]) {
      ++c.both;
      // Distance is judged only when both kernels found the point, since the end position of a
      // lost point means nothing.
      if (std::hypot(ours[i].x - theirs[i].x, ours[i].y - theirs[i].y) > 0.05) ++c.far;
    } else if (found[i]) {
      ++c.ours;
    } else if (status[i]) {
      ++c.theirs;
    }
  }
  // Hands out the positions of lost points as well, so a caller that needs tracked points alone
  // has to allow for that.
  if (result) *result = ours;
  return c;
}

class LucasKanadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
    left0 = tracker_test::loadEurocFrame(dir, "cam0", 0);
    left1 = tracker_test::loadEurocFrame(dir, "cam0", 1);
    right0 = tracker_test::loadEurocFrame(dir, "cam1", 0);
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on all
    // three images being there.
    ASSERT_FALSE(left0.empty() || left1.empty() || right0.empty());
  }
  cv::Mat left0, left1, right0;
};

// Known sub-pixel shifts: both kernels land on the shift, on the same points.
TEST_F(LucasKanadeTest, RecoversSubPixelShiftsAsOpenCvDoes) {
  const auto points = pointsOf(left0);
  ASSERT_GT(points.size(), 200u);
  for (const cv::Point2d shift : {cv::Point2d(2.37, -1.62), cv::Point2d(-7.8, 4.45)}) {
    // 40 is an even window, which has no middle pixel, unlike 11 and 21.
    for (const int window : {11, 21, 40}) {
      for (const bool seeded : {false, true}) {
        SCOPED_TRACE(testing::Message() << shift << " window " << window << " seeded " << seeded);
        odometry::ParametersTracker p;
        p.flowWindowSize = window;
        std::vector<Feature::Point> flow;
        const Comparison c =
            compare(left0, shifted(left0, shift.x, shift.y), p, points, seeded, &flow);
        EXPECT_GT(c.both, points.size() / 2);
        // The limits are one percent of the points plus one. With 300 points, up to 4 may be found
        // by one kernel alone.
        EXPECT_LE(c.ours + c.theirs, points.size() / 100 + 1);
        EXPECT_LE(c.far, c.both / 100 + 1);
        // Away from the edges (where the shifted image is made up), the shift.
        size_t inner = 0, close = 0;
        for (size_t i = 0; i < points.size(); ++i) {
          const auto &q = points[i];
          if (q.x < 30 || q.y < 30 || q.x > left0.cols - 30 || q.y > left0.rows - 30) continue;
          ++inner;
          // Lost points are not filtered out here. They usually miss the 0.1 px limit, so the nine
          // tenths required below also limit how many may be lost.
          if (std::hypot(flow[i].x - q.x - shift.x, flow[i].y - q.y - shift.y) < 0.1) ++close;
        }
        EXPECT_GE(close, inner * 9 / 10);
      }
    }
  }
}

// The real frames over time and between the cameras: the same statuses and
// positions as OpenCV's kernel, up to rounding on a few points.
TEST_F(LucasKanadeTest, FollowsRealFramesAsOpenCvDoes) {
  const auto points = pointsOf(left0);
  const odometry::ParametersTracker p;
  // The next frame of the same camera tests motion over time, and the first frame of the other
  // camera tests the view between cameras. Real content changes, so the limits are looser than for
  // the artificial shifts: a third found by both and two percent in disagreement.
  for (const cv::Mat *to : {&left1, &right0}) {
    const Comparison c = compare(left0, *to, p, points, false);
    EXPECT_GT(c.both, points.size() / 3);
    EXPECT_LE(c.ours + c.theirs, points.size() / 50 + 1);
    EXPECT_LE(c.far, c.both / 50 + 1);
  }
}

TEST(LucasKanade, EdgeCasesOfTheArguments) {
  odometry::ParametersTracker p;
  const cv::Mat image(60, 80, CV_8UC1, cv::Scalar(0));
  auto factory = tracker::ImagePyramid::Factory::create(p);
  const auto pyramid = factory->buildFromMat(image);
  LucasKanade kernel;
  LucasKanade::Settings settings;
  // A flat image has nothing to track; no points is no work.
  std::vector<Feature::Point> points = {{40, 30}}, flow(1);
  // 7 is neither of the usual status values, so a 0 afterwards proves that the kernel wrote it.
  unsigned char found = 7;
  kernel.track(pyramid->levels(), pyramid->levels(), points.data(), flow.data(), &found, 1, false,
               settings);
  EXPECT_EQ(found, 0);
  // With a count of 0 the null pointers must not be read.
  kernel.track(pyramid->levels(), pyramid->levels(), nullptr, nullptr, nullptr, 0, false, settings);
  found = 7;
  kernel.trackImages(pyramid->images(), pyramid->images(), points.data(), flow.data(), &found, 1,
                     false, settings);
  EXPECT_EQ(found, 0);
  settings.window = 65;
  EXPECT_NE(quorvex_test::errorOf([&] {
              kernel.track(pyramid->levels(), pyramid->levels(), points.data(), flow.data(), &found,
                           1, false, settings);
            }).find("Quorvex error: Optical flow window 65"),
            std::string::npos);
  // Levels without a border as wide as the window cannot be read.
  settings.window = 11;
  // Lays out one level as the kernel expects it, a grey image followed by its two-channel
  // derivative image. Both Mats own exactly their visible pixels, so there is no border memory
  // around them and the call must be refused before reading.
  const std::vector<cv::Mat> bare = {image, cv::Mat(60, 80, CV_16SC2, cv::Scalar::all(0))};
  EXPECT_NE(quorvex_test::errorOf([&] {
              kernel.track(bare, bare, points.data(), flow.data(), &found, 1, false, settings);
            }).find("Quorvex error: Optical flow needs pyramid levels with a border"),
            std::string::npos);
  const std::vector<cv::Mat> bareImages = {image};
  EXPECT_NE(quorvex_test::errorOf([&] {
              kernel.trackImages(bareImages, bareImages, points.data(), flow.data(), &found, 1,
                                 false, settings);
            }).find("Quorvex error: Optical flow needs pyramid levels with a border"),
            std::string::npos);
  // Derivative images where level images belong.
  EXPECT_NE(quorvex_test::errorOf([&] {
              // levels() holds derivative images next to the grey ones, while trackImages takes
              // grey images alone. The mix must be reported and not read as pixels.
              kernel.trackImages(pyramid->levels(), pyramid->levels(), points.data(), flow.data(),
                                 &found, 1, false, settings);
            }).find("Quorvex error: Optical flow needs pyramids of grey levels"),
            std::string::npos);
}

}  // namespace
