#include "synthetic/sample.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "synthetic/recording_writer.hpp"

namespace synthetic {

namespace {

// The last file the writer finishes; its presence marks a complete folder.
constexpr const char *COMPLETE_MARK = "sample-complete";

}  // namespace

SequenceConfig sampleSequenceConfig(double duration) {
  SequenceConfig config;
  config.duration = duration;
  return config;
}

bool ensureSampleRecording(const std::string &folder, const SequenceConfig &config) {
  namespace fs = std::filesystem;
  if (fs::exists(fs::path(folder) / COMPLETE_MARK)) return false;
  const fs::path target(folder);
  const fs::path partial = target.string() + ".partial";
  std::error_code error;
  fs::remove_all(partial, error);
  fs::create_directories(partial);
  const std::unique_ptr<Sequence> sequence = Sequence::create(config);
  writeRecordingFolder(*sequence, partial.string(), 2);
  std::ofstream(partial / COMPLETE_MARK) << "complete\n";
  fs::remove_all(target, error);
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  fs::rename(partial, target);
  return true;
}

bool ensureSample(const std::string &folder, double duration) {
  return ensureSampleRecording(folder, sampleSequenceConfig(duration));
}

}  // namespace synthetic
