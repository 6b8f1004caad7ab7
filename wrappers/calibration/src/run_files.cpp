#include "quorvex/calibration/run_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include "calibcore/utils/error.hpp"

namespace quorvex {
namespace calibration {
namespace {

namespace fs = std::filesystem;

// `text` to the open descriptor, which is closed; the reason when it fails.
std::string writeAndClose(int fd, const std::string &text) {
  std::string reason;
  for (size_t done = 0; done < text.size() && reason.empty();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason = n < 0 ? std::strerror(errno) : "nothing could be written";
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && reason.empty() && errno != EINTR) reason = std::strerror(errno);
  return reason;
}

std::string randomSuffix() {
  static std::mt19937 engine{std::random_device{}()};
  char text[16];
  std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(engine()));
  return text;
}

// A new file beside `path` holding `text`, with the mode of the file it will
// replace; its name, or "" with `reason` set.
std::string writeTemporary(const std::string &path, const std::string &text, std::string &reason) {
  const fs::path target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  struct stat existing;
  const bool replaces = ::stat(path.c_str(), &existing) == 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = (folder / ("." + target.filename().string() + ".partial-" +
                                        std::to_string(::getpid()) + "-" + randomSuffix()))
                                 .string();
    // The mode of a new file follows the umask, as a file written in place would.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      reason = std::strerror(errno);
      return "";
    }
    if (replaces) (void)::fchmod(fd, existing.st_mode & 07777);
    reason = writeAndClose(fd, text);
    if (reason.empty()) return name;
    ::unlink(name.c_str());
    return "";
  }
  reason = "no free temporary name";
  return "";
}

// A device or a pipe is written where it is; a pipe without a reader is
// refused rather than waited for. A socket fails the open the same way.
std::string writeInPlace(const std::string &path, const std::string &text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0 && errno == ENXIO) {
    struct stat status;
    const bool socket = ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
    return socket ? "it is a socket, which cannot be written as a file"
                  : "a pipe that nothing reads";
  }
  if (fd < 0) return std::strerror(errno);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return writeAndClose(fd, text);
}

// True when the path cannot be replaced by renaming a file over it: it exists
// and is no regular file, or it is a link that does not resolve.
bool writtenInPlace(const std::string &path) {
  std::error_code error;
  const fs::file_status linkStatus = fs::symlink_status(path, error);
  if (error || !fs::exists(linkStatus)) return false;
  const fs::file_status status = fs::status(path, error);
  if (fs::is_symlink(linkStatus) && !fs::exists(status)) return true;
  return !fs::is_regular_file(status) && !fs::is_directory(status);
}

// Where a rename puts the file: through links, the file they lead to.
std::string renameTarget(const std::string &path) {
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(path, error))) return path;
  const fs::path resolved = fs::canonical(path, error);
  return error ? path : resolved.string();
}

}  // namespace

void RunFiles::add(const std::string &path, std::string text, std::string what,
                   std::string announcement) {
  files_.push_back({path, std::move(text), std::move(what), std::move(announcement)});
}

void RunFiles::commit() {
  std::vector<File> files;
  files.swap(files_);
  struct Staged {
    std::string temporary, target;
    const File *file;
  };
  std::vector<Staged> staged;
  size_t placed = 0;
  const auto fail = [&](const File &file, const std::string &reason) {
    for (size_t i = placed; i < staged.size(); ++i) ::unlink(staged[i].temporary.c_str());
    calibcore::raiseError("Cannot write %s to %s: %s.", file.what.c_str(), file.path.c_str(),
                          reason.c_str());
  };
  std::vector<const File *> inPlace;
  for (const File &file : files) {
    if (writtenInPlace(file.path)) {
      inPlace.push_back(&file);
      continue;
    }
    const std::string target = renameTarget(file.path);
    std::error_code error;
    // Found before anything is put in place: a rename would fail there.
    if (fs::is_directory(target, error)) fail(file, "it is a folder");
    std::string reason;
    const std::string temporary = writeTemporary(target, file.text, reason);
    if (temporary.empty()) fail(file, reason);
    staged.push_back({temporary, target, &file});
  }
  for (const File *file : inPlace) {
    const std::string reason = writeInPlace(file->path, file->text);
    if (!reason.empty()) fail(*file, reason);
  }
  // Renames within one folder of files already written: what fails here is
  // the file system itself, and files put in place before stay.
  for (; placed < staged.size(); ++placed) {
    const Staged &entry = staged[placed];
    if (std::rename(entry.temporary.c_str(), entry.target.c_str()) != 0) {
      const std::string reason = std::strerror(errno);
      fail(*entry.file, reason);
    }
  }
  for (const File &file : files) std::printf("%s", file.announcement.c_str());
  std::fflush(stdout);
}

}  // namespace calibration
}  // namespace quorvex
