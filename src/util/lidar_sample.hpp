// One lidar scan as it travels from the input to the odometry and SLAM sides.
//
// A plain copyable record; queues and pools hold it by shared pointer. An
// all-zero value is a valid empty scan.
#pragma once

#include <cstdint>
#include <vector>

namespace util {

struct LidarSample {
  struct Point {
    // Metres, in the lidar's frame.
    float x = 0, y = 0, z = 0;
    // Seconds.
    double time = 0;
    float reflectivity = 0;
    float intensity = 0;
    // False for placeholders that fill the gaps between laser rings.
    bool valid = false;
  };

  // Lidar model code (lidarModelFromName), also the lidar's kind in the
  // calibration.
  int32_t model = 0;
  // Scan time, seconds.
  double time = 0;
  // Time of the latest point, seconds.
  double endTime = 0;
  std::vector<Point> points;
};

}  // namespace util
