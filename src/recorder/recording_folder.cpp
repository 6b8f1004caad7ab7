/*
 * Decides whether a folder may take a new recording and keeps two recorders of one process out of
 * the same folder. The checks refuse a folder that is held or that contains files a recording
 * would overwrite; to find those, each entry's name is matched against the names the given
 * settings produce. Holding a folder means having its key in a process-wide set guarded by one
 * mutex: a claim inserts the key when constructed and erases it when destroyed. A check reserves
 * nothing, so the claim made later is what settles a race between two recorders.
 */
#include "recorder/recording_folder.hpp"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/util.hpp"

namespace recorder {

namespace {

std::mutex claimsMutex;
// The caller must hold claimsMutex for as long as it uses the returned reference. The set is built
// on first use, so a claim made during static initialisation finds it ready.
std::set<std::string> &claims() {
  static std::set<std::string> held;
  return held;
}

// One key per folder: an existing one by device and inode (two names of one
// folder are one folder), a missing one by its resolved absolute path.
std::string keyOf(const std::string &folder) {
  struct stat status;
  // stat follows symbolic links, so a link and its target yield the same key.
  if (::stat(folder.c_str(), &status) == 0) {
    return util::formatString("%llu:%llu", static_cast<unsigned long long>(status.st_dev),
                              static_cast<unsigned long long>(status.st_ino));
  }
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  // When the file system cannot resolve the path, the key comes from its text alone: "." and ".."
  // are folded but links stay unresolved.
  if (error) resolved = absolute.lexically_normal();
  return resolved.string();
}

bool claimed(const std::string &key) {
  std::lock_guard<std::mutex> lock(claimsMutex);
  return claims().count(key) > 0;
}

// The camera index of a numbered name's digits at `at`: "" is camera 0
// (when `bare` allows it), "n" (n >= `first`, no leading zero) camera n - 1
// (the numbering of videoFileName and the descriptor folders). -1 for others;
// `at` moves past the digits.
long cameraOf(const std::string &name, size_t &at, long first, bool bare) {
  // With "data2.mkv" and `at` 4 the digits end at 5, so the number is 2, the camera is 1 and `at`
  // becomes 5. "data.mkv" has no digits and is camera 0 when `bare` is set. "data1.mkv" gives -1
  // under `first` 2, because camera 0 has the bare name.
  size_t end = at;
  while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
  if (end == at) return bare ? 0 : -1;
  // At most nine digits are accepted, so the value fits even a 32-bit long and std::stol cannot
  // throw out of range.
  if (name[at] == '0' || end - at > 9) return -1;
  const long number = std::stol(name.substr(at, end - at));
  at = end;
  return number >= first ? number - 1 : -1;
}

}  // namespace

std::string recordingFileRole(const std::string &name, const odometry::Parameters &parameters) {
  const odometry::ParametersOdometry &o = parameters.odometry;
  size_t at = 0;
  if (name.rfind("freak", 0) == 0) {
    at = 5;
    const long camera = cameraOf(name, at, 1, false);
    // Text after the digits, as in "freak2.txt", means the name is not a descriptor folder.
    if (camera < 0 || at != name.size()) return "";
    return util::formatString("descriptor folder of camera #%ld", camera);
  }
  if (name.rfind("data", 0) != 0) return "";
  at = 4;
  const long camera = cameraOf(name, at, 2, true);
  if (camera < 0) return "";
  const std::string rest = name.substr(at);
  const char *what = nullptr;
  // These two endings count under any settings, while the ones below depend on how the recorder is
  // set up.
  if (rest == ".ts" || rest == ".h264") {
    what = "H.264 video";
  } else if (o.recordRawFrames && rest == ".bin") {
    what = "raw video";
  } else if (o.recordRawFrames && rest == ".bin.json") {
    what = "raw video description";
  } else if (!o.recordRawFrames && rest == "." + o.losslessVideoExtension) {
    what = "video";
  } else if (o.videoPreviewInterval > 0 && rest == "_preview") {
    what = "preview folder";
  } else {
    return "";
  }
  return util::formatString("%s of camera #%ld", what, camera);
}

void checkVideoExtension(const odometry::Parameters &parameters) {
  const std::string &extension = parameters.odometry.losslessVideoExtension;
  // The emptiness test comes first because front() and back() are undefined on an empty string.
  bool valid = !extension.empty() && extension.front() != '.' && extension.back() != '.' &&
               extension.find("..") == std::string::npos;
  // The allowed characters leave out '/', so the extension cannot lead into another folder.
  for (const char c : extension) {
    valid =
        valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-');
  }
  if (!valid) {
    util::throwError(
        "losslessVideoExtension \"%s\" is no file extension: the recorder's videos are named "
        "data<camera>.<extension> in the recording folder; give letters and digits, such as mkv.",
        extension.c_str());
  }
}

void checkRecordingFolder(const std::string &folder, const std::string &setting,
                          const odometry::Parameters &parameters) {
  // The held-folder and data log checks run first, so their more specific messages win over the
  // one for a single leftover file.
  checkRecordingFolder(folder, setting);
  if (folder.empty()) return;
  // A header file or a video of an earlier recording whose data.jsonl is
  // gone (or never was) would be overwritten as well.
  std::error_code error;
  // If the folder is missing or cannot be opened, the iterator equals the end and the loop body
  // never runs. Only direct entries are looked at, not the contents of subfolders.
  for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    std::string role = recordingFileRole(name, parameters);
    if (role.empty() &&
        (name == "calibration.json" || name == "vio_config.yaml" || name == "configuration.json")) {
      role = "header file " + name;
    }
    if (role.empty()) continue;
    util::throwError(
        "%s %s already holds the %s (%s), which recording into it would overwrite: choose an "
        "empty or new folder.",
        setting.c_str(), folder.c_str(), role.c_str(), entry.path().c_str());
  }
}

void checkRecordingFolder(const std::string &folder, const std::string &setting) {
  if (folder.empty()) return;
  // The lock is released again before this returns, so passing here is no promise that a later
  // claim succeeds.
  if (claimed(keyOf(folder))) {
    util::throwError(
        "%s %s is being recorded into by another engine of this process; record each run into a "
        "folder of its own: choose an empty or new folder.",
        setting.c_str(), folder.c_str());
  }
  std::error_code error;
  const std::filesystem::path dataLog = std::filesystem::path(folder) / "data.jsonl";
  const auto size = std::filesystem::file_size(dataLog, error);
  // A missing log sets `error`, and the size is then meaningless, hence the order of the tests. An
  // empty data.jsonl passes, as it holds no lines to lose.
  if (!error && size > 0) {
    util::throwError(
        "%s %s already holds a recording (%s), which recording into it would overwrite: choose "
        "an empty or new folder.",
        setting.c_str(), folder.c_str(), dataLog.c_str());
  }
}

// The key is computed once and kept, so the destructor erases the same entry even if the folder
// has been renamed or deleted meanwhile.
RecordingFolderClaim::RecordingFolderClaim(const std::string &folder) : key_(keyOf(folder)) {
  std::lock_guard<std::mutex> lock(claimsMutex);
  // Test and insertion are one step under the lock, so of two threads claiming one folder exactly
  // one succeeds. The loser throws from the constructor; its destructor therefore never runs and
  // the holder's entry stays.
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
