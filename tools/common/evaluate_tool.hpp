// quorvex_evaluate, as a function so that tests run it in-process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tools {

// Absolute and relative trajectory errors of a pose file against a
// ground-truth file. `args` excludes the program name. Returns the process
// exit code: 0 on success, 1 on an error (the message on `err`), 2 on a usage
// error.
int runEvaluateTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace tools
