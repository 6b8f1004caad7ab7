// A recorder over a temporary folder with a stand-in video recorder, and
// the lines it wrote.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameters.hpp"
#include "recorder/recorder.hpp"
#include "recorder/recorder_factory.hpp"
#include "recorder/video/video_recorder.hpp"
#include "support/test_support.hpp"

namespace recorder_test {

inline std::string fileText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> fileLines(const std::string &path) {
  std::vector<std::string> lines;
  std::istringstream in(fileText(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the stand-in video recorder was asked and how it answers.
struct FakeVideoState {
  struct Call {
    int camera;
    int width;
    int height;
    int format;
    bool isDepth;
  };
  std::vector<Call> calls;
  // Cameras whose frames are refused (as when the write buffer is full).
  std::set<int> refused;
  // Cameras whose stream cannot be opened.
  std::set<int> failing;
};

class FakeVideoRecorder : public recorder::VideoRecorder {
 public:
  explicit FakeVideoRecorder(std::shared_ptr<FakeVideoState> state) : state_(std::move(state)) {}
  bool record(int width, int height, const uint8_t *data, int format, bool isDepth, double,
              int cameraIndex, int) override {
    if (data == nullptr) return false;
    if (state_->failing.count(cameraIndex) != 0) {
      throw std::runtime_error("Quorvex error: Unsupported recorder color format 8");
    }
    state_->calls.push_back({cameraIndex, width, height, format, isDepth});
    return state_->refused.count(cameraIndex) == 0;
  }

 private:
  std::shared_ptr<FakeVideoState> state_;
};

// One recording: open() makes the recorder, close() destroys it and returns
// the data log's lines after the header.
struct Recording {
  std::string folder = quorvex_test::makeTempDir("quorvex-recorder");
  std::shared_ptr<FakeVideoState> video = std::make_shared<FakeVideoState>();
  odometry::Parameters parameters;
  std::unique_ptr<recorder::Recorder> recorder;

  recorder::Recorder &open(recorder::RecorderDependencies dependencies = {}) {
    if (!dependencies.videoRecorder) {
      dependencies.videoRecorder = std::make_unique<FakeVideoRecorder>(video);
    }
    recorder = recorder::createRecorder(folder, parameters, "data.jsonl", std::move(dependencies));
    return *recorder;
  }

  recorder::Recorder &operator*() { return *recorder; }
  recorder::Recorder *operator->() { return recorder.get(); }

  std::vector<std::string> close() {
    recorder.reset();
    std::vector<std::string> lines = fileLines(folder + "/data.jsonl");
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }
};

}  // namespace recorder_test
