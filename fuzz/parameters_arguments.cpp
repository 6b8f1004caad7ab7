// The argument-list readers (configuration parameters, then the replay's
// options) on arbitrary items: the input is cut into items at newlines.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "parameters/command_line.hpp"
#include "parameters/parameter_reader.hpp"
#include "parameters/parameters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::istringstream text(std::string(reinterpret_cast<const char *>(data), size));
  std::vector<std::string> items = {"program"};
  for (std::string item; std::getline(text, item);) items.push_back(item);
  std::vector<const char *> argv;
  for (const std::string &item : items) argv.push_back(item.c_str());
  const int argc = static_cast<int>(argv.size());

  odometry::Parameters parameters;
  QUORVEX_FUZZ_RUN(readParametersArguments(parameters, argc, argv.data()));
  // The help listing would flood the output; a request for it is a result.
  CommandLineParameters target;
  std::streambuf *const out = std::cout.rdbuf(nullptr);
  QUORVEX_FUZZ_RUN(parseCommandLineParameters(target, argc, argv.data(), true));
  std::cout.rdbuf(out);
  return 0;
}
