// A synthetic loop: key frames around a 4 m square (world z up, cameras
// looking along the direction of travel), odometry links measured with a
// small heading error per step so that the stored poses drift, and a last key
// frame back at the start. Optional map points in front of the first key
// frame, observed exactly by it and by the last key frame from its true pose.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "util/se3.hpp"

namespace square_loop_test {

struct SquareLoop {
  std::unique_ptr<slam::Map> map;
  std::vector<util::SE3d> truth;  // by key-frame id (index 0 unused)
  int32_t last = 0;
  // The first key frame's points and the last key frame's copies of them.
  std::vector<int32_t> oldPoints, newPoints;
};

// Camera axes (x right, y down, z forward) in a frame whose forward is world
// +x and up is world +z, turned by `yaw` about world z.
inline Eigen::Quaterniond headingRotation(double yaw) {
  Eigen::Matrix3d r0;
  r0.col(0) = Eigen::Vector3d(0, -1, 0);
  r0.col(1) = Eigen::Vector3d(0, 0, -1);
  r0.col(2) = Eigen::Vector3d(1, 0, 0);
  return Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) * r0);
}

inline Eigen::Vector2f projectPinhole(const util::SE3d &pose, const Eigen::Vector3d &p) {
  const Eigen::Vector3d c = pose.inverse().transformPoint(p);
  return Eigen::Vector2f(static_cast<float>(400 * c.x() / c.z() + 320),
                         static_cast<float>(400 * c.y() / c.z() + 240));
}

// `keyFrames` key frames 1.. spread evenly around the square and one more
// back at the start; every link's measurement turns `headingErrorDegrees`
// too far. `points` > 0 adds the observed map points (ids 1000.. old, 2000..
// new, the new ones placed with the last key frame's drifted pose).
inline SquareLoop makeSquareLoop(int keyFrames = 12, double headingErrorDegrees = 0.4,
                                 int points = 0) {
  SquareLoop s;
  s.map = slam::createMap();
  slam::Map &map = *s.map;
  const double pinhole[4] = {400, 400, 320, 240};
  map.addCamera(0).model = slam::Camera::Model::create(1, pinhole, 4);

  const int count = keyFrames + 1;
  s.truth.resize(static_cast<std::size_t>(count) + 1);
  for (int k = 1; k <= count; ++k) {
    const double along = 16.0 * (k - 1) / keyFrames;
    const int side = std::min(3, static_cast<int>(along / 4.0));
    const double t = along - 4.0 * side;
    const Eigen::Vector3d corners[4] = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}};
    const Eigen::Vector3d directions[4] = {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}};
    Eigen::Vector3d position = corners[side] + t * directions[side];
    if (k == count) position = Eigen::Vector3d(0.05, -0.05, 0.0);
    s.truth[static_cast<std::size_t>(k)] =
        util::SE3d(position, headingRotation(side * M_PI / 2 + (k == count ? 0.02 : 0.0)));
  }

  const Eigen::Quaterniond error(
      Eigen::AngleAxisd(headingErrorDegrees * M_PI / 180.0, Eigen::Vector3d(0, -1, 0)));
  for (int k = 1; k <= count; ++k) {
    slam::KeyFrame &kf = map.addKeyFrame(k);
    kf.time = k;
    if (k == 1) {
      kf.pose = s.truth[1];
    } else {
      map.setPreviousKeyFrame(k, k - 1);
      const util::SE3d &a = s.truth[static_cast<std::size_t>(k - 1)];
      const util::SE3d &b = s.truth[static_cast<std::size_t>(k)];
      // The later key frame relative to the earlier one, measured.
      const util::SE3d step(a.inverse() * b);
      const util::SE3d measured(step.translation, (step.rotation * error).normalized());
      kf.pose = (map.keyFrame(k - 1).pose * measured).normalized();
      slam::KeyFrameLink &link = map.addKeyFrameLink(k - 1, k);
      link.kind = slam::KeyFrameLink::ODOMETRY;
      link.pose = measured.inverse();
      link.covariance.fill(0.0f);
      for (int i = 0; i < 3; ++i) {
        link.covariance[static_cast<std::size_t>(i * 4)] = 1e-4f;
        link.covariance[static_cast<std::size_t>(9 + i * 4)] = 4e-3f;
      }
    }
    kf.odometryPose = kf.pose;
  }
  s.last = count;

  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const util::SE3d &start = s.truth[1];
  const util::SE3d &lastTruth = s.truth[static_cast<std::size_t>(count)];
  const util::SE3d &lastStored = map.keyFrame(count).pose;
  for (int i = 0; i < points; ++i) {
    const Eigen::Vector3d local(1.5 * u(rng), 1.0 * u(rng), 5.0 + 2.0 * u(rng));
    const Eigen::Vector3d world = start.transformPoint(local);
    const int32_t older = 1000 + i, newer = 2000 + i;
    map.addMapPoint(older).position = world;
    map.addMapPoint(newer).position = lastStored.transformPoint(lastTruth.inverse().transformPoint(world));
    s.oldPoints.push_back(older);
    s.newPoints.push_back(newer);
    const auto observe = [&](int32_t k, int32_t m, const util::SE3d &pose) {
      slam::MapPointObservation &o = map.addObservation(k, m);
      o.depth = static_cast<float>((world - pose.translation).norm());
      const Eigen::Vector2f pixel = projectPinhole(pose, world);
      o.keyPoints.push_back({0, pixel.x(), pixel.y()});
    };
    observe(1, older, start);
    observe(count, older, lastTruth);
    observe(count, newer, lastTruth);
  }
  return s;
}

inline double translationError(const util::SE3d &a, const util::SE3d &b) {
  return (a.translation - b.translation).norm();
}

}  // namespace square_loop_test
