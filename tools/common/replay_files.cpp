#include "tools/common/replay_files.hpp"

#include <system_error>

#include "util/file_plan.hpp"
#include "util/logging.hpp"

namespace tools {

namespace fs = std::filesystem;

const std::vector<std::string> &replayOutputFileNames() {
  static const std::vector<std::string> NAMES = {
      "outputs.jsonl",  "trajectory.txt",   "trajectory_aligned.txt",
      "alignment.json", "ground_truth.txt", "summary.json",
      "map.bin"};
  return NAMES;
}

std::vector<std::string> makeFolders(const std::string &setting, const std::string &folder) {
  util::FilePlan plan;
  plan.addWrite(setting, folder, util::FilePlan::Kind::FOLDER);
  return plan.makeFolders();
}

std::string makeFreshFolder(const std::string &stem) {
  const fs::path parent = fs::path(stem).parent_path();
  if (!parent.empty()) makeFolders("the output folder", parent.string());
  for (int n = 1; n <= 10000; ++n) {
    const std::string path = n == 1 ? stem : stem + "-" + std::to_string(n);
    std::error_code error;
    // Makes the folder, or reports that it exists: one step, so that of two
    // runs asking at once only one gets it.
    if (fs::create_directory(path, error)) return path;
    if (error) {
      util::throwError("Cannot make the output folder %s (%s).", path.c_str(),
                       error.message().c_str());
    }
  }
  util::throwError("Cannot make an output folder: %s and 10000 numbered ones exist.", stem.c_str());
}

std::vector<std::string> removeFiles(const std::string &folder,
                                     const std::vector<std::string> &names,
                                     const std::vector<std::string> &keep) {
  std::vector<std::string> removed;
  for (const std::string &name : names) {
    const fs::path path = fs::path(folder) / name;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (!fs::is_regular_file(status) && !fs::is_symlink(status)) continue;
    bool kept = false;
    for (const std::string &other : keep) kept = kept || fs::equivalent(path, other, error);
    if (kept) continue;
    fs::remove(path, error);
    if (error) util::throwError("Cannot remove %s (%s).", path.c_str(), error.message().c_str());
    removed.push_back(name);
  }
  return removed;
}

FileStamp::FileStamp(const std::string &path) : path_(path) {
  std::error_code error;
  existed_ = fs::is_regular_file(path, error);
  if (existed_) {
    time_ = fs::last_write_time(path, error);
    size_ = fs::file_size(path, error);
  }
}

bool FileStamp::writtenSince() const {
  std::error_code error;
  if (!fs::is_regular_file(path_, error)) return false;
  if (!existed_) return true;
  return fs::last_write_time(path_, error) != time_ || fs::file_size(path_, error) != size_;
}

}  // namespace tools
