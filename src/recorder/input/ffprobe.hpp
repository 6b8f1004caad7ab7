// Frame rate, size and pixel format of a video file, asked of `ffprobe`
// (started without a shell, its error output discarded). Each query fails
// with "`ffmpeg` must be installed." when ffprobe is missing; output that
// cannot be parsed gives a warning line and the "unknown" answer.
#pragma once

#include <string>
#include <vector>

namespace recorder {

// The average frame rate; 0.0 when it cannot be told (also for "0/0").
double probeFps(const std::string &path);
// False when the size cannot be told.
bool probeResolution(const std::string &path, int &width, int &height);
// The first word of ffprobe's answer ("yuv420p", "gray16le", ...); false when
// there is none.
bool probePixelFormat(const std::string &path, std::string &pixelFormat);

// All three answers at once: the three queries run at the same time, their
// answers are parsed (and warned about) in the order fps, size, pixel format,
// the pixel format only when the size was found. False when the size or the
// pixel format cannot be told.
struct ProbedVideo {
  double fps = 0.0;
  int width = 0;
  int height = 0;
  std::string pixelFormat;
};
bool probeVideo(const std::string &path, ProbedVideo &video);

// The argument vectors and the parsing of the answers, on their own.
std::vector<std::string> probeFpsArguments(const std::string &path);
std::vector<std::string> probeResolutionArguments(const std::string &path);
std::vector<std::string> probePixelFormatArguments(const std::string &path);
double parseProbedFps(const std::string &text);
bool parseProbedResolution(const std::string &text, int &width, int &height);
bool parseProbedPixelFormat(const std::string &text, std::string &pixelFormat);

// A path as a lone argument of ffmpeg or ffprobe: a relative path that
// begins with a dash gets "./" so that it cannot read as an option.
std::string pathArgument(const std::string &path);

}  // namespace recorder
