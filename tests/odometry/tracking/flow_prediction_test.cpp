// Flow prediction: by the extrinsics alone (checked against OpenCV's own
// model of the real EuRoC stereo pair), unchanged points without a pose
// between frame sets, and posed predictions from landmarks, the depth and the
// ground plane, each against a hand computation with pinhole cameras.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "odometry/tracking/disabled_optical_flow_predictor.hpp"
#include "odometry/tracking/flow_prediction.hpp"
#include "parameters/parameters.hpp"
#include "tracker/euroc_stereo.hpp"
#include "tracker/test_frames.hpp"
#include "tracking_test_support.hpp"

namespace {

using odometry::FlowPrediction;
using tracker::Feature;
using tracking_test::rigid;
using tracking_test::rotation;

constexpr double F = 400.0;  // focal length of tracker_test::makePinhole
constexpr double CX = 320.0, CY = 240.0;

Eigen::Vector2d project(const Eigen::Vector3d &cameraPoint) {
  return {F * cameraPoint.x() / cameraPoint.z() + CX, F * cameraPoint.y() / cameraPoint.z() + CY};
}

Eigen::Vector3d unitRay(const Feature::Point &pixel) {
  return Eigen::Vector3d((pixel.x - CX) / F, (pixel.y - CY) / F, 1.0).normalized();
}

Eigen::Vector3d apply(const Eigen::Matrix4d &T, const Eigen::Vector3d &x) {
  return T.topLeftCorner<3, 3>() * x + T.topRightCorner<3, 1>();
}

void expectPixel(const Feature::Point &actual, const Eigen::Vector2d &expected, double tolerance) {
  EXPECT_NEAR(actual.x, expected.x(), tolerance);
  EXPECT_NEAR(actual.y, expected.y(), tolerance);
}

TEST(FlowPrediction, ExtrinsicsOnlyOnTheEurocStereoPair) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const euroc_test::EurocCamera cam0 = euroc_test::readCamera(dir, 0);
  const euroc_test::EurocCamera cam1 = euroc_test::readCamera(dir, 1);
  tracker_test::TestFrame frame0(tracker::Camera::create(cam0.definition, cam0.width, cam0.height),
                                 cam0.imuToCamera, 0);
  tracker_test::TestFrame frame1(tracker::Camera::create(cam1.definition, cam1.width, cam1.height),
                                 cam1.imuToCamera, 1);
  const odometry::Parameters parameters;  // 3 m
  const auto noPose = odometry::createDisabledOpticalFlowPredictor();
  const FlowPrediction prediction(*noPose, parameters, false, 0.0);

  std::vector<Feature::Point> points;
  for (float x : {40.0f, 376.0f, 700.0f}) {
    for (float y : {30.0f, 240.0f, 450.0f}) points.push_back({x, y});
  }
  std::vector<Feature::Point> predicted;
  prediction.predict(points, {}, &frame0.frame(), &frame1.frame(), 0, 0, predicted);
  ASSERT_EQ(predicted.size(), points.size());

  // By hand with OpenCV's radial-tangential model: undistort in camera 0,
  // 3 m along the ray, into camera 1, distort and project.
  std::vector<cv::Point2d> pixels;
  for (const Feature::Point &p : points) pixels.emplace_back(p.x, p.y);
  std::vector<cv::Point2d> normalized;
  cv::undistortPoints(
      pixels, normalized, cv::Mat(euroc_test::cameraMatrix(cam0.definition)),
      euroc_test::distortionVector(cam0.definition), cv::noArray(), cv::noArray(),
      cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 200, 1e-15));
  const Eigen::Matrix4d zeroToOne = cam1.imuToCamera * cam0.imuToCamera.inverse();
  std::vector<cv::Point3d> inCamera1;
  for (const cv::Point2d &n : normalized) {
    const Eigen::Vector3d x = apply(zeroToOne, Eigen::Vector3d(n.x, n.y, 1.0).normalized() * 3.0);
    inCamera1.emplace_back(x.x(), x.y(), x.z());
  }
  std::vector<cv::Point2d> expected;
  cv::projectPoints(inCamera1, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0),
                    euroc_test::cameraMatrix(cam1.definition),
                    euroc_test::distortionVector(cam1.definition), expected);
  // The depth matters: at 30 m the 0.11 m baseline shifts points by about
  // 15 pixels less.
  odometry::Parameters far;
  far.tracker.defaultFeatureDepth = 30.0;
  std::vector<Feature::Point> farPredicted;
  FlowPrediction(*noPose, far, false, 0.0)
      .predict(points, {}, &frame0.frame(), &frame1.frame(), 0, 0, farPredicted);
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(i);
    expectPixel(predicted[i], Eigen::Vector2d(expected[i].x, expected[i].y), 2e-3);
    EXPECT_GT(std::abs(predicted[i].x - farPredicted[i].x), 10.0f);
  }
}

