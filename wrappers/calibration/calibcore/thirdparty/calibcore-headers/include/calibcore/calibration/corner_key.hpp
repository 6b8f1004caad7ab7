// The key of one (frame, camera) image in the corner, projection, pose and
// report maps of the calibration tool, and the hash of its unordered maps.
//
// Ordered maps sort by the frame time (signed) and then by the camera index
// (unsigned). The hash is fixed (not std::hash) because cache files and
// reports are written in the maps' iteration order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace calibcore {

struct CornerKey {
  // Frame time on the tool's nanosecond axis.
  int64_t frame_time_ns = 0;
  uint64_t camera_index = 0;

  bool operator==(const CornerKey &other) const {
    return frame_time_ns == other.frame_time_ns && camera_index == other.camera_index;
  }
  bool operator!=(const CornerKey &other) const { return !(*this == other); }
  bool operator<(const CornerKey &other) const {
    if (frame_time_ns != other.frame_time_ns) return frame_time_ns < other.frame_time_ns;
    return camera_index < other.camera_index;
  }
};

// 64-bit FNV-1a of both fields' bytes (memory order), combined as
// seed = h1 + K; seed ^ (h2 + K + (seed << 12) + (seed >> 4)), K = 0x9e3779b97f4a7c15.
struct CornerKeyHash {
  size_t operator()(const CornerKey &key) const;
};

}  // namespace calibcore
