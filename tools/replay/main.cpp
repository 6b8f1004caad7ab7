// quorvex_replay, the main command: see tools/common/replay_run.hpp.
#include <iostream>
#include <string>
#include <vector>

#include "synthetic/sample.hpp"
#include "tools/common/interruption.hpp"
#include "tools/common/replay_run.hpp"

// Runs the replay as a callable given to runProgram, whose result is the exit status.
int main(int argc, char **argv) {
  return tools::runProgram([&] {
    // The two sample functions are passed as callables and not called here.
    return tools::runReplayTool(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                std::cerr, synthetic::ensureSample, synthetic::longestSample);
  });
}
