// The binary map reader on arbitrary bytes, with and without the version
// check: map files come from other sessions.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_support.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  for (const bool ignoreVersion : {false, true}) {
    const auto map = slam::createMap();
    std::istringstream stream(bytes);
    QUORVEX_FUZZ_RUN(slam::readMapBinary(*map, stream, ignoreVersion));
  }
  return 0;
}
