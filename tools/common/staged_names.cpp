#include "tools/common/staged_names.hpp"

#include <map>
#include <mutex>

#include "tools/common/tilde_paths.hpp"

namespace tools {

namespace {

// Where earlier files are kept in a staging folder (StagedOutputs::aside).
const char *const EARLIER = ".earlier/";

// Never destroyed: lines are said while the process exits.
struct Names {
  std::mutex mutex;
  // Staging folder + "/" -> the user's folder + "/" (or "").
  std::map<std::string, std::string> folders;
};

Names &names() {
  static Names *const made = new Names();
  return *made;
}

// Where in `text`, from `at`, a path in `staging` (ending in "/") starts.
size_t findStaged(const std::string &text, const std::string &staging, size_t at) {
  for (at = text.find(staging, at); at != std::string::npos; at = text.find(staging, at + 1)) {
    if (text.compare(at + staging.size(), std::char_traits<char>::length(EARLIER), EARLIER) != 0) {
      return at;
    }
  }
  return std::string::npos;
}

}  // namespace

void addStagingFolder(const std::string &staging, const std::string &userFolder) {
  const std::string to = userFolder.empty() ? std::string() : openablePath(userFolder) + "/";
  const std::lock_guard<std::mutex> lock(names().mutex);
  names().folders[staging + "/"] = to;
}

std::string userPaths(const std::string &text) {
  std::string result = text;
  const std::lock_guard<std::mutex> lock(names().mutex);
  for (const auto &folder : names().folders) {
    for (size_t at = findStaged(result, folder.first, 0); at != std::string::npos;
         at = findStaged(result, folder.first, at + folder.second.size())) {
      result.replace(at, folder.first.size(), folder.second);
    }
  }
  return result;
}

bool namesStagedPath(const std::string &text) {
  const std::lock_guard<std::mutex> lock(names().mutex);
  for (const auto &folder : names().folders) {
    if (findStaged(text, folder.first, 0) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tools
