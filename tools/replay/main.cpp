// quorvex_replay, the main command: see tools/common/replay_run.hpp.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "synthetic/sample.hpp"
#include "tools/common/replay_run.hpp"

int main(int argc, char **argv) {
  try {
    return tools::runReplayTool(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                std::cerr, synthetic::ensureSample);
  } catch (const std::exception &e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
