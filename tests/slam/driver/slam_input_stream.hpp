// A SLAM-input synthesiser without an EKF: one pinhole camera (IMU frame =
// camera frame) moves through a ring of random points and every input carries
// the tracks of the points it sees, with their depths and fixed per-point
// descriptors, and an odometry pose trail back to the previous input.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/slam/slam_input.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "tracker/test_frames.hpp"
#include "util/bitmap.hpp"
#include "util/se3.hpp"

namespace slam_input_stream {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr double FOCAL = 400.0;
constexpr std::size_t DESCRIPTOR_BYTES = 32;

// Camera to world of a camera at `position` looking along `forward`
// (horizontal), with the image's y axis pointing down.
inline util::SE3d lookingAlong(const Eigen::Vector3d &position, const Eigen::Vector3d &forward) {
  const Eigen::Vector3d z = forward.normalized();
  const Eigen::Vector3d y(0, 0, -1);
  const Eigen::Vector3d x = y.cross(z);
  Eigen::Matrix3d R;
  R << x, y, z;
  return util::SE3d(position, Eigen::Quaterniond(R));
}

// Camera on a circle of radius `radius` around the origin, looking outward,
// `steps` inputs per turn.
inline util::SE3d ringPose(int input, int steps = 40, double radius = 2.0) {
  const double angle = 2.0 * M_PI * input / steps;
  const Eigen::Vector3d out(std::cos(angle), std::sin(angle), 0.0);
  return lookingAlong(radius * out, out);
}

class Stream {
 public:
  explicit Stream(int pointCount = 800, double wallRadius = 6.0, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
    std::uniform_real_distribution<double> height(-1.5, 1.5);
    std::uniform_real_distribution<double> depth(-0.5, 0.5);
    for (int i = 0; i < pointCount; ++i) {
      const double a = angle(random);
      const double r = wallRadius + depth(random);
      points.emplace_back(r * std::cos(a), r * std::sin(a), height(random));
      std::vector<std::uint8_t> bytes(DESCRIPTOR_BYTES);
      for (auto &b : bytes) b = static_cast<std::uint8_t>(random() & 0xff);
      descriptors.push_back(std::move(bytes));
    }
    config->cameras.resize(1);
    tracker::FrameSetConfig::CameraEntry &entry = config->cameras[0];
    entry.index = 0;
    entry.width = WIDTH;
    entry.height = HEIGHT;
    entry.imuToCamera = Eigen::Matrix4d::Identity();
    config->trackingCameras = {0};
  }

  std::shared_ptr<tracker::FrameSet> frameSet(double time, int number) const {
    auto set = std::make_shared<tracker::FrameSet>();
    set->config = config;
    set->time = time;
    set->number = number;
    set->frames.push_back(tracker::Frame::create());
    tracker::Frame &frame = *set->frames.back();
    frame.camera = camera;
    frame.present = true;
    frame.bitmap = util::Bitmap::createZeroed(WIDTH, HEIGHT, quorvex::ColorFormat::GRAY);
    frame.cameraEntry = &config->cameras[0];
    return set;
  }

  // Input `number` seen from `truth`; `odometry` is what the odometry reports
  // for it and `previous` the odometry pose of the previous input (frame
  // number - 1), which closes the trail.
  std::shared_ptr<slam::Slam::Input> input(int number, const util::SE3d &truth,
                                           const util::SE3d &odometry,
                                           const util::SE3d *previous) const {
    auto in = std::make_shared<slam::Slam::Input>();
    const double time = 0.1 * number;
    in->frameSet = frameSet(time, number);
    in->frameNumber = number;
    in->poseTrail.push_back(trailPose(odometry, time, number));
    if (previous != nullptr) in->poseTrail.push_back(trailPose(*previous, time - 0.1, number - 1));
    const util::SE3d worldToCamera = truth.inverse();
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Eigen::Vector3d p = worldToCamera.transformPoint(points[i]);
      if (p.z() < 0.3) continue;
      const double u = FOCAL * p.x() / p.z() + 0.5 * WIDTH;
      const double v = FOCAL * p.y() / p.z() + 0.5 * HEIGHT;
      if (u < 1.0 || v < 1.0 || u > WIDTH - 2.0 || v > HEIGHT - 2.0) continue;
      tracker::Feature feature;
      feature.id = static_cast<int32_t>(i);
      feature.cameraIndex = {{0, -1}};
      feature.status = {{1, 0}};
      feature.point[0] = {static_cast<float>(u), static_cast<float>(v)};
      feature.depth = static_cast<float>(p.norm());
      in->pointFeatures.push_back(feature);
      slam::DescriptorStore::StereoObservation slots;
      slots[0].present = true;
      slam::DescriptorObservationBase keyPoint;
      keyPoint.size = 8.0f;
      slots[0].view = slam::DescriptorObservationView(keyPoint, descriptors[i].data());
      in->descriptors.addStereoEntry(slots, DESCRIPTOR_BYTES);
    }
    return in;
  }

  // An input on the ring with exact odometry.
  std::shared_ptr<slam::Slam::Input> ringInput(int number, int steps = 40) const {
    const util::SE3d pose = ringPose(number, steps);
    const util::SE3d previous = ringPose(number - 1, steps);
    return input(number, pose, pose, number > 0 ? &previous : nullptr);
  }

  static slam::TrailPose trailPose(const util::SE3d &cameraToWorld, double time, int number) {
    slam::TrailPose pose;
    pose.pose = cameraToWorld.inverse().matrix();
    pose.time = time;
    pose.frameNumber = number;
    pose.uncertainty.topRows<3>() = 1e-4 * Eigen::Matrix3d::Identity();
    pose.uncertainty.bottomRows<3>() = 1e-4 * Eigen::Matrix3d::Identity();
    return pose;
  }

  std::vector<Eigen::Vector3d> points;
  std::vector<std::vector<std::uint8_t>> descriptors;
  std::shared_ptr<const tracker::Camera> camera = tracker_test::makePinhole(FOCAL, WIDTH, HEIGHT);
  std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
};

}  // namespace slam_input_stream
