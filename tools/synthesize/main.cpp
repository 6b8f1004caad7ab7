// quorvex_synthesize: see synthetic/synthesize_tool.hpp.
#include <iostream>
#include <string>
#include <vector>

#include "synthetic/synthesize_tool.hpp"
#include "tools/common/interruption.hpp"

// Runs the synthesis through runProgram, whose result is the exit status.
int main(int argc, char **argv) {
  // argc and argv are captured by reference, so the callable must not be kept beyond main.
  return tools::runProgram([&] {
    return synthetic::runSynthesizeTool(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                        std::cerr);
  });
}
