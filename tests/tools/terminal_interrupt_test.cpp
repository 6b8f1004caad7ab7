// Ctrl-C in a terminal reaches the whole foreground job: the program and the
// ffmpeg encoders of a recording it is making. The run says it was
// interrupted and nothing else: an encoder the same signal ended is no file
// that failed to be written. Before, a line said the recording "stays as far
// as it got" in a folder the run then removed, or the encoder's pipe said a
// write to it failed.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "replay/replay_folder.hpp"
#include "support/test_support.hpp"
#include "synthetic/recording_writer.hpp"
#include "synthetic/sample.hpp"
#include "synthetic/sequence.hpp"
#include "synthetic/synthesize_tool.hpp"
#include "tools/common/accuracy_tool.hpp"
#include "tools/common/interruption.hpp"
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

// Two runs that make a recording, into `sequence`, or the sample into the
// cache folder `cache`.
tools_test::ChildCommand synthesizing(const std::string &sequence) {
  return [sequence](std::ostream &out, std::ostream &err) {
    return synthetic::runSynthesizeTool({"--output", sequence, "--duration", "20", "--recording"},
                                        out, err);
  };
}

tools_test::ChildCommand makingTheSample(const std::string &dir, const std::string &cache) {
  return [dir, cache](std::ostream &out, std::ostream &err) {
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    return tools::runReplayTool({"--duration", "20", "--output", dir + "/replay"}, out, err,
                                synthetic::ensureSample);
  };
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
      {"quorvex_synthesize --recording", synthesizing(sequence),
       "Quorvex error: interrupted by SIGINT (Ctrl-C): nothing of the sequence is left in the "
       "output folder.\n",
       sequence},
      {"the sample of quorvex_replay", makingTheSample(dir, cache),
       "Quorvex error: interrupted by SIGINT (Ctrl-C): the run stopped and nothing of it is "
       "left.\n",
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

// Ctrl-C twice, as a user who insists, reaching the programs as they run:
// the end is hurried, and leaves nothing all the same; the run says once
// that it was interrupted (before, the second Ctrl-C ended the program
// without a word, its staging folder or the half sample left behind).
TEST(TerminalInterrupt, CtrlCTwiceLeavesNothingEither) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string dir = quorvex_test::makeTempDir("quorvex-terminal-interrupt-twice");
  struct Case {
    const char *name;
    tools_test::ChildCommand command;
    std::string after;
    std::string made;
  };
  const std::string sequence = dir + "/sequence", cache = dir + "/cache";
  const std::vector<Case> cases = {
      {"quorvex_synthesize --recording", synthesizing(sequence),
       ": nothing of the sequence is left in the output folder.\n", sequence},
      {"the sample of quorvex_replay", makingTheSample(dir, cache),
       ": the run stopped and nothing of it is left.\n", cache},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const tools_test::GroupOutcome outcome =
        tools_test::signalledAsAGroup(c.command, SIGINT, false, dir, 2, true);
    EXPECT_EQ(outcome.status, 128 + SIGINT);
    // Said by the hurried end, or by the run when it ended first.
    const std::string said = outcome.err + outcome.stderrText;
    EXPECT_THAT(
        said,
        testing::AnyOf(
            testing::EndsWith("Quorvex error: interrupted by SIGINT (Ctrl-C)" + c.after),
            testing::EndsWith("Quorvex error: interrupted by SIGINT (Ctrl-C) twice" + c.after)));
    EXPECT_EQ(said.find("Quorvex"), said.rfind("Quorvex")) << said;
    EXPECT_THAT(namesIn(c.made), testing::IsEmpty());
  }
}

// The folder of `program` found first on PATH; "" when there is none.
std::string onPath(const std::string &program) {
  const char *path = std::getenv("PATH");
  std::string folders = path ? path : "";
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string file = folders.substr(start, end - start) + "/" + program;
    if (end > start && access(file.c_str(), X_OK) == 0) return file;
    start = end + 1;
  }
  return "";
}

// A stereo recording whose videos (data.mkv, data2.mkv) hold 120 000-byte
// frames, and a stand-in `ffmpeg` beside it that decodes camera 0's video
// with the real one, but sends SIGNAL to its whole process group once the
// replay has begun to read camera 1's first frame (its pipe, 64 KiB, takes
// no more), as a terminal's Ctrl-C would then.
struct EndedDecoder {
  std::string recording, bin;
};

