/*
 * Checks three small utilities: a frame rate estimate from time stamps, a colour array holding
 * gray or RGB entries, and a lookup from lidar names to numbers. The frame rate tests feed stamps
 * in order and compare the result with the reciprocal of the median gap. The other tests cover
 * conversions, state after a rejected call or a clear, and the errors for bad input.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/color_array.hpp"
#include "util/fps_estimator.hpp"
#include "util/lidar_model.hpp"

namespace {

// The initial rate is what fps() returns until at least two gaps have been recorded.
double fpsAfter(const std::vector<double> &times, double initial = 30, size_t window = 10) {
  auto estimator = util::FpsEstimator::create(initial, window);
  for (double t : times) estimator->addTime(t);
  return estimator->fps();
}

TEST(FpsEstimator, MedianGap) {
  EXPECT_DOUBLE_EQ(fpsAfter({}), 30);
  EXPECT_DOUBLE_EQ(fpsAfter({0.0, 0.1}), 30);  // one gap is not enough
  EXPECT_NEAR(fpsAfter({0.0, 0.1, 0.2}), 10, 1e-9);
  EXPECT_NEAR(fpsAfter({0.0, 0.1, 0.2, 0.7, 0.8}), 10, 1e-9);       // gaps .1 .1 .5 .1
  // The gaps are 0.1, 0.2, 0.3 and 0.4; with an even count the larger middle value, 0.3, is taken.
  EXPECT_NEAR(fpsAfter({0.0, 0.1, 0.3, 0.6, 1.0}), 1 / 0.3, 1e-9);  // upper median
  // Repeated and backward stamps record no gap; the next gap starts from them.
  EXPECT_NEAR(fpsAfter({0.0, 0.1, 0.1, 0.05, 0.3, 0.5}), 5, 1e-9);  // gaps .1 .25 .2
  // A window of 2 keeps only the last two gaps.
  EXPECT_NEAR(fpsAfter({0.0, 1.0, 2.0, 2.1, 2.3}, 30, 2), 5, 1e-9);
  EXPECT_THROW(util::FpsEstimator::create(30, 0), std::runtime_error);
}

TEST(FpsEstimator, CacheFollowsNewStamps) {
  auto estimator = util::FpsEstimator::create(100, 3);
  for (double t : {0.0, 0.01, 0.02}) estimator->addTime(t);
  EXPECT_NEAR(estimator->fps(), 100, 1e-6);
  EXPECT_NEAR(estimator->fps(), 100, 1e-6);
  // These stamps add three gaps of 0.02, which fill the window of 3 and push out the 0.01 gaps. A
  // result cached by the earlier calls would still read 100.
  for (double t : {0.04, 0.06, 0.08}) estimator->addTime(t);
  EXPECT_NEAR(estimator->fps(), 50, 1e-6);
}

TEST(ColorArray, GrayAndRgb) {
  util::ColorArray colors;
  EXPECT_TRUE(colors.empty());
  EXPECT_EQ(colors.size(), 0u);
  // An empty array yields black for index 0; once entries exist, an index past the end throws
  // instead.
  EXPECT_EQ(colors.getRgbFloat(0), (std::array<float, 3>{0, 0, 0}));

  colors.addGray(10);
  // 456 modulo 256 is 200.
  colors.addGray(200 + 256);  // low byte only
  EXPECT_EQ(colors.size(), 2u);
  EXPECT_EQ(colors.getChannelCount(), 1);
  EXPECT_EQ(colors.getRgb(1), (std::array<uint8_t, 3>{200, 200, 200}));
  EXPECT_EQ(colors.getRgbFloat(0), (std::array<float, 3>{10 / 255.0f, 10 / 255.0f, 10 / 255.0f}));
  EXPECT_THROW(colors.getRgb(2), std::out_of_range);
  // One kind of entry per array.
  EXPECT_THROW(colors.addRgb(1, 2, 3), std::runtime_error);
  EXPECT_EQ(colors.size(), 2u);

  colors.clear();
  EXPECT_TRUE(colors.empty());
  // Clearing also forgets the kind of entry, so RGB is accepted after gray.
  colors.addRgb(1, 2, 3);
  EXPECT_EQ(colors.getChannelCount(), 3);
  colors.addRgbFloat(1.2f, -0.3f, 0.5f);
  // 1.2 is clamped to 255 and -0.3 to 0, while 0.5 · 255 = 127.5 is truncated to 127.
  EXPECT_EQ(colors.getRgb(1), (std::array<uint8_t, 3>{255, 0, 127}));
  EXPECT_EQ(colors.size(), 2u);
  EXPECT_THROW(colors.getRgbFloat(2), std::out_of_range);
}

TEST(LidarModel, Names) {
  EXPECT_EQ(lidarModelFromName("Livox MID-70"), 0);
  EXPECT_EQ(lidarModelFromName("Ouster OS0-64"), 1);
  EXPECT_EQ(lidarModelFromName("Hesai PandarXT-32"), 2);
  EXPECT_EQ(lidarModelFromName("RoboSense M1"), 3);
  EXPECT_EQ(util::lidarModelFromName("RoboSense M1 XYZIRT"), 4);
  // Matching is exact: a change of case or a trailing blank is enough to be rejected.
  for (const char *bad : {"robosense m1", "RoboSense M1 ", ""}) {
    try {
      lidarModelFromName(bad);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Quorvex error: Unknown lidar model `") + bad + "`.");
    }
  }
}

}  // namespace
