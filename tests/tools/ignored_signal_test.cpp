// A run whose SIGINT or SIGTERM was ignored when it started (a background
// job of a script, whose Ctrl-C reaches the script's whole process group)
// survives that signal sent to its process group, its ffmpeg encoders and
// decoders included: ffmpeg stops on both even where they are ignored.
#include <csignal>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "synthetic/synthesize_tool.hpp"
#include "tools/common/replay_run.hpp"
#include "tools/group_signal.hpp"

namespace ignored_signal_test {
namespace {

using tools_test::signalledAsAGroup;

// The recording is made, and then replayed, each run signalled as a group
// mid-run: both complete, the recording's videos whole (the replay refuses a
// video that holds fewer frames than data.jsonl lists). Before, the
// synthesizer wrote videos of a few frames and said nothing, and the replay
// failed with "no frame reached the engine".
TEST(IgnoredSignal, ARunAndItsFfmpegChildrenSurviveTheSignalSentToItsGroup) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-ignored-signal");
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string recording = dir + "/recording-" + std::to_string(signal);
    const tools_test::GroupOutcome made = signalledAsAGroup(
        [&](std::ostream &out, std::ostream &err) {
          return synthetic::runSynthesizeTool(
              {"--output", recording, "--trajectory", "loop", "--duration", "4", "--recording"},
              out, err);
        },
        signal, true, dir);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_THAT(made.out, testing::HasSubstr("81 frame sets of 2 cameras"));
    const std::string output = dir + "/replay-" + std::to_string(signal);
    const tools_test::GroupOutcome replayed = signalledAsAGroup(
        [&](std::ostream &out, std::ostream &err) {
          return tools::runReplayTool({"--recording", recording, "--output", output}, out, err,
                                      [](const std::string &, double) { return false; });
        },
        signal, true, dir);
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_THAT(replayed.out, testing::HasSubstr("replayed 81 frames"));
    EXPECT_THAT(replayed.out, testing::HasSubstr("outputs and trajectory saved in " + output));
  }
}

}  // namespace
}  // namespace ignored_signal_test
