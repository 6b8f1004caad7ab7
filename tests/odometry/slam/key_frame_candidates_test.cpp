// The key-frame candidate rules of the SLAM handler on small scenes: which
// frame sets can give a key frame its image, the camera motion against the
// motion of the camera's pose, and the candidate score against hand-worked
// image motions.
#include <array>
#include <cmath>
#include <memory>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "odometry/ekf.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "odometry/slam/slam_handler.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/test_frames.hpp"
#include "util/bitmap.hpp"

namespace key_frame_candidates_test {
namespace {

// A set of `depth.size()` frames, each with pixels and a camera model, bound to a fresh layout;
// frame i is a depth image when depth[i].
std::shared_ptr<tracker::FrameSet> boundSet(const std::vector<bool> &depth) {
  auto set = std::make_shared<tracker::FrameSet>();
  set->config = tracker::FrameSetConfig::create();
  set->resize(depth.size());
  std::vector<std::uint64_t> cameras;
  std::vector<Eigen::Matrix4d> imuToCameras;
  for (std::size_t i = 0; i < depth.size(); ++i) {
    tracker::Frame &frame = *set->frames[i];
    frame.present = true;
    frame.hasDepth = depth[i];
    // Two frames of one set are checked for overlap, which needs their models.
    frame.camera = tracker_test::makePinhole(10.0, 8, 6);
    frame.bitmap = util::Bitmap::createZeroed(
        8, 6, depth[i] ? quorvex::ColorFormat::GRAY16 : quorvex::ColorFormat::GRAY);
    cameras.push_back(i);
    imuToCameras.push_back(Eigen::Matrix4d::Identity());
  }
  set->config->buildFrameSet(*set, cameras, imuToCameras, {}, odometry::Parameters());
  return set;
}

TEST(KeyFrameCandidates, OnlyPresentCameraImagesCount) {
  EXPECT_TRUE(odometry::carriesKeyFrameCandidateImage(*boundSet({false})));
  EXPECT_TRUE(odometry::carriesKeyFrameCandidateImage(*boundSet({true, false})));
  // A depth image alone is no key-frame image.
  EXPECT_FALSE(odometry::carriesKeyFrameCandidateImage(*boundSet({true})));
  // A camera of the list whose frame is marked missing, or has no pixels.
  std::shared_ptr<tracker::FrameSet> missing = boundSet({false});
  missing->frames[0]->present = false;
  EXPECT_FALSE(odometry::carriesKeyFrameCandidateImage(*missing));
  std::shared_ptr<tracker::FrameSet> blank = boundSet({false});
  blank->frames[0]->bitmap.reset();
  EXPECT_FALSE(odometry::carriesKeyFrameCandidateImage(*blank));
}

// The camera's motion is that of its pose: the IMU moving at the filter's
// velocity and turning at the bias-corrected rate, the camera rigidly
// attached off the IMU's centre.
TEST(KeyFrameCandidates, CameraMotionIsTheMotionOfTheCameraPose) {
  odometry::Parameters parameters;
  std::unique_ptr<odometry::EKF> ekf = odometry::EKF::create(parameters);
  const odometry::EkfStateLayout &layout = ekf->stateIndex();
  // World to IMU.
  const Eigen::Quaterniond worldToImu =
      Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, -2, 0.5).normalized()));
  const Eigen::Vector3d position(1, 2, 3), velocity(0.5, -0.3, 0.2), bias(0.01, -0.02, 0.03);
  Eigen::VectorXd mean = ekf->mean();
  mean.segment<3>(layout.index(odometry::EkfVariable::POS)) = position;
  mean.segment<3>(layout.index(odometry::EkfVariable::VEL)) = velocity;
  mean.segment<4>(layout.index(odometry::EkfVariable::ORI)) =
      Eigen::Vector4d(worldToImu.w(), worldToImu.x(), worldToImu.y(), worldToImu.z());
  mean.segment<3>(layout.index(odometry::EkfVariable::BGA)) = bias;
  ekf->setMean(mean);
  const Eigen::Vector3d gyroscope(0.3, -0.6, 0.9);

  // IMU to camera: a turn and the camera centre 10 cm off the IMU.
  tracker::FrameSetConfig::CameraEntry entry;
  const Eigen::Matrix3d A =
      Eigen::AngleAxisd(1.2, Eigen::Vector3d(0.3, 1, -0.2).normalized()).toRotationMatrix();
  const Eigen::Vector3d centre(0.1, -0.05, 0.02);
  entry.imuToCamera = Eigen::Matrix4d::Identity();
  entry.imuToCamera.topLeftCorner<3, 3>() = A;
  entry.imuToCamera.topRightCorner<3, 1>() = -A * centre;
  std::unique_ptr<tracker::Frame> frame = tracker::Frame::create();
  frame->cameraEntry = &entry;

  const std::array<double, 6> motion = odometry::keyFrameCameraMotion(gyroscope, *ekf, *frame);

  // The camera-to-world pose after t seconds.
  const Eigen::Vector3d omega = gyroscope - bias;
  const Eigen::Matrix3d imuToWorld = worldToImu.toRotationMatrix().transpose();
  const auto pose = [&](double t, Eigen::Matrix3d &rotation, Eigen::Vector3d &translation) {
    const Eigen::Matrix3d turned =
        imuToWorld * Eigen::AngleAxisd(omega.norm() * t, omega.normalized()).toRotationMatrix();
    rotation = turned * A.transpose();
    translation = position + velocity * t + turned * centre;
  };
  const double h = 1e-5;
  Eigen::Matrix3d r0, r1, r2;
  Eigen::Vector3d c0, c1, c2;
  pose(0, r0, c0);
  pose(-h, r1, c1);
  pose(h, r2, c2);
  const Eigen::Vector3d linear = r0.transpose() * (c2 - c1) / (2 * h);
  const Eigen::AngleAxisd turn(r1.transpose() * r2);
  const Eigen::Vector3d angular = turn.axis() * turn.angle() / (2 * h);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(motion[static_cast<std::size_t>(i)], angular(i), 1e-8) << i;
    EXPECT_NEAR(motion[static_cast<std::size_t>(i + 3)], linear(i), 1e-8) << i;
  }
}

