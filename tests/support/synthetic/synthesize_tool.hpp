// quorvex_synthesize, as a function so that tests run it in-process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace synthetic {

// Writes a synthetic sequence folder. `args` excludes the program name.
// Returns the process exit code: 0 on success, 1 on an error (the message on
// `err`), 2 on a usage error, 128 + the signal when interrupted before the
// sequence was put in place (see tools/common/interruption.hpp).
int runSynthesizeTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace synthetic
