/*
 * Resolves data set names to folders, with the environment variable taking precedence, and ends
 * the program with status 2 when one is missing.
 */
#include "support/data_sets.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace quorvex_bench {

std::string dataDir() {
  if (const char *env = std::getenv("QUORVEX_DATA_DIR")) return env;
  return QUORVEX_DEFAULT_DATA_DIR;
}

void dataMissing(const std::string &what) {
  std::fprintf(
      stderr,
      "Quorvex error: %s (data folder %s; set QUORVEX_DATA_DIR to the folder that holds it)\n",
      what.c_str(), dataDir().c_str());
  std::exit(2);
}

std::string requireDataSet(const std::string &name) {
  const std::filesystem::path path = std::filesystem::path(dataDir()) / name;
  // With ec the check does not throw, so a path that cannot be examined counts as missing too.
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) dataMissing("benchmark data set missing: " + name);
  return path.string();
}

}  // namespace quorvex_bench
