/*
 * Checks the epipolar curve code, which samples a pixel's ray at doubling distances, projects the
 * samples into a second camera, tests whether a point lies near the resulting polyline, and fills
 * the visualization for lists of point pairs. Expected pixels come from a helper that repeats the
 * projection for a single distance, apart from the curve code. The test of the visualization takes
 * the single-curve function as its reference, so it relies on the tests before it.
 */
#include "tracker/tracking/epipolar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "tracker/test_frames.hpp"
#include "tracker/tracking/tracker_visualization.hpp"

namespace {

using tracker::Feature;
using tracker_test::makePinhole;
using tracker_test::makeTransform;

const Eigen::Matrix3d kIdentity = Eigen::Matrix3d::Identity();

// Pixel of the sample at `distance` along the ray of `point`, projected into B.
Eigen::Vector2d expectedSample(const tracker::Camera &a, const tracker::Camera &b,
                               const Eigen::Matrix4d &aToB, const Feature::Point &point,
                               double distance) {
  Eigen::Vector3d ray;
  EXPECT_TRUE(a.pixelToRay(Eigen::Vector2d(point.x, point.y), ray));
  const Eigen::Vector3d inB = (aToB * (distance * ray).homogeneous()).head<3>();
  // Starting from NaN makes the comparison fail if rayToPixel leaves the pixel unset, since
  // EXPECT_FLOAT_EQ does not accept NaN.
  Eigen::Vector2d pixel(NAN, NAN);
  b.rayToPixel(inB, pixel);
  return pixel;
}

TEST(EpipolarCurve, SamplesGeometricDistancesFromTheMinimum) {
  const auto camera = makePinhole();
  // A long baseline keeps every step above one pixel, so all 12 samples stay.
  const Eigen::Matrix4d aToB = makeTransform(kIdentity, Eigen::Vector3d(-200.0, 10.0, 0.0));
  const Feature::Point point{300.0f, 200.0f};
  struct Case {
    float minDistance;
    double first;
  };
  // A minimum of 0.25 is used as given, while 0, 0.05 and NaN all start the curve at 0.1.
  for (const Case &c : {Case{0.25f, 0.25}, Case{0.0f, 0.1f}, Case{0.05f, 0.1f}, Case{NAN, 0.1f}}) {
    // The leftover point shows that the output is replaced: appending to it would give 13 points.
    std::vector<Feature::Point> curve = {{1.0f, 1.0f}};
    tracker::computeEpipolarCurve(point, *camera, *camera, aToB, curve, c.minDistance);
    ASSERT_EQ(curve.size(), 12u) << c.minDistance;
    double distance = c.first;
    for (const Feature::Point &p : curve) {
      const Eigen::Vector2d expected = expectedSample(*camera, *camera, aToB, point, distance);
      EXPECT_FLOAT_EQ(p.x, static_cast<float>(expected.x())) << distance;
      EXPECT_FLOAT_EQ(p.y, static_cast<float>(expected.y())) << distance;
      distance *= 2.0;
    }
    if (c.minDistance == 0.25f) {
      EXPECT_EQ(distance, 0.25 * 4096);  // the last sample was at 512
    }
  }
}

TEST(EpipolarCurve, StopsWhenTheCurveConverges) {
  const auto camera = makePinhole();
  std::vector<Feature::Point> curve;
  // Same pose: every sample projects onto the point itself.
  tracker::computeEpipolarCurve({100.0f, 50.0f}, *camera, *camera, Eigen::Matrix4d::Identity(),
                                curve, 0.25f);
  // The sample whose step is below one pixel is still kept, so two coinciding points remain and
  // not one.
  ASSERT_EQ(curve.size(), 2u);
  EXPECT_NEAR(curve[0].x, 100.0f, 1e-3);
  EXPECT_NEAR(curve[1].y, 50.0f, 1e-3);

  // A short baseline: the curve ends at the first step below one pixel.
  const Eigen::Matrix4d aToB = makeTransform(kIdentity, Eigen::Vector3d(-0.1, 0.0, 0.0));
  tracker::computeEpipolarCurve({320.0f, 240.0f}, *camera, *camera, aToB, curve, 0.25f);
  ASSERT_GE(curve.size(), 2u);
  ASSERT_LT(curve.size(), 12u);
  // For a sideways baseline the shift in the image goes as 1 / distance, so each doubling of the
  // distance halves the step. Only the last step may be below one pixel; the loop further down
  // stops before it and holds the earlier ones to at least one.
  const auto step = [&](size_t k) {
    return std::hypot(curve[k].x - curve[k - 1].x, curve[k].y - curve[k - 1].y);
  };
  EXPECT_LT(step(curve.size() - 1), 1.0);
  for (size_t k = 1; k + 1 < curve.size(); ++k) EXPECT_GE(step(k), 1.0);
}

TEST(EpipolarCurve, LeavesOutSamplesBehindCameraBAndFailsWithoutARay) {
  const auto camera = makePinhole();
  // Camera B sits 1.5 units ahead of A on its axis: distances 0.25 to 1 are behind it.
  const Eigen::Matrix4d aToB = makeTransform(kIdentity, Eigen::Vector3d(0.3, 0.0, -1.5));
  const Feature::Point point{330.0f, 250.0f};
  std::vector<Feature::Point> curve;
  tracker::computeEpipolarCurve(point, *camera, *camera, aToB, curve, 0.25f);
  ASSERT_FALSE(curve.empty());
  // The distances run 0.25, 0.5, 1, 2. The first three are skipped without ending the curve, so
  // its first vertex is the sample at 2.
  const Eigen::Vector2d first = expectedSample(*camera, *camera, aToB, point, 2.0);
  EXPECT_FLOAT_EQ(curve[0].x, static_cast<float>(first.x()));
  EXPECT_FLOAT_EQ(curve[0].y, static_cast<float>(first.y()));

  // A NaN pixel gives no ray. The old point must go as well, or the caller would see a stale
  // curve.
  curve = {{1.0f, 1.0f}};
  tracker::computeEpipolarCurve({NAN, 1.0f}, *camera, *camera, aToB, curve, 0.25f);
  EXPECT_TRUE(curve.empty());
}

TEST(EpipolarCurve, NearnessIsStrictAndSegmentsCountOnlyBetweenTheirEnds) {
  const std::vector<Feature::Point> curve = {{0.0f, 0.0f}, {10.0f, 0.0f}, {20.0f, 0.0f}};
  struct Case {
    Feature::Point point;
    bool near;
  };
  // With radius 2, (5, 1.9) is more than 5 from the nearest vertex and passes only through the
  // segment test. (22, 1) is 1 from the extended line but sqrt(5) = 2.24 from the last vertex, so
  // both tests reject it.
  const Case cases[] = {
      {{5.0f, 1.9f}, true},    // middle of a segment
      {{5.0f, 2.0f}, false},   // exactly the radius
      {{21.9f, 0.0f}, true},   // beyond the last vertex, through the vertex test
      {{22.0f, 0.0f}, false},  //
      {{-1.9f, 0.0f}, true},   // before the first vertex
      {{22.0f, 1.0f}, false},  // near the line, but outside the last segment
  };
  for (const Case &c : cases) {
    EXPECT_EQ(tracker::isNearEpipolarCurve(c.point, curve, 2.0f), c.near)
        << c.point.x << ", " << c.point.y;
  }
  EXPECT_FALSE(tracker::isNearEpipolarCurve({0.0f, 0.0f}, {}, 2.0f));
  // A single vertex, and a degenerate segment, are tested as vertices only.
  EXPECT_TRUE(tracker::isNearEpipolarCurve({1.0f, 1.0f}, {{0.0f, 0.0f}}, 2.0f));
  EXPECT_FALSE(tracker::isNearEpipolarCurve({3.0f, 0.0f}, {{0.0f, 0.0f}, {0.0f, 0.0f}}, 2.0f));
}

TEST(EpipolarCurves, FillsTheVisualizationForTrackedPoints) {
  const auto camera = makePinhole();
  const Eigen::Matrix4d imuToA = makeTransform(kIdentity, Eigen::Vector3d(0.05, 0.0, 0.0));
  // Going from A to B undoes imuToA and applies imuToB, which gives -0.05 - 0.05 = -0.1 along x.
  const Eigen::Matrix4d imuToB = makeTransform(kIdentity, Eigen::Vector3d(-0.05, 0.0, 0.0));
  const tracker_test::TestFrame frameA(camera, imuToA);
  const tracker_test::TestFrame frameB(camera, imuToB);
  const std::vector<Feature::Point> pointsA = {{100, 100}, {200, 200}, {300, 300}};
  const std::vector<Feature::Point> pointsB = {{90, 100}, {190, 200}, {290, 300}};

  tracker::TrackerVisualization vis;
  vis.epipolarPointsA = {{1, 1}};
  // An empty list as fifth argument selects all three pairs. The point put into the visualization
  // beforehand must be gone, or there would be four.
  tracker::computeEpipolarCurves(pointsA, pointsB, frameA, frameB, {}, vis, 0.25f);
  ASSERT_EQ(vis.epipolarPointsA.size(), 3u);
  ASSERT_EQ(vis.epipolarPointsB.size(), 3u);
  ASSERT_EQ(vis.epipolarCurves.size(), 3u);
  std::vector<Feature::Point> expected;
  // B = A shifted by -0.1 along x.
  tracker::computeEpipolarCurve(pointsA[2], *camera, *camera,
                                makeTransform(kIdentity, Eigen::Vector3d(-0.1, 0.0, 0.0)), expected,
                                0.25f);
  ASSERT_EQ(vis.epipolarCurves[2].size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_FLOAT_EQ(vis.epipolarCurves[2][k].x, expected[k].x);
  }

  // The list holds one value per pair, not indices: the pairs with 1 and 2 are kept and the one
  // with 4 is dropped, so entry 1 of the result is the third pair, 300 and 290.
  tracker::computeEpipolarCurves(pointsA, pointsB, frameA, frameB, {1, 4, 2}, vis, 0.25f);
  ASSERT_EQ(vis.epipolarPointsA.size(), 2u);
  EXPECT_EQ(vis.epipolarPointsA[1].x, 300.0f);
  EXPECT_EQ(vis.epipolarPointsB[1].x, 290.0f);

  // Both B points and a non-empty value list must cover each A point; one entry for three points
  // throws.
  EXPECT_THROW(tracker::computeEpipolarCurves(pointsA, {{1, 1}}, frameA, frameB, {}, vis, 0.25f),
               std::out_of_range);
  EXPECT_THROW(tracker::computeEpipolarCurves(pointsA, pointsB, frameA, frameB, {1}, vis, 0.25f),
               std::out_of_range);
}

}  // namespace
