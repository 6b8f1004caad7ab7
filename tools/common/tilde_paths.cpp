#include "tools/common/tilde_paths.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "util/file_plan.hpp"
#include "util/logging.hpp"

namespace tools {

void warnAboutTildePaths(const util::FilePlan &plan) {
  std::vector<const util::FilePlan::Entry *> tilde;
  for (const auto *entries : {&plan.reads(), &plan.writes()}) {
    for (const util::FilePlan::Entry &entry : *entries) {
      if (!entry.path.empty() && entry.path[0] == '~') tilde.push_back(&entry);
    }
  }
  // One warning per path the user gave: the files a plan names inside a
  // folder it names (an output folder's results), a setting's further files
  // and a path named twice are that path again.
  const auto inside = [](const std::string &path, const std::string &folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder.back() == '/' || path[folder.size()] == '/');
  };
  std::set<std::string> saidNames, saidPaths;
  for (const util::FilePlan::Entry *entry : tilde) {
    bool again = saidNames.count(entry->name) > 0 || saidPaths.count(entry->path) > 0;
    for (const util::FilePlan::Entry *other : tilde) {
      again = again || inside(entry->path, other->path);
    }
    if (again) continue;
    saidNames.insert(entry->name);
    saidPaths.insert(entry->path);
    std::error_code error;
    const std::filesystem::path real = std::filesystem::absolute(entry->path, error);
    util::logWarn(
        "%s %s starts with `~`, which only a shell turns into the home folder: it is %s, "
        "under a folder named `~` in the current folder; write the full path if that is not "
        "meant",
        entry->name.c_str(), entry->path.c_str(),
        error ? entry->path.c_str() : real.lexically_normal().c_str());
  }
}

std::string openablePath(const std::string &path) {
  return !path.empty() && path[0] == '~' ? "./" + path : path;
}

}  // namespace tools
