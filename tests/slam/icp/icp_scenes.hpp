// Synthetic point clouds with known geometry for the ICP tests: planes, a
// room with furniture, and the rigid transforms that move them.
#pragma once

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "slam/icp/data_points.hpp"
#include "util/point_cloud.hpp"
#include "util/se3.hpp"

namespace icp_test {

struct Surface {
  // A rectangle: origin + s * u + t * v, s, t in [0, 1], with normal n.
  Eigen::Vector3f origin, u, v, n;
};

inline Surface rectangle(Eigen::Vector3f origin, Eigen::Vector3f u, Eigen::Vector3f v,
                         Eigen::Vector3f n) {
  return {origin, u, v, n.normalized()};
}

// Three orthogonal 2 m planes meeting at the origin (floor and two walls).
inline std::vector<Surface> threePlanes() {
  return {rectangle({0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 1}),
          rectangle({0, 0, 0}, {2, 0, 0}, {0, 0, 2}, {0, 1, 0}),
          rectangle({0, 0, 0}, {0, 2, 0}, {0, 0, 2}, {1, 0, 0})};
}

inline std::vector<Surface> onePlane() {
  return {rectangle({-1, -1, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 1})};
}

// A 6 x 5 x 3 m room (floor, ceiling, four walls, normals inwards) with two
// boxes on the floor, so that every direction is constrained.
inline std::vector<Surface> room() {
  std::vector<Surface> s = {
      rectangle({0, 0, 0}, {6, 0, 0}, {0, 5, 0}, {0, 0, 1}),
      rectangle({0, 0, 3}, {6, 0, 0}, {0, 5, 0}, {0, 0, -1}),
      rectangle({0, 0, 0}, {6, 0, 0}, {0, 0, 3}, {0, 1, 0}),
      rectangle({0, 5, 0}, {6, 0, 0}, {0, 0, 3}, {0, -1, 0}),
      rectangle({0, 0, 0}, {0, 5, 0}, {0, 0, 3}, {1, 0, 0}),
      rectangle({6, 0, 0}, {0, 5, 0}, {0, 0, 3}, {-1, 0, 0}),
  };
  // Boxes: top and the four sides.
  auto box = [&](Eigen::Vector3f low, Eigen::Vector3f size) {
    const Eigen::Vector3f x(size.x(), 0, 0), y(0, size.y(), 0), z(0, 0, size.z());
    s.push_back(rectangle(low + z, x, y, {0, 0, 1}));
    s.push_back(rectangle(low, x, z, {0, -1, 0}));
    s.push_back(rectangle(low + y, x, z, {0, 1, 0}));
    s.push_back(rectangle(low, y, z, {-1, 0, 0}));
    s.push_back(rectangle(low + x, y, z, {1, 0, 0}));
  };
  box({1.0f, 1.0f, 0.0f}, {1.0f, 0.6f, 0.8f});
  box({4.0f, 3.0f, 0.0f}, {0.7f, 1.2f, 1.4f});
  return s;
}

struct Sample {
  std::vector<Eigen::Vector3f> points, normals;
};

// `count` points spread over the surfaces by area, with Gaussian noise of
// `noise` metres along each axis; only points within `range` of `viewpoint`
// are kept (sampling goes on until `count` are found).
inline Sample sample(const std::vector<Surface> &surfaces, int count, unsigned seed,
                     float noise = 0.0f, Eigen::Vector3f viewpoint = Eigen::Vector3f::Zero(),
                     float range = INFINITY) {
  std::mt19937 rng(seed);
  std::vector<float> areas;
  for (const Surface &s : surfaces) areas.push_back(s.u.cross(s.v).norm());
  std::discrete_distribution<int> pick(areas.begin(), areas.end());
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  Sample out;
  while (static_cast<int>(out.points.size()) < count) {
    const Surface &s = surfaces[static_cast<std::size_t>(pick(rng))];
    Eigen::Vector3f p = s.origin + unit(rng) * s.u + unit(rng) * s.v;
    if ((p - viewpoint).norm() > range) continue;
    if (noise > 0.0f) p += noise * Eigen::Vector3f(gauss(rng), gauss(rng), gauss(rng));
    out.points.push_back(p);
    out.normals.push_back(s.n);
  }
  return out;
}

// Adds `count` points scattered uniformly in the box [low, high] (outliers,
// normals in random directions).
inline void addOutliers(Sample &s, int count, unsigned seed, Eigen::Vector3f low,
                        Eigen::Vector3f high) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int i = 0; i < count; ++i) {
    s.points.push_back(low +
                       Eigen::Vector3f(unit(rng), unit(rng), unit(rng)).cwiseProduct(high - low));
    s.normals.push_back(
        Eigen::Vector3f(unit(rng) - 0.5f, unit(rng) - 0.5f, unit(rng) - 0.5f).normalized());
  }
}

// The sample moved by a transform (positions and normals).
inline Sample moved(const Sample &s, const util::SE3d &t) {
  Sample out;
  const Eigen::Matrix3f r = t.rotationMatrix().cast<float>();
  const Eigen::Vector3f x = t.translation.cast<float>();
  for (std::size_t i = 0; i < s.points.size(); ++i) {
    out.points.push_back(r * s.points[i] + x);
    out.normals.push_back(r * s.normals[i]);
  }
  return out;
}

inline slam::icp::DataPoints toDataPoints(const Sample &s, bool withNormals = true) {
  slam::icp::DataPoints d(s.points.size());
  for (std::size_t i = 0; i < s.points.size(); ++i)
    d.features.col(static_cast<Eigen::Index>(i)).head<3>() = s.points[i];
  if (withNormals) {
    auto &n = d.allocateDescriptor("normals", 3);
    for (std::size_t i = 0; i < s.normals.size(); ++i)
      n.col(static_cast<Eigen::Index>(i)) = s.normals[i];
  }
  return d;
}

inline std::shared_ptr<util::PointCloud> toCloud(const Sample &s, bool withNormals = true) {
  auto cloud = std::make_shared<util::PointCloud>();
  cloud->points = s.points;
  if (withNormals) cloud->normals = s.normals;
  Eigen::Vector3f sum = Eigen::Vector3f::Zero();
  for (const auto &p : s.points) sum += p;
  if (!s.points.empty()) cloud->centroid = sum / static_cast<float>(s.points.size());
  return cloud;
}

inline util::SE3d pose(double rx, double ry, double rz, Eigen::Vector3d t) {
  const Eigen::Quaterniond q = Eigen::AngleAxisd(rz, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(ry, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(rx, Eigen::Vector3d::UnitX());
  return util::SE3d(t, q);
}

// Rotation angle (degrees) and translation distance (metres) between two poses.
inline double angleDegrees(const util::SE3d &a, const util::SE3d &b) {
  return Eigen::AngleAxisd((a.rotation.inverse() * b.rotation).normalized()).angle() * 180.0 / M_PI;
}
inline double distance(const util::SE3d &a, const util::SE3d &b) {
  return (a.translation - b.translation).norm();
}

}  // namespace icp_test
