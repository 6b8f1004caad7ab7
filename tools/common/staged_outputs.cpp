#include "tools/common/staged_outputs.hpp"

#include <unistd.h>

#include <filesystem>
#include <random>
#include <system_error>

#include "tools/common/replay_files.hpp"
#include "util/logging.hpp"

namespace tools {

namespace fs = std::filesystem;

StagedOutputs::StagedOutputs(std::string output) : output_(std::move(output)) {
  // Of this process and unguessable: never an earlier run's or another's.
  std::random_device random;
  staging_ = util::formatString("%s/.quorvex-partial-%ld-%08x", output_.c_str(),
                                static_cast<long>(getpid()), random());
}

StagedOutputs::~StagedOutputs() {
  if (committed_) return;
  std::error_code error;
  fs::remove_all(staging_, error);
  for (auto folder = madeFolders_.rbegin(); folder != madeFolders_.rend(); ++folder) {
    fs::remove(*folder, error);
  }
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
  if (error) {
    util::throwError("%s: cannot make the folder %s (%s).", setting.c_str(), staging_.c_str(),
                     error.message().c_str());
  }
}

void StagedOutputs::madeFolders(const std::vector<std::string> &folders) {
  madeFolders_.insert(madeFolders_.end(), folders.begin(), folders.end());
}

std::vector<std::string> StagedOutputs::commit(const std::vector<std::string> &names,
                                               const std::vector<std::string> &keep) {
  std::vector<std::string> unwritten;
  for (const std::string &name : names) {
    std::error_code error;
    if (!fs::is_regular_file(path(name), error)) {
      unwritten.push_back(name);
      continue;
    }
    // One step per file, within one file system.
    fs::rename(path(name), fs::path(output_) / name, error);
    if (error) {
      util::throwError("Cannot put %s in place as %s/%s (%s).", path(name).c_str(), output_.c_str(),
                       name.c_str(), error.message().c_str());
    }
  }
  committed_ = true;
  std::error_code error;
  fs::remove_all(staging_, error);
  return removeFiles(output_, unwritten, keep);
}

}  // namespace tools
