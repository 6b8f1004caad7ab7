/*
 * Makes the inputs of the video tests: frames computed from an index, those frames encoded into a
 * file, and a folder of substitute tools. A frame depends on nothing but its index, so a test
 * recomputes what a decoder should return instead of storing it. ScopedPath replaces the whole
 * PATH, so fakeProbeFolder has to run first: it looks up the real ffmpeg on the PATH in force.
 */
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
      // Pixel x = 1, y = 2 of frame 1 is (54, 10, 97). The third byte is the same over a whole
      // frame and tells frames 0, 1 and 2 apart as 7, 97 and 187.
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

cv::Mat videoFrameGrey(int k) {
  cv::Mat grey;
  cv::cvtColor(videoFrame(k), grey, cv::COLOR_BGR2GRAY);
  return grey;
}

std::string fakeProbeFolder(const std::string &countAnswer, const std::string &sizeAnswer) {
  const std::string folder = quorvex_test::makeTempDir();
  const std::string script = folder + "/ffprobe";
  {
    // The block closes the stream, so the script is complete on disk before anything runs it.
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
