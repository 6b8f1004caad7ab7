/*
 * Answers questions about paths for the calibration tools: whether a name looks like a video,
 * which video exists for a base name, and what kind of thing a path points to. Both video
 * functions walk one extension table, whose order is also the search order. The functions keep no
 * state.
 */
#include "quorvex/calibration/util.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include "calibcore/utils/error.hpp"
#include "util/util.hpp"

namespace quorvex {
namespace calibration {
namespace {

const char *const VIDEO_EXTENSIONS[] = {"ts", "mov", "avi", "mp4", "mkv"};

// The size test comes first because the subtraction below would wrap for a text shorter than its
// suffix.
bool endsWith(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Judges by name alone and by exact case: "clip.mp4" passes, "clip.MP4" does not.
bool isVideoFile(const std::string &path) {
  for (const char *extension : VIDEO_EXTENSIONS) {
    if (endsWith(path, std::string(".") + extension)) return true;
  }
  return false;
}

std::string findVideoFile(const std::string &base) {
  // The first match wins: with both a.mov and a.mp4 present, base "a" gives a.mov.
  for (const char *extension : VIDEO_EXTENSIONS) {
    const std::string candidate = base + "." + extension;
    if (::util::fileExists(candidate)) return candidate;
  }
  return "";
}

std::string whatIs(const std::string &path) {
  struct stat status;
  // stat follows links, so a link is described by its target.
  if (::stat(path.c_str(), &status) != 0) return "missing";
  if (S_ISDIR(status.st_mode)) return "a folder";
  if (S_ISFIFO(status.st_mode)) {
    // A pipe a process holds open (/dev/stdin of a piped command) has no
    // name of its own.
    struct statfs system;
    const bool unnamed = ::statfs(path.c_str(), &system) == 0 && system.f_type == PIPEFS_MAGIC;
    return unnamed ? "a pipe" : "a named pipe";
  }
  if (S_ISSOCK(status.st_mode)) return "a socket";
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "a device";
  return "a file";
}

std::string joinPath(const std::string &folder, const std::string &name) {
  if (folder.empty()) calibcore::raiseError("Cannot join string to empty path.");
  return ::util::joinPath(folder, name);
}

}  // namespace calibration
}  // namespace quorvex
