// Where the benchmarks find the real sensor data. Like the tests, they read
// the environment variable QUORVEX_DATA_DIR at run time and fall back to the
// folder configured at build time.
#pragma once

#include <string>

namespace quorvex_bench {

// Folder of the real sensor data ("euroc-v1-01-start", ...).
std::string dataDir();

// Path of one data set below dataDir(). A benchmark without its data measures
// nothing, so a missing set ends the program with a message naming the folder
// and a non-zero exit status.
std::string requireDataSet(const std::string &name);

// Ends the program as requireDataSet does, for data that are present but
// incomplete or unreadable.
[[noreturn]] void dataMissing(const std::string &what);

}  // namespace quorvex_bench
