/*
 * Manages the output files of a replay command: their fixed names, the folders they go into, and
 * whether a file changed on disk. Folder making goes through util::FilePlan, except for the last
 * step of makeFreshFolder, which must create the folder itself to know that it is new. A FileStamp
 * has to be taken before the write it is to detect.
 */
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

std::string makeFreshFolder(const std::string &stem, std::vector<std::string> &made) {
  const fs::path parent = fs::path(stem).parent_path();
  // A bare name such as `run` has no parent. Otherwise the parents must come first, as
  // create_directory makes one level only.
  if (!parent.empty()) {
    const std::vector<std::string> above = makeFolders("the output folder", parent.string());
    made.insert(made.end(), above.begin(), above.end());
  }
  for (int n = 1; n <= 10000; ++n) {
    const std::string path = n == 1 ? stem : stem + "-" + std::to_string(n);
    std::error_code error;
    // Makes the folder, or reports that it exists: one step, so that of two
    // runs asking at once only one gets it.
    if (fs::create_directory(path, error)) {
      made.push_back(path);
      return path;
    }
    // An existing folder gives false without an error, and the loop tries the next number: `run`,
    // `run-2`, `run-3`. A real error ends the search at once.
    if (error) {
      util::throwError("Cannot make the output folder %s (%s).", path.c_str(),
                       error.message().c_str());
    }
  }
  util::throwError("Cannot make an output folder: %s and 10000 numbered ones exist.", stem.c_str());
}

FileStamp::FileStamp(const std::string &path)
    : path_(path), inPlace_(util::FilePlan::writtenInPlace(path)) {
  std::error_code error;
  existed_ = fs::is_regular_file(path, error);
  if (existed_) {
    time_ = fs::last_write_time(path, error);
    size_ = fs::file_size(path, error);
  }
}

// A file that is absent now was not written, and one that is new was. For an older file a change
// of time or size counts; the size can reveal a rewrite within one tick of the file clock.
bool FileStamp::writtenSince() const {
  std::error_code error;
  if (!fs::is_regular_file(path_, error)) return false;
  if (!existed_) return true;
  return fs::last_write_time(path_, error) != time_ || fs::file_size(path_, error) != size_;
}

}  // namespace tools
