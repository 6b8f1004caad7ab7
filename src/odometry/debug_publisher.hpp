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

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "odometry/fusion/barometer_debug_state.hpp"
#include "odometry/sync/sensor_samples.hpp"

namespace util {
class GnssConverter;
struct PointCloud;
class ColorArray;
}  // namespace util

namespace tracker {
class FrameSet;
struct TrackerVisualization;
}  // namespace tracker

namespace vps {
class AltitudeService;
}

namespace slam {
struct PoseSampleMaybeWgs;
}

namespace odometry {

class VioAdapter;
struct HeadingSample;
struct VelocitySample;
struct SyncedSample;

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

    // Tracking quality at its latest status step: the six component
    // qualities (initialisation, visual tracks, pose trail, track support,
    // tilt, data gaps), their product and the time (-1 while none); degraded
    // is set when that step ended in DEGRADED from TRACKING or DEGRADED.
    std::array<float, 6> trackingQualityComponents{};
    float trackingQuality = -1;
    double trackingQualityTime = -1;
    bool trackingDegraded = false;
    // The matched pairs of the latest pose-trail comparison as IMU-to-world
    // poses: current and previous trail pose, alternating.
    std::vector<Eigen::Matrix4f> poseTrailMatches;
    // Standard-atmosphere altitude of the latest pressure sample.
    double barometerTime = -1;
    double standardAtmosphereAltitude = 0;
    // Barometer fusion: the altitude of the latest barometer sample (or of the
    // altitude input standing in for it), the latest altitude input, and the
    // bias filter's state while it is ready.
    std::optional<AltitudeSample> barometerAltitude;
    std::optional<AltitudeSample> rawAltitude;
    std::optional<BarometerDebugState> barometerBias;
  };

  virtual ~DebugPublisher() = default;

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
  // World points, e.g. the anchors matched by the stereo EKF initialisation.
  virtual void publishPoints(const std::vector<Eigen::Vector3f> &points) { (void)points; }
  // A camera-to-world pose (column-major 4x4).
  virtual void publishPose(const Eigen::Matrix4f &cameraToWorld) { (void)cameraToWorld; }

  // Hooks of the map update and the frame loop.
  // A released sample that carries a frame set, before the back end sees it,
  // with the pose inputs and the times of the triggers released with it.
  virtual void beginFrame(const SyncedSample &sample,
                          const std::vector<slam::PoseSampleMaybeWgs> &poses,
                          const std::vector<double> &triggerTimes) {
    (void)sample, (void)poses, (void)triggerTimes;
  }
  virtual void clear() {}
  // A key-frame camera pose (world to camera, 4x4).
  virtual void publishKeyFramePose(const Eigen::Matrix4d &worldToCamera) { (void)worldToCamera; }
  virtual void endFrame() {}
  virtual void publishTrackingState(int32_t state) { (void)state; }
  // The visualisation record a frame set carries, after the frame is done.
  virtual void publishVisualization(int32_t frameNumber,
                                    const tracker::TrackerVisualization &record) {
    (void)frameNumber, (void)record;
  }
};

}  // namespace odometry
