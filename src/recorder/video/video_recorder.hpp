// The video output of a recording: one file per camera stream in the
// recording folder (data.mkv, data2.mkv, ... or raw data.bin, data2.bin, ...
// with sidecars), opened by the stream's first frame and appended to by every
// later one. Two kinds exist: streams encoded by ffmpeg children, and raw
// frame files.
//
// The recorder owns its video recorder and serialises the calls; the video
// recorder owns the pipes of its streams and ends them, highest camera index
// first, when it is closed or destroyed. A file of a stream that fails to be
// written is kept as the video recorder's failure for the recorder to raise.
//
// Results: true when the stream was written or did not have to be; false
// when the frame was not recorded (the caller then logs a dropped frame).
// A missing ffmpeg, an unsupported colour format or an invalid first frame
// raise an error on the call whose frame opened the stream; no stream is
// kept then, so the camera's next frame tries again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recorder/video/ffmpeg_recording_pipe.hpp"
#include "recorder/write_failure.hpp"

namespace odometry {
struct Parameters;
}

namespace recorder {

struct VideoRecordingSettings {
  // Encoder and options for colour and 8-bit gray streams.
  std::string ffmpegVideoCodec = "libx264 -crf 15 -preset ultrafast";
  // Encoder for depth streams and every 16-bit gray stream.
  std::string ffmpegDepthVideoCodec =
      "ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 -threads 2";
  // File extension of every stream's video; also selects the container.
  std::string recordingVideoExtension = "mkv";
  // When not empty, the encoded pixel format of every stream.
  std::string ffmpegOutputPixelFormat;
  int videoPreviewInterval = 0;
  double videoPreviewScale = 1.0;
  bool verboseFfmpeg = false;
  bool useFfmpegWriteBuffer = true;
  uint64_t writeBufferBytes = 20ull << 20;
  bool ffmpegWriteBufferDropChunks = true;
  // Fill ratio of the fullest write buffer above which frames are refused.
  double ffmpegWriteBufferFullThreshold = 0.8;
};

// The settings of a parameter block (the write buffer's MiB times 1,048,576
// in 64 bits).
VideoRecordingSettings videoRecordingSettings(const odometry::Parameters &parameters);

class VideoRecorder {
 public:
  virtual ~VideoRecorder();

  // One frame of camera `cameraIndex`. `format` is a quorvex::ColorFormat
  // value; `stride` the bytes from one row to the next, 0 or less for packed
  // rows. A stream keeps the size, format, stride and rate of its first
  // frame: a later frame that differs in size, format or stride is refused
  // (false, one warning per stream).
  virtual bool record(int width, int height, const uint8_t *data, int format, bool isDepth,
                      double fps, int cameraIndex, int stride) = 0;

  // The earliest first failure of the streams' files (see WriteFailure).
  virtual std::optional<WriteFailure> failure() const { return std::nullopt; }
  // Ends every stream now, highest camera index first, as the destructor
  // would; failure() then holds what their ends found. No frame may follow.
  virtual void close() {}

  // Camera 0, not depth, packed rows.
  bool recordMono(int width, int height, const uint8_t *data, int format, double fps);
  // Left as camera 0, right as camera 1; both attempted.
  std::array<bool, 2> recordStereo(int width, int height, const uint8_t *left, const uint8_t *right,
                                   int format, double fps);
  // Depth as camera 0 when present; with an image format other than 0, left
  // as camera 1 and, when present, right as camera 2.
  std::array<bool, 3> recordStereoDepth(int width, int height, int depthWidth, int depthHeight,
                                        const uint8_t *depth, int depthFormat, const uint8_t *left,
                                        const uint8_t *right, int imageFormat, double fps);
  // (colour, depth): depth as camera 1, then colour as camera 0; a missing
  // image is reported as not recorded, the other one is still recorded.
  std::array<bool, 2> recordRGBD(int width, int height, int depthWidth, int depthHeight,
                                 const uint8_t *color, const uint8_t *depth, int colorFormat,
                                 int depthFormat, double fps);
  bool recordDepth(int width, int height, const uint8_t *data, int format, int cameraIndex,
                   double fps);
  // Two stereo-depth rigs: cameras 0 to 2 as recordStereoDepth, then depth 2,
  // left 2 and right 2 as cameras 3, 4 and 5.
  std::array<bool, 6> recordDualStereoDepth(int width, int height, int depthWidth, int depthHeight,
                                            const uint8_t *depth1, const uint8_t *depth2,
                                            int depthFormat, const uint8_t *left1,
                                            const uint8_t *right1, const uint8_t *left2,
                                            const uint8_t *right2, int imageFormat, double fps);
};

// Raw frame files when `raw`, else ffmpeg streams. With `depthOnly` only
// depth streams get files; other frames count as recorded. Nothing is opened
// until the first frame.
std::unique_ptr<VideoRecorder> createVideoRecorder(const std::string &folder,
                                                   const VideoRecordingSettings &settings, bool raw,
                                                   bool depthOnly);
// Makes the pipe of a stream; the ffmpeg kind uses createFfmpegRecordingPipe.
using FfmpegPipeFactory =
    std::function<std::unique_ptr<FfmpegRecordingPipe>(const FfmpegRecordingOptions &)>;
std::unique_ptr<VideoRecorder> createFfmpegRecorder(
    const std::string &folder, const VideoRecordingSettings &settings, bool depthOnly,
    FfmpegPipeFactory factory = createFfmpegRecordingPipe);
std::unique_ptr<VideoRecorder> createBinaryRecorder(const std::string &folder, bool depthOnly);

// The encoder options of a stream opened by a frame of this layout ("Unsupported
// recorder color format %d" for formats without a pixel format).
FfmpegRecordingOptions ffmpegStreamOptions(const VideoRecordingSettings &settings, int width,
                                           int height, int stride, int format, bool isDepth,
                                           double fps, const std::string &path);

// base, then the camera index + 1 for every camera but 0, then "." and the
// extension: data.mkv, data2.mkv, data3.mkv for base "data" and cameras 0..2.
std::string videoFileName(const std::string &base, int cameraIndex, const std::string &extension);

}  // namespace recorder
