// The command-line programs of the synthetic library, as functions so that
// tests run them in-process. Each returns the process exit code: 0 on
// success, 1 on an error (the message on `err`), 2 on a usage error.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace synthetic {

// quorvex_synthesize: writes a synthetic sequence folder. `args` excludes the
// program name.
int runSynthesizeTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

// quorvex_evaluate: absolute and relative trajectory errors of a pose file
// against a ground-truth file.
int runEvaluateTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace synthetic
