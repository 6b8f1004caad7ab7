// The replay's data.jsonl reader on arbitrary text: every line is read and
// the frame rate scanned. The same bytes are also the recording's lidar data
// file "scan.bin", so that lidar lines naming it decode them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "parameters/command_line.hpp"
#include "replay/input_record.hpp"
#include "replay/jsonl_reader.hpp"

namespace {

const std::string &folder() {
  static const std::string path = [] {
    char name[] = "/tmp/quorvex-fuzz-replay-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return path;
}

void write(const std::string &path, const uint8_t *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

const CommandLineParameters &parameters() {
  static const CommandLineParameters store = [] {
    CommandLineParameters p;
    // Reach the VPS poses and the lidar time offset as well.
    p.parameters.odometry.useVps = true;
    p.parameters.odometry.lidarTimeShift = 0.25;
    return p;
  }();
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  write(folder() + "/data.jsonl", data, size);
  write(folder() + "/scan.bin", data, size);
  std::unique_ptr<odometry::InputI> input;
  QUORVEX_FUZZ_RUN(input = odometry::createInputJSONL(folder(), parameters(), size % 2 == 0));
  if (!input) return 0;
  double fps = 0;
  QUORVEX_FUZZ_RUN(input->scanFrames(fps));
  // Each line is one call; an error ends only that line. The bound keeps a
  // reader that would never end from hanging the run.
  odometry::InputRecord record;
  bool more = true;
  for (size_t calls = 0; more && calls <= size + 1; ++calls) {
    QUORVEX_FUZZ_RUN(more = input->next(record));
  }
  if (more) {
    std::fprintf(stderr, "the reader did not end\n");
    std::abort();
  }
  return 0;
}
