#include "tools/common/replay_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/logging.hpp"

namespace tools {

namespace fs = std::filesystem;

namespace {

// Without a trailing separator, whose empty last name would be a step of its own.
fs::path trimmed(const std::string &path) {
  fs::path p(path);
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// The nearest folder above `path` (itself excluded) that exists, or the
// nearest existing thing that is not a folder.
fs::path nearestExisting(const fs::path &path) {
  fs::path at = path.parent_path();
  std::error_code error;
  while (!at.empty() && !fs::exists(at, error)) at = at.parent_path();
  return at.empty() ? fs::path(path.is_absolute() ? "/" : ".") : at;
}

// Files can be made in `folder`: it is a folder with write and search
// permission.
void checkFolderTakesFiles(const std::string &setting, const std::string &path,
                           const fs::path &folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    util::throwError("%s %s cannot be written: %s is not a folder.", setting.c_str(), path.c_str(),
                     folder.c_str());
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    util::throwError("%s %s cannot be written: no permission to make files in %s (%s).",
                     setting.c_str(), path.c_str(), folder.c_str(), std::strerror(errno));
  }
}

}  // namespace

const std::vector<std::string> &replayOutputFileNames() {
  static const std::vector<std::string> NAMES = {
      "outputs.jsonl",  "trajectory.txt",   "trajectory_aligned.txt",
      "alignment.json", "ground_truth.txt", "summary.json",
      "map.bin"};
  return NAMES;
}

void checkWritablePath(const std::string &setting, const std::string &path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (fs::is_directory(status)) {
    util::throwError("%s %s is a folder; name a file to write.", setting.c_str(), path.c_str());
  }
  if (fs::exists(status)) {
    if (access(path.c_str(), W_OK) != 0) {
      util::throwError("%s %s cannot be written (%s).", setting.c_str(), path.c_str(),
                       std::strerror(errno));
    }
    return;
  }
  checkFolderTakesFiles(setting, path, nearestExisting(trimmed(path)));
}

void checkWritableFolder(const std::string &setting, const std::string &path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (fs::exists(status) && !fs::is_directory(status)) {
    util::throwError("%s %s is a file, not a folder.", setting.c_str(), path.c_str());
  }
  if (fs::exists(status)) {
    checkFolderTakesFiles(setting, path, path);
  } else {
    checkFolderTakesFiles(setting, path, nearestExisting(trimmed(path)));
  }
}

void checkReadablePath(const std::string &setting, const std::string &path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) {
    util::throwError("%s %s does not exist.", setting.c_str(), path.c_str());
  }
  if (fs::is_directory(status)) {
    util::throwError("%s %s is a folder; name a file to read.", setting.c_str(), path.c_str());
  }
  if (access(path.c_str(), R_OK) != 0) {
    util::throwError("%s %s cannot be read (%s).", setting.c_str(), path.c_str(),
                     std::strerror(errno));
  }
}

std::vector<std::string> makeFolders(const std::string &setting, const std::string &folder) {
  std::vector<std::string> made;
  std::error_code error;
  for (fs::path at = trimmed(folder); !at.empty() && !fs::exists(at, error);
       at = at.parent_path()) {
    made.insert(made.begin(), at.string());
  }
  fs::create_directories(folder, error);
  if (error) {
    util::throwError("%s: cannot make the folder %s (%s).", setting.c_str(), folder.c_str(),
                     error.message().c_str());
  }
  return made;
}

std::string makeFreshFolder(const std::string &stem) {
  const fs::path parent = fs::path(stem).parent_path();
  if (!parent.empty()) makeFolders("the output folder", parent.string());
  for (int n = 1; n <= 10000; ++n) {
    const std::string path = n == 1 ? stem : stem + "-" + std::to_string(n);
    std::error_code error;
    // Makes the folder, or reports that it exists: one step, so that of two
    // runs asking at once only one gets it.
    if (fs::create_directory(path, error)) return path;
    if (error) {
      util::throwError("Cannot make the output folder %s (%s).", path.c_str(),
                       error.message().c_str());
    }
  }
  util::throwError("Cannot make an output folder: %s and 10000 numbered ones exist.", stem.c_str());
}

std::vector<std::string> removeFiles(const std::string &folder,
                                     const std::vector<std::string> &names,
                                     const std::vector<std::string> &keep) {
  std::vector<std::string> removed;
  for (const std::string &name : names) {
    const fs::path path = fs::path(folder) / name;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (!fs::is_regular_file(status) && !fs::is_symlink(status)) continue;
    bool kept = false;
    for (const std::string &other : keep) kept = kept || fs::equivalent(path, other, error);
    if (kept) continue;
    fs::remove(path, error);
    if (error) util::throwError("Cannot remove %s (%s).", path.c_str(), error.message().c_str());
    removed.push_back(name);
  }
  return removed;
}

FileStamp::FileStamp(const std::string &path) : path_(path) {
  std::error_code error;
  existed_ = fs::is_regular_file(path, error);
  if (existed_) {
    time_ = fs::last_write_time(path, error);
    size_ = fs::file_size(path, error);
  }
}

bool FileStamp::writtenSince() const {
  std::error_code error;
  if (!fs::is_regular_file(path_, error)) return false;
  if (!existed_) return true;
  return fs::last_write_time(path_, error) != time_ || fs::file_size(path_, error) != size_;
}

}  // namespace tools
