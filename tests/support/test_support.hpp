// Shared helpers of the unit tests.
#pragma once

#include <functional>
#include <string>

#include <opencv2/core.hpp>

namespace quorvex_test {

// Folder of the real sensor data ("euroc-v1-01-start", ...). The environment
// variable QUORVEX_DATA_DIR overrides the configured location.
std::string dataDir();

// Path of one data set below dataDir(); skips the calling test when the data
// set is missing so that a checkout without the data still runs the rest.
std::string requireDataSet(const std::string &name);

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

}  // namespace quorvex_test

// Use at the top of a test body: skips the test when the data set is absent.
#define QUORVEX_REQUIRE_DATA(var, name)                       \
  const std::string var = quorvex_test::requireDataSet(name); \
  if (var.empty()) GTEST_SKIP() << "test data set missing: " << name
