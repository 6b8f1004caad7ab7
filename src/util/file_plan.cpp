#include "util/file_plan.hpp"

#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "util/logging.hpp"

namespace util {

namespace fs = std::filesystem;

namespace {

// Without a trailing separator, whose empty last name would be a step of its own.
fs::path trimmed(const std::string &path) {
  fs::path p(path);
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// The folder a name is looked up in; "." for a bare relative name.
fs::path folderOf(const fs::path &path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// True when `path` is a link whose target cannot be reached; `why` says why
// (a missing target or folder, a loop).
bool unresolvedLink(const fs::path &path, std::string &why) {
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(path, error))) return false;
  struct stat target;
  if (::stat(path.c_str(), &target) == 0) return false;
  why = std::strerror(errno);
  return true;
}

// A pipe made by pipe(2) and held open by a process, reached through
// /proc/PID/fd (the /dev/stdout of a piped command, `<(...)`): its open never
// waits for the other end, unlike a named pipe's.
bool unnamedPipe(const std::string &path) {
  struct statfs system;
  return ::statfs(path.c_str(), &system) == 0 && system.f_type == PIPEFS_MAGIC;
}

// This process's standard output or error, whatever it is: a terminal, a
// pipe or a file the shell opened for it.
bool standardStream(const struct stat &status) {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream;
    if (::fstat(fd, &stream) == 0 && stream.st_dev == status.st_dev &&
        stream.st_ino == status.st_ino) {
      return true;
    }
  }
  return false;
}

// What `status` is when it is neither a regular file nor a folder; null
// otherwise.
const char *specialKind(const struct stat &status) {
  if (S_ISFIFO(status.st_mode)) return "a named pipe";
  if (S_ISSOCK(status.st_mode)) return "a socket";
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "a device";
  return nullptr;
}

// A file to read that is none: its open or its reads could wait for good,
// or never end (/dev/zero). A pipe another program holds open is read until
// that program closes it.
std::string specialRead(const std::string &path, const struct stat &status) {
  const char *kind = specialKind(status);
  if (!kind || (S_ISFIFO(status.st_mode) && unnamedPipe(path))) return "";
  if (S_ISFIFO(status.st_mode)) {
    return "is a named pipe, not a file: reading it would wait for another program to write "
           "it; name a file to read.";
  }
  return std::string("is ") + kind + ", not a file; name a file to read.";
}

// A file to write that can be none: a named pipe's open waits for a reader
// (another program that may never come), a socket cannot be opened. Devices
// and pipes held open are written in place.
std::string specialWrite(const std::string &path, const struct stat &status) {
  if (S_ISFIFO(status.st_mode) && !unnamedPipe(path) && !standardStream(status)) {
    return "is a named pipe: writing it would wait for another program to read it; name a file "
           "to write.";
  }
  if (S_ISSOCK(status.st_mode)) {
    return "is a socket, which cannot be written as a file; name a file to write.";
  }
  return "";
}

void checkSpecialRead(const FilePlan::Entry &entry, const struct stat &status) {
  const std::string problem = specialRead(entry.path, status);
  if (!problem.empty()) {
    throwUnboundedError("%s %s %s", entry.name.c_str(), entry.path.c_str(), problem.c_str());
  }
}

void checkSpecialWrite(const FilePlan::Entry &entry, const struct stat &status) {
  const std::string problem = specialWrite(entry.path, status);
  if (!problem.empty()) {
    throwUnboundedError("%s %s %s", entry.name.c_str(), entry.path.c_str(), problem.c_str());
  }
}

// Checks the way to a missing name, from its folder `at` upwards: missing
// folders will be made; the nearest one that exists must be a folder that
// takes files, and nothing on the way a link that does not resolve.
void checkWayUp(const FilePlan::Entry &entry, fs::path at) {
  const char *name = entry.name.c_str(), *path = entry.path.c_str();
  while (true) {
    std::string why;
    if (unresolvedLink(at, why)) {
      throwUnboundedError("%s %s cannot be written: %s is a link that does not resolve (%s).", name,
                          path, at.c_str(), why.c_str());
    }
    struct stat status;
    if (::stat(at.c_str(), &status) == 0) {
      if (!S_ISDIR(status.st_mode)) {
        throwUnboundedError("%s %s cannot be written: %s is not a folder.", name, path, at.c_str());
      }
      if (::access(at.c_str(), W_OK | X_OK) != 0) {
        throwUnboundedError("%s %s cannot be written: no permission to make files in %s (%s).",
                            name, path, at.c_str(), std::strerror(errno));
      }
      return;
    }
    // Missing, or below a file or a folder that cannot be searched: the
    // folder above says which.
    at = folderOf(trimmed(at.string()));
  }
}

void checkRead(const FilePlan::Entry &entry) {
  const char *name = entry.name.c_str(), *path = entry.path.c_str();
  std::string why;
  if (unresolvedLink(entry.path, why)) {
    throwUnboundedError("%s %s cannot be read: it is a link that does not resolve (%s).", name,
                        path, why.c_str());
  }
  struct stat status;
  if (::stat(path, &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      throwUnboundedError("%s %s does not exist.", name, path);
    }
    throwUnboundedError("%s %s cannot be read (%s).", name, path, std::strerror(errno));
  }
  const bool folder = S_ISDIR(status.st_mode);
  if (entry.kind == FilePlan::Kind::FILE) checkSpecialRead(entry, status);
  if (entry.kind == FilePlan::Kind::FILE && folder) {
    throwUnboundedError("%s %s is a folder; name a file to read.", name, path);
  }
  if (entry.kind == FilePlan::Kind::FOLDER && !folder) {
    throwUnboundedError("%s %s is not a folder.", name, path);
  }
  if (::access(path, folder ? R_OK | X_OK : R_OK) != 0) {
    throwUnboundedError("%s %s cannot be read (%s).", name, path, std::strerror(errno));
  }
}

void checkWrite(const FilePlan::Entry &entry) {
  const char *name = entry.name.c_str(), *path = entry.path.c_str();
  const bool isFolder = entry.kind == FilePlan::Kind::FOLDER;
  const fs::path at = isFolder ? trimmed(entry.path) : fs::path(entry.path);
  if (!isFolder && (!at.has_filename() || at.filename() == "." || at.filename() == "..")) {
    throwUnboundedError("%s %s names a folder; name a file to write.", name, path);
  }
  std::string why;
  if (unresolvedLink(at, why)) {
    throwUnboundedError("%s %s cannot be written: it is a link that does not resolve (%s).", name,
                        path, why.c_str());
  }
  struct stat status;
  if (::stat(at.c_str(), &status) != 0) {
    checkWayUp(entry, folderOf(at));
    return;
  }
  const bool folder = S_ISDIR(status.st_mode);
  if (!isFolder && folder) {
    throwUnboundedError("%s %s is a folder; name a file to write.", name, path);
  }
  if (isFolder && !folder) {
    const char *kind = specialKind(status);
    throwUnboundedError("%s %s is %s, not a folder.", name, path, kind ? kind : "a file");
  }
  if (!isFolder) checkSpecialWrite(entry, status);
  if (isFolder && ::access(at.c_str(), W_OK | X_OK) != 0) {
    throwUnboundedError("%s %s cannot be written: no permission to make files in %s (%s).", name,
                        path, path, std::strerror(errno));
  }
  if (!isFolder && ::access(at.c_str(), W_OK) != 0) {
    throwUnboundedError("%s %s cannot be written (%s).", name, path, std::strerror(errno));
  }
  // A file is replaced by one written whole beside it (util::CheckedFile),
  // through links beside the file they lead to: that folder must take files.
  if (!isFolder && S_ISREG(status.st_mode) && !standardStream(status)) {
    std::error_code error;
    const fs::path real = fs::canonical(at, error);
    const fs::path folder = folderOf(error ? at : real);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      throwUnboundedError(
          "%s %s cannot be written: it is replaced by a file made in %s, which takes no new files "
          "(%s).",
          name, path, folder.c_str(), std::strerror(errno));
    }
  }
}

