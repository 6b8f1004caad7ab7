// One video file encoded by an `ffmpeg` child process: raw frames (or
// already encoded bytes) go to the child's standard input. Either the child
// writes the file itself, or it writes the encoded stream to its standard
// output and two threads of the pipe move it through a ring buffer (the
// write buffer) into the file; the buffer's fill level tells the video
// recorder when the encoder falls behind.
//
// The child is started when the pipe is created and ended by close (or the
// destructor), which closes the child's input, waits for it to finish the
// file and joins the threads. The pipe keeps the first failure of its video
// file (see failure()). The caller owns the pipe; writes and close come from
// one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder/write_failure.hpp"

namespace recorder {

struct FfmpegRecordingOptions {
  // Input frame rate, stated only when above 0.
  double fps = 0.0;
  int width = 0;
  int height = 0;
  // Bytes from one row to the next in the frames given to writeFrame; 0 or
  // less means packed rows.
  int stride = 0;
  int bytesPerPixel = 0;
  // ffmpeg pixel format of the input ("gray", "rgb24", "rgba", ...).
  std::string inputPixelFormat;
  // ffmpeg format of the input: "rawvideo" for camera frames, "h264" for
  // encoded camera data.
  std::string inputFormat;
  std::string outputPixelFormat;
  // Container name; used with the write buffer only ("mpegts" when empty).
  std::string outputFormat;
  // Encoder name and options, separated by blanks; empty copies the stream.
  std::string encoder;
  std::string outputPath;
  // Above 0: every N-th frame also becomes a PNG (without the write buffer).
  int previewInterval = 0;
  double previewScale = 1.0;
  bool verbose = false;
  bool useWriteBuffer = true;
  uint64_t writeBufferBytes = 0;
  // A chunk of output that does not fit into the write buffer is dropped
  // instead of waited for.
  bool dropChunksWhenFull = true;
};

class FfmpegRecordingPipe {
 public:
  virtual ~FfmpegRecordingPipe();
  // Appends bytes to the encoder's input. False when the encoder no longer
  // reads them, which is kept as the file's failure (see failure()) and not
  // said here. Raises the error that ended a thread of the write buffer (the
  // encoder's output is then closed, which ends it, and the video is lost).
  virtual bool write(const void *bytes, int count) = 0;
  // Appends one frame of the size and stride given at creation; false as
  // for write.
  virtual bool writeFrame(const uint8_t *frame) = 0;
  // Fill level of the write buffer divided by its capacity; 0 without it.
  virtual double bufferUsage() const = 0;
  // The first failure of the video file: its file could not be opened,
  // written or closed (with the system's reason), or the encoder stopped
  // taking frames, ended with a failure status or did not finish in time.
  // May be asked from any thread.
  virtual std::optional<WriteFailure> failure() const { return std::nullopt; }
  // Ends the encoder and finishes the file now, as the destructor would;
  // later writes fail. Once; failure() then holds what the end found.
  virtual void close() {}
};

// Starts the encoder. Errors: "Recording requires `ffmpeg` to be installed.",
// "Preview generation is not supported in when using write buffer with
// ffmpeg." and a failure to start the process.
std::unique_ptr<FfmpegRecordingPipe> createFfmpegRecordingPipe(
    const FfmpegRecordingOptions &options);

// As createFfmpegRecordingPipe, with `command` (a program and its arguments)
// started in place of ffmpeg: the options still shape the frames and the
// write buffer. For stand-in encoders.
std::unique_ptr<FfmpegRecordingPipe> createRecordingPipeWithCommand(
    const FfmpegRecordingOptions &options, const std::vector<std::string> &command);

// The options as the pipe uses them: a four-channel input with packed rows
// ("rgba", "bgra") is sent without its alpha channel ("rgb24", "bgr24",
// three bytes per pixel); with a row stride the format is kept and a
// warning is printed.
FfmpegRecordingOptions effectiveRecordingOptions(const FfmpegRecordingOptions &options);

// The ffmpeg argument vector for effective options (no shell: the path and
// each encoder option are single arguments). Pure; the preview folder is
// not created here. Raises the preview-with-write-buffer error.
std::vector<std::string> ffmpegRecordingArguments(const FfmpegRecordingOptions &options);

// The folder of the preview PNGs of a video file: the path without its
// extension, followed by "_preview".
std::string previewFolder(const std::string &outputPath);

// A number as a C-locale stream writes it by default (six significant
// digits): 30 -> "30", 29.97 -> "29.97".
std::string formatDecimal(double value);

}  // namespace recorder
