/*
 * Fills an odometry output from one key frame, the map around it and the latest sample's rates.
 * convert writes time and pose first and returns early for a failed or non-tracking step; only a
 * tracking step goes on to the inertial state, the pose trail and the point cloud. The early
 * returns leave the remaining fields untouched, which is why resetOutput has to come before it.
 * Trail and point vectors are drawn from pools, and the borrowed key-frame creator supplies the
 * feature track behind each map point.
 */
#include "aft/output/output_converter.hpp"

#include <vector>

#include "aft/key_frames/key_frame_creator.hpp"
#include "aft/output/orientation_order.hpp"
#include "odometry/output/output.hpp"
#include "slam/camera/camera.hpp"
#include "slam/map/map.hpp"
#include "util/allocator.hpp"

namespace aft {

OutputConverter::~OutputConverter() = default;

namespace {

// Feature status codes of the point cloud.
constexpr int32_t TRACKED_POINT = 1;
constexpr int32_t UNTRACKED_POINT = 3;

class OutputConverterImpl : public OutputConverter {
 public:
  explicit OutputConverterImpl(const KeyFrameCreator &keyFrameCreator)
      : keyFrameCreator_(keyFrameCreator),
        poseTrailPool_("AFT SLAM pose trail store"),
        pointCloudPool_("AFT SLAM point cloud store") {}

  void resetOutput(odometry::Output &output) override { odometry::outputInit(output); }

  void convert(const slam::Map &map, const slam::KeyFrame &keyFrame,
               const std::array<float, 3> &gyroscope, const std::array<float, 3> &accelerometer,
               bool tracking, bool failed, odometry::Output &output) override {
    output.time = keyFrame.time;
    output.setPosition(keyFrame.pose.translation);
    output.setOrientation(toOutputOrientation(keyFrame.pose.rotation));
    // Tested before `tracking`, so a failure is reported as state 3 whatever `tracking` says.
    if (failed) {
      output.trackingState = 3;
      output.trackingQuality = 0.0f;
      return;
    }
    if (!tracking) {
      output.trackingState = 0;
      return;
    }
    output.trackingState = 2;
    // A key frame may have no velocity-bias state, as in odometry-free mapping. The velocity, bias
    // and rate fields then keep their reset values.
    if (map.hasKeyFrameImuState(keyFrame.id)) writeInertialState(map, keyFrame, gyroscope,
                                                                 accelerometer, output);

    std::shared_ptr<odometry::Output::PoseTrail> trail = poseTrailPool_.next();
    // A reused vector can still hold the poses of an earlier output.
    trail->clear();
    for (const auto &entry : map.keyFramesReversed()) {
      const slam::KeyFrame &older = entry.second;
      // The current key frame's pose is already the output's main pose, so the trail leaves it
      // out.
      if (older.id == keyFrame.id) continue;
      odometry::Output::PoseTrailPose pose;
      pose.time = older.time;
      pose.frameNumber = older.frameTag;
      pose.position = older.pose.translation;
      pose.orientation = toOutputOrientation(older.pose.rotation);
      trail->push_back(pose);
    }
    output.setPoseTrail(std::move(trail));

    output.pointCloud = pointCloudPool_.next();
    std::vector<odometry::PointFeature> &points = *output.pointCloud;
    points.clear();
    for (const slam::MapPointObservation &observation : map.observations(keyFrame.id)) {
      if (observation.keyPoints.empty()) continue;
      // Only the first key point is used, so a map point seen by several cameras still gives one
      // feature.
      const slam::ObservationKeyPoint &keyPoint = observation.keyPoints.front();
      Eigen::Vector2f pixel;
      // Stored key points are in the camera model's coordinates. One that the model cannot turn
      // into a pixel is dropped from the cloud.
      if (!map.camera(keyPoint.cameraId)
               .model->modelToPixel(Eigen::Vector2f(keyPoint.x, keyPoint.y), pixel)) {
        continue;
      }
      odometry::PointFeature point;
      const int32_t track = keyFrameCreator_.trackIdOfMapPoint(observation.mapPointId);
      // Negative ids keep points without a track apart from track ids, which start at 1. Map point
      // 57 with track -1 gets id -57 and status 3; with track 12 it gets id 12 and status 1.
      point.id = track < 1 ? -observation.mapPointId : track;
      point.status = track < 1 ? UNTRACKED_POINT : TRACKED_POINT;
      point.pixelX = pixel.x();
      point.pixelY = pixel.y();
      point.position = map.mapPoint(observation.mapPointId).position;
      points.push_back(point);
    }
  }

  // Uses the same conversion as convert, so a pose read before the step and one in the output
  // follow the same convention.
  void currentPose(const slam::KeyFrame &keyFrame, Eigen::Vector3d &position,
                   Eigen::Vector4d &orientation) const override {
    position = keyFrame.pose.translation;
    orientation = toOutputOrientation(keyFrame.pose.rotation);
  }

 private:
  static void writeInertialState(const slam::Map &map, const slam::KeyFrame &keyFrame,
                                 const std::array<float, 3> &gyroscope,
                                 const std::array<float, 3> &accelerometer,
                                 odometry::Output &output) {
    const slam::KeyFrameImuState &state = map.keyFrameImuState(keyFrame.id);
    // No uncertainty is taken from the map: the velocity covariance and the second argument of
    // each setter below are zero.
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    output.setVelocity(state.velocity);
    output.setVelocityCovariance(Eigen::Matrix3d::Zero());
    output.setAccelerometerBias(state.accelerometerBias, zero);
    output.setGyroscopeBias(state.gyroscopeBias, zero);
    output.setAccelerometerTransform(Eigen::Vector3d::Ones(), zero);
    const Eigen::Vector3f a(accelerometer[0], accelerometer[1], accelerometer[2]);
    const Eigen::Vector3f w(gyroscope[0], gyroscope[1], gyroscope[2]);
    // The two rates end up in different axes. The acceleration is only bias-corrected, staying in
    // IMU axes with no gravity subtracted, while the angular velocity is also rotated into the
    // world by the key frame's orientation.
    output.acceleration = a - state.accelerometerBias.cast<float>();
    output.angularVelocity = (keyFrame.pose.rotationMatrix().cast<float>() *
                              (w - state.gyroscopeBias.cast<float>()));
  }

  const KeyFrameCreator &keyFrameCreator_;
  util::Allocator<odometry::Output::PoseTrail> poseTrailPool_;
  util::Allocator<std::vector<odometry::PointFeature>> pointCloudPool_;
};

}  // namespace

std::unique_ptr<OutputConverter> createOutputConverter(const KeyFrameCreator &keyFrameCreator) {
  return std::make_unique<OutputConverterImpl>(keyFrameCreator);
}

}  // namespace aft
