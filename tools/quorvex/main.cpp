// quorvex: see tools/common/self_check_tool.hpp.
#include <string>
#include <vector>

#include "tools/common/self_check_tool.hpp"

// Hands over the arguments without the program name; the result is the exit status.
int main(int argc, char **argv) {
  return tools::runSelfCheckProgram(std::vector<std::string>(argv + 1, argv + argc));
}