// What a path names once links are resolved: an existing file by its device
// and inode (hard links too are one file), a missing one by its resolved
// absolute path.
struct Identity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;

  bool operator==(const Identity &other) const {
    if (exists != other.exists) return false;
    return exists ? device == other.device && inode == other.inode : path == other.path;
  }
};

Identity identityOf(const FilePlan::Entry &entry) {
  const fs::path path = trimmed(entry.path);
  Identity identity;
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) {
    identity.exists = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    return identity;
  }
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) resolved = absolute.lexically_normal();
  identity.path = resolved.string();
  return identity;
}

}  // namespace

void FilePlan::addRead(const std::string &name, const std::string &path, Kind kind) {
  if (!path.empty()) reads_.push_back({name, path, kind});
}

void FilePlan::addWrite(const std::string &name, const std::string &path, Kind kind) {
  if (!path.empty()) writes_.push_back({name, path, kind});
}

void FilePlan::add(const FilePlan &other) {
  reads_.insert(reads_.end(), other.reads_.begin(), other.reads_.end());
  writes_.insert(writes_.end(), other.writes_.begin(), other.writes_.end());
  writtenNames_.insert(writtenNames_.end(), other.writtenNames_.begin(), other.writtenNames_.end());
}

void FilePlan::addWrittenNames(const std::string &owner, const std::string &folder, NameRole role) {
  if (!folder.empty()) writtenNames_.push_back({owner, folder, std::move(role)});
}

