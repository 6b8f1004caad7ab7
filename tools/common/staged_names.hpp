// The names a run's files have while they are staged (written in a staging
// folder beside their places until the run completes, see
// staged_outputs.hpp) and the names the user gave them, so that a line the
// user reads names a file where it goes, never where it was staged. The
// staging folders are added by StagedOutputs and known for the life of the
// process: an error raised as a run unwinds still names them.
#pragma once

#include <string>

namespace tools {

// Files in `staging` are named as in `userFolder` (empty: by their own
// names, for files of the working folder); a later call for the same
// staging folder replaces the earlier one.
void addStagingFolder(const std::string &staging, const std::string &userFolder);

// `text` with every path in a staging folder put back as the user's. The
// staging folder itself and an earlier file kept in it (under ".earlier/",
// when it could not be moved back) are named as they are: they are there.
std::string userPaths(const std::string &text);

// Whether `text` names a path in a staging folder (that userPaths changes).
bool namesStagedPath(const std::string &text);

}  // namespace tools
