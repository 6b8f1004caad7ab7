// One camera's frame of a frame set, as the geometric checks of feature
// tracking read it: the camera model that projects its pixels and the
// extrinsic transform of its camera.
#pragma once

#include <memory>

#include <Eigen/Core>

#include "tracker/camera.hpp"

namespace tracker {

class Frame {
 public:
  virtual ~Frame() = default;

  // Transform taking IMU coordinates into this frame's camera coordinates.
  // The transform from camera-A into camera-B coordinates is therefore
  // B.imuToCamera() * A.imuToCamera().inverse().
  virtual Eigen::Matrix4d imuToCamera() const = 0;

  // Camera model used to project the frame's pixels.
  std::shared_ptr<const Camera> camera;
};

}  // namespace tracker
