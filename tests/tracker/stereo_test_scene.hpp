// A stereo rig seen at two times, with world points and the tracks the
// tracker would hand to the outlier rejection. The world's z axis is up; the
// IMU coincides with camera 0 and camera 1 sits 0.12 m to its right.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "test_frames.hpp"
#include "tracker/tracking/feature.hpp"

namespace tracker_test {

struct StereoScene {
  std::shared_ptr<const tracker::Camera> camera = makePinhole();
  TestFrame previous0{camera, Eigen::Matrix4d::Identity()};
  TestFrame previous1{camera, makeTransform(Eigen::Matrix3d::Identity(), {-0.12, 0.0, 0.0})};
  TestFrame current0{camera, Eigen::Matrix4d::Identity()};
  TestFrame current1{camera, makeTransform(Eigen::Matrix3d::Identity(), {-0.12, 0.0, 0.0})};

  // Camera-0-to-world rotations and camera-0 centres at the two times.
  Eigen::Matrix3d previousRotation;
  Eigen::Vector3d previousCentre = Eigen::Vector3d::Zero();
  Eigen::Matrix3d currentRotation;
  Eigen::Vector3d currentCentre{0.05, -0.3, 0.02};

  std::vector<Eigen::Vector3d> points;

  StereoScene(int count, uint32_t seed) {
    // Camera x, y, z along world -y, -z, x: a level camera looking along x.
    Eigen::Matrix3d level;
    level << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    previousRotation = level;
    currentRotation = Eigen::AngleAxisd(4.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()) * level;
    std::mt19937 engine(seed);
    const auto uniform = [&engine](double lower, double upper) {
      return lower + (upper - lower) * (engine() / 4294967296.0);
    };
    while (static_cast<int>(points.size()) < count) {
      const Eigen::Vector3d p(uniform(3.0, 8.0), uniform(-2.5, 2.5), uniform(-1.5, 1.5));
      bool visible = true;
      for (int time = 0; time < 2; ++time) {
        for (int cam = 0; cam < 2; ++cam) visible = visible && inImage(pixel(p, time, cam));
      }
      if (visible) points.push_back(p);
    }
  }

  static bool inImage(const Eigen::Vector2d &p) {
    return p.x() > 5 && p.x() < 635 && p.y() > 5 && p.y() < 475;
  }

  // Pixel of world point p in camera `cam` at time 0 (earlier) or 1 (current).
  Eigen::Vector2d pixel(const Eigen::Vector3d &p, int time, int cam) const {
    const Eigen::Matrix3d &R = time == 0 ? previousRotation : currentRotation;
    const Eigen::Vector3d &c = time == 0 ? previousCentre : currentCentre;
    Eigen::Vector3d inCamera = R.transpose() * (p - c);
    if (cam == 1) inCamera.x() -= 0.12;
    Eigen::Vector2d out(-1.0, -1.0);
    camera->rayToPixel(inCamera, out);
    return out;
  }

  static tracker::Feature::Point toPoint(const Eigen::Vector2d &p) {
    return {static_cast<float>(p.x()), static_cast<float>(p.y())};
  }

  // Track of point i at `time`: seen by both cameras, or by camera 0 only.
  tracker::Feature track(size_t i, int time, bool stereo) const {
    tracker::Feature f;
    f.id = static_cast<int32_t>(i);
    f.cameraIndex = {0, stereo ? 1 : -1};
    f.status = {1, stereo ? 1 : 0};
    f.point[0] = toPoint(pixel(points[i], time, 0));
    if (stereo) f.point[1] = toPoint(pixel(points[i], time, 1));
    return f;
  }

  static Eigen::Matrix4d pose(const Eigen::Matrix3d &R, const Eigen::Vector3d &c) {
    return makeTransform(R, c);
  }
};

}  // namespace tracker_test
