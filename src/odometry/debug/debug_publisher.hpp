// An optional debugging sink of a VIO run. The engine holds no
// implementation: an application derives from DebugPublisher, overrides the
// hooks it cares about (every hook does nothing by default) and connects it
// through odometry::DebugAPI. Components keep the pointer (never owned),
// publish only while it is set and use nothing it returns, so a run behaves
// the same with or without a publisher.
//
// Every call comes from the thread that processes synchronised samples,
// under the control object's mutex, unless the caller documents otherwise.
// Arguments are valid only during the call; the closures given to publish
// own copies of what they record and may run later on another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace util {
class GnssConverter;
struct PointCloud;
class ColorArray;
}  // namespace util

namespace tracker {
class FrameSet;
}

namespace vps {
class AltitudeService;
}

namespace odometry {

class VioAdapter;
struct HeadingSample;
struct VelocitySample;
struct FrameVisualization;

class DebugPublisher {
 public:
  // What the closures given to publish record: the time of the latest
  // measurement of each kind (-1 while none).
  struct Output {
    double frameTime = -1;
    double magnetometerTime = -1;
    double headingTime = -1;
    double velocityTime = -1;
    double speedTime = -1;
    double externalPositionTime = -1;
    double externalAltitudeTime = -1;
    double externalOrientationTime = -1;
    double altitudeTime = -1;
    double vpsTime = -1;
  };

  // Defined out of line: the one vtable lives in debug_publisher.cpp.
  virtual ~DebugPublisher();

  virtual void setGnssConverter(const util::GnssConverter &converter) { (void)converter; }
  virtual void publishFrame(double time, const VioAdapter &adapter,
                            const tracker::FrameSet &frameSet,
                            std::shared_ptr<const vps::AltitudeService> altitudeService) {
    (void)time, (void)adapter, (void)frameSet, (void)altitudeService;
  }
  // Both in IMU axes with the biases removed.
  virtual void publishImu(double time, const Eigen::Vector3f &angularVelocity,
                          const Eigen::Vector3f &acceleration) {
    (void)time, (void)angularVelocity, (void)acceleration;
  }
  // Directions of the measured and of the expected field.
  virtual void publishMagnetometer(double time, const Eigen::Vector3f &measured,
                                   const Eigen::Vector3f &expected) {
    (void)time, (void)measured, (void)expected;
  }
  virtual void publishMotion(const Eigen::Vector3f &angularVelocity,
                             const Eigen::Vector3f &acceleration) {
    (void)angularVelocity, (void)acceleration;
  }
  // kind 1: a raw lidar scan, 0 otherwise; colours may be null.
  virtual void publishPointCloud(int32_t index, const util::PointCloud &cloud,
                                 const util::ColorArray *colors, int32_t kind) {
    (void)index, (void)cloud, (void)colors, (void)kind;
  }
  // Orientation quaternions (w, x, y, z), world to IMU.
  virtual void publishPose(double time, const Eigen::Vector3d &position,
                           const Eigen::Vector4d &orientation) {
    (void)time, (void)position, (void)orientation;
  }
  virtual void publishPoseSample(const Eigen::Vector3d &position,
                                 const Eigen::Vector4d &orientation) {
    (void)position, (void)orientation;
  }
  virtual void publishVelocitySample(const VelocitySample &sample,
                                     const Eigen::Vector3d &ekfPosition) {
    (void)sample, (void)ekfPosition;
  }
  virtual void publishHeading(double time, const HeadingSample &sample,
                              const Eigen::Vector3f &values) {
    (void)time, (void)sample, (void)values;
  }
  virtual void publishState(const Eigen::VectorXd &mean, const Eigen::MatrixXd &covariance) {
    (void)mean, (void)covariance;
  }
  virtual void publish(std::function<void(Output &)> record) { (void)record; }

  // Hooks of the map update and the frame loop.
  virtual void clear() {}
  // A key-frame camera pose (world to camera, 4x4).
  virtual void publishKeyFramePose(const Eigen::Matrix4d &worldToCamera) { (void)worldToCamera; }
  virtual void endFrame() {}
  virtual void publishTrackingState(int32_t state) { (void)state; }
  virtual void publishVisualization(int32_t frameNumber, const FrameVisualization &record) {
    (void)frameNumber, (void)record;
  }

  // Hooks of the stereo EKF initialisation: the matched world points and the
  // camera-to-world pose (column-major 4x4) it found.
  virtual void publishPoints(const std::vector<Eigen::Vector3f> &points);
  virtual void publishPose(const Eigen::Matrix4f &cameraToWorld);
};

}  // namespace odometry
