// The per-track record that every tracker variant produces and every
// consumer reads. A plain record, copied by value and stored in vectors; a
// default-constructed record holds the not-set value of every field.
#pragma once

#include <array>
#include <cstdint>

namespace tracker {

// Outcome of one observation of a track (Feature::status).
constexpr int32_t STATUS_NONE = 0;
constexpr int32_t STATUS_TRACKED = 1;
constexpr int32_t STATUS_PROMOTED = 2;  // tracked, second observation promoted
constexpr int32_t STATUS_FLOW = 3;      // optical flow lost the point
constexpr int32_t STATUS_RANSAC = 4;    // rejected as an outlier
constexpr int32_t STATUS_FLOW_RANGE = 5;
constexpr int32_t STATUS_RANGE = 6;
constexpr int32_t STATUS_EPIPOLAR = 7;
constexpr int32_t STATUS_CULLED = 8;
constexpr int32_t STATUS_MASKED = 9;

// Only tracked and promoted observations take part in estimation.
inline bool isValidStatus(int32_t status) {
  return status == STATUS_TRACKED || status == STATUS_PROMOTED;
}

struct Feature {
  // Pixel position of one observation.
  struct Point {
    float x = -1.0f;
    float y = -1.0f;
  };

  // Track id assigned by the tracker.
  int32_t id = -1;
  // The caller's feature id of a pre-tracked feature.
  int32_t externalId = -1;
  // Frame (camera) index of observation 0 and observation 1.
  std::array<int32_t, 2> cameraIndex = {{-1, -1}};
  // Outcome of each observation: 0 none, 1 tracked, 2 tracked (promoted),
  // 3 flow, 4 ransac, 5 flow range, 6 range, 7 epipolar, 8 culled, 9 masked.
  // An observation is valid when its status is 1 or 2.
  std::array<int32_t, 2> status = {{0, 0}};
  std::array<Point, 2> point = {{{-1.0f, -1.0f}, {-1.0f, -1.0f}}};
  // Metres from the camera centre to the 3-D point of observation 0.
  float depth = -1.0f;
  // Frame sets in which the track was followed.
  uint64_t age = 0;
  // Index of the frame set in which the track was last updated.
  int32_t frameIndex = -1;
  // Index of each observation's key point in its frame's key-point list.
  std::array<int32_t, 2> keypointIndex = {{-1, -1}};
};

}  // namespace tracker
