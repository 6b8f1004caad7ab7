// The interface through which a visual-positioning handler would reach the
// EKF session: pose resets, heading and speed updates, VPS visual updates,
// frames it wants kept in the trail and barometer references. This build
// creates no VPS handler, so nothing calls it yet; the session implements it.
#pragma once

#include <optional>
#include <vector>

#include <Eigen/Core>

namespace tracker {
class Frame;
}

namespace odometry {

struct FrameVisualization;
struct VpsSample;

class VpsHandler {
 public:
  class Callbacks {
   public:
    virtual ~Callbacks() = default;
    // Orientation (w, x, y, z), world to IMU; k = -1 the current pose.
    virtual void setPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                         int k) = 0;
    // Heading (degrees) of an IMU-frame axis of pose k (EKF::headingUpdateForAxis).
    virtual void headingUpdate(double headingDegrees, const Eigen::Vector3d &axis, double variance,
                               int k, double gateFactor) = 0;
    virtual void horizontalSpeedUpdate(double speed, double variance) = 0;
    // True when the VPS update applied (code 0).
    virtual bool vpsVisualUpdate(const VpsSample &sample,
                                 const std::vector<const tracker::Frame *> &frames,
                                 FrameVisualization *visualization) = 0;
    virtual void keepFrame(int frameNumber, std::optional<int> releaseBefore) = 0;
    virtual void addAltitudeReference(double time, double altitude, double varianceScale) = 0;
  };

  virtual ~VpsHandler() = default;
};

}  // namespace odometry
