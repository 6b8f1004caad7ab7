// Records shared by the track outlier rejection and its estimators: the
// outcome of one model check and the inputs of the stereo checks.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "tracker/tracking/feature.hpp"

namespace tracker {

// Two poses of the first tracking camera, earlier then current. Their
// rotation parts take camera vectors into a common frame in which the
// remaining unknown rotation is about the z axis.
using CameraPosePair = std::array<Eigen::Matrix4d, 2>;

// Earlier and current points of the first camera, then of the second camera.
using StereoPointLists = std::array<std::vector<Feature::Point>, 4>;

enum class RansacModelKind : uint8_t {
  NONE = 0,
  ROTATION_ONLY = 1,
  STEREO_ABSOLUTE_POSE = 2,
  RELATIVE_POSE = 3,
  STEREO_UPRIGHT = 4,
};

// Per-point flags of the two-view checks.
constexpr int32_t RANSAC_FLAG_INLIER = 1;
constexpr int32_t RANSAC_FLAG_OUTLIER = 4;

struct RansacResult {
  RansacModelKind kind = RansacModelKind::NONE;
  // Number of data that agree with the model.
  uint64_t inlierCount = 0;
  // RANSAC_FLAG_INLIER or RANSAC_FLAG_OUTLIER per point; two-view checks only.
  std::vector<int32_t> flags;
};

}  // namespace tracker
