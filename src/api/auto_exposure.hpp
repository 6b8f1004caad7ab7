// Automatic exposure control: measures the mean brightness of each image and,
// when it is off target, requests a new exposure time and gain through a
// callback. Exposure times and gains at or below the configured good limits
// are preferred, and among those shorter exposures and lower gains.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "quorvex/auto_exposure.hpp"

namespace odometry {
struct Parameters;
class DebugAPI;
}  // namespace odometry

namespace util {

// No lock: the owner calls it from one thread at a time, and the callback
// runs on that thread inside process().
class AutoExposure {
 public:
  using Callback = std::function<void(const quorvex::AutoExposureOutput &)>;

  // Takes a copy of the auto-exposure parameters and calls the callback (when
  // set) once with the initial settings. Bad parameters raise
  // "Quorvex error: Auto-exposure: ...".
  static std::unique_ptr<AutoExposure> create(const odometry::Parameters &parameters,
                                              Callback callback);

  // One image of 8-bit pixels in GRAY, RGB, BGR, RGBA or BGRA (other formats
  // raise an error). A row stride (pixels) of zero or less means the width.
  // Exposure time (seconds) and gain are those the image was taken with; zero
  // or less when unknown. The frame number is only passed on to the callback.
  virtual void process(double time, int32_t width, int32_t height, const uint8_t *data,
                       int32_t colorFormat, int32_t rowStride, int32_t frameNumber,
                       float exposureTime, float gain) = 0;
  // True once the brightness has come close to the target; never reset.
  virtual bool isInitialized() const = 0;
  // Stored only.
  virtual void connectDebugAPI(odometry::DebugAPI *debugApi) = 0;
  virtual ~AutoExposure() = default;
};

// The exposure times (microseconds) the controller scores for a current
// exposure: the current one, its neighbours in the allowed list (sorted; empty
// when there is none), then steps up and down from it within [minExposure,
// maxExposure], without repeats of a side's previous value. Replaces the list.
void autoExposureCandidates(uint32_t current, const std::vector<uint32_t> &allowed,
                            uint32_t minExposure, uint32_t maxExposure,
                            std::vector<uint32_t> &candidates);

}  // namespace util
