#include "quorvex/calibration/output_paths.hpp"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "calibcore/utils/error.hpp"
#include "util/file_plan.hpp"
#include "util/logging.hpp"

namespace quorvex {
namespace calibration {

namespace {

namespace fs = std::filesystem;

// The nearest part of `folder` that exists (itself, or the folder above
// it), "" when none does; a file there is refused.
fs::path nearestFolder(const fs::path &folder, const std::string &path, const char *what) {
  std::error_code error;
  for (fs::path part = folder; !part.empty(); part = part.parent_path()) {
    if (fs::exists(part, error)) {
      if (!fs::is_directory(part, error)) {
        calibcore::raiseError("Cannot write %s to %s: %s is a file, not a folder.", what,
                              path.c_str(), part.c_str());
      }
      return part;
    }
    if (part == part.parent_path()) break;
  }
  return fs::path();
}

fs::path folderOf(const fs::path &file) {
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

// True for a device or a pipe: written where it is (run_files.hpp), its
// folder takes no new file.
bool writtenInPlace(const fs::path &file) {
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  return fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status);
}

// Both name one file: equal once links are resolved (the part that does not
// exist yet taken as written), or hard links of one existing file.
bool sameFile(const std::string &a, const std::string &b) {
  std::error_code error;
  // Absolute first: a relative name none of whose parts exists stays
  // relative, so "o.json" and "./o.json" would differ.
  const fs::path canonicalA = fs::weakly_canonical(fs::absolute(a, error), error);
  if (error) return false;
  const fs::path canonicalB = fs::weakly_canonical(fs::absolute(b, error), error);
  if (error) return false;
  if (canonicalA == canonicalB) return true;
  return fs::equivalent(a, b, error) && !error;
}

}  // namespace

void checkOutputsAreDistinct(const std::vector<RunFile> &inputs,
                             const std::vector<RunFile> &outputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    const RunFile &output = outputs[i];
    if (output.path.empty()) continue;
    const auto refuse = [&](const RunFile &other, const char *relation) {
      // The other path is named when it is written differently.
      const std::string where = other.path == output.path ? "" : " " + other.path;
      calibcore::raiseError("Cannot write %s to %s: it is %s%s%s.", output.what.c_str(),
                            output.path.c_str(), relation, other.what.c_str(), where.c_str());
    };
    for (const RunFile &input : inputs) {
      if (!input.path.empty() && sameFile(output.path, input.path)) refuse(input, "");
    }
    for (size_t j = 0; j < i; ++j) {
      if (!outputs[j].path.empty() && sameFile(output.path, outputs[j].path))
        refuse(outputs[j], "also ");
    }
  }
}

void checkInputsAreFiles(const std::vector<RunFile> &inputs) {
  for (const RunFile &input : inputs) {
    if (input.path.empty()) continue;
    const std::string problem = util::FilePlan::specialReadProblem(input.path);
    if (!problem.empty()) {
      calibcore::raiseError("Cannot read %s %s: it %s", input.what.c_str(), input.path.c_str(),
                            problem.c_str());
    }
  }
}

void checkOutputFile(const std::string &path, const char *what) {
  if (path.empty()) return;
  const fs::path file(path);
  std::error_code error;
  if (!file.has_filename() || fs::is_directory(file, error)) {
    calibcore::raiseError("Cannot write %s to %s: it is a folder; name a file.", what,
                          path.c_str());
  }
  if (writtenInPlace(file)) {
    const std::string problem = util::FilePlan::specialWriteProblem(path);
    if (!problem.empty()) {
      calibcore::raiseError("Cannot write %s to %s: it %s", what, path.c_str(), problem.c_str());
    }
    if (::access(file.c_str(), W_OK) != 0) {
      calibcore::raiseError("Cannot write %s to %s: the file is not writable.", what, path.c_str());
    }
    return;
  }
  // A file is written beside its path and renamed over it: the folder it
  // goes to (or the nearest one on the way, where the missing ones will be
  // made) must take files.
  const fs::path folder = nearestFolder(folderOf(file), path, what);
  if (!folder.empty() && ::access(folder.c_str(), W_OK | X_OK) != 0) {
    calibcore::raiseError("Cannot write %s to %s: no permission to write in its folder.", what,
                          path.c_str());
  }
  if (fs::exists(file, error) && ::access(file.c_str(), W_OK) != 0) {
    calibcore::raiseError("Cannot write %s to %s: the file is not writable.", what, path.c_str());
  }
}

std::string makeOutputFolders(const std::string &path, const char *what) {
  if (path.empty()) return "";
  const fs::path file(path);
  if (writtenInPlace(file)) return "";
  const fs::path folder = folderOf(file);
  std::error_code error;
  if (fs::is_directory(folder, error)) return "";
  // The outermost folder on the way that is missing: what this call adds.
  fs::path outermost = folder;
  for (fs::path part = folder.parent_path(); !part.empty() && !fs::exists(part, error);
       part = part.parent_path()) {
    outermost = part;
    if (part == part.parent_path()) break;
  }
  if (!fs::create_directories(folder, error) && error) {
    calibcore::raiseError("Cannot write %s to %s: its folder cannot be made (%s).", what,
                          path.c_str(), error.message().c_str());
  }
  return outermost.string();
}

namespace {

// The engine's rule for a folder a run makes files in.
util::FilePlan workFolderPlan(const std::string &folder) {
  util::FilePlan plan;
  plan.addWrite("work_folder", folder, util::FilePlan::Kind::FOLDER);
  return plan;
}

}  // namespace

void checkWorkFolder(const std::string &folder) {
  if (folder.empty()) return;
  try {
    workFolderPlan(folder).check();
  } catch (const std::runtime_error &error) {
    calibcore::raiseError("Cannot write the caches: %s", util::errorReason(error).c_str());
  }
}

std::string makeWorkFolder(const std::string &folder) {
  if (folder.empty()) return "";
  try {
    const std::vector<std::string> made = workFolderPlan(folder).makeFolders();
    return made.empty() ? "" : made.front();
  } catch (const std::runtime_error &error) {
    calibcore::raiseError("Cannot write the caches: %s", util::errorReason(error).c_str());
  }
}

}  // namespace calibration
}  // namespace quorvex
