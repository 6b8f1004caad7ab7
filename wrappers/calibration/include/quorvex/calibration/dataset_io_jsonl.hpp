// Reader of a recording's sample log (data.jsonl) for the calibration tool:
// gyroscope and accelerometer samples, the camera frames of each frames line
// and reference poses, each handed to a callback installed before read().
// The reader keeps nothing between reads. Times and values are handed on as
// the file holds them (seconds, the recording's units).
//
// Every callback runs on the calling thread, in file order, before read()
// returns; an empty callback switches its part off (without a frames
// callback, frames lines are skipped whole, their poses included). A line
// is handed on only after all of it was read: a malformed line delivers
// nothing, and the read stops there with a tool error naming the line.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvex {
namespace calibration {

class JsonlReader {
 public:
  // One camera's frame of a frames line.
  struct FrameParameters {
    // The line's "time", seconds.
    double time = 0.0;
    // Pixels; -1 when not given.
    double focalLengthX = -1.0;
    double focalLengthY = -1.0;
    double principalPointX = -1.0;
    double principalPointY = -1.0;
    // The line's frame "number", -1 when it has none.
    int32_t number = -1;
    bool hasBitmap = true;
    int32_t cameraInd = -1;
  };

  // A reference pose exactly as written (the orientation is not normalised).
  struct Pose {
    double time = 0.0;
    // w, x, y, z
    std::array<double, 4> orientation = {1.0, 0.0, 0.0, 0.0};
    // x, y, z
    std::array<double, 3> position = {0.0, 0.0, 0.0};
  };

  // (time, x, y, z)
  std::function<void(double, double, double, double)> gyroscopeCallback;
  std::function<void(double, double, double, double)> accelerometerCallback;
  // The frames of one line, ordered by camera index 0 .. n-1.
  std::function<void(std::vector<FrameParameters>)> framesCallback;
  // "groundTruth" entries, and "pose" entries whose "name" is poseName (all
  // of them when poseName is empty); a line's "groundTruth" comes first.
  std::function<void(Pose)> poseCallback;

  // Errors (tool convention): "data.jsonl file not found"; "data.jsonl line
  // N: ..." for a line that is not JSON or breaks the format. A frames line
  // whose camera indices are not exactly 0 .. n-1, and sample values with
  // fewer than three elements, raise std::out_of_range with the same text.
  // An exception of a callback passes through unchanged.
  void read(const std::string &path, const std::string &poseName) const;
};

}  // namespace calibration
}  // namespace quorvex
