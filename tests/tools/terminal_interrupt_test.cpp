// Ctrl-C in a terminal reaches the whole foreground job: the program and the
// ffmpeg encoders of a recording it is making. The run says it was
// interrupted and nothing else: an encoder the same signal ended is no file
// that failed to be written. Before, a line said the recording "stays as far
// as it got" in a folder the run then removed, or the encoder's pipe said a
// write to it failed.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "synthetic/sample.hpp"
#include "synthetic/synthesize_tool.hpp"
#include "tools/common/accuracy_tool.hpp"
#include "tools/common/replay_run.hpp"
#include "tools/group_signal.hpp"

namespace terminal_interrupt_test {
namespace {

namespace fs = std::filesystem;

// What `folder` holds; nothing when it is not there.
std::vector<std::string> namesIn(const std::string &folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : fs::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(TerminalInterrupt, ARecordingBeingMadeSaysOnlyThatItWasInterrupted) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string dir = quorvex_test::makeTempDir("quorvex-terminal-interrupt");
  struct Case {
    const char *name;
    tools_test::ChildCommand command;
    std::string said;
    // Where the run would have put what it made.
    std::string made;
  };
  const std::string sequence = dir + "/sequence", cache = dir + "/cache";
  const std::vector<Case> cases = {
      {"quorvex_synthesize --recording",
       [&](std::ostream &out, std::ostream &err) {
         return synthetic::runSynthesizeTool(
             {"--output", sequence, "--duration", "20", "--recording"}, out, err);
       },
       "Quorvex error: interrupted by SIGINT (Ctrl-C): nothing of the sequence is left in the "
       "output folder.\n",
       sequence},
      {"the sample of quorvex_replay",
       [&](std::ostream &out, std::ostream &err) {
         setenv("XDG_CACHE_HOME", cache.c_str(), 1);
         return tools::runReplayTool({"--duration", "20", "--output", dir + "/replay"}, out, err,
                                     synthetic::ensureSample);
       },
       "Quorvex error: interrupted by SIGINT (Ctrl-C): the run stopped and its files are "
       "removed; an earlier run's results are as they were.\n",
       cache},
      {"a recording of quorvex_accuracy",
       [&](std::ostream &out, std::ostream &err) {
         tools::AccuracyToolSetup setup;
         setup.sequences = {{"sample", "the sample"}};
         setup.workerProgram = "/bin/false";
         setup.makeRecording = [](const std::string &, const std::string &folder) {
           return synthetic::ensureSampleRecording(folder, synthetic::sampleSequenceConfig(20));
         };
         return tools::runAccuracyTool({"--modes", "ekf", "--cache", cache}, out, err, setup);
       },
       "Quorvex error: interrupted by SIGINT (Ctrl-C): the replays are stopped and their files "
       "removed.\n",
       cache},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const tools_test::GroupOutcome outcome =
        tools_test::signalledAsAGroup(c.command, SIGINT, false, dir);
    EXPECT_EQ(outcome.status, 128 + SIGINT);
    // The accuracy program names the recording it makes first.
    EXPECT_THAT(outcome.err, testing::EndsWith(c.said));
    EXPECT_EQ(outcome.err.find("Quorvex"), outcome.err.rfind("Quorvex")) << outcome.err;
    EXPECT_EQ(outcome.stderrText, "");
    EXPECT_THAT(namesIn(c.made), testing::IsEmpty());
  }
}

}  // namespace
}  // namespace terminal_interrupt_test
