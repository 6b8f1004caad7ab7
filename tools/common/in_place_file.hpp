// A result file the user names that is not a regular file (see
// util::FilePlan::writtenInPlace: a device such as /dev/null, a pipe another
// program reads, this process's standard output or error): written where it
// is, never under another name that is then renamed over it, nor removed.
// Used by the commands for the files they write themselves (quorvex_accuracy's
// --json and --result).
#pragma once

#include <string>

namespace tools {

// Writes `text` to `path`, given by `setting`: this process's own standard
// output or error through its stream, after what the program printed there
// (std::cout and std::cerr are flushed first); anything else by opening it
// without waiting. "Quorvex error: Cannot write SETTING PATH (why)." when the
// write fails (/dev/full).
void writeInPlace(const std::string &setting, const std::string &path, const std::string &text);

}  // namespace tools
