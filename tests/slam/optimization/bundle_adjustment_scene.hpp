// A synthetic SLAM map with known truth for bundle-adjustment tests and the
// bundle-adjustment benchmark: key frames on a gentle curve, a stereo pair of
// pinhole cameras looking along the body's x axis, map points ahead of the
// path, each seen by a run of consecutive key frames with exact key points
// (camera 0, or both cameras for stereo observations), odometry links with
// the true relative poses.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "util/se3.hpp"

namespace ba_scene {

struct Options {
  int32_t keyFrames = 20;
  int32_t mapPoints = 400;
  // Map point j is seen by `span` consecutive key frames (spanOdd for odd j).
  int32_t span = 4;
  int32_t spanOdd = 4;
  // Observations of even map points carry both cameras' key points.
  bool stereo = false;
  bool links = true;
  uint32_t seed = 3;
};

inline util::SE3d truePose(int32_t k) {
  return util::SE3d(
      Eigen::Vector3d(0.1 * std::sin(0.3 * k), 0.25 * k, 0.02 * k),
      Eigen::Quaterniond(Eigen::AngleAxisd(0.02 * std::sin(0.5 * k), Eigen::Vector3d::UnitZ())));
}

// The key point of a map point in a camera of a key frame; false behind it.
inline bool projectKeyPoint(const slam::Map &map, const slam::KeyFrame &keyFrame,
                            const Eigen::Vector3d &world, int32_t camera,
                            slam::ObservationKeyPoint &keyPoint) {
  const slam::Camera &c = map.camera(camera);
  const Eigen::Vector3d inCamera =
      c.pose.transformPoint(keyFrame.pose.inverse().transformPoint(world));
  Eigen::Vector2f pixel;
  if (inCamera.z() <= 0.0 || !c.model->bearingToModel(inCamera, pixel)) return false;
  keyPoint = {camera, pixel.x(), pixel.y()};
  return true;
}

inline void observe(slam::Map &map, int32_t k, int32_t m, bool stereo) {
  slam::MapPointObservation &observation = map.addObservation(k, m);
  const slam::KeyFrame &keyFrame = map.keyFrame(k);
  const Eigen::Vector3d &world = map.mapPoint(m).position;
  for (int32_t camera = 0; camera < (stereo ? 2 : 1); ++camera) {
    slam::ObservationKeyPoint keyPoint;
    if (projectKeyPoint(map, keyFrame, world, camera, keyPoint)) {
      observation.keyPoints.push_back(keyPoint);
    }
  }
  const Eigen::Vector3d inCamera = map.camera(0).pose.transformPoint(
      keyFrame.pose.inverse().transformPoint(world));
  observation.depth = static_cast<float>(inCamera.norm());
}

// Adds two pinhole cameras (camera 1 10 cm to the right) to an empty map.
inline void addStereoCameras(slam::Map &map) {
  const double pinhole[4] = {400, 400, 320, 240};
  // Body x -> camera z, body y -> camera -x, body z -> camera -y.
  const Eigen::Quaterniond bodyToCamera(
      (Eigen::Matrix3d() << 0, -1, 0, 0, 0, -1, 1, 0, 0).finished());
  for (int32_t id = 0; id < 2; ++id) {
    slam::Camera &camera = map.addCamera(id);
    camera.model = slam::Camera::Model::create(1, pinhole, 4);
    camera.pose.rotation = bodyToCamera;
    camera.pose.translation = Eigen::Vector3d(id == 0 ? 0.0 : -0.1, 0, 0);
  }
}

inline std::unique_ptr<slam::Map> makeScene(const Options &options) {
  auto map = slam::createMap();
  addStereoCameras(*map);
  for (int32_t k = 1; k <= options.keyFrames; ++k) {
    slam::KeyFrame &keyFrame = map->addKeyFrame(k);
    keyFrame.time = 0.1 * k;
    keyFrame.pose = truePose(k);
    keyFrame.odometryPose = keyFrame.pose;
    if (k == 1) continue;
    map->setPreviousKeyFrame(k, k - 1);
    if (!options.links) continue;
    slam::KeyFrameLink &link = map->addKeyFrameLink(k - 1, k);
    link.kind = slam::KeyFrameLink::ODOMETRY;
    link.pose = truePose(k).inverse() * truePose(k - 1);
    for (int i = 0; i < 3; ++i) {
      link.covariance[i * 4] = 1e-2f;
      link.covariance[9 + i * 4] = 1e-2f;
    }
  }
  std::mt19937 random(options.seed);
  std::uniform_real_distribution<double> lateral(-2.0, 2.0);
  std::uniform_real_distribution<double> ahead(4.0, 9.0);
  for (int32_t j = 0; j < options.mapPoints; ++j) {
    const int32_t m = j + 1;
    const int32_t span = j % 2 == 0 ? options.span : options.spanOdd;
    const int32_t last = options.keyFrames - span + 1;
    const int32_t born = last <= 1 ? 1 : 1 + static_cast<int32_t>(j % last);
    const Eigen::Vector3d centre = truePose(born).translation + 0.125 * (span - 1) *
                                                                    Eigen::Vector3d::UnitY();
    map->addMapPoint(m).position = centre + Eigen::Vector3d(ahead(random), lateral(random),
                                                            0.5 * lateral(random));
    for (int32_t k = born; k < born + span && k <= options.keyFrames; ++k) {
      observe(*map, k, m, options.stereo && j % 2 == 0);
    }
  }
  return map;
}

// Disturbs every key frame but the first, and every map point.
inline void disturb(slam::Map &map, double poseSigma, double pointSigma, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (auto &entry : map.keyFrames()) {
    if (entry.first == map.keyFrames().begin()->first) continue;
    util::SE3d &pose = entry.second.pose;
    pose.translation += poseSigma * Eigen::Vector3d(noise(random), noise(random), noise(random));
    const Eigen::Vector3d axis(noise(random), noise(random), noise(random));
    pose.rotation = (pose.rotation * Eigen::Quaterniond(Eigen::AngleAxisd(
                                         0.2 * poseSigma * axis.norm(), axis.normalized())))
                        .normalized();
  }
  for (auto &entry : map.mapPoints()) {
    entry.second.position +=
        pointSigma * Eigen::Vector3d(noise(random), noise(random), noise(random));
  }
}

// Root mean square of the key-point errors (model units) over every
// observation of the map.
inline double reprojectionRms(const slam::Map &map) {
  double sum = 0.0;
  int64_t count = 0;
  for (const auto &entry : map.keyFrames()) {
    for (const slam::MapPointObservation &observation : map.observations(entry.first)) {
      for (const slam::ObservationKeyPoint &measured : observation.keyPoints) {
        slam::ObservationKeyPoint predicted;
        if (!projectKeyPoint(map, entry.second, map.mapPoint(observation.mapPointId).position,
                             measured.cameraId, predicted)) {
          continue;
        }
        sum += std::pow(predicted.x - measured.x, 2) + std::pow(predicted.y - measured.y, 2);
        ++count;
      }
    }
  }
  return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

// Root mean square of the key-frame position errors against the truth.
inline double positionRms(const slam::Map &map) {
  double sum = 0.0;
  for (const auto &entry : map.keyFrames()) {
    sum += (entry.second.pose.translation - truePose(entry.first).translation).squaredNorm();
  }
  return std::sqrt(sum / static_cast<double>(map.keyFrameCount()));
}

}  // namespace ba_scene
