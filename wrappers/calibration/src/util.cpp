#include "quorvex/calibration/util.hpp"

#include "calibcore/utils/error.hpp"
#include "util/util.hpp"

namespace quorvex {
namespace calibration {
namespace {

const char *const VIDEO_EXTENSIONS[] = {"ts", "mov", "avi", "mp4", "mkv"};

bool endsWith(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool isVideoFile(const std::string &path) {
  for (const char *extension : VIDEO_EXTENSIONS) {
    if (endsWith(path, std::string(".") + extension)) return true;
  }
  return false;
}

std::string findVideoFile(const std::string &base) {
  for (const char *extension : VIDEO_EXTENSIONS) {
    const std::string candidate = base + "." + extension;
    if (::util::fileExists(candidate)) return candidate;
  }
  return "";
}

std::string joinPath(const std::string &folder, const std::string &name) {
  if (folder.empty()) calibcore::raiseError("Cannot join string to empty path.");
  return ::util::joinPath(folder, name);
}

}  // namespace calibration
}  // namespace quorvex
