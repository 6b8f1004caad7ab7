// Small lossless test videos made with ffmpeg at test time.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace calibration_test {

constexpr int VIDEO_WIDTH = 64;
constexpr int VIDEO_HEIGHT = 48;

// True when ffmpeg and ffprobe run; tests that decode skip otherwise.
bool videoToolsAvailable();

// The RGB content of frame k (CV_8UC3, bytes R, G, B): distinct per frame.
cv::Mat videoFrame(int k);

// Writes videoFrame(k) for each k of `frames` (FFV1 in Matroska, RGB,
// lossless) to `path`; throws when ffmpeg fails.
void writeVideo(const std::string &path, const std::vector<int> &frames);

// The same for any frames of one size: CV_8UC3 with the bytes R, G, B, or
// CV_8UC1 grey (stored as equal R, G and B).
void writeFramesVideo(const std::string &path, const std::vector<cv::Mat> &frames);

// The grey image the calibration datasets make of videoFrame(k).
cv::Mat videoFrameGrey(int k);

// A folder holding a stand-in `ffprobe` (a shell script that prints
// `countAnswer` to the frame-count probe and `sizeAnswer` to any other) and
// a link to the real `ffmpeg`.
std::string fakeProbeFolder(const std::string &countAnswer, const std::string &sizeAnswer);

// Sets PATH for the lifetime of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string &path);
  ~ScopedPath();

 private:
  std::string saved;
};

}  // namespace calibration_test
