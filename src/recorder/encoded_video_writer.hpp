// The video file of a camera whose frames arrive already encoded as H.264:
// the bytes are remuxed by ffmpeg (stream copy) into data<n>.ts, or, when no
// ffmpeg can be run, appended as they are to data<n>.h264. n is empty for
// camera 0 and the camera index plus one otherwise. The recorder owns one
// writer per such camera and calls it from one thread at a time.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quorvex/bitmap.hpp"
#include "recorder/video/ffmpeg_recording_pipe.hpp"
#include "recorder/video/video_recorder.hpp"
#include "recorder/write_failure.hpp"

namespace recorder {

class EncodedVideoWriter {
 public:
  // Raises "Unsupported ColorFormat, cannot record video" for formats other
  // than ENCODED_H264, and the pipe's errors when ffmpeg cannot start. A raw
  // file that cannot be opened is reported ("Error opening file, cannot
  // record video: %s") and the writer stays, refusing every frame.
  EncodedVideoWriter(const VideoRecordingSettings &settings, const std::string &folder,
                     int cameraIndex, quorvex::ColorFormat format, float fps, int width, int height,
                     bool ffmpegAvailable, const FfmpegPipeFactory &pipeFactory);
  // close().
  ~EncodedVideoWriter();

  // Ends the ffmpeg child (waiting for it) or closes the file; a close that
  // fails is one "Quorvex ERROR: Failed to write output file: ..." line.
  void close();
  // The first failure to write the video (the raw file's write or close,
  // with the system's reason, or the remuxer's; see FfmpegRecordingPipe).
  std::optional<WriteFailure> failure() const;

  // Appends the bytes; false (with a warning when the file is not open, an
  // error line at the first failed write) when they were not stored.
  bool append(const uint8_t *data, uint64_t size);

  const std::string &transportStreamPath() const { return transportStreamPath_; }
  const std::string &rawPath() const { return rawPath_; }

 private:
  std::ofstream file_;
  bool writeFailed_ = false;
  FirstWriteFailure fileFailure_;
  std::string rawPath_;
  std::string transportStreamPath_;
  std::unique_ptr<FfmpegRecordingPipe> pipe_;
};

}  // namespace recorder
