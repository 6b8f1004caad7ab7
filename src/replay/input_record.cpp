/*
 * Moves and resets records so that one object can serve line after line. Move construction goes
 * through move assignment, which takes over the parts one by one and then empties the source with
 * clear(). A new field therefore has to be added to both the assignment and clear(), or a move
 * loses it and a reset leaves it stale.
 */
#include "replay/input_record.hpp"

#include <utility>

#include "util/bitmap.hpp"

namespace odometry {

quorvex::Matrix3d identityMatrix3() {
  // The braces zero all nine entries, so only the diagonal is left to set.
  quorvex::Matrix3d m{};
  for (int i = 0; i < 3; ++i) m[i][i] = 1.0;
  return m;
}

InputRecord::InputRecord(InputRecord &&other) noexcept { *this = std::move(other); }

InputRecord &InputRecord::operator=(InputRecord &&other) noexcept {
  // Without this check a self-move would reach other.clear() and wipe the record.
  if (this == &other) return *this;
  // A moved-from std::optional keeps its flag and a moved-from value; the
  // source is cleared afterwards so that it holds no stale parts.
  time = other.time;
  line = other.line;
  frameNumber = other.frameNumber;
  accelerometer = other.accelerometer;
  gyroscope = other.gyroscope;
  barometer = other.barometer;
  magnetometer = other.magnetometer;
  worldMagneticField = other.worldMagneticField;
  altitude = other.altitude;
  heading = other.heading;
  speed = other.speed;
  vpsPoints = std::move(other.vpsPoints);
  vpsCoordinates = std::move(other.vpsCoordinates);
  vpsCameraIndex = other.vpsCameraIndex;
  frames = std::move(other.frames);
  images = std::move(other.images);
  globalPoseInput = other.globalPoseInput;
  lidar = std::move(other.lidar);
  velocity = other.velocity;
  absolutePose = other.absolutePose;
  jsonLine = std::move(other.jsonLine);
  gnss = other.gnss;
  triggerTag = other.triggerTag;
  shouldSkip = other.shouldSkip;
  other.clear();
  return *this;
}

void InputRecord::clear() {
  time = 0;
  line = 0;
  frameNumber = -1;
  accelerometer.reset();
  gyroscope.reset();
  barometer.reset();
  magnetometer.reset();
  worldMagneticField.reset();
  altitude.reset();
  heading.reset();
  speed.reset();
  vpsPoints.reset();
  vpsCoordinates.reset();
  // -1 rather than 0, since 0 is a valid camera index.
  vpsCameraIndex = -1;
  frames.reset();
  images.reset();
  globalPoseInput.reset();
  lidar.reset();
  velocity.reset();
  absolutePose.reset();
  jsonLine.reset();
  gnss.reset();
  triggerTag = -1;
  shouldSkip = false;
}

// Time, frameNumber and the sensor parts stay, so the record can still travel on while hasFrame()
// turns false.
void InputRecord::dropFrame() {
  frames.reset();
  images.reset();
}

}  // namespace odometry
