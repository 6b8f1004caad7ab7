#include "quorvex/calibration/output_paths.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "calibcore/utils/error.hpp"

namespace quorvex {
namespace calibration {

namespace {

namespace fs = std::filesystem;

// Makes `folder` with its missing parents; the nearest part of it that exists
// must be a folder.
void makeFolder(const fs::path &folder, const std::string &path, const char *what) {
  std::error_code error;
  if (fs::is_directory(folder, error)) return;
  for (fs::path part = folder; !part.empty(); part = part.parent_path()) {
    if (fs::exists(part, error)) {
      if (!fs::is_directory(part, error)) {
        calibcore::raiseError("Cannot write %s to %s: %s is a file, not a folder.", what,
                              path.c_str(), part.c_str());
      }
      break;
    }
    if (part == part.parent_path()) break;
  }
  if (!fs::create_directories(folder, error) && error) {
    calibcore::raiseError("Cannot write %s to %s: its folder cannot be made (%s).", what,
                          path.c_str(), error.message().c_str());
  }
}

}  // namespace

void prepareOutputFile(const std::string &path, const char *what) {
  if (path.empty()) return;
  const fs::path file(path);
  std::error_code error;
  if (!file.has_filename() || fs::is_directory(file, error)) {
    calibcore::raiseError("Cannot write %s to %s: it is a folder; name a file.", what,
                          path.c_str());
  }
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  makeFolder(folder, path, what);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    calibcore::raiseError("Cannot write %s to %s: no permission to write in its folder.", what,
                          path.c_str());
  }
  if (fs::exists(file, error) && ::access(file.c_str(), W_OK) != 0) {
    calibcore::raiseError("Cannot write %s to %s: the file is not writable.", what, path.c_str());
  }
}

void checkWritableFolder(const std::string &folder, const char *what) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    calibcore::raiseError("Cannot write %s in %s: it is not a folder.", what, folder.c_str());
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    calibcore::raiseError("Cannot write %s in %s: no permission.", what, folder.c_str());
  }
}

}  // namespace calibration
}  // namespace quorvex
