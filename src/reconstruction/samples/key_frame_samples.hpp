// The point samples of one key frame: its point cloud moved into the world,
// filtered by distance and colour, each point marked with the key frame when
// its colour image sees it.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "quorvex/camera.hpp"
#include "quorvex/mapping.hpp"
#include "reconstruction/samples/point_sample.hpp"

namespace reconstruction {

// Where a key frame's colour image lies; without a camera no point is seen.
struct ColorView {
  const quorvex::Camera *camera = nullptr;
  // World to colour camera.
  Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
  int32_t imageWidth = -1;
  int32_t imageHeight = -1;

  // The point, in world coordinates, projects inside the image.
  bool sees(const Eigen::Vector3f &p) const;
};

// Appends the samples of `cloud`, whose points are in the coordinates of the
// camera at `cameraToWorld`. Points nearer than reconstructionMinDepth or
// farther than reconstructionMaxDepth are left out (the limits are kept).
// With texturing, a point that `color` sees gets `keyFrameId`, and a coloured
// point it does not see loses its colour; reconstructionDropUncolored leaves
// out coloured points that end up black. Normals of the cloud face the camera.
void appendKeyFrameSamples(const quorvex::mapping::PointCloud &cloud,
                           const Eigen::Matrix4d &cameraToWorld, const ColorView &color,
                           int32_t keyFrameId, const odometry::ParametersSlam &parameters,
                           std::vector<PointSample> &samples);

}  // namespace reconstruction
