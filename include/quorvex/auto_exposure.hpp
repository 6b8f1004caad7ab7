// The request that automatic exposure control hands to the camera side.
#pragma once

#include <cstdint>

namespace quorvex {

struct AutoExposureOutput {
  // Target brightness minus measured brightness.
  int32_t brightnessError = 0;
  // Measured mean brightness, 0 to 255.
  uint8_t brightness = 0;
  // Requested exposure time in microseconds, the same in both entries.
  uint32_t exposureTimes[2] = {0, 0};
  // Requested gain, the same in both entries.
  uint32_t gains[2] = {0, 0};
  // Frame time (seconds) and number of the image behind the request; -1 in
  // the initial request.
  double time = -1.0;
  int32_t frameNumber = -1;
};

}  // namespace quorvex
