// The configuration JSON reader on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_support.hpp"
#include "parameters/parameter_reader.hpp"
#include "parameters/parameters.hpp"

// Each run parses into newly constructed parameters; success or the project's own error returns 0,
// while any other exception aborts the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::istringstream stream(std::string(reinterpret_cast<const char *>(data), size));
  odometry::Parameters parameters;
  QUORVEX_FUZZ_RUN(readParametersJson(parameters, stream));
  return 0;
}