TEST(FlowPrediction, WithoutPoseBetweenFrameSetsPointsStay) {
  const auto camera = tracker_test::makePinhole();
  tracker_test::TestFrame a(camera, Eigen::Matrix4d::Identity(), 0);
  tracker_test::TestFrame b(camera, rigid(Eigen::Matrix3d::Identity(), {-0.1, 0, 0}), 1);
  const odometry::Parameters parameters;
  tracking_test::PoseCallbacks callbacks;
  callbacks.tracking = false;
  callbacks.landmarks[1] = Eigen::Vector3d(0, 0, 5);
  const FlowPrediction prediction(callbacks, parameters, false, 0.0);
  const std::vector<Feature::Point> points = {{10, 20}, {300, 200}};
  for (const auto &flags : {std::pair<int, int>{1, 0}, {0, 1}, {1, 1}}) {
    std::vector<Feature::Point> predicted = {{1, 1}, {2, 2}, {3, 3}};
    // No track ids needed.
    prediction.predict(points, {}, &a.frame(), &b.frame(), flags.first, flags.second, predicted);
    ASSERT_EQ(predicted.size(), 2u);
    EXPECT_EQ(predicted[1].x, 300.0f);
    EXPECT_EQ(predicted[1].y, 200.0f);
    EXPECT_EQ(predicted[0].x, 10.0f);
  }
  EXPECT_TRUE(callbacks.queries.empty());
}

TEST(FlowPrediction, FailedUnprojectionOrProjectionKeepsThePoint) {
  const auto camera = tracker_test::makePinhole();
  tracker_test::TestFrame a(camera, Eigen::Matrix4d::Identity(), 0);
  // Camera B looks the other way: everything in front of A is behind it.
  tracker_test::TestFrame b(camera, rigid(rotation(M_PI, Eigen::Vector3d::UnitY()), {0, 0, 0}), 1);
  const odometry::Parameters parameters;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Feature::Point> points = {{100, 100}, {nan, 5}};
  std::vector<Feature::Point> predicted;
  for (const bool tracking : {false, true}) {
    tracking_test::PoseCallbacks callbacks;
    callbacks.tracking = tracking;
    const FlowPrediction prediction(callbacks, parameters, false, 0.0);
    prediction.predict(points, {1, 2}, &a.frame(), &b.frame(), 0, 0, predicted);
    ASSERT_EQ(predicted.size(), 2u);
    EXPECT_EQ(predicted[0].x, 100.0f);
    EXPECT_EQ(predicted[0].y, 100.0f);
    EXPECT_TRUE(std::isnan(predicted[1].x));
    EXPECT_EQ(predicted[1].y, 5.0f);
  }
}

// One camera looking along the IMU's x axis, taken at the previous pose and
// at the latest pose, which moved and turned.
struct PosedRig {
  odometry::Parameters parameters;
  tracking_test::PoseCallbacks callbacks;
  // Camera z = IMU x, camera x = -IMU y, camera y = -IMU z.
  Eigen::Matrix4d imuToCamera;
  tracker_test::TestFrame frame;

  PosedRig() : imuToCamera(makeImuToCamera()), frame(tracker_test::makePinhole(), imuToCamera, 0) {
    callbacks.previousImuToWorld = rigid(rotation(0.1, Eigen::Vector3d::UnitZ()), {1, 2, 1.5});
    callbacks.latestImuToWorld =
        rigid(rotation(0.15, Eigen::Vector3d(0.2, 0.1, 1)), {1.2, 2.1, 1.45});
  }

  static Eigen::Matrix4d makeImuToCamera() {
    Eigen::Matrix3d R;
    R << 0, -1, 0, 0, 0, -1, 1, 0, 0;
    return rigid(R, {0.02, -0.01, 0.03});
  }

  Eigen::Matrix4d previousCameraToWorld() const {
    return callbacks.previousImuToWorld * imuToCamera.inverse();
  }
  Eigen::Matrix4d latestWorldToCamera() const {
    return (callbacks.latestImuToWorld * imuToCamera.inverse()).inverse();
  }
};

