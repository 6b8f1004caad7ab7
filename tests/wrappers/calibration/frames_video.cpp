// writeFramesVideo of video_fixture.hpp, on its own: the Python tests' native
// helper module compiles it without the rest of the test support.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "util/child_process.hpp"
#include "video_fixture.hpp"

namespace calibration_test {

// Writes the frames as headerless RGB beside the target and lets ffmpeg encode that file as FFV1
// at 10 frames per second. FFV1 is lossless and bgr0 stays in RGB, so grey values survive exactly.
void writeFramesVideo(const std::string &path, const std::vector<cv::Mat> &frames) {
  if (frames.empty()) throw std::runtime_error("no frames for " + path);
  const std::string raw = path + ".rgb";
  {
    std::ofstream out(raw, std::ios::binary);
    for (const cv::Mat &frame : frames) {
      // This copy shares the caller's pixels; cvtColor allocates new ones for the changed type,
      // leaving the grey frame untouched.
      cv::Mat rgb = frame;
      if (frame.type() == CV_8UC1) cv::cvtColor(frame, rgb, cv::COLOR_GRAY2RGB);
      // Each frame is written as one block, so its rows must lie without gaps.
      if (rgb.type() != CV_8UC3 || rgb.size() != frames[0].size() || !rgb.isContinuous()) {
        throw std::runtime_error("frames of one size and type needed for " + path);
      }
      out.write(reinterpret_cast<const char *>(rgb.data),
                static_cast<std::streamsize>(rgb.total() * rgb.elemSize()));
    }
  }
  const std::string size = std::to_string(frames[0].cols) + "x" + std::to_string(frames[0].rows);
  util::ChildProcess::Options streams;
  streams.input = util::ChildProcess::Stream::DISCARD;
  util::ChildProcess ffmpeg(
      {"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", size, "-r", "10",
       "-i", raw, "-c:v", "ffv1", "-pix_fmt", "bgr0", path},
      streams);
  ffmpeg.finish(std::chrono::seconds(30));
  // Removed before the result is checked, so a failed encoding does not leave it behind.
  std::remove(raw.c_str());
  if (!ffmpeg.succeeded()) throw std::runtime_error("ffmpeg could not write " + path);
}

}  // namespace calibration_test