TEST(KeyFrameCandidates, ScoreIsMinusFiftyTimesTheMeanImageMotion) {
  tracker::CameraDefinition definition;
  definition.focalLengthX = definition.focalLengthY = 100;
  definition.principalPointX = 50;
  definition.principalPointY = 40;
  const std::shared_ptr<const tracker::Camera> camera =
      tracker::Camera::create(definition, 200, 80);
  const auto feature = [](float x, float y, float depth) {
    tracker::Feature f;
    f.point[0] = {x, y};
    f.depth = depth;
    return f;
  };
  slam::Slam::Input input;
  // Turning about the optical axis while moving sideways.
  input.cameraMotion = {0, 0, 1, 1, 0, 0};
  // On the axis 2 m ahead: only the sideways motion shows, |(-1, 0)| / 2.
  input.pointFeatures.push_back(feature(50, 40, 2));
  // 45 degrees right at distance 2 sqrt(2): p = (2, 0, 2), w x p = (0, 2, 0),
  // |(-1, -2)| / 2.
  input.pointFeatures.push_back(feature(150, 40, static_cast<float>(2 * std::sqrt(2.0))));
  // Without a distance, or too close: not counted.
  input.pointFeatures.push_back(feature(70, 40, -1));
  input.pointFeatures.push_back(feature(70, 40, 1e-6f));
  const float expected = -50.0f * static_cast<float>((0.5 + std::sqrt(5.0) / 2) / 2);
  EXPECT_NEAR(odometry::keyFrameCandidateScore(input, *camera), expected, 1e-4);

  input.pointFeatures.resize(2);
  input.pointFeatures.erase(input.pointFeatures.begin());
  input.cameraMotion = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(odometry::keyFrameCandidateScore(input, *camera), 0.0f);
  input.pointFeatures.clear();
  EXPECT_EQ(odometry::keyFrameCandidateScore(input, *camera),
            odometry::KEY_FRAME_CANDIDATE_NO_SCORE);
}

}  // namespace
}  // namespace key_frame_candidates_test
