// The video side of one replay, decided at construction: which frames are
// kept (the stride), the size each camera's images are handed to the engine
// at, and one video input per camera. The image-reading filter owns it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "recorder/input/video_input.hpp"

namespace odometry {

struct CameraVideoSize {
  // The image size handed to the engine.
  int32_t width = 0;
  int32_t height = 0;
  // As the video input reports it.
  int32_t videoWidth = 0;
  int32_t videoHeight = 0;
  // Output size over video size; 1 when the video is not resized.
  double scale = 1.0;
};

struct ReplayVideoSetup {
  // Keep one frame in this many; -1 = not decided.
  int32_t frameStride = -1;
  double factor = 1.0;
  // The recording's frame rate over the stride; -1 when not known.
  double effectiveFrameRate = -1.0;
  std::map<int, CameraVideoSize> sizes;
  std::map<int, std::unique_ptr<recorder::VideoInput>> videoInputs;
  // Each camera's video file or PNG frame folder, for messages.
  std::map<int, std::string> videoPaths;
  // Cameras the run would read that have no video at all, with the name the
  // video would have (FOLDER/data2.*): the frames data.jsonl lists for them
  // are unread frames.
  std::map<int, std::string> missingVideos;
};

}  // namespace odometry
