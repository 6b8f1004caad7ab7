// Turns the sliding-window map of the factor-graph VIO into the per-frame
// odometry output: the newest key frame's pose, velocity and biases, the
// bias-corrected rates of the latest sample, a pose trail of the older key
// frames and a point cloud of the map points the newest key frame sees.
//
// The driver calls resetOutput first for every frame, currentPose right after
// a key frame was begun and convert after its step. The trail and point
// vectors come from two named pools of 100 vectors each ("AFT SLAM pose trail
// store", "AFT SLAM point cloud store"); a vector is reused once no output
// holds it, and exhausting a pool is an error.
//
// Owned by the VIO driver; one thread. The key-frame creator (which knows the
// feature track of each map point) is borrowed and must outlive it.
#pragma once

#include <array>
#include <memory>

#include <Eigen/Core>

namespace odometry {
class Output;
}
namespace slam {
class Map;
struct KeyFrame;
}  // namespace slam

namespace aft {

class KeyFrameCreator;

class OutputConverter {
 public:
  virtual ~OutputConverter();
  // odometry::outputInit.
  virtual void resetOutput(odometry::Output &output) = 0;
  // Fills the output from `keyFrame` (the newest committed key frame) and the
  // latest sample's rates (configured biases already subtracted). With
  // `failed` only time, pose, state 3 (lost) and quality 0 are written;
  // without `tracking` only time, pose and state 0.
  virtual void convert(const slam::Map &map, const slam::KeyFrame &keyFrame,
                       const std::array<float, 3> &gyroscope,
                       const std::array<float, 3> &accelerometer, bool tracking, bool failed,
                       odometry::Output &output) = 0;
  // The key frame's map position and world-to-IMU orientation (w, x, y, z).
  virtual void currentPose(const slam::KeyFrame &keyFrame, Eigen::Vector3d &position,
                           Eigen::Vector4d &orientation) const = 0;
};

std::unique_ptr<OutputConverter> createOutputConverter(const KeyFrameCreator &keyFrameCreator);

}  // namespace aft
