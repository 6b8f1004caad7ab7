// Shared helpers of the unit tests.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace quorvex_test {

// Folder of the real sensor data ("euroc-v1-01-start", ...). The environment
// variable QUORVEX_DATA_DIR overrides the configured location.
std::string dataDir();

// Path of one data set below dataDir(), or "" when it is missing.
std::string requireDataSet(const std::string &name);

// True when a missing data set fails the test instead of skipping it: in CI
// (the environment variable CI set, as CI services do), when
// QUORVEX_REQUIRE_DATA is set, or when the data folder exists (a set missing
// from it is misplaced). Only a checkout without any data skips.
bool dataRequired();

// The message of a missing data set, naming the folder looked in.
std::string missingDataMessage(const std::string &name);

// True when every program starts (`-version` succeeds), e.g. {"ffmpeg",
// "ffprobe"}.
bool programsAvailable(const std::vector<std::string> &programs);

// True when a missing program fails the test instead of skipping it: in CI
// (the environment variable CI set), as for the data sets.
bool programsRequired();

// The message of missing programs, naming them.
std::string missingProgramsMessage(const std::vector<std::string> &programs);

// Root of the source tree.
std::string sourceDir();

// The what() text of the exception the call raises, or "" when it returns.
std::string errorOf(const std::function<void()> &call);

// An 8-bit grey image read from a PNG file (LodePNG; OpenCV's image codecs
// drag a long chain of shared libraries into every test process). Colour PNGs
// are converted to grey. Throws when the file cannot be read.
cv::Mat readGrayPng(const std::string &path);

// A fresh empty folder below the system temporary folder, removed at exit.
std::string makeTempDir(const std::string &prefix = "quorvex-test");

// The process ids of the children (zombies included) of process `parent`
// (0: this process) whose program is `program`, e.g. "ffmpeg". Read from
// every process's stat: a thread's /proc children list misses running
// children.
std::set<int> childrenNamed(const std::string &program, int parent = 0);

}  // namespace quorvex_test

// Use at the top of a test body or SetUp, e.g. QUORVEX_REQUIRE_PROGRAMS("ffmpeg"):
// when a program does not start the test fails in CI (see programsRequired)
// and is skipped elsewhere.
#define QUORVEX_REQUIRE_PROGRAMS(...)                                      \
  if (!quorvex_test::programsAvailable({__VA_ARGS__})) {                   \
    if (quorvex_test::programsRequired()) {                                \
      GTEST_FAIL() << quorvex_test::missingProgramsMessage({__VA_ARGS__}); \
    } else {                                                               \
      GTEST_SKIP() << quorvex_test::missingProgramsMessage({__VA_ARGS__}); \
    }                                                                      \
  }

// Use at the top of a test body or SetUp: when the data set is absent the
// test fails where data is required (see dataRequired) and is skipped elsewhere.
#define QUORVEX_REQUIRE_DATA(var, name)                       \
  const std::string var = quorvex_test::requireDataSet(name); \
  if (var.empty()) {                                          \
    if (quorvex_test::dataRequired()) {                       \
      GTEST_FAIL() << quorvex_test::missingDataMessage(name); \
    } else {                                                  \
      GTEST_SKIP() << quorvex_test::missingDataMessage(name); \
    }                                                         \
  }