TEST(FlowPrediction, PosedPredictionUsesKnownLandmarksAndTheDepth) {
  PosedRig rig;
  rig.parameters.tracker.defaultFeatureDepth = 7.5;
  rig.parameters.tracker.useStereo = false;
  rig.parameters.odometry.minTriangulationDistance = 0.3;
  const Eigen::Vector3d landmark(6, 2.5, 1);
  rig.callbacks.landmarks[11] = landmark;
  const FlowPrediction prediction(rig.callbacks, rig.parameters, false, 0.0);

  // Temporal: frame A at the previous pose, frame B at the latest.
  const std::vector<Feature::Point> points = {{50, 60}, {400, 250}};
  std::vector<Feature::Point> predicted;
  prediction.predict(points, {11, 12}, &rig.frame.frame(), &rig.frame.frame(), 1, 0, predicted);
  ASSERT_EQ(predicted.size(), 2u);
  // The known landmark is projected directly, wherever it was seen.
  expectPixel(predicted[0], project(apply(rig.latestWorldToCamera(), landmark)), 1e-3);
  // The other point lies 7.5 m along its ray from the previous camera.
  const Eigen::Vector3d world = apply(rig.previousCameraToWorld(), unitRay(points[1]) * 7.5);
  expectPixel(predicted[1], project(apply(rig.latestWorldToCamera(), world)), 1e-3);

  ASSERT_EQ(rig.callbacks.queries.size(), 2u);
  for (const auto &q : rig.callbacks.queries) {
    EXPECT_TRUE(q.allowTriangulation);
    EXPECT_EQ(q.minDistance, 0.3);
    EXPECT_EQ(q.minRange, -1.0);
    EXPECT_EQ(q.maxRange, -1.0);
  }
  EXPECT_EQ(rig.callbacks.queries[1].id, 12);

  // The stereo setting forbids triangulation from the trail.
  rig.parameters.tracker.useStereo = true;
  rig.callbacks.queries.clear();
  prediction.predict(points, {11, 12}, &rig.frame.frame(), &rig.frame.frame(), 1, 0, predicted);
  EXPECT_FALSE(rig.callbacks.queries.at(0).allowTriangulation);

  // Both frames at the latest pose: a point stays where it was.
  prediction.predict(points, {3, 4}, &rig.frame.frame(), &rig.frame.frame(), 0, 0, predicted);
  expectPixel(predicted[1], Eigen::Vector2d(400, 250), 1e-3);

  // Fewer ids than points.
  EXPECT_THROW(
      prediction.predict(points, {11}, &rig.frame.frame(), &rig.frame.frame(), 1, 0, predicted),
      std::out_of_range);
}

TEST(FlowPrediction, AltitudeEndsDownwardRaysOnTheGround) {
  PosedRig rig;
  rig.callbacks.landmarks[1] = Eigen::Vector3d(100, 100, 100);  // not asked for
  const double altitude = 1.5;
  const FlowPrediction prediction(rig.callbacks, rig.parameters, true, altitude);
  // Above and below the horizon of the roughly level camera.
  const std::vector<Feature::Point> points = {{300, 40}, {330, 420}};
  std::vector<Feature::Point> predicted;
  prediction.predict(points, {}, &rig.frame.frame(), &rig.frame.frame(), 1, 0, predicted);
  ASSERT_EQ(predicted.size(), 2u);
  EXPECT_TRUE(rig.callbacks.queries.empty());

  const Eigen::Matrix4d cameraToWorld = rig.previousCameraToWorld();
  const Eigen::Vector3d centre = cameraToWorld.topRightCorner<3, 1>();
  // Upward ray: altitude metres along it.
  const Eigen::Vector3d up = cameraToWorld.topLeftCorner<3, 3>() * unitRay(points[0]);
  ASSERT_GT(up.z(), 0);
  expectPixel(predicted[0], project(apply(rig.latestWorldToCamera(), centre + altitude * up)),
              1e-3);
  // Downward ray: where it meets the plane altitude below the camera.
  const Eigen::Vector3d down = cameraToWorld.topLeftCorner<3, 3>() * unitRay(points[1]);
  ASSERT_LT(down.z(), 0);
  const Eigen::Vector3d ground = centre + down * (altitude / -down.z());
  EXPECT_NEAR(ground.z(), centre.z() - altitude, 1e-12);
  expectPixel(predicted[1], project(apply(rig.latestWorldToCamera(), ground)), 1e-3);
}

TEST(FlowPrediction, FunctionCallsPredict) {
  PosedRig rig;
  const FlowPrediction prediction(rig.callbacks, rig.parameters, false, 0.0);
  const tracker::FlowPredictor function = prediction.function();
  const std::vector<Feature::Point> points = {{200, 100}};
  std::vector<Feature::Point> direct, wrapped;
  prediction.predict(points, {5}, &rig.frame.frame(), &rig.frame.frame(), 1, 0, direct);
  function(points, {5}, &rig.frame.frame(), &rig.frame.frame(), 1, 0, wrapped);
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_EQ(wrapped[0].x, direct[0].x);
  EXPECT_EQ(wrapped[0].y, direct[0].y);
}

}  // namespace
