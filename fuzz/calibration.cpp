// The calibration document reader on arbitrary text, then the calibration
// object built from the cameras it read, at the image scales of the replay.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "api/calibration.hpp"
#include "fuzz_support.hpp"
#include "parameters/calibration_reader.hpp"
#include "parameters/command_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::istringstream stream(std::string(reinterpret_cast<const char *>(data), size));
  CommandLineParameters target;
  bool read = false;
  QUORVEX_FUZZ_RUN(readCalibrationJson(target, stream); read = true);
  if (!read) return 0;
  for (const double scale : {1.0, 2.0, 0.5}) {
    const std::vector<double> scales(target.cameras.size(), scale);
    QUORVEX_FUZZ_RUN({
      const auto calibration =
          api::makeCalibration(target.cameras, scales, target.parameters, calibrationName(target));
      for (size_t frame = 0; frame < calibration->frameToCameraMap().size(); ++frame) {
        calibration->checkResolution(frame, 640, 480);
      }
    });
  }
  return 0;
}
