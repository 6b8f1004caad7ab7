// Data of the pose estimators, in normalised image coordinates.
#pragma once

#include <Eigen/Core>

namespace geom {

// One point seen in two views.
struct FeatureCorrespondence {
  Eigen::Vector2d feature1;
  Eigen::Vector2d feature2;
};

// An observation of a known world point.
struct FeatureCorrespondence2D3D {
  Eigen::Vector2d feature;
  Eigen::Vector3d worldPoint;
};

}  // namespace geom
