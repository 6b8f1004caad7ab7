// quorvex_replay, the main command: see synthetic/replay_run.hpp.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "synthetic/replay_run.hpp"

int main(int argc, char **argv) {
  try {
    return synthetic::runReplayTool(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                    std::cerr);
  } catch (const std::exception &e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
