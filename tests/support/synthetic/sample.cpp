#include "synthetic/sample.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "synthetic/recording_writer.hpp"
#include "synthetic/sequence.hpp"
#include "tools/common/interruption.hpp"
#include "tools/common/run_leftovers.hpp"
#include "util/checked_file.hpp"

namespace synthetic {

namespace {

// The last file the writer finishes; its presence marks a complete folder.
// Its name changes with the rendering, so that a folder of an earlier one is
// made again (2: videos encoded on one thread).
constexpr const char *COMPLETE_MARK = "sample-complete-2";

// An exclusive lock on a file beside the recording, so that test processes
// running at the same time make a recording once and never read it half
// made or replaced. The holder removes the file when it lets go, so that
// the cache keeps only finished recordings; a process that then gets the
// lock of the removed file tries again. The wait breaks on a signal the
// program's guard caught; a hurried end of the program removes the file
// too, while it holds the lock.
class FolderLock {
 public:
  explicit FolderLock(std::string path) : path_(std::move(path)) {
    for (;;) {
      {
        // Made and taken while a hurried end waits: it finds the file
        // registered as this holder's, or not taken.
        const std::unique_lock<std::recursive_mutex> hold = tools::holdLeftovers();
        if (fd_ < 0) fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return;
        locked_ = flock(fd_, LOCK_EX | LOCK_NB) == 0;
        // A file system without locks: made unlocked, as before.
        if (!locked_ && errno != EWOULDBLOCK && errno != EINTR) return;
        if (locked_) {
          struct stat held, named;
          if (fstat(fd_, &held) != 0) return;
          if (stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
              held.st_ino == named.st_ino) {
            leftover_ = std::make_unique<tools::Leftover>([this] { unlink(path_.c_str()); });
            return;
          }
          // The holder before removed the file as it let go: this lock
          // guards nothing.
          close(fd_);
          fd_ = -1;
          locked_ = false;
          continue;
        }
      }
      try {
        tools::checkInterruption();
      } catch (...) {
        close(fd_);
        throw;
      }
      usleep(20000);
    }
  }
  ~FolderLock() {
    if (fd_ < 0) return;
    {
      const std::unique_lock<std::recursive_mutex> hold = tools::holdLeftovers();
      // Removed while held: whoever waits on it tries again.
      if (locked_) unlink(path_.c_str());
      leftover_.reset();
    }
    close(fd_);
  }
  FolderLock(const FolderLock &) = delete;
  FolderLock &operator=(const FolderLock &) = delete;

 private:
  std::string path_;
  int fd_ = -1;
  bool locked_ = false;
  std::unique_ptr<tools::Leftover> leftover_;
};

// The folders above `path` that are missing, nearest last.
std::vector<std::filesystem::path> missingFolders(const std::filesystem::path &path) {
  std::vector<std::filesystem::path> missing;
  std::error_code error;
  for (std::filesystem::path folder = path.parent_path(); !folder.empty();
       folder = folder.parent_path()) {
    if (std::filesystem::exists(std::filesystem::symlink_status(folder, error))) break;
    missing.insert(missing.begin(), folder);
    if (folder == folder.parent_path()) break;
  }
  return missing;
}

}  // namespace

SequenceConfig sampleSequenceConfig(double duration) {
  SequenceConfig config;
  config.duration = duration;
  return config;
}

bool ensureSampleRecording(const std::string &folder, const SequenceConfig &config) {
  namespace fs = std::filesystem;
  if (fs::exists(fs::path(folder) / COMPLETE_MARK)) return false;
  // Made first: a sequence the generator refuses (one longer than its
  // ground truth, say) is refused before anything is made in the cache.
  const std::unique_ptr<Sequence> sequence = Sequence::create(config);
  const fs::path target(folder);
  const std::vector<fs::path> made = missingFolders(target);
  const fs::path partial = target.string() + ".partial";
  std::error_code error;
  // A hurried end of the program (see tools/common/run_leftovers.hpp)
  // removes them as the run would.
  const tools::Leftover madeFolders([&made] {
    std::error_code ignored;
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) fs::remove(*folder, ignored);
  });
  try {
    std::unique_lock<std::recursive_mutex> hold = tools::holdLeftovers();
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    hold.unlock();
    const FolderLock lock(target.string() + ".lock");
    if (fs::exists(target / COMPLETE_MARK)) return false;
    bool placed = false;
    hold.lock();
    const tools::Leftover half([&partial, &placed] {
      std::error_code ignored;
      if (!placed) fs::remove_all(partial, ignored);
    });
    try {
      fs::remove_all(partial, error);
      fs::create_directories(partial);
      hold.unlock();
      // Raises when any file of it could not be written: the mark is only
      // made over a recording that is whole.
      writeRecordingFolder(*sequence, partial.string(), 2, tools::checkInterruption);
      util::writeFile((partial / COMPLETE_MARK).string(), "complete\n");
      tools::checkInterruption();
    } catch (...) {
      // Interrupted or failed: nothing of it stays for the next run.
      if (!hold) hold.lock();
      fs::remove_all(partial, error);
      throw;
    }
    hold.lock();
    fs::remove_all(target, error);
    fs::rename(partial, target);
    placed = true;
  } catch (...) {
    // Folders made for it go again when nothing else came into them.
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) fs::remove(*folder, error);
    throw;
  }
  return true;
}

bool ensureSample(const std::string &folder, double duration) {
  return ensureSampleRecording(folder, sampleSequenceConfig(duration));
}

double longestSample() { return longestDuration(sampleSequenceConfig()); }

}  // namespace synthetic
