#include "tools/common/staged_outputs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "tools/common/replay_files.hpp"
#include "tools/common/run_leftovers.hpp"
#include "tools/common/staged_names.hpp"
#include "tools/common/tilde_paths.hpp"
#include "util/checked_file.hpp"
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

// Copies the file `from` whole to `to` through a CheckedFile: written beside
// `to` under a temporary name and renamed over it (through links, over the
// file they lead to), so that `to` holds a whole file at every instant.
// Why it could not, or "".
std::string copyWhole(const std::string &from, const std::string &to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::strerror(errno);
  std::string why;
  try {
    util::CheckedFile file(to);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) why = std::strerror(errno);
      if (n <= 0) break;
      file.stream().write(buffer.data(), n);
    }
    if (why.empty()) file.commit();
  } catch (const util::FileWriteError &e) {
    why = e.reason();
  }
  ::close(in);
  return why;
}

// Puts the whole file `from` at `to`, replacing what is there in one rename;
// across file systems (a link's target elsewhere) a whole copy is renamed
// over it, and `copied` says that `from` is still there. Why it could not,
// or "" (`to` then holds what it held).
std::string putOnto(const std::string &from, const std::string &to, bool &copied) {
  copied = false;
  if (::rename(from.c_str(), to.c_str()) == 0) return std::string();
  if (errno != EXDEV) return std::strerror(errno);
  const std::string why = copyWhole(from, to);
  copied = why.empty();
  return why;
}

// Gives the earlier file (or link) at `target` the second name `earlier`
// without taking it from its path: a hard link, or a whole copy where the
// file system refuses one (another file system, none with links). Why it
// could not, or "".
std::string holdEarlier(const std::string &target, const std::string &earlier) {
  std::error_code error;
  fs::create_directories(fs::path(earlier).parent_path(), error);
  if (error) return error.message();
  // link() names the link itself, as the rename over it replaces the link.
  if (::link(target.c_str(), earlier.c_str()) == 0) return std::string();
  const int linkError = errno;
  if (linkError == ENOENT || linkError == EEXIST) return std::strerror(linkError);
  struct stat status;
  if (::lstat(target.c_str(), &status) != 0) return std::strerror(errno);
  if (S_ISLNK(status.st_mode)) {
    fs::copy_symlink(target, earlier, error);
    return error ? error.message() : std::string();
  }
  const std::string why = copyWhole(target, earlier);
  if (why.empty()) (void)::chmod(earlier.c_str(), status.st_mode & 07777);
  return why;
}

// Whether two regular files hold the same bytes.
bool sameBytes(const std::string &a, const std::string &b) {
  std::ifstream one(a, std::ios::binary), two(b, std::ios::binary);
  if (!one || !two) return false;
  std::vector<char> left(1 << 16), right(1 << 16);
  while (one && two) {
    one.read(left.data(), static_cast<std::streamsize>(left.size()));
    two.read(right.data(), static_cast<std::streamsize>(right.size()));
    if (one.gcount() != two.gcount() ||
        std::memcmp(left.data(), right.data(), static_cast<size_t>(one.gcount())) != 0) {
      return false;
    }
  }
  return one.eof() && two.eof();
}

