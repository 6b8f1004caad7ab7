// Grey frames of the real EuRoC stereo rig (752 x 480, standing still).
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace tracker_test {

// Frame `index` (0-based, in data.csv order) of "cam0" or "cam1"; empty when missing.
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
  return cv::imread(folder + "/data/" + files[index], cv::IMREAD_GRAYSCALE);
}

}  // namespace tracker_test
