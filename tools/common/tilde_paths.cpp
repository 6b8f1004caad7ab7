#include "tools/common/tilde_paths.hpp"

#include <filesystem>
#include <system_error>

#include "util/file_plan.hpp"
#include "util/logging.hpp"

namespace tools {

void warnAboutTildePaths(const util::FilePlan &plan) {
  for (const auto *entries : {&plan.reads(), &plan.writes()}) {
    for (const util::FilePlan::Entry &entry : *entries) {
      if (entry.path.empty() || entry.path[0] != '~') continue;
      std::error_code error;
      const std::filesystem::path real = std::filesystem::absolute(entry.path, error);
      util::logWarn(
          "%s %s starts with `~`, which only a shell turns into the home folder: it is %s, "
          "under a folder named `~` in the current folder; write the full path if that is not "
          "meant",
          entry.name.c_str(), entry.path.c_str(),
          error ? entry.path.c_str() : real.lexically_normal().c_str());
    }
  }
}

}  // namespace tools
