#include "synthetic/sample.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "synthetic/recording_writer.hpp"

namespace synthetic {

namespace {

// The last file the writer finishes; its presence marks a complete folder.
// Its name changes with the rendering, so that a folder of an earlier one is
// made again (2: videos encoded on one thread).
constexpr const char *COMPLETE_MARK = "sample-complete-2";

// An exclusive lock on a file beside the recording, so that test processes
// running at the same time make a recording once and never read it half
// made or replaced.
class FolderLock {
 public:
  explicit FolderLock(const std::string &path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  FolderLock(const FolderLock &) = delete;
  FolderLock &operator=(const FolderLock &) = delete;

 private:
  int fd_;
};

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
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  const FolderLock lock(target.string() + ".lock");
  if (fs::exists(target / COMPLETE_MARK)) return false;
  const fs::path partial = target.string() + ".partial";
  std::error_code error;
  fs::remove_all(partial, error);
  fs::create_directories(partial);
  const std::unique_ptr<Sequence> sequence = Sequence::create(config);
  writeRecordingFolder(*sequence, partial.string(), 2);
  std::ofstream(partial / COMPLETE_MARK) << "complete\n";
  fs::remove_all(target, error);
  fs::rename(partial, target);
  return true;
}

bool ensureSample(const std::string &folder, double duration) {
  return ensureSampleRecording(folder, sampleSequenceConfig(duration));
}

}  // namespace synthetic
