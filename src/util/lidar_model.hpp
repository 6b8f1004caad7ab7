// Lidar model names of the calibration document and of recordings.
#pragma once

#include <string>

namespace util {

// "Livox MID-70" 0, "Ouster OS0-64" 1, "Hesai PandarXT-32" 2, "RoboSense M1" 3,
// "RoboSense M1 XYZIRT" 4; exact and case-sensitive, any other name raises
// "Unknown lidar model `%s`.".
int lidarModelFromName(const std::string &name);

}  // namespace util

// Callers name it without a namespace.
using util::lidarModelFromName;
