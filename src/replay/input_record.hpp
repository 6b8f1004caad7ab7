// One line of a recording's data.jsonl as it travels through a replay: the
// recording reader fills it, the input filters change, empty or enrich it,
// and the replay hands each present part to the engine.
//
// Every sensor kind is an independent optional part; a record without any
// part is valid and dispatches nothing. The record owns its lists and
// strings; `images` holds shared bitmaps, so a copy shares them, while a
// move leaves the source's lists empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvex/input_samples.hpp"
#include "quorvex/types.hpp"
#include "tracker/image/descriptor_features.hpp"
#include "util/lidar_sample.hpp"

namespace util {
class Bitmap;
}

namespace odometry {

// Absent until a value is set; can be emptied again.
template <typename T>
using Optional = std::optional<T>;

// The 3x3 identity in the public API's row form.
quorvex::Matrix3d identityMatrix3();

struct InputRecord {
  struct Barometer {
    double pressureHectopascals = 0;
    Optional<double> temperatureKelvins;
  };

  struct Speed {
    float speed = 0;
    // -1 when the recording gives none.
    float variance = -1;
  };

  struct Velocity {
    quorvex::Vector3d velocity;
    quorvex::Matrix3d velocityCovariance = identityMatrix3();
  };

  struct AbsolutePose {
    // An all-zero orientation means that none was given.
    quorvex::Pose pose;
    quorvex::Matrix3d positionCovariance = identityMatrix3();
    double orientationVariance = 1;
  };

  // A global pose read from a recorded output line.
  struct GlobalPose {
    double time = 0;
    quorvex::WgsCoordinates coordinates;
    Optional<quorvex::Vector3d> velocity;
    quorvex::Matrix3d enuPositionCovariance = identityMatrix3();
    quorvex::Matrix3d velocityCovariance = identityMatrix3();
    Optional<quorvex::Quaternion> orientation;
  };

  // One camera of a frames line.
  struct Frame {
    // Per-frame intrinsics; -1 when not given.
    double focalLengthX = -1, focalLengthY = -1;
    double principalPointX = -1, principalPointY = -1;
    double time = 0;
    bool hasDepth = false;
    // Set by the image-reading filter: the frame's features go to the engine
    // together with its image.
    bool useFeatures = false;
    bool unalignedDepth = false;
    std::vector<quorvex::MonocularFeature> features;
    double depthScale = -1;
    // Bitmap colour-format code; 5 for frames whose line names no format.
    int32_t colorFormat = 5;
    bool missingBitmap = false;
    int32_t width = -1, height = -1;
    int32_t depthWidth = -1, depthHeight = -1;
    std::vector<tracker::OrbDescriptorFeature> orbFeatures;
    std::vector<odometry::FreakDescriptorFeature> freakFeatures;
    // Relative to the recording folder.
    std::string descriptorPath;
    Optional<float> exposureTimeSeconds;
    Optional<float> gain;
  };

  // Seconds.
  double time = 0;
  // The data.jsonl line the record was read from, counted from 1, for the
  // messages about it; 0 when it came from elsewhere.
  size_t line = 0;
  // The frame-set number of a frames line; -1 otherwise.
  int32_t frameNumber = -1;
  Optional<quorvex::Vector3d> accelerometer;
  Optional<quorvex::Vector3d> gyroscope;
  Optional<Barometer> barometer;
  Optional<quorvex::Vector3d> magnetometer;
  Optional<quorvex::Vector3d> worldMagneticField;
  Optional<float> altitude;
  Optional<float> heading;
  Optional<Speed> speed;
  Optional<std::vector<quorvex::CameraRayTo3DMatch>> vpsPoints;
  Optional<std::vector<quorvex::CameraRayToWgsMatch>> vpsCoordinates;
  int32_t vpsCameraIndex = -1;
  // Entry k is camera k.
  Optional<std::vector<Frame>> frames;
  // Decoded images by camera index; filled by the image-reading filter only.
  Optional<std::map<int, std::shared_ptr<util::Bitmap>>> images;
  Optional<quorvex::InputGlobalPose> globalPoseInput;
  Optional<util::LidarSample> lidar;
  Optional<Velocity> velocity;
  Optional<AbsolutePose> absolutePose;
  // The text of a pass-through line.
  Optional<std::string> jsonLine;
  Optional<GlobalPose> gnss;
  // -1: the record carries no trigger.
  int32_t triggerTag = -1;
  bool shouldSkip = false;

  InputRecord() = default;
  InputRecord(const InputRecord &) = default;
  InputRecord &operator=(const InputRecord &) = default;
  // Leaves the source's lists, strings and maps empty.
  InputRecord(InputRecord &&other) noexcept;
  InputRecord &operator=(InputRecord &&other) noexcept;

  // Back to the empty record: time 0, line 0, frameNumber, vpsCameraIndex and
  // triggerTag -1, shouldSkip false, every part absent.
  void clear();
  // Marks `frames` and `images` absent: the record no longer carries a frame.
  void dropFrame();
  bool hasFrame() const { return frames.has_value(); }
};

}  // namespace odometry
