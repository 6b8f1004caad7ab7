// The recorder with its collaborators replaced: a video recorder, CPU
// recorder, encoder start or queue size of the caller's choice. For tests,
// benchmarks and stand-in encoders; Recorder::create uses the defaults.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "recorder/cpu_recorder.hpp"
#include "recorder/recorder.hpp"
#include "recorder/video/ffmpeg_recording_pipe.hpp"
#include "recorder/video/video_recorder.hpp"

namespace recorder {

// Lines that may wait for the writer before a caller has to wait.
constexpr size_t RECORDER_QUEUE_CAPACITY = 10000;

struct RecorderDependencies {
  // Null: the kind the parameters select.
  std::unique_ptr<VideoRecorder> videoRecorder;
  // Called when the CPU-usage interval is above 0; null: createCpuRecorder.
  std::function<std::unique_ptr<CpuRecorder>()> cpuRecorderFactory;
  // Starts the remuxer of H.264-encoded cameras; null: createFfmpegRecordingPipe.
  FfmpegPipeFactory encodedPipeFactory;
  // Whether ffmpeg can be run; null: asks the system once per encoded camera.
  std::function<bool()> ffmpegAvailable;
  size_t queueCapacity = RECORDER_QUEUE_CAPACITY;
};

// As Recorder::create over an existing folder (nothing is created).
std::unique_ptr<Recorder> createRecorder(const std::string &folder,
                                         const odometry::Parameters &parameters,
                                         const std::string &dataFileName,
                                         RecorderDependencies dependencies);

}  // namespace recorder
