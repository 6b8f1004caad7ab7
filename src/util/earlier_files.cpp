#include "util/earlier_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "util/file_plan.hpp"
#include "util/logging.hpp"

namespace util {
namespace {

constexpr const char *SECOND_PREFIX = ".quorvex-earlier-";
// Room for the prefix, a process number and a counter within a folder's
// name limit; a writer's temporary name keeps as much of the name too.
constexpr size_t NAME_KEPT = 200;

// One name for every way of naming the file (through links, as a save
// through them writes it).
std::string realPath(const std::string &path) { return writtenFile(path).string(); }

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId &other) const {
    return device == other.device && inode == other.inode;
  }
};

// The regular file at `path` (not following a link).
bool regularFile(const std::string &path, FileId &id) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  id = {status.st_dev, status.st_ino};
  return true;
}

// The paths of the live sets, by their real path.
struct Held {
  int holders = 0;
  bool givenUp = false;
  // The file this process last put there while it was held.
  bool written = false;
  FileId writtenId;
};

std::mutex &registerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, Held> &heldPaths() {
  static std::map<std::string, Held> held;
  return held;
}

std::string folderOf(const std::string &real) {
  const size_t slash = real.rfind('/');
  return slash == std::string::npos ? "." : real.substr(0, slash == 0 ? 1 : slash);
}

std::string nameOf(const std::string &real) {
  const size_t slash = real.rfind('/');
  return slash == std::string::npos ? real : real.substr(slash + 1);
}

bool processRuns(long pid) {
  if (pid <= 0) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Reads the digits at `at` of `text` up to `end`; false unless there is one
// at least and `end` follows.
bool digitsUpTo(const std::string &text, size_t &at, char end, bool hex, long &value) {
  const size_t start = at;
  while (at < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[at]))
                                  : std::isdigit(static_cast<unsigned char>(text[at])))) {
    ++at;
  }
  if (at == start || at >= text.size() || text[at] != end || at - start > 10) return false;
  value = std::strtol(text.substr(start, at - start).c_str(), nullptr, hex ? 16 : 10);
  ++at;
  return true;
}

// Whether two files hold the same: one file, or the same bytes.
bool sameFile(const std::string &a, const std::string &b) {
  struct stat first, second;
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  if (first.st_dev == second.st_dev && first.st_ino == second.st_ino) return true;
  if (!S_ISREG(first.st_mode) || !S_ISREG(second.st_mode) || first.st_size != second.st_size) {
    return false;
  }
  const int one = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  const int two = one < 0 ? -1 : ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = one >= 0 && two >= 0;
  std::vector<char> left(1 << 16), right(1 << 16);
  while (same) {
    const ssize_t n = ::read(one, left.data(), left.size());
    if (n <= 0) {
      same = n == 0 && ::read(two, right.data(), 1) == 0;
      break;
    }
    size_t got = 0;
    while (got < static_cast<size_t>(n)) {
      const ssize_t m = ::read(two, right.data() + got, static_cast<size_t>(n) - got);
      if (m <= 0) break;
      got += static_cast<size_t>(m);
    }
    same = got == static_cast<size_t>(n) && std::memcmp(left.data(), right.data(), got) == 0;
  }
  if (one >= 0) ::close(one);
  if (two >= 0) ::close(two);
  return same;
}

// A whole copy of `from` at the new name `to`, checked through its close;
// the errno of the first failure (nothing left at `to` then), else 0.
int copyFile(const std::string &from, const std::string &to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat status;
  if (::fstat(in, &status) != 0) {
    const int error = errno;
    ::close(in);
    return error;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 07777);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return error;
  }
  int error = 0;
  std::vector<char> buffer(1 << 16);
  while (error == 0) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && error == 0;) {
      const ssize_t wrote = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) error = wrote < 0 ? errno : EIO;
      if (wrote > 0) done += wrote;
    }
  }
  if (error == 0 && ::fsync(out) != 0) error = errno;
  if (::close(out) != 0 && error == 0 && errno != EINTR) error = errno;
  ::close(in);
  if (error != 0) ::unlink(to.c_str());
  return error;
}

