// Grey frames of the real EuRoC stereo rig (752 x 480, standing still).
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"
namespace tracker_test {

// Frame `index` (0-based, in data.csv order) of "cam0" or "cam1"; empty when the
// list is shorter, an error when the listed file cannot be read.
inline cv::Mat loadEurocFrame(const std::string &dataSet, const std::string &camera, size_t index) {
  const std::string folder = dataSet + "/mav0/" + camera;
  std::ifstream list(folder + "/data.csv");
  std::string line;
  std::vector<std::string> files;
  while (std::getline(list, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string file = line.substr(line.find(',') + 1);
    while (!file.empty() && (file.back() == '\r' || file.back() == ' ')) file.pop_back();
    files.push_back(file);
  }
  if (index >= files.size()) return cv::Mat();
  return quorvex_test::readGrayPng(folder + "/data/" + files[index]);
}

}  // namespace tracker_test
