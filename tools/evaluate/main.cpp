// quorvex_evaluate: see synthetic/tools.hpp.
#include <iostream>
#include <string>
#include <vector>

#include "synthetic/tools.hpp"

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return synthetic::runEvaluateTool(args, std::cout, std::cerr);
}
