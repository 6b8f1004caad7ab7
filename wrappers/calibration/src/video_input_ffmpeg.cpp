#include "quorvex/calibration/video_input_ffmpeg.hpp"

#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "calibcore/utils/error.hpp"
#include "util/child_process.hpp"
#include "util/util.hpp"

namespace quorvex {
namespace calibration {
namespace {

// Frames larger than this are refused before anything is allocated: no
// camera used for calibration comes near it, and a damaged container could
// otherwise ask for gigabytes per frame.
constexpr int32_t MAX_SIDE = 1 << 15;
constexpr int64_t MAX_PIXELS = int64_t(1) << 27;

// How long a decoder that has closed its output gets to exit.
constexpr std::chrono::seconds EXIT_TIME_LIMIT{10};

// A relative path that begins with a dash would read as an option.
std::string pathArgument(const std::string &path) {
  return !path.empty() && path[0] == '-' ? "./" + path : path;
}

const char *const NO_PROBE = "`ffmpeg` must be installed (looking for `ffprobe`).";

// Ctrl-C in a terminal also ends the ffprobe or ffmpeg the run waits for: a
// tool that failed may have failed of it, and the stop is then the run's
// error, not what the failure would say. The check is made at once, whatever
// the pace of the run's checks.
void checkStopAfterToolFailed() { calibcore::checkStop(true); }

[[noreturn]] void toolMissing(const char *message) {
  checkStopAfterToolFailed();
  calibcore::raiseError("%s", message);
}

// The output of a probe; its error output goes to /dev/null.
std::string runProbe(const std::vector<std::string> &command) {
  if (!checkToolInstalled("ffprobe")) toolMissing(NO_PROBE);
  int status = -1;
  std::string output;
  try {
    output = ::util::captureOutput(command, true, &status);
  } catch (const std::runtime_error &) {
    // Gone since it was last found.
    toolMissing(NO_PROBE);
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) checkStopAfterToolFailed();
  return output;
}

// strtoll-style integer after optional white space; the position after it.
bool parseInteger(const char *&text, long long minimum, long long maximum, bool allowSign,
                  long long &value) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  const char first = *text;
  if (!std::isdigit(static_cast<unsigned char>(first)) &&
      !(allowSign && (first == '-' || first == '+'))) {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  value = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE || value < minimum || value > maximum) return false;
  text = end;
  return true;
}

std::string describeStatus(int status) {
  char text[64];
  if (status >= 0 && WIFSIGNALED(status)) {
    std::snprintf(text, sizeof(text), "signal %d", WTERMSIG(status));
  } else if (status >= 0 && WIFEXITED(status)) {
    std::snprintf(text, sizeof(text), "exit status %d", WEXITSTATUS(status));
  } else {
    std::snprintf(text, sizeof(text), "an unknown status");
  }
  return text;
}

}  // namespace

// Asked of the tool itself ("-version") until it answers once; starting a
// large tool only for that costs a noticeable part of a second each time.
bool checkToolInstalled(const std::string &tool) { return ::util::programAvailable(tool); }

std::vector<std::string> frameCountProbeCommand(const std::string &videoPath) {
  return {"ffprobe",
          "-v",
          "error",
          "-select_streams",
          "v:0",
          "-count_packets",
          "-show_entries",
          "stream=nb_read_packets",
          "-of",
          "csv=p=0",
          pathArgument(videoPath)};
}

std::vector<std::string> resolutionProbeCommand(const std::string &videoPath) {
  return {"ffprobe",
          "-v",
          "error",
          "-select_streams",
          "v:0",
          "-show_entries",
          "stream=width,height",
          "-of",
          "csv=s=x:p=0",
          pathArgument(videoPath)};
}

std::vector<std::string> decoderCommand(const std::string &videoPath, const std::string &filter) {
  std::vector<std::string> command = {
      "ffmpeg", "-hide_banner", "-nostats", "-loglevel", "quiet",  "-i", pathArgument(videoPath),
      "-f",     "rawvideo",     "-vcodec",  "rawvideo",  "-vsync", "0"};
  if (!filter.empty()) {
    command.push_back("-vf");
    command.push_back(filter);
  }
  command.insert(command.end(), {"-pix_fmt", "rgb24", "-"});
  return command;
}

bool parseFrameCount(const std::string &output, size_t &count) {
  const char *text = output.c_str();
  long long value = 0;
  if (!parseInteger(text, 0, LLONG_MAX, false, value)) {
    std::printf("Failed to extract number of frames in video. Tried to parse: `%s`\n",
                output.c_str());
    return false;
  }
  count = static_cast<size_t>(value);
  return true;
}

bool parseResolution(const std::string &output, int32_t &width, int32_t &height) {
  const char *text = output.c_str();
  long long w = 0;
  long long h = 0;
  if (!parseInteger(text, INT32_MIN, INT32_MAX, true, w) || *text++ != 'x' ||
      !parseInteger(text, INT32_MIN, INT32_MAX, true, h)) {
    std::printf("Failed to extract resolution information from video. Tried to parse: `%s`\n",
                output.c_str());
    return false;
  }
  width = static_cast<int32_t>(w);
  height = static_cast<int32_t>(h);
  return true;
}

bool probeFrameCount(const std::string &videoPath, size_t &count) {
  return parseFrameCount(runProbe(frameCountProbeCommand(videoPath)), count);
}

bool probeResolution(const std::string &videoPath, int32_t &width, int32_t &height) {
  return parseResolution(runProbe(resolutionProbeCommand(videoPath)), width, height);
}

VideoInputFfmpeg::VideoInputFfmpeg(const std::string &path, const std::string &filter,
                                   size_t expectedFrameCount)
    : videoPath(path), expectedFrames(expectedFrameCount) {
  if (!probeResolution(videoPath, width_, height_) || width_ <= 0 || height_ <= 0) {
    calibcore::raiseError("Failed to determine video resolution.");
  }
  if (width_ > MAX_SIDE || height_ > MAX_SIDE || int64_t(width_) * int64_t(height_) > MAX_PIXELS) {
    calibcore::raiseError("Video resolution %dx%d of `%s` is too large.", width_, height_,
                          videoPath.c_str());
  }
  opencvType_ = CV_8UC3;
  if (!checkToolInstalled("ffmpeg")) toolMissing("`ffmpeg` must be installed.");
  ::util::ChildProcess::Options streams;
  // The decoder must not read the host's terminal.
  streams.input = ::util::ChildProcess::Stream::DISCARD;
  streams.output = ::util::ChildProcess::Stream::PIPE;
  try {
    decoder = std::make_unique<::util::ChildProcess>(decoderCommand(videoPath, filter), streams);
  } catch (const std::runtime_error &) {
    toolMissing("`ffmpeg` must be installed.");
  }
}

VideoInputFfmpeg::~VideoInputFfmpeg() {
  if (!decoder) return;
  // A decoder still writing ends on the closed pipe instead of waiting for a
  // reader.
  decoder->closeOutput();
  decoder->finish(EXIT_TIME_LIMIT);
}

bool VideoInputFfmpeg::readFrame(cv::Mat &frame) {
  if (!decoder) {
    frame = cv::Mat();
    return false;
  }
  frame = cv::Mat(height_, width_, opencvType_);
  const size_t size = static_cast<size_t>(width_) * static_cast<size_t>(height_) * 3;
  if (decoder->readFully(frame.data, size) == size) {
    ++framesRead_;
    return true;
  }
  frame = cv::Mat();
  endOfStream();
  return false;
}

void VideoInputFfmpeg::endOfStream() {
  decoder->finish(EXIT_TIME_LIMIT);
  const bool failed = !decoder->succeeded();
  const int status = decoder->status();
  decoder.reset();
  if (failed) checkStopAfterToolFailed();
  const bool truncated = expectedFrames > 0 && framesRead_ < expectedFrames;
  if (!failed && !truncated) return;
  const std::string how = failed ? " (ffmpeg " + describeStatus(status) + ")" : "";
  if (expectedFrames > 0) {
    std::fprintf(stderr, "Quorvex WARN: Decoding `%s` ended after %zu of %zu frames%s.\n",
                 videoPath.c_str(), framesRead_, expectedFrames, how.c_str());
  } else {
    std::fprintf(stderr, "Quorvex WARN: Decoding `%s` ended after %zu frames%s.\n",
                 videoPath.c_str(), framesRead_, how.c_str());
  }
  std::fflush(stderr);
}

std::unique_ptr<VideoInputFfmpeg> openFfmpegPipe(const std::string &videoPath,
                                                 const std::string &filter,
                                                 size_t expectedFrameCount) {
  return std::make_unique<VideoInputFfmpeg>(videoPath, filter, expectedFrameCount);
}

}  // namespace calibration
}  // namespace quorvex
