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
#include <stdexcept>
#include <system_error>
#include <vector>

#include "tools/common/replay_files.hpp"
#include "tools/common/run_leftovers.hpp"
#include "tools/common/staged_names.hpp"
#include "tools/common/tilde_paths.hpp"
#include "util/file_plan.hpp"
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

// Moves `from` onto `to`, replacing what is there: in one step within one
// file system; across two (a link's target elsewhere) its content is copied
// over, as writing it would, and `copied` says that `from` is still there.
std::error_code moveOnto(const std::string &from, const std::string &to, bool &copied) {
  std::error_code error;
  copied = false;
  fs::rename(from, to, error);
  if (error == std::errc::cross_device_link) {
    error.clear();
    copied = fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  }
  return error;
}

// Whether something (a file, a folder, a link) is at `path`.
bool occupied(const std::string &path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Removes a staging folder with what it holds. One that cannot be removed
// (its folder made immutable during the run, say) is named, so that the
// user can remove it once the folder can be written again (or the next run
// into it does, see removeStalePartials).
void removeStaging(const std::string &staging) {
  std::error_code error;
  fs::remove_all(staging, error);
  if (!error && !occupied(staging)) return;
  util::logWarn(
      "the run's temporary folder %s could not be removed (%s); it holds nothing of "
      "value: remove it",
      staging.c_str(), error ? error.message().c_str() : "it is still there");
}

// "Quorvex error: " and why the put in place of the set stopped, with what
// became of the files moved before: this run's go, the earlier ones are
// back (or, where one could not be moved back, where it is kept).
[[noreturn]] void failPlacement(const std::string &why, const std::string &undone) {
  if (undone.empty()) {
    util::throwUnboundedError(
        "%s Nothing of this run is put in place: its files put in place before are moved back, "
        "and the earlier files are as they were.",
        why.c_str());
  }
  util::throwUnboundedError(
      "%s Nothing of this run is put in place, but not every earlier file could be moved back: "
      "%s",
      why.c_str(), undone.c_str());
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

// The moves that put a run's files in place, each undone in reverse order
// when a later one fails: a file a move replaces, or that the set removes,
// is first moved aside into the staging folder, where it stays until the
// set is complete.
class PlacedSet {
 public:
  // Moves `from` onto `target`, the earlier file there aside to `aside`.
  // Raises, having moved nothing for it, when it cannot.
  void place(const std::string &from, const std::string &target, const std::string &aside) {
    Move move{from, target, std::string(), false};
    std::error_code error;
    const fs::file_status status = fs::symlink_status(target, error);
    if (fs::exists(status)) {
      // Only a file (or a link) is an earlier result: what else took its
      // place during the run is not moved, let alone removed with the
      // staging folder.
      if (!fs::is_regular_file(status) && !fs::is_symlink(status)) {
        throw std::runtime_error(util::formatString(
            "Cannot put this run's %s in place: something other than a file took its place "
            "during the run.",
            target.c_str()));
      }
      const std::error_code asideError = setAside(target, aside);
      if (asideError) {
        throw std::runtime_error(util::formatString(
            "Cannot put this run's %s in place: the earlier one cannot be moved aside (%s).",
            target.c_str(), asideError.message().c_str()));
      }
      move.aside = aside;
    }
    error = moveOnto(from, target, move.copied);
    if (error) {
      const std::string why = util::formatString("Cannot put this run's %s in place (%s).",
                                                 target.c_str(), error.message().c_str());
      bool copied = false;
      if (!move.aside.empty() && moveOnto(move.aside, target, copied)) {
        throw std::runtime_error(why + " " + target + " is kept as " + move.aside + ".");
      }
      throw std::runtime_error(why);
    }
    moves_.push_back(move);
  }
  // Moves the earlier file `target`, which this run does not write, aside.
  void remove(const std::string &target, const std::string &aside) {
    const std::error_code error = setAside(target, aside);
    if (error) {
      throw std::runtime_error(util::formatString(
          "Cannot remove %s, an earlier run's file that this run does not write (%s).",
          target.c_str(), error.message().c_str()));
    }
    moves_.push_back({std::string(), target, aside, false});
  }
  // Moves each back, latest first; what could not be, and why (empty when
  // everything could).
  std::string undo() {
    std::string failed;
    for (auto move = moves_.rbegin(); move != moves_.rend(); ++move) {
      std::error_code error;
      bool copied = false;
      if (!move->aside.empty()) {
        error = moveOnto(move->aside, move->target, copied);
      } else if (move->copied) {
        fs::remove(move->target, error);
      } else {
        fs::rename(move->target, move->from, error);
      }
      if (!error) continue;
      failed += util::formatString("%s%s (%s)%s%s", failed.empty() ? "" : "; ",
                                   move->target.c_str(), error.message().c_str(),
                                   move->aside.empty() ? "" : ", the earlier one is kept as ",
                                   move->aside.c_str());
    }
    moves_.clear();
    return failed.empty() ? failed : failed + ".";
  }

 private:
  struct Move {
    // The staged file; empty for an earlier file the set removes.
    std::string from;
    std::string target;
    // Where the earlier file at target is; empty when there was none.
    std::string aside;
    bool copied;
  };

  static std::error_code setAside(const std::string &target, const std::string &aside) {
    std::error_code error;
    fs::create_directories(fs::path(aside).parent_path(), error);
    bool copied = false;
    if (!error) error = moveOnto(target, aside, copied);
    return error;
  }

  std::vector<Move> moves_;
};

StagedOutputs::StagedOutputs(std::string output) : output_(std::move(output)) {
  // Of this process and unguessable: never an earlier run's or another's.
  std::random_device random;
  staging_ = util::formatString("%s/%s%ld-%08x", output_.c_str(), PARTIAL_PREFIX,
                                static_cast<long>(getpid()), random());
  addStagingFolder(staging_, output_);
  leftover_ = std::make_unique<Leftover>([this] { discard(); });
}

StagedOutputs::~StagedOutputs() {
  const std::unique_lock<std::recursive_mutex> hold = holdLeftovers();
  discard();
  if (lock_ >= 0) ::close(lock_);
  leftover_.reset();
}

void StagedOutputs::discard() {
  if (committed_ || keep_ || discarded_) return;
  discarded_ = true;
  removeStaging(staging_);
  std::error_code error;
  for (auto folder = madeFolders_.rbegin(); folder != madeFolders_.rend(); ++folder) {
    fs::remove(*folder, error);
  }
}

void StagedOutputs::nameFilesAs(const std::string &folder) { addStagingFolder(staging_, folder); }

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
  std::unique_lock<std::recursive_mutex> hold = holdLeftovers();
  madeFolders(makeFolders(setting, output_));
  std::error_code error;
  fs::create_directory(staging_, error);
  if (!error && lock_ < 0) {
    lock_ = lockFolder(staging_);
    if (lock_ < 0) error = std::error_code(errno, std::generic_category());
  }
  hold.unlock();
  if (error) {
    util::throwError("%s: cannot make the folder %s (%s).", setting.c_str(), staging_.c_str(),
                     error.message().c_str());
  }
  removeStalePartials(output_);
}

std::string StagedOutputs::realPaths(const std::string &text, const std::string &folder) const {
  std::string result = text;
  const std::string from = staging_ + "/";
  // Named as a shell would open it.
  const std::string to = folder.empty() ? std::string() : openablePath(folder) + "/";
  for (size_t at = result.find(from); at != std::string::npos;
       at = result.find(from, at + to.size())) {
    result.replace(at, from.size(), to);
  }
  return result;
}

void StagedOutputs::madeFolders(const std::vector<std::string> &folders) {
  const std::unique_lock<std::recursive_mutex> hold = holdLeftovers();
  madeFolders_.insert(madeFolders_.end(), folders.begin(), folders.end());
}

void StagedOutputs::finish() {
  const std::unique_lock<std::recursive_mutex> hold = holdLeftovers();
  committed_ = true;
  removeStaging(staging_);
}

std::string StagedOutputs::aside(const std::string &name) const {
  return staging_ + "/.earlier/" + name;
}

std::vector<std::string> StagedOutputs::place(PlacedSet &set, const std::vector<std::string> &names,
                                              const std::vector<std::string> &keep) {
  std::vector<std::string> removed;
  for (const std::string &name : names) {
    const std::string target = (fs::path(output_) / name).string();
    std::error_code error;
    if (fs::is_regular_file(path(name), error)) {
      set.place(path(name), target, aside(name));
      continue;
    }
    // Not written by this run: an earlier run's file of the name goes,
    // unless it is one of `keep` (a file the run read, say).
    const fs::file_status status = fs::symlink_status(target, error);
    if (!fs::is_regular_file(status) && !fs::is_symlink(status)) continue;
    bool kept = false;
    for (const std::string &other : keep) kept = kept || fs::equivalent(target, other, error);
    if (kept) continue;
    set.remove(target, aside(name));
    removed.push_back(name);
  }
  return removed;
}

void StagedOutputs::placeAll(PlacedSet &set) {
  std::error_code error;
  std::vector<std::string> names;
  for (const fs::directory_entry &entry : fs::directory_iterator(staging_, error)) {
    names.push_back(entry.path().filename().string());
  }
  for (const std::string &name : names) {
    const std::string target = (fs::path(output_) / name).string();
    if (occupied(target)) {
      throw std::runtime_error(util::formatString(
          "Cannot put this run's %s in place: something of that name appeared during the run.",
          target.c_str()));
    }
    set.place(path(name), target, aside(name));
  }
}

std::vector<std::string> StagedOutputs::commit(const std::vector<std::string> &names,
                                               const std::vector<std::string> &keep) {
  StagedFiles none;
  return commitRun(*this, names, keep, none, {});
}

void StagedOutputs::commitAll() {
  PlacedSet set;
  try {
    placeAll(set);
  } catch (const std::runtime_error &e) {
    const std::string undone = set.undo();
    keep_ = !undone.empty();
    failPlacement(e.what(), undone);
  }
  finish();
}

StagedFiles::~StagedFiles() = default;

std::string StagedFiles::path(const std::string &setting, const std::string &target) {
  if (util::FilePlan::writtenInPlace(target)) return target;
  std::error_code error;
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
    folder->second.staged->nameFilesAs(given.string());
  }
  return folder->second.staged->path(fs::path(target).filename().string());
}

