// quorvex_synthesize: see synthetic/synthesize_tool.hpp.
#include <iostream>
#include <string>
#include <vector>

#include "synthetic/synthesize_tool.hpp"

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return synthetic::runSynthesizeTool(args, std::cout, std::cerr);
}
