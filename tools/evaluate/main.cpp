// quorvex_evaluate: see tools/common/evaluate_tool.hpp.
#include <iostream>
#include <string>
#include <vector>

#include "tools/common/evaluate_tool.hpp"
#include "tools/common/file_size_limit.hpp"
#include "tools/common/standard_output.hpp"

// Runs the evaluation tool on the arguments after the program name, with the file size limit call
// made before the tool can write.
int main(int argc, char **argv) {
  tools::failWritesPastTheFileSizeLimit();
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The tool has returned before the check starts, and the check's result is the exit status.
  return tools::checkStandardOutput(tools::runEvaluateTool(args, std::cout, std::cerr));
}
