// Synthetic scenes for the triangulation and visual measurement tests: a trail
// of camera poses around a point, built the way the odometry builds them
// from IMU poses and a camera's IMU-to-camera transform, with the point's
// normalised image points (optionally noisy) and non-zero image velocities.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "odometry/quaternion_kinematics.hpp"
#include "odometry/visual/trail_camera_pose.hpp"

namespace triangulation_test {

// The IMU-to-camera transform of one camera: camera = A imu + t.
struct Rig {
  Eigen::Matrix3d A = Eigen::Matrix3d::Identity();
  Eigen::Vector3d t = Eigen::Vector3d::Zero();
};

// The rig as an IMU-to-camera matrix.
inline Eigen::Matrix4d imuToCamera(const Rig &rig) {
  Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
  M.topLeftCorner<3, 3>() = rig.A;
  M.block<3, 1>(0, 3) = rig.t;
  return M;
}

inline Rig defaultRig() {
  Rig rig;
  rig.A = Eigen::AngleAxisd(0.1, Eigen::Vector3d(0.3, -1.0, 0.2).normalized()).toRotationMatrix();
  rig.t = Eigen::Vector3d(0.05, -0.02, 0.01);
  return rig;
}

// The second camera of a stereo rig, about 10 cm beside the first.
inline Rig secondRig() {
  Rig rig;
  rig.A = Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.1, 1.0, -0.3).normalized()).toRotationMatrix();
  rig.t = Eigen::Vector3d(-0.05, -0.015, 0.012);
  return rig;
}

// The camera pose of IMU pose (p, q) seen through the rig.
inline odometry::TrailCameraPose cameraPose(const Eigen::Vector3d &p, const Eigen::Vector4d &q,
                                            const Rig &rig) {
  odometry::TrailCameraPose pose;
  odometry::RotationDerivatives<double> D;
  const Eigen::Matrix3d R = odometry::rotationMatrixWithDerivatives(q, D);
  pose.rotation = rig.A * R;
  pose.centre = p - pose.rotation.transpose() * rig.t;
  for (int j = 0; j < 4; ++j) pose.rotationDerivatives[j] = rig.A * D[j];
  pose.imuToCameraTranslation = rig.t;
  return pose;
}

// The IMU pose (position, quaternion w, x, y, z) that puts the rig's camera at
// `centre` with world-to-camera rotation `rotation`.
inline void imuPose(const Eigen::Vector3d &centre, const Eigen::Matrix3d &rotation, const Rig &rig,
                    Eigen::Vector3d &p, Eigen::Vector4d &q) {
  const Eigen::Quaterniond imu(Eigen::Matrix3d(rig.A.transpose() * rotation));
  q = Eigen::Vector4d(imu.w(), imu.x(), imu.y(), imu.z());
  p = centre + rotation.transpose() * rig.t;
}

// World-to-camera rotation of a camera at c looking along `forward`.
inline Eigen::Matrix3d lookAlong(const Eigen::Vector3d &forward) {
  const Eigen::Vector3d z = forward.normalized();
  Eigen::Vector3d x = Eigen::Vector3d::UnitY().cross(z);
  if (x.squaredNorm() < 1e-6) x = Eigen::Vector3d::UnitX();
  x.normalize();
  const Eigen::Vector3d y = z.cross(x);
  Eigen::Matrix3d R;
  R.row(0) = x;
  R.row(1) = y;
  R.row(2) = z;
  return R;
}

inline Eigen::Vector2d project(const odometry::TrailCameraPose &pose, const Eigen::Vector3d &X) {
  const Eigen::Vector3d p = pose.rotation * (X - pose.centre);
  return Eigen::Vector2d(p.x() / p.z(), p.y() / p.z());
}

// Camera-frame point in inverse-depth form.
inline Eigen::Vector3d inverseDepthIn(const odometry::TrailCameraPose &pose,
                                      const Eigen::Vector3d &X) {
  const Eigen::Vector3d p = pose.rotation * (X - pose.centre);
  return Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
}

struct Scene {
  Eigen::Vector3d point;
  // IMU trail poses and the camera poses through the first rig.
  std::vector<Eigen::Vector3d> positions;
  std::vector<Eigen::Vector4d> orientations;
  std::vector<odometry::TrailCameraPose> poses;
  std::vector<Eigen::Vector2d> points;
  std::vector<Eigen::Vector2d> velocities;
};

// `count` cameras spread over about `spread` metres, all looking roughly at a
// point `distance` metres ahead; image noise in pixels for a focal length of
// 500 pixels.
inline Scene makeScene(int count, double distance, double noisePixels, unsigned seed,
                       double spread = 1.0, const Rig &rig = defaultRig()) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  Scene scene;
  scene.point = Eigen::Vector3d(0.3 * normal(rng), 0.3 * normal(rng), distance);
  for (int k = 0; k < count; ++k) {
    const double angle = 2.0 * M_PI * k / count + 0.3 * normal(rng);
    const Eigen::Vector3d centre(spread * std::cos(angle), 0.5 * spread * std::sin(angle),
                                 0.2 * spread * normal(rng));
    // Look near, not exactly at, the point so that it is off the image centre.
    const Eigen::Vector3d target =
        scene.point + 0.1 * distance * Eigen::Vector3d(normal(rng), normal(rng), 0.0);
    Eigen::Vector3d p;
    Eigen::Vector4d q;
    imuPose(centre, lookAlong(target - centre), rig, p, q);
    scene.positions.push_back(p);
    scene.orientations.push_back(q);
    scene.poses.push_back(cameraPose(p, q, rig));
    const double sigma = noisePixels / 500.0;
    scene.points.push_back(project(scene.poses.back(), scene.point) +
                           sigma * Eigen::Vector2d(normal(rng), normal(rng)));
    scene.velocities.push_back(Eigen::Vector2d(0.05 + 0.02 * normal(rng), -0.03 + 0.02 * normal(rng)));
  }
  return scene;
}

// Central difference of f(eps) at 0.
template <typename F>
auto centralDifference(F f, double eps) -> decltype(f(eps)) {
  return (f(eps) - f(-eps)) / (2 * eps);
}

}  // namespace triangulation_test