// Whether the earlier file `held` (kept under ".earlier/" by a run) is what
// stands at `target`: the same file or the same bytes; for a link held, the
// same link or one to the same place.
bool standsAt(const std::string &held, const std::string &target) {
  struct stat kept, now;
  if (::lstat(held.c_str(), &kept) != 0) return false;
  if (S_ISLNK(kept.st_mode)) {
    if (::lstat(target.c_str(), &now) != 0 || !S_ISLNK(now.st_mode)) return false;
    if (kept.st_dev == now.st_dev && kept.st_ino == now.st_ino) return true;
    std::error_code one, two;
    return fs::read_symlink(held, one) == fs::read_symlink(target, two) && !one && !two;
  }
  // Through a link at the path: the file it leads to was held.
  if (!S_ISREG(kept.st_mode) || ::stat(target.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) {
    return false;
  }
  if (kept.st_dev == now.st_dev && kept.st_ino == now.st_ino) return true;
  return kept.st_size == now.st_size && sameBytes(held, target);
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

// Whether `name` is the temporary name under which process `pid` wrote the
// file `base` (any file for "") through a CheckedFile.
bool temporaryOf(const std::string &name, const std::string &base, const std::string &pid) {
  const std::string end = ".partial-" + pid + "-";
  const size_t at = name.size() < end.size() + 8 ? std::string::npos : name.size() - end.size() - 8;
  if (at == std::string::npos || at < 2 || name[0] != '.' ||
      name.compare(at, end.size(), end) != 0) {
    return false;
  }
  if (!base.empty() && name.compare(1, at - 1, base.substr(0, 200)) != 0) return false;
  return std::all_of(name.end() - 8, name.end(),
                     [](unsigned char c) { return std::isxdigit(c) && !std::isupper(c); });
}

// What a run killed while it put its files in place left in its staging
// folder `staging` (of process `pid`, whose name ends with `random`) in
// `folder`: the files it wrote go with the folder, and so do the earlier
// files it held that are what stands at their paths now. An earlier file
// that differs (the run's file had replaced it, or the path holds none) is
// kept beside its path under the name the library gives an earlier file
// (see util/earlier_files.hpp) and added to `kept`; true when the folder may
// go. A temporary file it left beside a link's target elsewhere goes too.
bool keepEarlierFiles(const std::string &folder, const std::string &staging, const std::string &pid,
                      const std::string &random, std::vector<std::string> &kept) {
  std::error_code error;
  for (const fs::directory_entry &entry : fs::directory_iterator(staging, error)) {
    const fs::path at = fs::path(folder) / entry.path().filename();
    if (!fs::is_symlink(fs::symlink_status(at, error))) continue;
    const fs::path real = fs::canonical(at, error);
    if (error) continue;
    const std::string base = real.filename().string();
    for (const fs::directory_entry &beside : fs::directory_iterator(real.parent_path(), error)) {
      if (temporaryOf(beside.path().filename().string(), base, pid)) {
        fs::remove(beside.path(), error);
      }
    }
  }
  const std::string earlier = staging + "/.earlier";
  if (!fs::is_directory(fs::symlink_status(earlier, error))) return true;
  bool clear = true;
  for (const fs::directory_entry &entry : fs::directory_iterator(earlier, error)) {
    const std::string name = entry.path().filename().string();
    // A copy the run was writing when it was killed is no earlier file.
    if (temporaryOf(name, "", pid)) continue;
    const std::string held = entry.path().string();
    if (standsAt(held, folder + "/" + name)) continue;
    const std::string keptAs =
        folder + "/.quorvex-earlier-" + pid + "-" + random + "-" + name.substr(0, 200);
    if (!occupied(keptAs) && ::rename(held.c_str(), keptAs.c_str()) == 0) {
      kept.push_back(keptAs);
    } else {
      kept.push_back(held);
      clear = false;
    }
  }
  return clear;
}

// Removes from `folder` the staging folders whose process is gone (a run
// killed by SIGKILL, or a crash); those of a live process, this one's
// included, and those still locked stay. The earlier files such a run held
// are kept where they differ from what stands, as keepEarlierFiles says, in
// one warning.
void removeStalePartials(const std::string &folder) {
  static const std::regex PARTIAL(R"(\.quorvex-partial-([0-9]{1,9})-([0-9a-f]{8}))");
  std::error_code error;
  std::vector<std::string> kept;
  for (const fs::directory_entry &entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    std::smatch match;
    if (!std::regex_match(name, match, PARTIAL)) continue;
    if (fs::is_symlink(entry.symlink_status(error)) || !entry.is_directory(error)) continue;
    if (processAlive(std::stol(match[1].str()))) continue;
    // The lock tells a live run on another machine sharing the folder.
    const int lock = lockFolder(entry.path().string());
    if (lock < 0) continue;
    if (keepEarlierFiles(folder, entry.path().string(), match[1].str(), match[2].str(), kept)) {
      fs::remove_all(entry.path(), error);
    }
    ::close(lock);
  }
  if (kept.empty()) return;
  std::string list;
  for (const std::string &path : kept) list += (list.empty() ? "" : ", ") + path;
  util::logWarn(
      "Earlier files that runs killed while they put their files in place left beside their "
      "paths differ from what stands there now, so they are kept: %s. Move one back over its "
      "file (its name ends with the file's own name), or remove it.",
      list.c_str());
}

}  // namespace

// The steps that put a run's files in place, each undone in reverse order
// when a later one fails. Each path holds a whole file at every instant: a
// file a step replaces keeps its path, with a second name in the staging
// folder (a hard link, or a copy), until the run's file replaces it in one
// rename; undone, it is put back over the run's file in one rename (across
// file systems, a whole copy is renamed over it). A file the set removes is
// moved into the staging folder. The second names stay until the set is
// complete.
class PlacedSet {
 public:
  // Puts `from` onto `target`, the earlier file there held as `earlier`.
  // Raises, with `target` as it was, when it cannot.
  void place(const std::string &from, const std::string &target, const std::string &earlier) {
    Move move{from, target, std::string(), false};
    std::error_code error;
    const fs::file_status status = fs::symlink_status(target, error);
    if (fs::exists(status)) {
      // Only a file (or a link) is an earlier result: what else took its
      // place during the run is not replaced.
      if (!fs::is_regular_file(status) && !fs::is_symlink(status)) {
        throw std::runtime_error(util::formatString(
            "Cannot put this run's %s in place: something other than a file took its place "
            "during the run.",
            target.c_str()));
      }
      const std::string why = holdEarlier(target, earlier);
      if (!why.empty()) {
        throw std::runtime_error(util::formatString(
            "Cannot put this run's %s in place: the earlier one cannot be kept meanwhile (%s).",
            target.c_str(), why.c_str()));
      }
      move.earlier = earlier;
    }
    const std::string why = putOnto(from, target, move.copied);
    if (!why.empty()) {
      // The earlier file never left its path.
      if (!move.earlier.empty()) ::unlink(move.earlier.c_str());
      throw std::runtime_error(util::formatString("Cannot put this run's %s in place (%s).",
                                                  target.c_str(), why.c_str()));
    }
    moves_.push_back(move);
  }
  // Moves the earlier file `target`, which this run does not write, to
  // `earlier`.
  void remove(const std::string &target, const std::string &earlier) {
    std::error_code error;
    fs::create_directories(fs::path(earlier).parent_path(), error);
    if (!error) fs::rename(target, earlier, error);
    if (error) {
      throw std::runtime_error(util::formatString(
          "Cannot remove %s, an earlier run's file that this run does not write (%s).",
          target.c_str(), error.message().c_str()));
    }
    moves_.push_back({std::string(), target, earlier, false});
  }
  // Undoes each, latest first; what could not be, and why (empty when
  // everything could).
  std::string undo() {
    std::string failed;
    for (auto move = moves_.rbegin(); move != moves_.rend(); ++move) {
      std::string why;
      if (!move->earlier.empty()) {
        bool copied = false;
        why = putOnto(move->earlier, move->target, copied);
      } else if (move->copied) {
        // The run's copy where there was none: the path holds none again.
        if (::unlink(move->target.c_str()) != 0 && errno != ENOENT) why = std::strerror(errno);
      } else if (::rename(move->target.c_str(), move->from.c_str()) != 0) {
        why = std::strerror(errno);
      }
      if (why.empty()) continue;
      failed += util::formatString(
          "%s%s (%s)%s%s", failed.empty() ? "" : "; ", move->target.c_str(), why.c_str(),
          move->earlier.empty() ? "" : ", the earlier one is kept as ", move->earlier.c_str());
    }
    moves_.clear();
    return failed.empty() ? failed : failed + ".";
  }

 private:
  struct Move {
    // The staged file; empty for an earlier file the set removes.
    std::string from;
    std::string target;
    // The earlier file's second name (or, removed, its place); empty when
    // there was none.
    std::string earlier;
    // `from` was copied onto `target`, not moved.
    bool copied;
  };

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
