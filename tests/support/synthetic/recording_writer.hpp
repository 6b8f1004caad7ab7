// Writes a sequence as a recording folder through the engine's recorder, as
// a recorded live session would look, so that the replay can run it:
//
//   calibration.json   the rig
//   vio_config.yaml    comments naming the sequence (default settings)
//   data.jsonl         IMU lines, one frames line per frame set and one
//                      "groundTruth" line per IMU sample (pass-through lines
//                      for the replay's data callback)
//   data.mkv, data2.mkv, ...   one video per camera, encoded by ffmpeg
//
// The ground-truth line, at IMU time: {"groundTruth": {"orientation": {w, x,
// y, z}, "position": {x, y, z}, "velocity": {x, y, z}}, "time"}, the body
// (IMU) pose in the world. Without rendered images the frames lines flag
// every image missing and no video is written.
#pragma once

#include <functional>
#include <string>

#include "synthetic/sequence.hpp"

namespace odometry {
struct Parameters;
}

namespace synthetic {

// The folder and its parents are created. `parameters` shape the recording
// (video codec, extension, raw frames, ...). Renders `threads` frame sets at
// a time. Errors are "Quorvex error: ..." runtime errors (a missing ffmpeg
// among them). `interruption`, when given, is called before each frame set:
// what it throws ends the writing and is thrown again.
void writeRecordingFolder(const Sequence &sequence, const std::string &folder,
                          const odometry::Parameters &parameters, int threads = 1,
                          const std::function<void()> &interruption = nullptr);

// The same with the default parameters, but one encoder thread: the videos
// are then the same on every machine.
void writeRecordingFolder(const Sequence &sequence, const std::string &folder, int threads = 1,
                          const std::function<void()> &interruption = nullptr);

}  // namespace synthetic
