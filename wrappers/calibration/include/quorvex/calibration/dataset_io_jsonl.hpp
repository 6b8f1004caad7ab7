// A recording folder as the calibration tool reads it: the reader of its
// sample log (data.jsonl) and the dataset built on it (load_jsonl, below).
//
// The reader hands gyroscope and accelerometer samples, the camera frames of
// each frames line and reference poses to callbacks installed before read().
// It keeps nothing between reads. Times and values are handed on as the file
// holds them (seconds, the recording's units).
//
// Every callback runs on the calling thread, in file order, before read()
// returns; an empty callback switches its part off (without a frames
// callback, frames lines are skipped whole, their poses included). A line
// is handed on only after all of it was read: a malformed line delivers
// nothing, and the read stops there with a tool error naming the line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calibcore/io/dataset_io.hpp"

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

  // Errors (tool convention): "data.jsonl file not found: <path> does not
  // exist." (also "is a folder.", "cannot be opened."); "data.jsonl line
  // N: ..." for a line that is not JSON or breaks the format. A frames line
  // whose camera indices are not exactly 0 .. n-1, and sample values with
  // fewer than three elements, raise std::out_of_range with the same text.
  // An exception of a callback passes through unchanged.
  void read(const std::string &path, const std::string &poseName) const;

  // The number (from 1) of the line whose content the callbacks are being
  // handed, so that a callback can name the line it refuses.
  size_t lineNumber() const { return currentLine; }

 private:
  mutable size_t currentLine = 0;
};

// The dataset of a recording folder: data.jsonl with one video (data.mp4,
// data2.mp4, ... up to 8; any of the video extensions) or image folder
// (video, video2, ...) per camera; cameras are looked for in order and the
// first missing one ends the list. All times are nanoseconds from the first
// emitted sample (inertial sample, frame group or pose); frame times also
// carry shift_frame_timestamps_seconds. Inertial samples are emitted on the
// gyroscope's time base with the accelerometer interpolated linearly. The
// videos are decoded strictly forward in step with the frame groups of the
// file; a group in which a camera has no bitmap consumes no frame of that
// camera's video and gives it an all-zero image.
//
// Errors (tool convention): "No dataset found in: %s", "Base calibration not
// found at: %s", "Failed to determine input video resolution.", "Multiple
// cameras with different resolutions are not supported. Found %dx%d and
// %dx%d", "Failed to find any input video data." followed by the path and
// what was looked for (also for a path that is a file), "data.jsonl line N: ..."
// for a frame group that does not list the cameras 0 .. n-1 first or a time
// out of the nanosecond range, and those of the JSONL reader, the video
// tools and the base-calibration reader. Afterwards imageData raises
// "Unexpected timestamp after skipping frames." for a request out of order
// (without preloading) and "Built without image inputs support." when a
// camera is an image folder; resolution() raises when only image folders
// were found.
std::shared_ptr<calibcore::VioDataset> load_jsonl(const calibcore::LoadDatasetArgs &args);

// One camera's input in a recording folder: its image folder or its video.
struct CameraInput {
  std::string path;
  bool imageFolder = false;
};

// The camera inputs load_jsonl takes from `folder`, in camera order: per
// camera the image folder (video, video2, ...) when it exists, else the first
// video found (data.*, data2.*, ...); the first camera with neither ends the
// list. Nothing is opened or probed.
std::vector<CameraInput> recordingCameraInputs(const std::string &folder);

// The check every frame group of a recording passes: at least one entry and,
// for each of the first cameraCount entries, the camera index of its place.
// Raises "data.jsonl line <line>: ..." otherwise.
void checkFrameGroup(const std::vector<JsonlReader::FrameParameters> &group, size_t cameraCount,
                     size_t line);

}  // namespace calibration
}  // namespace quorvex
