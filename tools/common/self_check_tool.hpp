// quorvex, the first program scripts/run runs: prints the library version
// and runs a self-check of the foundation (static tables, pose matrices,
// rigid transforms, object pools). It takes --help (-h) alone and refuses
// any other argument, as the other programs do.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tools {

// The exit status: 0, 1 when a check fails (or on an error), 2 for a usage
// error (said on `err` with the usage text).
int runSelfCheckTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

// The body of the program's main: the tool on std::cout and std::cerr, its
// standard output checked through its close (see standard_output.hpp).
int runSelfCheckProgram(const std::vector<std::string> &args);

}  // namespace tools
