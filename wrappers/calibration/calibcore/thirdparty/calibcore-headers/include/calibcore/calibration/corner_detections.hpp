// The corners a calibration target's detection found in one image: three
// index-parallel lists (pixel position, target corner id, and the search
// radius of the corner's sub-pixel refinement in pixels).
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

namespace calibcore {

struct CornerDetections {
  std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>> corners;
  std::vector<int32_t> corner_ids;
  std::vector<double> radii;

  void clear() {
    corners.clear();
    corner_ids.clear();
    radii.clear();
  }
  void add(const Eigen::Vector2d &corner, int32_t id, double radius) {
    corners.push_back(corner);
    corner_ids.push_back(id);
    radii.push_back(radius);
  }
  size_t size() const { return corners.size(); }
  bool empty() const { return corners.empty(); }
};

}  // namespace calibcore