void StagedFiles::prepare() {
  for (auto &entry : folders_) entry.second.staged->prepare(entry.second.setting);
}

void StagedFiles::place(PlacedSet &set,
                        const std::vector<std::pair<std::string, std::string>> &files) {
  for (const auto &file : files) {
    const std::string &target = file.second;
    std::error_code error;
    if (file.first == target || !fs::is_regular_file(file.first, error)) continue;
    const std::string onto = fs::is_symlink(fs::symlink_status(target, error))
                                 ? fs::canonical(target, error).string()
                                 : target;
    const fs::path staged(file.first);
    set.place(file.first, error ? target : onto,
              (staged.parent_path() / ".earlier" / staged.filename()).string());
  }
}

void StagedFiles::keep() {
  for (auto &entry : folders_) entry.second.staged->keep_ = true;
}

void StagedFiles::finish() {
  for (auto &entry : folders_) entry.second.staged->finish();
}

std::vector<std::string> commitRun(StagedOutputs &outputs, const std::vector<std::string> &names,
                                   const std::vector<std::string> &keep, StagedFiles &settings,
                                   const std::vector<std::pair<std::string, std::string>> &files) {
  PlacedSet set;
  std::vector<std::string> removed;
  try {
    settings.place(set, files);
    removed = outputs.place(set, names, keep);
  } catch (const std::runtime_error &e) {
    const std::string undone = set.undo();
    if (!undone.empty()) {
      // The earlier files not moved back are in the staging folders.
      outputs.keep_ = true;
      settings.keep();
    }
    failPlacement(e.what(), undone);
  }
  settings.finish();
  outputs.finish();
  return removed;
}

std::string StagedFiles::realPaths(const std::string &text) const {
  std::string result = text;
  for (const auto &entry : folders_) {
    result = entry.second.staged->realPaths(result, entry.second.given);
  }
  return result;
}

}  // namespace tools