// Deals with what runs killed while they ended left beside `real`: their
// temporary files go, and so do second names that are the file standing at
// `real`; the other second names are added to `kept`. Names of this process
// and of those still running are theirs.
void clearLeftovers(const std::string &real, std::vector<std::string> &kept) {
  const std::string folder = folderOf(real);
  const std::string name = nameOf(real).substr(0, NAME_KEPT);
  const std::string temporaryPrefix = "." + name + ".partial-";
  DIR *dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::pair<std::string, bool>> found;
  while (const dirent *item = ::readdir(dir)) {
    const std::string entry = item->d_name;
    size_t at = 0;
    long pid = 0, counter = 0;
    bool second = false;
    if (entry.rfind(SECOND_PREFIX, 0) == 0) {
      at = std::strlen(SECOND_PREFIX);
      if (!digitsUpTo(entry, at, '-', false, pid) || !digitsUpTo(entry, at, '-', true, counter) ||
          entry.compare(at, std::string::npos, name) != 0) {
        continue;
      }
      second = true;
    } else if (entry.rfind(temporaryPrefix, 0) == 0) {
      at = temporaryPrefix.size();
      if (!digitsUpTo(entry, at, '-', false, pid)) continue;
      const size_t rest = at;
      while (at < entry.size() && std::isxdigit(static_cast<unsigned char>(entry[at]))) ++at;
      if (at == rest || at != entry.size()) continue;
    } else {
      continue;
    }
    if (pid == static_cast<long>(::getpid()) || processRuns(pid)) continue;
    found.emplace_back(folder + "/" + entry, second);
  }
  ::closedir(dir);
  for (const auto &[path, second] : found) {
    if (second && !sameFile(path, real)) {
      kept.push_back(path);
      continue;
    }
    ::unlink(path.c_str());
  }
}

std::string secondName(const std::string &real, uint32_t counter) {
  return formatString("%s/%s%ld-%08x-%s", folderOf(real).c_str(), SECOND_PREFIX,
                      static_cast<long>(::getpid()), counter,
                      nameOf(real).substr(0, NAME_KEPT).c_str());
}

}  // namespace

EarlierFiles::EarlierFiles(const std::vector<File> &files, Start start) {
  {
    std::lock_guard<std::mutex> lock(registerMutex());
    std::map<std::string, Held> &held = heldPaths();
    for (const File &file : files) {
      Entry entry;
      entry.file = file;
      entry.real = realPath(file.path);
      const auto found = held.find(entry.real);
      if (found != held.end()) {
        ++found->second.holders;
        entry.inner = true;
      } else {
        Held &mine = held[entry.real];
        mine.holders = 1;
        mine.givenUp = start == Start::GIVEN_UP;
        entry.unsaved = start == Start::GIVEN_UP;
      }
      entries_.push_back(std::move(entry));
    }
  }
  // Nothing is put at the paths before the engine ends, which comes after
  // this: the files are looked at outside the register's lock.
  std::vector<std::string> kept;
  for (Entry &entry : entries_) {
    if (!entry.inner) hold(entry, start == Start::HOLD, kept);
  }
  if (!kept.empty()) {
    std::string list;
    for (const std::string &path : kept) list += (list.empty() ? "" : ", ") + path;
    logWarn(
        "Earlier files that runs killed while they ended left beside their paths differ from "
        "what stands there now, so they are kept: %s. Move one back over its file (its name "
        "ends with the file's own name), or remove it.",
        list.c_str());
  }
}

void EarlierFiles::hold(Entry &entry, bool second, std::vector<std::string> &kept) {
  struct stat status;
  const bool exists = ::lstat(entry.real.c_str(), &status) == 0;
  if (exists && (!S_ISREG(status.st_mode) || FilePlan::writtenInPlace(entry.real))) {
    // Written where it is, never replaced: nothing to hold.
    entry.untouched = true;
    return;
  }
  clearLeftovers(entry.real, kept);
  if (!exists) return;
  entry.earlier = true;
  entry.earlierDevice = status.st_dev;
  entry.earlierInode = status.st_ino;
  if (!second) return;
  std::random_device random;
  int error = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = secondName(entry.real, random());
    if (::link(entry.real.c_str(), name.c_str()) == 0) {
      entry.second = name;
      return;
    }
    error = errno;
    if (error == EEXIST) continue;
    if (error == ENOENT) {
      entry.earlier = false;
      return;
    }
    // A file system without hard links (or at their limit): a copy.
    error = copyFile(entry.real, name);
    if (error == EEXIST) continue;
    if (error == 0) entry.second = name;
    break;
  }
  if (entry.second.empty()) {
    logWarn(
        "Could not keep the earlier %s while the run ends (%s): if the run fails, the file it "
        "saved there stays.",
        entry.file.path.c_str(), std::strerror(error));
  }
}

