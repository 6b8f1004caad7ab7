/*
 * Finds the data and programs the tests depend on, decides whether their absence is a failure, and
 * supplies small file, exception and process helpers. The header's macros drive the first part: a
 * test asks for a data set or program, and when it is missing dataRequired() or programsRequired()
 * chooses between fail and skip while a message function builds the text. Apart from the
 * mutex-guarded list of temporary folders, which are removed at exit, the functions keep no state
 * of their own between calls.
 */
#include "support/test_support.hpp"

#include "test_paths.hpp"

#include "util/child_process.hpp"

#include <lodepng.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

namespace quorvex_test {
namespace fs = std::filesystem;

std::string dataDir() {
  if (const char *env = std::getenv("QUORVEX_DATA_DIR")) return env;
  return QUORVEX_DATA_DIR;
}

std::string requireDataSet(const std::string &name) {
  const fs::path path = fs::path(dataDir()) / name;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return "";
  return path.string();
}

namespace {
// An environment variable that is set to anything but "", "0" or "false".
bool environmentFlag(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr) return false;
  const std::string text = value;
  return !text.empty() && text != "0" && text != "false";
}
}  // namespace

bool dataRequired() {
  if (environmentFlag("CI") || environmentFlag("QUORVEX_REQUIRE_DATA")) return true;
  std::error_code ec;
  return fs::is_directory(dataDir(), ec);
}

bool programsAvailable(const std::vector<std::string> &programs) {
  for (const std::string &program : programs) {
    if (!util::programAvailable(program)) return false;
  }
  return true;
}

bool programsRequired() { return environmentFlag("CI"); }

std::string missingProgramsMessage(const std::vector<std::string> &programs) {
  std::string names;
  for (const std::string &program : programs) names += (names.empty() ? "" : ", ") + program;
  return "program missing or not starting: " + names + " (required in CI)";
}

std::string missingDataMessage(const std::string &name) {
  return "test data set missing: " + name + " in " + dataDir() +
         " (set QUORVEX_DATA_DIR to the folder that holds it)";
}

std::string errorOf(const std::function<void()> &call) {
  try {
    call();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "";
}

cv::Mat readGrayPng(const std::string &path) {
  std::vector<unsigned char> pixels;
  unsigned width = 0, height = 0;
  const unsigned error = lodepng::decode(pixels, width, height, path, LCT_GREY, 8);
  if (error) {
    throw std::runtime_error("cannot read " + path + ": " + lodepng_error_text(error));
  }
  cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC1);
  // The decoder was asked for one byte per pixel and a newly allocated Mat has no row padding, so
  // all rows copy as one block.
  std::copy(pixels.begin(), pixels.end(), image.data);
  return image;
}

std::string sourceDir() { return QUORVEX_SOURCE_DIR; }

namespace {
struct TempDirs {
  std::mutex mutex;
  std::vector<fs::path> paths;
  // Runs when statics are destroyed at normal exit. The error code keeps a failed removal from
  // throwing out of the destructor, and the remaining folders are still tried.
  ~TempDirs() {
    std::error_code ec;
    for (const auto &p : paths) fs::remove_all(p, ec);
  }
};
TempDirs &tempDirs() {
  static TempDirs dirs;
  return dirs;
}
}  // namespace

std::string makeTempDir(const std::string &prefix) {
  std::random_device rd;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / (prefix + "-" + std::to_string(rd()));
    std::error_code ec;
    // False without an error means the name is taken, so another random name is tried. A folder is
    // listed for removal only when this call made it.
    if (fs::create_directory(candidate, ec)) {
      auto &dirs = tempDirs();
      std::lock_guard<std::mutex> lock(dirs.mutex);
      dirs.paths.push_back(candidate);
      return candidate.string();
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

std::set<int> childrenNamed(const std::string &program, int parent) {
  std::set<int> children;
  const pid_t self = parent != 0 ? parent : getpid();
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
    // "PID (COMM) STATE PPID ...": COMM may hold spaces and parentheses.
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    if (!std::getline(file, stat)) continue;
    const size_t open = stat.find(" (");
    // The last ") " ends COMM: in "42 (a) b) S 7" the name is "a) b", followed by state S and
    // parent 7.
    const size_t close = stat.rfind(") ");
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    int parentOf = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &parentOf) != 1 || parentOf != self) {
      continue;
    }
    // Linux cuts COMM to 15 characters, so a longer program name matches nothing. stoi reads the
    // leading PID and stops at the space.
    if (stat.substr(open + 2, close - open - 2) == program) children.insert(std::stoi(stat));
  }
  return children;
}

}  // namespace quorvex_test