EndedDecoder recordingWithEndedDecoder(const std::string &dir) {
  replay_test::FolderSpec spec;
  spec.cameras = 2;
  spec.width = 400;
  spec.height = 300;
  spec.configuration = "useStereo: true\n";
  EndedDecoder made{replay_test::writeRecordingFolder(spec), dir + "/bin"};
  const std::string ffmpeg = onPath("ffmpeg");
  for (const char *video : {"data", "data2"}) {
    const std::string frames =
        made.recording + "/frames" + (std::string(video) == "data" ? "1" : "2");
    util::runCommand({ffmpeg, "-nostdin", "-loglevel", "error", "-i", frames + "/%08d.png", "-c:v",
                      "ffv1", made.recording + "/" + video + ".mkv"});
    fs::remove_all(frames);
  }
  fs::create_directories(made.bin);
  std::ofstream(made.bin + "/ffmpeg")
      << "#!/bin/sh\ncase \"$*\" in\n  *data2.mkv*) head -c 70000 /dev/zero; kill -$SIGNAL 0; "
         "sleep 5; exit 0;;\nesac\nexec "
      << ffmpeg << " \"$@\"\n";
  fs::permissions(made.bin + "/ffmpeg", fs::perms::owner_all);
  return made;
}

// Ctrl-C (or SIGTERM, SIGHUP) that ends the replay's decoders with it, as it
// reads their frames: the run says that it was interrupted and nothing else
// (before, "Failed to read frame #0 of camera #1. Likely video file ended
// before expected." came first), and what it says it left is so: an earlier
// run's results only where the folder held them.
TEST(TerminalInterrupt, ADecoderEndedByTheSameSignalIsNoShortVideo) {
  QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  const std::string dir = quorvex_test::makeTempDir("quorvex-terminal-interrupt-decoder");
  const EndedDecoder made = recordingWithEndedDecoder(dir);
  const std::string earlier = dir + "/earlier", fresh = dir + "/fresh";
  struct Case {
    int signal;
    const char *name;
  };
  for (const Case c : {Case{SIGINT, "INT"}, Case{SIGTERM, "TERM"}, Case{SIGHUP, "HUP"}}) {
    for (const std::string &output : {earlier, fresh}) {
      SCOPED_TRACE(std::string(c.name) + " into " + output);
      fs::remove_all(output);
      if (output == earlier) {
        fs::create_directories(earlier);
        std::ofstream(earlier + "/trajectory.txt") << "earlier\n";
      }
      const tools_test::GroupOutcome outcome = tools_test::runAsAGroup(
          [&](std::ostream &out, std::ostream &err) {
            setenv("SIGNAL", c.name, 1);
            setenv("PATH", (made.bin + ":" + std::getenv("PATH")).c_str(), 1);
            return tools::runReplayTool({"--recording", made.recording, "--output", output}, out,
                                        err, [](const std::string &, double) { return false; });
          },
          dir);
      EXPECT_EQ(outcome.status, 128 + c.signal);
      const std::string interrupted = tools::Interrupted(c.signal).what();
      EXPECT_EQ(outcome.err,
                interrupted + (output == earlier
                                   ? ": the run stopped and its files are removed; an earlier "
                                     "run's results are as they were.\n"
                                   : ": the run stopped and nothing of it is left.\n"));
      EXPECT_EQ(outcome.stderrText, "");
      if (output == earlier) {
        EXPECT_THAT(namesIn(earlier), testing::ElementsAre("trajectory.txt"));
        EXPECT_EQ(util::readFile(earlier + "/trajectory.txt"), "earlier\n");
      } else {
        EXPECT_FALSE(fs::exists(fresh));
      }
    }
  }
}

// The writer those recordings share, ended by the signal at the moment the
// race above makes rare: its encoders already ended by the same Ctrl-C, but
// no call of the recorder has met that yet. The signal's error is all that
// comes out (before, the recorder, destroyed unclosed, said that the folder
// the caller then removes "stays as far as it got").
TEST(TerminalInterrupt, TheWriterEndedWithItsEncodersSaysNothingOfThem) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string folder = quorvex_test::makeTempDir("quorvex-terminal-interrupt-writer");
  const std::unique_ptr<synthetic::Sequence> sequence =
      synthetic::Sequence::create(synthetic::sampleSequenceConfig(2.0));
  int frameSets = 0;
  const auto interruption = [&frameSets] {
    if (++frameSets < 5) return;
    const std::vector<pid_t> encoders = tools_test::ffmpegChildren(getpid());
    ASSERT_EQ(encoders.size(), 2u);
    for (const pid_t encoder : encoders) kill(encoder, SIGINT);
    // A moment for them to end (a zombie, reaped by the recorder later); one
    // blocked in its read ends at the latest when the recorder closes it.
    for (int wait = 0; wait < 200; ++wait) {
      bool running = false;
      for (const pid_t encoder : encoders) {
        std::ifstream stat("/proc/" + std::to_string(encoder) + "/stat");
        std::string text;
        std::getline(stat, text);
        running = running || text.find(") Z ") == std::string::npos;
      }
      if (!running) break;
      usleep(5000);
    }
    throw std::runtime_error("interrupted");
  };
  testing::internal::CaptureStderr();
  const std::string error = quorvex_test::errorOf(
      [&] { synthetic::writeRecordingFolder(*sequence, folder, 1, interruption); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(error, "interrupted");
}

}  // namespace
}  // namespace terminal_interrupt_test
