// A replay that records its run: the recording's vio_config.yaml holds the
// settings the run was given, each once, so that the recording replays.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvex/replay.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay_construction.hpp"
#include "replay/replay_folder.hpp"
#include "support/test_support.hpp"
#include "util/util.hpp"

namespace replay_recording_test {
namespace {

TEST(RecordedConfiguration, EachSettingOnceWithTheCallersValue) {
  struct Case {
    const char *file;
    const char *caller;
    const char *recorded;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"# comments only\n", "", ""},
      {"maxTracks: 40\n", "", "maxTracks: 40"},
      {"", "maxTracks: 77\n", "maxTracks: 77"},
      // The caller's value, at the place the file first gave it.
      {"maxTracks: 40\nuseStereo: false\n", "useSlam: true\nmaxTracks: 77\n",
       "maxTracks: 77\nuseStereo: false\nuseSlam: true"},
      // The file's names of files were not used by the run; the caller's were.
      {"mapSavePath: /elsewhere/map.bin\nvideoEncoderArgs: rm\nmaxTracks: 40\n",
       "keyframeJsonPath: /mine/keyframes.json\n",
       "maxTracks: 40\nkeyframeJsonPath: /mine/keyframes.json"},
      {"parameterSets: [a, b]\n", "parameterSets: [c]\n", "parameterSets: [c]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + "|" + c.caller);
    EXPECT_EQ(replay::recordedConfiguration(c.file, c.caller), c.recorded);
  }
}

class ReplayRecording : public replay_test::EchoFixture {};

TEST_F(ReplayRecording, TheRecordingOfAReplayReplays) {
  replay_test::FolderSpec spec;
  spec.configuration = "maxTracks: 123\nuseStereo: false\nvideoEncoderArgs: rm\n";
  const std::string folder = replay_test::writeRecordingFolder(spec);
  const std::string recording = quorvex_test::makeTempDir("quorvex-replay-recording") + "/rec";
  testing::internal::CaptureStderr();
  {
    auto replay = quorvex::Replay::builder(folder, quorvex::Vio::builder()
                                                       .setConfigurationYAML("maxTracks: 77\n")
                                                       .setRecordingFolder(recording))
                      .build();
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    replay->close();
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(util::readFile(recording + "/vio_config.yaml"), "maxTracks: 77\nuseStereo: false\n");

  auto again = quorvex::Replay::builder(recording, quorvex::Vio::builder()).build();
  auto *internal = dynamic_cast<replay::InternalReplay *>(again.get());
  ASSERT_NE(internal, nullptr);
  EXPECT_EQ(internal->getParameters().parameters.tracker.maxTracks, 77);
  EXPECT_FALSE(internal->getParameters().parameters.tracker.useStereo);
}

}  // namespace
}  // namespace replay_recording_test
