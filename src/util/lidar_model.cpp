/*
 * Looks a lidar name up in a table whose positions are the model codes.
 */
#include "util/lidar_model.hpp"

#include "util/logging.hpp"

namespace util {

int lidarModelFromName(const std::string &name) {
  // Append new names at the end; inserting one shifts later codes.
  static const char *const names[] = {"Livox MID-70", "Ouster OS0-64", "Hesai PandarXT-32",
                                      "RoboSense M1", "RoboSense M1 XYZIRT"};
  for (int i = 0; i < static_cast<int>(sizeof(names) / sizeof(names[0])); ++i) {
    if (name == names[i]) return i;
  }
  throwError("Unknown lidar model `%s`.", name.c_str());
}

}  // namespace util
