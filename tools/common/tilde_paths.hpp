// Paths of the programs' files that start with "~": only a shell turns "~"
// into the home folder, and none saw a path from a settings file or one given
// as --name=~/x, so such a path names a folder "~" in the current folder.
// Almost always a mistake, but a legal name: warned about, not refused, and
// named in the programs' reports as a shell would open it.
#pragma once

#include <string>

namespace util {
class FilePlan;
}

namespace tools {

// One warning per path of `plan` that starts with "~", naming its setting,
// the path and where it really is; files the plan names inside such a folder
// of its own, and further files of one setting, are not warned about again.
void warnAboutTildePaths(const util::FilePlan &plan);

// `path` as the report names a file or folder, so that a shell opens that
// very one: "./" before a path that starts with "~" (which a shell would
// take for the home folder), any other path as it is.
std::string openablePath(const std::string &path);

}  // namespace tools
