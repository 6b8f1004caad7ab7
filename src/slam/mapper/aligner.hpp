// Depth re-projection for the mapping output: maps every sample of a depth
// image into a target camera of the same key frame and draws it as a small
// square, the nearest surface winning where squares overlap.
//
// Built once per target camera (the per-pixel rays are the costly part) and
// then only read, so one aligner may serve several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "quorvex/mapping.hpp"

namespace slam {

class Aligner {
 public:
  // transform: depth-camera coordinates to target-camera coordinates.
  Aligner(std::shared_ptr<const quorvex::Camera> depthCamera, const Eigen::Matrix4d &transform,
          int targetWidth, int targetHeight, int depthWidth, int depthHeight);

  // A 16-bit depth frame of the target size with the target's pose and the
  // depth frame's scale. Samples of depth 0, without a ray, behind the target
  // camera, beyond the 16-bit range or projecting outside the target leave
  // the target as it is. A depth image of another size than the aligner was
  // built for fails an internal check.
  std::shared_ptr<quorvex::mapping::Frame> align(const quorvex::mapping::Frame &target,
                                                 const quorvex::mapping::Frame &depth) const;

  int radiusX() const { return radiusX_; }
  int radiusY() const { return radiusY_; }

 private:
  std::shared_ptr<const quorvex::Camera> depthCamera_;
  // Normalised coordinates (x/z, y/z) per depth pixel, index y * depthWidth + x;
  // (-1, -1) for a pixel without a forward ray.
  std::vector<std::pair<double, double>> rays_;
  Eigen::Matrix4d transform_;
  int targetWidth_, targetHeight_, depthWidth_, depthHeight_;
  int radiusX_ = 0, radiusY_ = 0;
};

}  // namespace slam
