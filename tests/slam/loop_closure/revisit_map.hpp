// A small synthetic revisit map: landmarks with random ORB descriptors in
// front of the start pose, seen by the first key frame (and optionally a
// second one at the same place), key frames elsewhere in between, and a last
// key frame that returns to the start with a drifted pose. Each view flips a
// few descriptor bits; the last key frame's map points are placed with its
// drifted pose, as odometry would have placed them.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "util/se3.hpp"

namespace revisit_test {

struct RevisitOptions {
  int landmarks = 120;
  // Key frames 1 .. keyFrames, one second apart; the last one revisits.
  int keyFrames = 8;
  bool secondStartKeyFrame = false;
  Eigen::Vector3d drift = Eigen::Vector3d(0.25, -0.1, 0.15);
  double driftYawDegrees = 3.0;
  double pixelNoise = 0.3;
  int flippedBits = 3;
  // Landmarks the last key frame sees (the first ones).
  int revisitedLandmarks = -1;
};

struct Revisit {
  std::unique_ptr<slam::Map> map;
  int32_t lastKeyFrame = 0;
  util::SE3d truePose;
  // Ids of the old map points and of the last key frame's map points.
  std::vector<int32_t> oldPoints, newPoints;
};

inline std::array<uint8_t, 32> flip(std::array<uint8_t, 32> d, int bits, std::mt19937 &rng) {
  for (int b = 0; b < bits; ++b) {
    const int bit = static_cast<int>(rng() % 256);
    d[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(1u << (bit % 8));
  }
  return d;
}

inline void observeAndDescribe(slam::Map &map, int32_t keyFrame, int32_t point,
                               const Eigen::Vector3d &position, const Eigen::Vector2d &pixel,
                               const util::SE3d &pose, const std::array<uint8_t, 32> &descriptor) {
  slam::MapPointObservation &o = map.addObservation(keyFrame, point);
  o.depth = static_cast<float>((position - pose.translation).norm());
  o.keyPoints.push_back({0, static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
  const Eigen::Vector3f direction = (position - pose.translation).normalized().cast<float>();
  slam::DescriptorObservationBase record;
  record.directionX = direction.x();
  record.directionY = direction.y();
  record.directionZ = direction.z();
  map.addDescriptor(point, record, descriptor.data(), 32);
}

inline Revisit makeRevisit(const RevisitOptions &options = RevisitOptions()) {
  Revisit r;
  r.map = slam::createMap();
  slam::Map &map = *r.map;
  const double pinhole[4] = {400, 400, 320, 240};
  map.addCamera(0).model = slam::Camera::Model::create(1, pinhole, 4);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, options.pixelNoise);

  auto project = [&](const util::SE3d &pose, const Eigen::Vector3d &p) {
    const Eigen::Vector3d c = pose.inverse().rotation * p + pose.inverse().translation;
    return Eigen::Vector2d(400 * c.x() / c.z() + 320 + noise(rng),
                           400 * c.y() / c.z() + 240 + noise(rng));
  };

  std::vector<Eigen::Vector3d> landmarks;
  std::vector<std::array<uint8_t, 32>> descriptors;
  for (int i = 0; i < options.landmarks; ++i) {
    const double z = 4.0 + 4.0 * u(rng);
    landmarks.emplace_back((u(rng) - 0.5) * 1.4 * z, (u(rng) - 0.5) * 1.0 * z, z);
    std::array<uint8_t, 32> d;
    for (auto &b : d) b = static_cast<uint8_t>(rng());
    descriptors.push_back(d);
  }

  const util::SE3d start;
  int32_t nextPoint = 1000;
  for (int k = 1; k <= options.keyFrames; ++k) {
    slam::KeyFrame &kf = map.addKeyFrame(k);
    kf.time = k;
    if (k > 1) map.setPreviousKeyFrame(k, k - 1);
  }
  // The start views.
  const int startViews = options.secondStartKeyFrame ? 2 : 1;
  for (int i = 0; i < options.landmarks; ++i) {
    const int32_t id = nextPoint++;
    map.addMapPoint(id).position = landmarks[static_cast<size_t>(i)];
    r.oldPoints.push_back(id);
    for (int32_t k = 1; k <= startViews; ++k) {
      observeAndDescribe(map, k, id, landmarks[static_cast<size_t>(i)],
                         project(start, landmarks[static_cast<size_t>(i)]), start,
                         flip(descriptors[static_cast<size_t>(i)], options.flippedBits, rng));
    }
  }
  // The leg away: key frames looking elsewhere at landmarks of their own.
  for (int32_t k = startViews + 1; k < options.keyFrames; ++k) {
    slam::KeyFrame &kf = map.keyFrame(k);
    kf.pose = util::SE3d(Eigen::Vector3d(3.0 * k, 0, 0),
                         Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY())));
    for (int i = 0; i < 20; ++i) {
      const int32_t id = nextPoint++;
      const Eigen::Vector3d local(u(rng) - 0.5, u(rng) - 0.5, 5.0);
      const Eigen::Vector3d p = kf.pose.rotation * local + kf.pose.translation;
      map.addMapPoint(id).position = p;
      std::array<uint8_t, 32> d;
      for (auto &b : d) b = static_cast<uint8_t>(rng());
      observeAndDescribe(map, k, id, p, project(kf.pose, p), kf.pose, d);
    }
  }
  // The return: true pose near the start, stored pose drifted.
  r.lastKeyFrame = options.keyFrames;
  r.truePose = util::SE3d(Eigen::Vector3d(0.1, 0.0, -0.2),
                          Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY())));
  const util::SE3d drift(
      options.drift, Eigen::Quaterniond(Eigen::AngleAxisd(options.driftYawDegrees * M_PI / 180.0,
                                                          Eigen::Vector3d::UnitY())));
  const util::SE3d drifted = drift * r.truePose;
  map.keyFrame(r.lastKeyFrame).pose = drifted;
  const int revisited =
      options.revisitedLandmarks < 0 ? options.landmarks : options.revisitedLandmarks;
  for (int i = 0; i < revisited; ++i) {
    const int32_t id = nextPoint++;
    const Eigen::Vector3d p =
        drift.rotation * landmarks[static_cast<size_t>(i)] + drift.translation;
    map.addMapPoint(id).position = p;
    r.newPoints.push_back(id);
    observeAndDescribe(map, r.lastKeyFrame, id, p,
                       project(r.truePose, landmarks[static_cast<size_t>(i)]), drifted,
                       flip(descriptors[static_cast<size_t>(i)], options.flippedBits, rng));
  }
  return r;
}

}  // namespace revisit_test