namespace {

// A write the file system cannot hold: open() would fail at the end of the
// run. Names that exist fit; the missing ones are measured against the limit
// of the nearest existing folder, in which they will be made.
void checkNameFits(const FilePlan::Entry &entry) {
  const char *name = entry.name.c_str(), *path = entry.path.c_str();
  if (entry.path.size() >= PATH_MAX) {
    throwUnboundedError(
        "%s %s cannot be written: the path is %zu bytes long; paths are shorter "
        "than %d bytes.",
        name, path, entry.path.size(), PATH_MAX);
  }
  std::vector<std::string> missing;
  fs::path at = trimmed(entry.path);
  while (true) {
    struct stat status;
    if (::stat(at.c_str(), &status) == 0) break;
    if (errno != ENOENT && errno != ENAMETOOLONG) return;  // the write's own check says why
    missing.push_back(at.filename().string());
    const fs::path up = folderOf(at);
    if (up == at) return;
    at = up;
  }
  long limit = ::pathconf(at.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;
  for (const std::string &step : missing) {
    if (static_cast<long>(step.size()) <= limit) continue;
    throwUnboundedError(
        "%s %s cannot be written: it has a name of %zu bytes, and the file system of %s takes "
        "names of at most %ld bytes.",
        name, path, step.size(), at.c_str(), limit);
  }
}

}  // namespace

fs::path resolvedPath(const std::string &path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(trimmed(path), error);
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) resolved = absolute.lexically_normal();
  return resolved;
}

bool linkTarget(const std::string &path, std::string &target, int &error) {
  std::string at = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat status;
    if (::lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      target = at;
      return true;
    }
    char link[PATH_MAX];
    const ssize_t length = ::readlink(at.c_str(), link, sizeof(link));
    if (length < 0 || static_cast<size_t>(length) >= sizeof(link)) {
      error = length < 0 ? errno : ENAMETOOLONG;
      return false;
    }
    const std::string next(link, static_cast<size_t>(length));
    const size_t slash = at.rfind('/');
    at = next.front() == '/' || slash == std::string::npos ? next : at.substr(0, slash + 1) + next;
  }
  error = ELOOP;
  return false;
}

