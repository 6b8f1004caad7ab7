#include "recorder/recording_folder.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "util/logging.hpp"
#include "util/util.hpp"

namespace recorder {

namespace {

std::mutex claimsMutex;
std::set<std::string> &claims() {
  static std::set<std::string> held;
  return held;
}

// One key per folder: an existing one by device and inode (two names of one
// folder are one folder), a missing one by its resolved absolute path.
std::string keyOf(const std::string &folder) {
  struct stat status;
  if (::stat(folder.c_str(), &status) == 0) {
    return util::formatString("%llu:%llu", static_cast<unsigned long long>(status.st_dev),
                              static_cast<unsigned long long>(status.st_ino));
  }
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  if (error) resolved = absolute.lexically_normal();
  return resolved.string();
}

bool claimed(const std::string &key) {
  std::lock_guard<std::mutex> lock(claimsMutex);
  return claims().count(key) > 0;
}

}  // namespace

void checkRecordingFolder(const std::string &folder, const std::string &setting) {
  if (folder.empty()) return;
  if (claimed(keyOf(folder))) {
    util::throwError(
        "%s %s is being recorded into by another engine of this process; record each run into a "
        "folder of its own: choose an empty or new folder.",
        setting.c_str(), folder.c_str());
  }
  std::error_code error;
  const std::filesystem::path dataLog = std::filesystem::path(folder) / "data.jsonl";
  const auto size = std::filesystem::file_size(dataLog, error);
  if (!error && size > 0) {
    util::throwError(
        "%s %s already holds a recording (%s), which recording into it would overwrite: choose "
        "an empty or new folder.",
        setting.c_str(), folder.c_str(), dataLog.c_str());
  }
}

RecordingFolderClaim::RecordingFolderClaim(const std::string &folder) : key_(keyOf(folder)) {
  std::lock_guard<std::mutex> lock(claimsMutex);
  if (!claims().insert(key_).second) {
    util::throwError(
        "The recording folder %s is being recorded into by another engine of this process; "
        "record each run into a folder of its own.",
        folder.c_str());
  }
}

RecordingFolderClaim::~RecordingFolderClaim() {
  std::lock_guard<std::mutex> lock(claimsMutex);
  claims().erase(key_);
}

}  // namespace recorder
