// Outcome of one model check of the track outlier rejection.
#pragma once

#include <cstdint>
#include <vector>

namespace tracker {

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
