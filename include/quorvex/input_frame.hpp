// Caller-built frame input: one record per camera of a capture, gathered in a
// frame set. The engine reads the pixels in place (no copy) while it handles
// the call.
#pragma once

#include <cstdint>

#include "quorvex/bitmap.hpp"
#include "quorvex/types.hpp"

namespace quorvex {

// Extra data types of InputFrame::extraDataType.
constexpr std::uint32_t EXTRA_DATA_FREAK_KEYPOINTS = 7;

// One FREAK key point (84 bytes).
struct FreakKeypoint {
  std::uint8_t descriptor[64] = {};
  float x = 0, y = 0;
  float value = 0;
  // Not read by the engine.
  std::int32_t reserved = -1;
  std::int32_t size = 0;
};

static_assert(sizeof(FreakKeypoint) == 84, "keypoint record layout");

// Extra data of type EXTRA_DATA_FREAK_KEYPOINTS.
struct FreakKeypointList {
  const FreakKeypoint *keypoints = nullptr;
  std::int32_t count = 0;
};

struct InputFrame {
  // First pixel byte; null when the frame has no image.
  const std::uint8_t *data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // Bytes from one row to the next; 0 or less means packed rows.
  std::int32_t stride = 0;
  ColorFormat colorFormat = ColorFormat::NONE;
  // The image is a depth image.
  bool hasDepth = false;
  // Metres per unit of a depth image.
  float depthScale = 1.0f;
  // Zero or less: unknown.
  float exposureTimeSeconds = 0;
  // Zero or less: unknown.
  float gain = 0;
  // Pre-tracked features of this frame.
  const MonocularFeature *features = nullptr;
  std::int32_t featureCount = 0;
  const void *extraData = nullptr;
  std::uint32_t extraDataType = 0;
  // Byte count of encoded (H.264) data.
  std::uint64_t dataSize = 0;
};

// Pinhole intrinsics handed with a frame, pixels; a negative value is taken
// from the calibration.
struct CameraParameters {
  double focalLengthX = -1;
  double focalLengthY = -1;
  double principalPointX = -1;
  double principalPointY = -1;
};

struct InputFrameSet {
  const InputFrame *frames = nullptr;
  std::int32_t frameCount = 0;
  // Seconds.
  double time = 0;
  std::int32_t number = 0;
};

}  // namespace quorvex
