#include "video_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "support/test_support.hpp"
#include "util/child_process.hpp"
#include "util/util.hpp"

namespace calibration_test {

bool videoToolsAvailable() {
  return util::programAvailable("ffmpeg") && util::programAvailable("ffprobe");
}

cv::Mat videoFrame(int k) {
  cv::Mat frame(VIDEO_HEIGHT, VIDEO_WIDTH, CV_8UC3);
  for (int y = 0; y < VIDEO_HEIGHT; ++y) {
    for (int x = 0; x < VIDEO_WIDTH; ++x) {
      frame.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uint8_t>((x * 4 + k * 50) % 256),
                    static_cast<uint8_t>((y * 5) % 256), static_cast<uint8_t>((k * 90 + 7) % 256));
    }
  }
  return frame;
}

void writeVideo(const std::string &path, const std::vector<int> &frames) {
  std::vector<cv::Mat> images;
  for (int k : frames) images.push_back(videoFrame(k));
  writeFramesVideo(path, images);
}

void writeFramesVideo(const std::string &path, const std::vector<cv::Mat> &frames) {
  if (frames.empty()) throw std::runtime_error("no frames for " + path);
  const std::string raw = path + ".rgb";
  {
    std::ofstream out(raw, std::ios::binary);
    for (const cv::Mat &frame : frames) {
      cv::Mat rgb = frame;
      if (frame.type() == CV_8UC1) cv::cvtColor(frame, rgb, cv::COLOR_GRAY2RGB);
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
  std::remove(raw.c_str());
  if (!ffmpeg.succeeded()) throw std::runtime_error("ffmpeg could not write " + path);
}

cv::Mat videoFrameGrey(int k) {
  cv::Mat grey;
  cv::cvtColor(videoFrame(k), grey, cv::COLOR_BGR2GRAY);
  return grey;
}

std::string fakeProbeFolder(const std::string &countAnswer, const std::string &sizeAnswer) {
  const std::string folder = quorvex_test::makeTempDir();
  const std::string script = folder + "/ffprobe";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "for a in \"$@\"; do\n"
        << "  if [ \"$a\" = -count_packets ]; then echo '" << countAnswer << "'; exit 0; fi\n"
        << "done\n"
        << "echo '" << sizeAnswer << "'\n";
  }
  chmod(script.c_str(), 0700);
  const std::string ffmpeg = util::runCommand({"sh", "-c", "command -v ffmpeg"});
  if (symlink(ffmpeg.substr(0, ffmpeg.find('\n')).c_str(), (folder + "/ffmpeg").c_str()) != 0) {
    throw std::runtime_error("cannot link ffmpeg");
  }
  return folder;
}

ScopedPath::ScopedPath(const std::string &path) {
  const char *current = std::getenv("PATH");
  saved = current ? current : "";
  setenv("PATH", path.c_str(), 1);
}

ScopedPath::~ScopedPath() { setenv("PATH", saved.c_str(), 1); }

}  // namespace calibration_test
