// The calibration tool's data.jsonl reader on arbitrary text, every callback
// installed. The tool's errors start with "Quorvex " (its own convention);
// std::out_of_range is its documented refusal of two malformed line kinds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "quorvex/calibration/dataset_io_jsonl.hpp"

namespace {

const std::string &inputPath() {
  static const std::string path = [] {
    char folder[] = "/tmp/quorvex-fuzz-jsonl-XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    return std::string(folder) + "/data.jsonl";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    std::ofstream out(inputPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  quorvex::calibration::JsonlReader reader;
  size_t delivered = 0;
  reader.gyroscopeCallback = [&](double, double, double, double) { ++delivered; };
  reader.accelerometerCallback = [&](double, double, double, double) { ++delivered; };
  reader.framesCallback = [&](std::vector<quorvex::calibration::JsonlReader::FrameParameters> f) {
    delivered += f.size();
  };
  reader.poseCallback = [&](quorvex::calibration::JsonlReader::Pose) { ++delivered; };
  try {
    reader.read(inputPath(), "");
  } catch (const std::exception &e) {
    const std::string text = e.what();
    if (text.rfind("Quorvex ", 0) != 0) {
      std::fprintf(stderr, "exception that is not the tool's error: %s\n", text.c_str());
      std::abort();
    }
  }
  return 0;
}
