#include "tools/common/staged_outputs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <system_error>

#include "tools/common/replay_files.hpp"
#include "util/logging.hpp"

namespace tools {

namespace fs = std::filesystem;

namespace {

const char *const PARTIAL_PREFIX = ".quorvex-partial-";

// Opens `folder` and takes its lock without waiting; -1 when another holds
// it or it cannot be opened. Not inherited by child processes (an encoder
// outliving a killed run would hold the lock on).
int lockFolder(const std::string &folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool processAlive(long pid) {
  if (pid <= 0 || pid != static_cast<long>(static_cast<pid_t>(pid))) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Moves the file `from` onto `target` when it was written; false when not.
bool placeFile(const std::string &from, const std::string &target) {
  std::error_code error;
  if (!fs::is_regular_file(from, error)) return false;
  // One step per file, within one file system.
  fs::rename(from, target, error);
  if (error == std::errc::cross_device_link) {
    // A link's target elsewhere: its content is replaced, as writing it would.
    error.clear();
    fs::copy_file(from, target, fs::copy_options::overwrite_existing, error);
  }
  if (error) {
    util::throwError("Cannot put %s in place as %s (%s).", from.c_str(), target.c_str(),
                     error.message().c_str());
  }
  return true;
}

// Removes from `folder` the staging folders whose process is gone (a run
// killed by SIGKILL, or a crash); those of a live process, this one's
// included, and those still locked stay.
void removeStalePartials(const std::string &folder) {
  static const std::regex PARTIAL(R"(\.quorvex-partial-([0-9]{1,9})-[0-9a-f]{8})");
  std::error_code error;
  for (const fs::directory_entry &entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    std::smatch match;
    if (!std::regex_match(name, match, PARTIAL)) continue;
    if (fs::is_symlink(entry.symlink_status(error)) || !entry.is_directory(error)) continue;
    if (processAlive(std::stol(match[1].str()))) continue;
    // The lock tells a live run on another machine sharing the folder.
    const int lock = lockFolder(entry.path().string());
    if (lock < 0) continue;
    fs::remove_all(entry.path(), error);
    ::close(lock);
  }
}

}  // namespace

StagedOutputs::StagedOutputs(std::string output) : output_(std::move(output)) {
  // Of this process and unguessable: never an earlier run's or another's.
  std::random_device random;
  staging_ = util::formatString("%s/%s%ld-%08x", output_.c_str(), PARTIAL_PREFIX,
                                static_cast<long>(getpid()), random());
}

StagedOutputs::~StagedOutputs() {
  if (!committed_) {
    std::error_code error;
    fs::remove_all(staging_, error);
    for (auto folder = madeFolders_.rbegin(); folder != madeFolders_.rend(); ++folder) {
      fs::remove(*folder, error);
    }
  }
  if (lock_ >= 0) ::close(lock_);
}

std::string StagedOutputs::path(const std::string &name) const { return staging_ + "/" + name; }

void checkStagedNames(const std::string &setting, const std::string &output,
                      const std::vector<std::string> &names) {
  for (const std::string &name : names) {
    const fs::path path = fs::path(output) / name;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (!fs::exists(status) || fs::is_regular_file(status) || fs::is_symlink(status)) continue;
    util::throwError("%s %s holds %s, which is not a file: this run's %s cannot take its place.",
                     setting.c_str(), output.c_str(), path.c_str(), name.c_str());
  }
}

void StagedOutputs::prepare(const std::string &setting) {
  madeFolders(makeFolders(setting, output_));
  std::error_code error;
  fs::create_directory(staging_, error);
  if (!error && lock_ < 0) {
    lock_ = lockFolder(staging_);
    if (lock_ < 0) error = std::error_code(errno, std::generic_category());
  }
  if (error) {
    util::throwError("%s: cannot make the folder %s (%s).", setting.c_str(), staging_.c_str(),
                     error.message().c_str());
  }
  removeStalePartials(output_);
}

std::string StagedOutputs::realPaths(const std::string &text, const std::string &folder) const {
  std::string result = text;
  const std::string from = staging_ + "/";
  const std::string to = folder.empty() ? std::string() : folder + "/";
  for (size_t at = result.find(from); at != std::string::npos;
       at = result.find(from, at + to.size())) {
    result.replace(at, from.size(), to);
  }
  return result;
}

void StagedOutputs::madeFolders(const std::vector<std::string> &folders) {
  madeFolders_.insert(madeFolders_.end(), folders.begin(), folders.end());
}

void StagedOutputs::finish() {
  committed_ = true;
  std::error_code error;
  fs::remove_all(staging_, error);
}

std::vector<std::string> StagedOutputs::commit(const std::vector<std::string> &names,
                                               const std::vector<std::string> &keep) {
  std::vector<std::string> unwritten;
  for (const std::string &name : names) {
    if (!placeFile(path(name), (fs::path(output_) / name).string())) unwritten.push_back(name);
  }
  finish();
  return removeFiles(output_, unwritten, keep);
}

void StagedOutputs::commitAll() {
  std::error_code error;
  std::vector<std::string> names;
  for (const fs::directory_entry &entry : fs::directory_iterator(staging_, error)) {
    names.push_back(entry.path().filename().string());
  }
  for (const std::string &name : names) {
    const fs::path target = fs::path(output_) / name;
    if (fs::exists(fs::symlink_status(target, error))) {
      util::throwError("Cannot put %s in place: %s appeared during the run.", path(name).c_str(),
                       target.c_str());
    }
    fs::rename(path(name), target, error);
    if (error) {
      util::throwError("Cannot put %s in place as %s (%s).", path(name).c_str(), target.c_str(),
                       error.message().c_str());
    }
  }
  finish();
}

StagedFiles::~StagedFiles() = default;

std::string StagedFiles::path(const std::string &setting, const std::string &target) {
  std::error_code error;
  const fs::file_status status = fs::status(target, error);
  if (fs::exists(status) && !fs::is_regular_file(status)) return target;
  const fs::path given = fs::path(target).parent_path();
  auto folder = folders_.find(given.string());
  if (folder == folders_.end()) {
    const std::string at = given.empty() ? "." : given.string();
    // Made beside the file: a folder that exists must take new files.
    if (fs::is_directory(at, error) && ::access(at.c_str(), W_OK | X_OK) != 0) {
      util::throwError(
          "%s %s cannot be written: it is written in a new folder in %s until the run completes, "
          "and %s takes no new files (%s).",
          setting.c_str(), target.c_str(), at.c_str(), at.c_str(), std::strerror(errno));
    }
    folder = folders_
                 .emplace(given.string(),
                          Folder{given.string(), setting, std::make_unique<StagedOutputs>(at)})
                 .first;
  }
  return folder->second.staged->path(fs::path(target).filename().string());
}

void StagedFiles::prepare() {
  for (auto &entry : folders_) entry.second.staged->prepare(entry.second.setting);
}

void StagedFiles::commit(const std::vector<std::pair<std::string, std::string>> &files) {
  for (const auto &file : files) {
    const std::string &target = file.second;
    if (file.first == target) continue;
    std::error_code error;
    const std::string onto = fs::is_symlink(fs::symlink_status(target, error))
                                 ? fs::canonical(target, error).string()
                                 : target;
    placeFile(file.first, error ? target : onto);
  }
  for (auto &entry : folders_) entry.second.staged->finish();
}

std::string StagedFiles::realPaths(const std::string &text) const {
  std::string result = text;
  for (const auto &entry : folders_) {
    result = entry.second.staged->realPaths(result, entry.second.given);
  }
  return result;
}

}  // namespace tools
