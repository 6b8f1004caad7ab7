// An ffprobe that a signal ended (a terminal's Ctrl-C reaches it with the
// run) gave no answer: the probe raises that, naming the signal and the
// video, instead of warning that the video holds no frame rate or size
// (before: "Failed to extract resolution information from video", then the
// run went on without the answer). Its caller answers it as its
// interruption (see tools/common/interruption.hpp).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recorder/input/ffprobe.hpp"
#include "support/test_support.hpp"

namespace ffprobe_signal_test {
namespace {

namespace fs = std::filesystem;

// `ffprobe` found first on PATH while it lives: a script that answers
// `-version` and ends itself by SIGINT when asked about a video.
class SignalledProbe {
 public:
  SignalledProbe() : folder_(quorvex_test::makeTempDir("quorvex-ffprobe-signal")) {
    const std::string probe = folder_ + "/ffprobe";
    std::ofstream(probe) << "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\nkill -INT $$\nsleep 5\n";
    fs::permissions(probe, fs::perms::owner_all);
    const char *path = std::getenv("PATH");
    saved_ = path ? path : "";
    setenv("PATH", (folder_ + ":" + saved_).c_str(), 1);
  }
  ~SignalledProbe() { setenv("PATH", saved_.c_str(), 1); }
  SignalledProbe(const SignalledProbe &) = delete;
  SignalledProbe &operator=(const SignalledProbe &) = delete;

 private:
  std::string folder_, saved_;
};

TEST(FfprobeSignal, AProbeEndedByASignalIsRaisedNotWarnedAbout) {
  const SignalledProbe probe;
  const std::string video = "/nonexistent/data.mkv";
  const std::string said =
      "Quorvex error: `ffprobe` was ended by signal 2 (Interrupt) while it probed " + video;
  struct Case {
    const char *name;
    std::function<void()> ask;
  };
  const std::vector<Case> cases = {
      {"all at once",
       [&] {
         recorder::ProbedVideo probed;
         recorder::probeVideo(video, probed);
       }},
      {"the frame rate", [&] { recorder::probeFps(video); }},
      {"the size",
       [&] {
         int width = 0, height = 0;
         recorder::probeResolution(video, width, height);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    const std::string error = quorvex_test::errorOf(c.ask);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(error, said);
  }
}

}  // namespace
}  // namespace ffprobe_signal_test
