// Synthetic scenes with known poses for the geometric solver tests. Values come
// from raw std::mt19937 outputs so that every standard library builds the same scene.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "tracker/geom/correspondence.hpp"

namespace geom_test {

inline double uniform(std::mt19937 &engine, double lower, double upper) {
  return lower + (upper - lower) * (static_cast<double>(engine()) / 4294967296.0);
}

inline Eigen::Vector3d uniformVector(std::mt19937 &engine, double lower, double upper) {
  return Eigen::Vector3d(uniform(engine, lower, upper), uniform(engine, lower, upper),
                         uniform(engine, lower, upper));
}

inline Eigen::Matrix3d randomRotation(std::mt19937 &engine, double maxAngle) {
  const Eigen::Vector3d axis = uniformVector(engine, -1.0, 1.0).normalized();
  return Eigen::AngleAxisd(uniform(engine, -maxAngle, maxAngle), axis).toRotationMatrix();
}

// Squared normalised-image distance between two points.
inline double squaredDistance(const Eigen::Vector2d &a, const Eigen::Vector2d &b) {
  return (a - b).squaredNorm();
}

// Essential matrix [t]x R of a pose that maps first-camera points X to R X + t.
inline Eigen::Matrix3d essentialFromPose(const Eigen::Matrix3d &rotation,
                                         const Eigen::Vector3d &translation) {
  Eigen::Matrix3d skew;
  skew << 0.0, -translation.z(), translation.y(),  //
      translation.z(), 0.0, -translation.x(),      //
      -translation.y(), translation.x(), 0.0;
  return skew * rotation;
}

// Two views of points 4 to 8 units in front of the first camera; the second
// camera sees first-camera points X at R X + t.
struct TwoViewScene {
  Eigen::Matrix3d rotation;
  Eigen::Vector3d translation;
  std::vector<geom::FeatureCorrespondence> correspondences;
  std::vector<Eigen::Vector3d> points;  // first-camera coordinates
};

inline TwoViewScene makeTwoViewScene(std::mt19937 &engine, int count) {
  TwoViewScene scene;
  scene.rotation = randomRotation(engine, 0.3);
  scene.translation = uniformVector(engine, -1.0, 1.0);
  while (static_cast<int>(scene.correspondences.size()) < count) {
    const Eigen::Vector3d point(uniform(engine, -2.0, 2.0), uniform(engine, -2.0, 2.0),
                                uniform(engine, 4.0, 8.0));
    const Eigen::Vector3d second = scene.rotation * point + scene.translation;
    if (second.z() < 1.0) continue;
    scene.points.push_back(point);
    scene.correspondences.push_back({point.hnormalized(), second.hnormalized()});
  }
  return scene;
}

// A camera looking at points 2 to 10 units in front of it; `rotation` and
// `translation` map world points X to camera points R X + t.
struct AbsoluteScene {
  Eigen::Matrix3d rotation;
  Eigen::Vector3d translation;
  std::vector<geom::FeatureCorrespondence2D3D> correspondences;
};

inline AbsoluteScene makeAbsoluteScene(std::mt19937 &engine, int count) {
  AbsoluteScene scene;
  scene.rotation = randomRotation(engine, 3.14159);
  scene.translation = uniformVector(engine, -3.0, 3.0);
  for (int i = 0; i < count; ++i) {
    const Eigen::Vector3d camera(uniform(engine, -3.0, 3.0), uniform(engine, -3.0, 3.0),
                                 uniform(engine, 2.0, 10.0));
    const Eigen::Vector3d world = scene.rotation.transpose() * (camera - scene.translation);
    scene.correspondences.push_back({camera.hnormalized(), world});
  }
  return scene;
}

}  // namespace geom_test
