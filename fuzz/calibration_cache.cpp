// The calibration tool's cache readers (detected corners, initial poses) on
// arbitrary bytes. Every refusal is the archive's reading error; a damaged
// count must never make the reader allocate beyond the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <cereal/details/helpers.hpp>

#include "calibcore/calibration/calib_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  for (int kind = 0; kind < 2; ++kind) {
    std::istringstream in(bytes);
    try {
      if (kind == 0) {
        calibcore::CornerDetectionMap corners, rejected;
        calibcore::loadDetectedCorners(in, corners, rejected);
      } else {
        calibcore::InitialPoseMap poses;
        calibcore::loadInitialPoses(in, poses);
      }
    } catch (const cereal::Exception &e) {
      if (std::string(e.what()).rfind("Failed to read ", 0) != 0) {
        std::fprintf(stderr, "unexpected reading error: %s\n", e.what());
        std::abort();
      }
    }
  }
  return 0;
}
