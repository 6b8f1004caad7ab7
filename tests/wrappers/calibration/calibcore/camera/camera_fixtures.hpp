// Cameras with realistic parameters, one per model, for the camera tests.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>

#include "calibcore/camera/camera_variant.hpp"

namespace calibcore_test {

struct ModelCase {
  std::string name;
  Eigen::VectorXd param;
  // Largest angle from the optical axis of the test points (radians).
  double maxAngle;
};

// One case per model, in model-index order.
std::vector<ModelCase> modelCases();

// Points in camera coordinates, within maxAngle of the optical axis, at
// depths between 0.5 and 5 (fixed seed).
std::vector<Eigen::Vector4d> pointsWithin(double maxAngle, int count);

calibcore::CameraVariant makeCamera(const ModelCase &c);

}  // namespace calibcore_test
