// The configuration YAML reader on arbitrary text. The YAML library's own
// exceptions pass through the reader unchanged, so they are accepted too.
#include <yaml-cpp/exceptions.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_support.hpp"
#include "parameters/parameter_reader.hpp"
#include "parameters/parameters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::istringstream stream(std::string(reinterpret_cast<const char *>(data), size));
  odometry::Parameters parameters;
  try {
    readParametersYaml(parameters, stream);
  } catch (const YAML::Exception &) {
  } catch (const std::exception &e) {
    quorvex_fuzz::expectProjectError(e);
  }
  return 0;
}
