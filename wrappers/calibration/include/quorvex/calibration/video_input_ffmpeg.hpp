// Video files for the calibration tool, through the external programs
// `ffprobe` (frame count, size) and `ffmpeg` (decoding to raw RGB frames on a
// pipe). Both are started from argument vectors, never through a shell, so a
// path or filter text is always one argument and is never interpreted.
//
// A VideoInputFfmpeg owns its decoder process and is read by one thread,
// strictly forward; destroying it ends the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace util {
class ChildProcess;
}

namespace quorvex {
namespace calibration {

// True when the tool ("ffmpeg" or "ffprobe") runs and exits with status 0
// (util::programAvailable: once found, a tool is not asked again). A tool
// that is found but then cannot be started is reported as missing all the
// same.
bool checkToolInstalled(const std::string &tool);

// The probes' and the decoder's argument vectors. An empty filter adds no
// "-vf" argument.
std::vector<std::string> frameCountProbeCommand(const std::string &videoPath);
std::vector<std::string> resolutionProbeCommand(const std::string &videoPath);
std::vector<std::string> decoderCommand(const std::string &videoPath, const std::string &filter);

// Parse probe answers ("123", "1280x720"; leading blanks skipped, trailing
// text ignored). On failure print the probe's message with the text on
// standard output and return false.
bool parseFrameCount(const std::string &output, size_t &count);
bool parseResolution(const std::string &output, int32_t &width, int32_t &height);

// The number of packets of the first video stream. Fails with the tool error
// "`ffmpeg` must be installed (looking for `ffprobe`)." when ffprobe does not
// run; false (with a message) when the answer cannot be parsed.
bool probeFrameCount(const std::string &videoPath, size_t &count);
// The size of the first video stream; the outputs hold meaningful values
// only when the result is true.
bool probeResolution(const std::string &videoPath, int32_t &width, int32_t &height);

class VideoInputFfmpeg {
 public:
  // Probes the size and starts the decoder. Tool errors: "Failed to
  // determine video resolution." (not found, or 0), "`ffmpeg` must be
  // installed." (ffmpeg does not run or cannot be started). When
  // expectedFrameCount is not 0, a decoder that ends before delivering that
  // many frames is warned about.
  VideoInputFfmpeg(const std::string &videoPath, const std::string &filter,
                   size_t expectedFrameCount = 0);
  ~VideoInputFfmpeg();
  VideoInputFfmpeg(const VideoInputFfmpeg &) = delete;
  VideoInputFfmpeg &operator=(const VideoInputFfmpeg &) = delete;

  // Replaces `frame` with the next decoded frame: height rows, width
  // columns, CV_8UC3 with the bytes R, G, B per pixel. False at the end of
  // the video (and on every later call); the frame is then empty. At the end
  // a warning names the video when the decoder failed or delivered fewer
  // frames than expected.
  bool readFrame(cv::Mat &frame);

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int opencvType() const { return opencvType_; }
  size_t framesRead() const { return framesRead_; }

 private:
  void endOfStream();

  std::string videoPath;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int opencvType_ = 0;
  size_t expectedFrames = 0;
  size_t framesRead_ = 0;
  std::unique_ptr<util::ChildProcess> decoder;
};

std::unique_ptr<VideoInputFfmpeg> openFfmpegPipe(const std::string &videoPath,
                                                 const std::string &filter,
                                                 size_t expectedFrameCount = 0);

}  // namespace calibration
}  // namespace quorvex
