/*
 * Asks ffprobe one question per child process and turns its short text answer into a number, a
 * size or a word. Each question has a function that builds the arguments and one that parses the
 * answer, with the run in between. The single queries check for the program and run in the
 * caller's thread, while probeVideo() checks once, runs its three children side by side and parses
 * when all have answered.
 */
#include "recorder/input/ffprobe.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <sstream>

#include "util/child_process.hpp"
#include "util/logging.hpp"
#include "util/util.hpp"

namespace recorder {
namespace {

// ffprobe comes with ffmpeg, which is why the message names the package and not the program.
void requireFfprobe() {
  if (!util::programAvailable("ffprobe")) util::throwError("`ffmpeg` must be installed.");
}

// ffprobe's answer. One that a signal ended gave none: that is raised, not
// parsed and warned about as a video without the answer (a terminal's Ctrl-C
// ends ffprobe with the run, whose interruption it then is).
std::string probeOutput(const std::vector<std::string> &arguments) {
  util::ChildProcess::Options options;
  options.input = util::ChildProcess::Stream::DISCARD;
  options.output = util::ChildProcess::Stream::PIPE;
  options.discardErrors = true;
  util::ChildProcess child(arguments, options);
  // Read to the end before waiting: a child blocked on a full pipe would never exit.
  std::string text = child.readAll();
  // The output ended, so the child is ending; one that keeps running without
  // output is not waited for forever.
  if (!child.finish(util::ChildProcess::DEFAULT_TIME_LIMIT)) {
    util::logError("`%s` did not exit within %d s and was killed.", arguments[0].c_str(),
                   static_cast<int>(util::ChildProcess::DEFAULT_TIME_LIMIT.count()));
    // Returns before the signal test, so that the kill is not raised as an outside signal. The
    // text read so far is still parsed.
    return text;
  }
  // Only a signal raises. An ordinary exit passes its text on whatever the exit code, and empty
  // text then ends in the parser's warning.
  if (WIFSIGNALED(child.status())) {
    const int signal = WTERMSIG(child.status());
    // The last argument is the path, so the argument builders must keep it in that place.
    util::throwUnboundedError("`%s` was ended by signal %d (%s) while it probed %s",
                              arguments[0].c_str(), signal, strsignal(signal),
                              arguments.back().c_str());
  }
  return text;
}

std::string runProbe(const std::vector<std::string> &arguments) {
  requireFfprobe();
  return probeOutput(arguments);
}

std::future<std::string> startProbe(const std::vector<std::string> &arguments) {
  // The arguments are captured by copy: probeVideo() passes temporaries that are gone before the
  // thread has to be done with them.
  return std::async(std::launch::async, [arguments] { return probeOutput(arguments); });
}

// The text without a trailing line end, for one-line warnings.
std::string trimmed(const std::string &text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ')) --end;
  return text.substr(0, end);
}

}  // namespace

// "-clip.mp4" becomes "./-clip.mp4"; absolute paths, other relative ones and the empty path stay
// as they are.
std::string pathArgument(const std::string &path) {
  return !path.empty() && path[0] == '-' ? "./" + path : path;
}

// The output options strip section wrappers and key names, leaving a bare fraction such as
// "30000/1001". "v" selects all video streams, so there may be several lines, of which the parser
// reads the first.
std::vector<std::string> probeFpsArguments(const std::string &path) {
  return {"ffprobe",
          "-v",
          "error",
          "-select_streams",
          "v",
          "-of",
          "default=noprint_wrappers=1:nokey=1",
          "-show_entries",
          "stream=avg_frame_rate",
          pathArgument(path)};
}

// Only the first video stream is asked. With "x" as separator and no section name, the answer
// reads like "1920x1080".
std::vector<std::string> probeResolutionArguments(const std::string &path) {
  return {"ffprobe",
          "-v",
          "error",
          "-select_streams",
          "v:0",
          "-show_entries",
          "stream=width,height",
          "-of",
          "csv=s=x:p=0",
          pathArgument(path)};
}

std::vector<std::string> probePixelFormatArguments(const std::string &path) {
  return {"ffprobe",        "-v",  "error",       "-select_streams", "v:0", "-show_entries",
          "stream=pix_fmt", "-of", "csv=s=x:p=0", pathArgument(path)};
}

double parseProbedFps(const std::string &text) {
  int numerator = 0;
  int denominator = 0;
  // "30000/1001" gives about 29.97. "0/0" matches the pattern but fails the denominator test,
  // which also prevents a division by zero.
  if (std::sscanf(text.c_str(), "%d/%d", &numerator, &denominator) == 2 && denominator > 0) {
    return static_cast<double>(numerator) / static_cast<double>(denominator);
  }
  util::logWarn("Failed to extract fps information from video. fpsText: %s", trimmed(text).c_str());
  return 0.0;
}

// Width and height are assigned only when both numbers were read, so on failure the caller's
// values stay untouched.
bool parseProbedResolution(const std::string &text, int &width, int &height) {
  int w = 0;
  int h = 0;
  if (std::sscanf(text.c_str(), "%dx%d", &w, &h) == 2) {
    width = w;
    height = h;
    return true;
  }
  util::logWarn("Failed to extract resolution information from video. resolutionText: %s",
                trimmed(text).c_str());
  return false;
}

bool parseProbedPixelFormat(const std::string &text, std::string &pixelFormat) {
  std::istringstream words(text);
  std::string word;
  // Extraction skips leading white space and stops at the next, so the line end never becomes part
  // of the format name.
  if (words >> word) {
    pixelFormat = word;
    return true;
  }
  util::logWarn("Failed to extract pixel format information from video.");
  return false;
}

double probeFps(const std::string &path) {
  return parseProbedFps(runProbe(probeFpsArguments(path)));
}

bool probeResolution(const std::string &path, int &width, int &height) {
  return parseProbedResolution(runProbe(probeResolutionArguments(path)), width, height);
}

bool probePixelFormat(const std::string &path, std::string &pixelFormat) {
  return parseProbedPixelFormat(runProbe(probePixelFormatArguments(path)), pixelFormat);
}

bool probeVideo(const std::string &path, ProbedVideo &video) {
  // startProbe() does not check for the program itself, so a missing one has to raise here, before
  // any thread starts.
  requireFfprobe();
  // Each ffprobe start costs a good fraction of a second: ask all at once.
  std::future<std::string> fps = startProbe(probeFpsArguments(path));
  std::future<std::string> size = startProbe(probeResolutionArguments(path));
  std::future<std::string> format = startProbe(probePixelFormatArguments(path));
  // get() waits and raises again what the probe raised. With all three collected before any
  // parsing, an interrupted probe raises without parse warnings first.
  const std::string fpsText = fps.get();
  const std::string sizeText = size.get();
  const std::string formatText = format.get();
  // An unknown rate does not make the result false; it stays 0.0 for the caller to notice. A false
  // result can still leave the rate and size filled in.
  video.fps = parseProbedFps(fpsText);
  return parseProbedResolution(sizeText, video.width, video.height) &&
         parseProbedPixelFormat(formatText, video.pixelFormat);
}

}  // namespace recorder
