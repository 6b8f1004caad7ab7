// A key frame of the SLAM map: its poses, time, odometry predecessor and
// dense point cloud.
//
// The map owns every key frame it holds; callers get references or pointers
// that stay valid until the key frame is removed or the map is cleared.
// `previous` points at another record of the same map (not owned). The point
// cloud is shared with whoever produced it (the mapper output).
#pragma once

#include <cstdint>
#include <memory>

#include "util/point_cloud.hpp"
#include "util/se3.hpp"

namespace slam {

struct KeyFrame {
  // The key in the map.
  int32_t id = 0;
  // Copied from the odometry output that produced the key frame (-1 from the
  // factor-graph key-frame creator); carried along, not persisted.
  int32_t frameTag = 0;
  // Seconds.
  double time = 0.0;
  // The pose as the odometry gave it when the key frame was created.
  util::SE3d odometryPose;
  // Key-frame to map coordinates; what optimisation, loop closure and ICP
  // change. Translation and quaternion (x, y, z, w) are each contiguous, so
  // optimisers register them as two parameter blocks.
  util::SE3d pose;
  // The preceding key frame of the odometry chain, or null.
  KeyFrame *previous = nullptr;
  // Dense points in key-frame coordinates; may be null.
  std::shared_ptr<util::PointCloud> pointCloud;
};

}  // namespace slam
