// One accepted point of a key frame, the input of the signed-distance field.
#pragma once

#include <cmath>
#include <cstdint>

#include <Eigen/Core>

namespace reconstruction {

struct PointSample {
  // World coordinates, metres.
  Eigen::Vector3f position = Eigen::Vector3f::Zero();
  // Points into the surface, away from the observing camera.
  Eigen::Vector3f normal = Eigen::Vector3f::Zero();
  // Unit vector from the camera position to the point.
  Eigen::Vector3f viewDirection = Eigen::Vector3f::Zero();
  // Red, green, blue in 0..1; all zero means no colour.
  Eigen::Vector3f color = Eigen::Vector3f::Zero();
  // The key frame whose colour image sees the point; 0 when none.
  int32_t keyFrameId = 0;
  // From the camera position to the point, metres; its reciprocal weighs the sample.
  float distance = 0.0f;
};

// Points of a depth cloud without depth can arrive as non-finite positions
// or normals; one of them would spread NaNs through the bounding cube and the
// cells it falls in, so the point index leaves such samples out.
inline bool hasFiniteGeometry(const PointSample &s) {
  return s.position.allFinite() && s.normal.allFinite();
}

}  // namespace reconstruction
