// A two-camera pinhole rig for the map-point creation tests: map cameras
// (pixel-coordinate pinhole models, camera 1 0.1 m to the right of camera 0)
// and tracker frames of the same cameras, key frames on a line, and helpers
// that project known world points into them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "tracker/test_frames.hpp"
#include "tracker/tracking/feature.hpp"

namespace map_points_test {

constexpr double FOCAL = 400.0;
constexpr double BASELINE = 0.1;

struct Rig {
  std::shared_ptr<const tracker::Camera> camera = tracker_test::makePinhole(FOCAL);
  tracker_test::TestFrame frame0{camera, Eigen::Matrix4d::Identity(), 0};
  tracker_test::TestFrame frame1{
      camera, tracker_test::makeTransform(Eigen::Matrix3d::Identity(), {-BASELINE, 0.0, 0.0}), 1};
  std::unique_ptr<slam::Map> map = slam::createMap();

  Rig() {
    const double pinhole[4] = {FOCAL, FOCAL, 320, 240};
    map->addCamera(0).model = slam::Camera::Model::create(1, pinhole, 4);
    slam::Camera &c1 = map->addCamera(1);
    c1.model = slam::Camera::Model::create(1, pinhole, 4);
    c1.pose.translation = Eigen::Vector3d(-BASELINE, 0, 0);
  }

  std::vector<const tracker::Frame *> frames() const {
    return {&frame0.frame(), &frame1.frame()};
  }

  // A stored key frame at `position`, following `previous` when that is >= 0.
  slam::KeyFrame &addKeyFrame(int32_t id, const Eigen::Vector3d &position,
                              int32_t previous = -1) {
    slam::KeyFrame &kf = map->addKeyFrame(id);
    kf.pose.translation = position;
    if (previous >= 0) map->setPreviousKeyFrame(id, previous);
    return kf;
  }

  // Pixel of world point X in map camera c of key frame kf.
  Eigen::Vector2f project(int32_t kf, int32_t c, const Eigen::Vector3d &X) const {
    const Eigen::Vector3d p =
        map->camera(c).pose.transformPoint(map->keyFrame(kf, true).pose.inverse().transformPoint(X));
    return {static_cast<float>(FOCAL * p.x() / p.z() + 320),
            static_cast<float>(FOCAL * p.y() / p.z() + 240)};
  }
};

// A track observed in slot 0 (camera 0) and, when `stereo`, slot 1 (camera 1).
inline tracker::Feature track(const Rig &rig, int32_t id, int32_t kf, const Eigen::Vector3d &X,
                              bool stereo = false) {
  tracker::Feature f;
  f.id = id;
  const Eigen::Vector2f p0 = rig.project(kf, 0, X);
  f.cameraIndex = {{0, stereo ? 1 : -1}};
  f.status = {{tracker::STATUS_TRACKED, stereo ? tracker::STATUS_TRACKED : 0}};
  f.point[0] = {p0.x(), p0.y()};
  if (stereo) {
    const Eigen::Vector2f p1 = rig.project(kf, 1, X);
    f.point[1] = {p1.x(), p1.y()};
  }
  return f;
}

}  // namespace map_points_test
