// Binary-descriptor key points that arrive with a frame (replay or caller
// input) for descriptor tracking.
#pragma once

#include <array>
#include <cstdint>

namespace tracker {

struct OrbDescriptorFeature {
  float x = 0, y = 0;
  std::array<std::uint8_t, 32> descriptor = {};
  // Identifier pair of the key point as its source gives it.
  std::array<std::int32_t, 2> keypointId = {{0, 0}};
};

}  // namespace tracker

namespace odometry {

struct FreakDescriptorFeature {
  std::array<std::uint8_t, 64> descriptor = {};
  float x = 0, y = 0;
  float value = 0;
  // Key-point scale.
  float size = 0;
  float extra = -1.0f;
};

}  // namespace odometry
