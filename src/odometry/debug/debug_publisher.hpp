// An optional debugging sink of a VIO run. The engine ships no
// implementation: components keep a borrowed pointer, publish only while it
// is set and rely on nothing it does. Every call comes from the thread that
// processes synchronised samples. The operations do nothing by default, so
// a sink overrides only what it wants to see.
#pragma once

#include <vector>

#include <Eigen/Core>

namespace odometry {

class DebugPublisher {
 public:
  virtual ~DebugPublisher();

  // World points, e.g. the anchors matched by the stereo EKF initialisation.
  virtual void publishPoints(const std::vector<Eigen::Vector3f> &points);
  // A camera-to-world pose (column-major 4x4).
  virtual void publishPose(const Eigen::Matrix4f &cameraToWorld);
};

}  // namespace odometry