EarlierFiles::~EarlierFiles() {
  keep();
  std::lock_guard<std::mutex> lock(registerMutex());
  std::map<std::string, Held> &held = heldPaths();
  for (const Entry &entry : entries_) {
    const auto found = held.find(entry.real);
    if (found != held.end() && --found->second.holders <= 0) held.erase(found);
  }
}

void EarlierFiles::dropSecondName(const Entry &entry) {
  if (!entry.second.empty()) ::unlink(entry.second.c_str());
}

void EarlierFiles::restoreEntry(Entry &entry) {
  if (entry.untouched) return;
  const Held &held = heldPaths()[entry.real];
  FileId now;
  const bool exists = regularFile(entry.real, now);
  const bool ours = exists && held.written && held.writtenId == now;
  if (!entry.earlier) {
    if (ours) entry.removed = ::unlink(entry.real.c_str()) == 0;
    entry.another = exists && !ours;
    return;
  }
  // Nothing was put over the earlier file.
  if (exists && now == FileId{entry.earlierDevice, entry.earlierInode}) return;
  if (exists && !ours) {
    // Another writer's file: not this run's to undo.
    entry.another = true;
    return;
  }
  if (entry.second.empty()) {
    entry.lost = ours;
    return;
  }
  // One rename: the path holds the run's file until it holds the earlier one.
  if (::rename(entry.second.c_str(), entry.real.c_str()) == 0) {
    entry.removed = ours;
    entry.second.clear();
    return;
  }
  logWarn("Could not put the earlier %s back from %s (%s).", entry.file.path.c_str(),
          entry.second.c_str(), std::strerror(errno));
  // Kept under its second name, which the warning gave.
  entry.second.clear();
  entry.lost = true;
}

void EarlierFiles::restore() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (outcome_ != Outcome::OPEN) return;
  outcome_ = Outcome::RESTORED;
  std::lock_guard<std::mutex> registerLock(registerMutex());
  std::map<std::string, Held> &held = heldPaths();
  for (Entry &entry : entries_) {
    held[entry.real].givenUp = true;
    if (entry.inner) continue;
    restoreEntry(entry);
    dropSecondName(entry);
  }
}

void EarlierFiles::keep() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (outcome_ != Outcome::OPEN) return;
  outcome_ = Outcome::KEPT;
  std::lock_guard<std::mutex> registerLock(registerMutex());
  std::map<std::string, Held> &held = heldPaths();
  for (Entry &entry : entries_) {
    if (entry.inner) continue;
    // Given up by a set held inside this one: the run's file does not stand.
    if (held[entry.real].givenUp) {
      restoreEntry(entry);
      outcome_ = Outcome::RESTORED;
    }
    dropSecondName(entry);
  }
}

EarlierFiles::Outcome EarlierFiles::outcome() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outcome_;
}

std::string EarlierFiles::restoredText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const Entry &entry : entries_) {
    const char *what = nullptr;
    if (entry.inner || entry.untouched) continue;
    if (entry.another) {
      what = "holds the file another writer put there";
    } else if (entry.lost) {
      what = "holds the run's file: its earlier file could not be kept";
    } else if (entry.earlier) {
      what = "keeps its earlier file";
    } else if (entry.removed || entry.unsaved) {
      what = "was not saved";
    } else {
      continue;
    }
    text += formatString("%s%s %s %s", text.empty() ? "" : "; ", entry.file.setting.c_str(),
                         entry.file.path.c_str(), what);
  }
  return text;
}

bool EarlierFiles::givenUp(const std::string &path) {
  std::lock_guard<std::mutex> lock(registerMutex());
  const std::map<std::string, Held> &held = heldPaths();
  if (held.empty() || path.empty()) return false;
  const auto found = held.find(realPath(path));
  return found != held.end() && found->second.givenUp;
}

bool EarlierFiles::putInPlace(const std::string &path, const std::string &written,
                              const std::function<void()> &put) {
  std::lock_guard<std::mutex> lock(registerMutex());
  std::map<std::string, Held> &held = heldPaths();
  const auto found = held.empty() ? held.end() : held.find(realPath(path));
  if (found == held.end()) {
    put();
    return true;
  }
  if (found->second.givenUp) return false;
  // Known before the rename, so that the file this run put is told from one
  // another writer puts there later.
  struct stat status;
  const bool known = ::stat(written.c_str(), &status) == 0;
  put();
  FileId id{status.st_dev, status.st_ino};
  found->second.written = known || regularFile(found->first, id);
  found->second.writtenId = id;
  return true;
}

}  // namespace util