fs::path writtenFile(const std::string &path) {
  std::string target;
  int error = 0;
  return resolvedPath(linkTarget(path, target, error) ? target : path);
}

void FilePlan::checkWrittenNames() const {
  for (const WrittenNames &names : writtenNames_) {
    const fs::path folder = resolvedPath(names.folder);
    // The existing files of the folder the writer will make, for entries
    // that are another name (a hard link) of one of them.
    std::vector<std::pair<std::string, struct stat>> made;
    std::error_code error;
    for (fs::directory_iterator item(folder, error), end; !error && item != end;
         item.increment(error)) {
      const std::string file = item->path().filename().string();
      struct stat status;
      if (!names.role(file).empty() && ::stat(item->path().c_str(), &status) == 0) {
        made.emplace_back(file, status);
      }
    }
    const auto refuse = [&](const Entry &entry, const std::string &file) {
      throwUnboundedError("%s %s is %s %s %s, which the run writes; name another file.",
                          entry.name.c_str(), entry.path.c_str(), names.owner.c_str(),
                          names.role(file).c_str(), (fs::path(names.folder) / file).c_str());
    };
    for (const std::vector<Entry> *entries : {&reads_, &writes_}) {
      for (const Entry &entry : *entries) {
        const fs::path inside = resolvedPath(entry.path).lexically_relative(folder);
        if (!inside.empty() && *inside.begin() != ".." && *inside.begin() != ".") {
          const std::string first = inside.begin()->string();
          if (!names.role(first).empty()) refuse(entry, first);
        }
        struct stat status;
        if (::stat(entry.path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) continue;
        for (const auto &[file, other] : made) {
          if (other.st_dev == status.st_dev && other.st_ino == status.st_ino) refuse(entry, file);
        }
      }
    }
  }
}

void FilePlan::checkPathText(const std::string &name, const std::string &path) {
  const size_t nul = path.find('\0');
  if (nul == std::string::npos) return;
  std::string shown;
  for (const char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  throwUnboundedError(
      "%s holds a NUL character (at byte %zu of \"%s\"), which no path can hold: the system "
      "would read the path only up to it; remove it.",
      name.c_str(), nul, shown.c_str());
}

void FilePlan::check() const {
  for (const std::vector<Entry> *entries : {&reads_, &writes_}) {
    for (const Entry &entry : *entries) checkPathText(entry.name, entry.path);
  }
  for (const WrittenNames &names : writtenNames_) {
    checkPathText(names.owner + " folder", names.folder);
  }
  for (const Entry &entry : reads_) checkRead(entry);
  for (const Entry &entry : writes_) checkWrite(entry);
  std::vector<Identity> readIds, writeIds;
  for (const Entry &entry : reads_) readIds.push_back(identityOf(entry));
  for (size_t w = 0; w < writes_.size(); ++w) {
    const Entry &write = writes_[w];
    const Identity id = identityOf(write);
    for (size_t r = 0; r < reads_.size(); ++r) {
      // Files may be made in a folder that is read (the recording's).
      const bool folders = write.kind == Kind::FOLDER && reads_[r].kind == Kind::FOLDER;
      if (folders || !(id == readIds[r])) continue;
      throwUnboundedError("%s %s is %s %s, which the run reads; name another file to write.",
                          write.name.c_str(), write.path.c_str(), reads_[r].name.c_str(),
                          reads_[r].path.c_str());
    }
    // Nor overwrite each other's writes in a device (/dev/null).
    const bool inPlace = write.kind == Kind::FILE && writtenInPlace(write.path);
    for (size_t o = 0; o < writeIds.size(); ++o) {
      // Two settings may make files in one folder.
      const bool folders = write.kind == Kind::FOLDER && writes_[o].kind == Kind::FOLDER;
      if (folders || inPlace || !(id == writeIds[o])) continue;
      throwUnboundedError(
          "%s %s and %s %s are one file, which the run would write twice; name two files.",
          writes_[o].name.c_str(), writes_[o].path.c_str(), write.name.c_str(), write.path.c_str());
    }
    writeIds.push_back(id);
  }
  for (const Entry &entry : writes_) checkNameFits(entry);
  checkWrittenNames();
}

bool FilePlan::writtenInPlace(const std::string &path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return false;
  return !S_ISREG(status.st_mode) || standardStream(status);
}

std::string FilePlan::specialReadProblem(const std::string &path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? specialRead(path, status) : "";
}

std::string FilePlan::specialWriteProblem(const std::string &path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? specialWrite(path, status) : "";
}

std::vector<std::string> FilePlan::missingFolders() const {
  std::vector<std::string> missing;
  for (const Entry &entry : writes_) {
    const fs::path folder =
        entry.kind == Kind::FOLDER ? trimmed(entry.path) : fs::path(entry.path).parent_path();
    std::vector<std::string> above;
    std::error_code error;
    for (fs::path at = folder; !at.empty() && !fs::exists(at, error);
         at = trimmed(at.string()).parent_path()) {
      above.insert(above.begin(), at.string());
    }
    for (const std::string &name : above) {
      if (std::find(missing.begin(), missing.end(), name) == missing.end()) {
        missing.push_back(name);
      }
    }
  }
  return missing;
}

std::vector<std::string> FilePlan::makeFolders() const {
  const std::vector<std::string> missing = missingFolders();
  for (const Entry &entry : writes_) {
    const fs::path folder =
        entry.kind == Kind::FOLDER ? trimmed(entry.path) : fs::path(entry.path).parent_path();
    if (folder.empty()) continue;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      throwUnboundedError("%s: cannot make the folder %s (%s).", entry.name.c_str(), folder.c_str(),
                          error.message().c_str());
    }
  }
  return missing;
}

namespace {

// The writes of the living claims of this process.
struct Claimed {
  FilePlan::Entry entry;  // its path made absolute when claimed
  std::string holder;
  const FilePlan::Claim *claim;
};

std::mutex &claimsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Claimed> &claims() {
  static std::vector<Claimed> living;
  return living;
}

}  // namespace

class FilePlan::Claim {
 public:
  Claim() = default;
  Claim(const Claim &) = delete;
  Claim &operator=(const Claim &) = delete;
  ~Claim() {
    std::lock_guard<std::mutex> lock(claimsMutex());
    std::vector<Claimed> &living = claims();
    living.erase(std::remove_if(living.begin(), living.end(),
                                [this](const Claimed &c) { return c.claim == this; }),
                 living.end());
  }
};

std::shared_ptr<FilePlan::Claim> FilePlan::claimWrites(const std::string &holder) const {
  auto claim = std::make_shared<Claim>();
  std::lock_guard<std::mutex> lock(claimsMutex());
  std::vector<Claimed> &living = claims();
  std::vector<Claimed> mine;
  for (const Entry &write : writes_) {
    // Compared as they are now: a file the other engine has made since its
    // claim is matched by its inode.
    const Identity id = identityOf(write);
    // A device (/dev/null) written by two engines keeps both writes.
    if (write.kind == Kind::FILE && writtenInPlace(write.path)) continue;
    for (const Claimed &other : living) {
      if (write.kind == Kind::FOLDER && other.entry.kind == Kind::FOLDER) continue;
      if (!(id == identityOf(other.entry))) continue;
      throwUnboundedError(
          "%s %s is already written by another %s in this process (its %s %s); name another "
          "file, or destroy that %s first.",
          write.name.c_str(), write.path.c_str(), other.holder.c_str(), other.entry.name.c_str(),
          other.entry.path.c_str(), other.holder.c_str());
    }
    std::error_code error;
    const fs::path absolute = fs::absolute(write.path, error);
    mine.push_back(
        {{write.name, error ? write.path : absolute.string(), write.kind}, holder, claim.get()});
  }
  living.insert(living.end(), mine.begin(), mine.end());
  return claim;
}

}  // namespace util
