// A point cloud: positions with optional normals and colours (empty, or one
// per position) and the centroid of the positions.
//
// The record is shared by the depth frames, the point-cloud consumers and the
// SLAM key frames.
#pragma once

#include <vector>

#include <Eigen/Core>

#include "util/color_array.hpp"

namespace util {

struct PointCloud {
  std::vector<Eigen::Vector3f> points;
  std::vector<Eigen::Vector3f> normals;
  ColorArray colors;
  Eigen::Vector3f centroid = Eigen::Vector3f::Zero();
};

}  // namespace util
