// quorvex_synthesize as its users meet it: a sequence is put in place only
// when it is complete, so that a run that is interrupted or killed leaves
// nothing that blocks the next, and a sequence too long for the generator is
// refused by the options that make it so.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/file_size_limit.hpp"
#include "support/test_support.hpp"
#include "synthetic/synthesize_tool.hpp"

namespace synthesize_tool_test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> namesIn(const std::string &folder) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Whether a rendered frame is anywhere below `folder` yet.
bool holdsAFrame(const std::string &folder) {
  std::error_code error;
  fs::recursive_directory_iterator entry(folder, error), end;
  for (; !error && entry != end; entry.increment(error)) {
    if (entry->path().extension() == ".png") return true;
  }
  return false;
}

// Starts a long run into `output` in a child process and, once it has
// written a frame, sends it `signal`: the exit status, or 128 + the signal
// that ended it.
int interruptedRun(const std::string &output, int signal, const std::string &duration = "30",
                   const std::vector<int> &ignored = {}) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    // As the shell leaves them to the program (nohup, a background job).
    for (const int signal : ignored) std::signal(signal, SIG_IGN);
    std::ostringstream out, err;
    std::_Exit(synthetic::runSynthesizeTool(
        {"--output", output, "--trajectory", "loop", "--duration", duration, "--no-pixel-noise"},
        out, err));
  }
  bool writing = false;
  // Waits for a state, not for a time: the bound only ends a broken run.
  for (int wait = 0; wait < 6000 && !writing; ++wait) {
    writing = holdsAFrame(output);
    if (!writing) usleep(5000);
  }
  EXPECT_TRUE(writing);
  kill(child, signal);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ctrl-C, SIGTERM and SIGHUP stop the run, which removes what it wrote (a
// folder it made too); SIGKILL leaves it no time, and the next run removes
// what is left. Either way the next run into the folder succeeds, and the user's own
// file there is kept.
TEST(SynthesizeTool, AnInterruptedOrKilledRunLeavesNothingThatBlocksTheNext) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-synthesize-interrupted");
  struct Case {
    int signal;
    bool folderExists;
  };
  for (const Case &c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGHUP, true},
                        Case{SIGTERM, false}, Case{SIGKILL, true}}) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.folderExists ? "" : ", folder made"));
    const std::string output =
        dir + "/" + std::to_string(c.signal) + (c.folderExists ? "-existing" : "-made");
    std::set<std::string> before;
    if (c.folderExists) {
      fs::create_directories(output);
      std::ofstream(output + "/notes.txt") << "mine";
      before = {"notes.txt"};
    }
    const int status = interruptedRun(output, c.signal);
    EXPECT_EQ(status, 128 + c.signal);
    if (c.signal != SIGKILL) {
      EXPECT_EQ(fs::exists(output), c.folderExists);
      if (c.folderExists) {
        EXPECT_EQ(namesIn(output), before);
      }
    }
    std::ostringstream out, err;
    ASSERT_EQ(synthetic::runSynthesizeTool(
                  {"--output", output, "--trajectory", "loop", "--duration", "0.3", "--no-images"},
                  out, err),
              0)
        << err.str();
    before.insert({"calibration.json", "mav0"});
    EXPECT_EQ(namesIn(output), before);
  }
}

// As under `nohup`, or as a background job of a script: SIGHUP and SIGINT
// ignored when the program starts stay ignored, and the sequence is written
// (before, either ended the run as interrupted, exit 129 or 130).
TEST(SynthesizeTool, SignalsIgnoredWhenTheRunStartsLeaveItToComplete) {
  const std::string output = quorvex_test::makeTempDir("quorvex-synthesize-nohup") + "/sequence";
  for (const int signal : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove_all(output);
    EXPECT_EQ(interruptedRun(output, signal, "3", {SIGHUP, SIGINT}), 0);
    EXPECT_EQ(namesIn(output), (std::set<std::string>{"calibration.json", "mav0"}));
  }
}

// A ground-truth row far outside the room is refused by its file and line,
// the value short (before: the trajectory's failure by a time, its
// position in 309 digits cut off, no line).
TEST(SynthesizeTool, AGroundTruthRowOutsideTheRoomIsNamedByItsLine) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-motion");
  const std::string dir = quorvex_test::makeTempDir("quorvex-synthesize-far-truth");
  const std::string truth = dir + "/data.csv";
  {
    std::ifstream source(dataDir + "/mav0/gt0/data.csv");
    std::ofstream copy(truth);
    std::string line;
    for (int number = 1; number <= 200 && std::getline(source, line); ++number) {
      // Line 21: its x becomes 1e308.
      if (number == 21)
        line = line.substr(0, line.find(',') + 1) + "1e308" +
               line.substr(line.find(',', line.find(',') + 1));
      copy << line << "\n";
    }
  }
  std::ostringstream out, err;
  EXPECT_EQ(synthetic::runSynthesizeTool({"--output", dir + "/never", "--ground-truth", truth,
                                          "--duration", "0.5", "--no-images"},
                                         out, err),
            1);
  EXPECT_THAT(err.str(),
              testing::StartsWith("Quorvex error: " + truth + " line 21: the position (1e+308, "));
  EXPECT_THAT(err.str(), testing::EndsWith(") m lies outside the room the sequence is made in\n"));
  EXPECT_LT(err.str().size(), 200u) << err.str();
  EXPECT_FALSE(fs::exists(dir + "/never"));
}

// Duration times a rate past the generator's bound: said with the options
// (the duration's default when it is not given), before anything is made.
TEST(SynthesizeTool, ASequenceTooLongIsRefusedByTheOptionsThatMakeIt) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-synthesize-too-long");
  const std::string output = dir + "/never";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--frame-rate", "1e9", "--duration", "0.2", "--no-images"},
       "--frame-rate 1e9 with --duration 0.2 gives 2e+08 frame sets, more than the 1e+06 a "
       "sequence may hold; lower --frame-rate or --duration"},
      {{"--imu-rate", "1e6"},
       "--imu-rate 1e6 with --duration 20 (the default) gives 2e+07 IMU samples, more than the "
       "1e+07 a sequence may hold; lower --imu-rate or --duration"},
      // A count too large to hold is said in words (before: "gives inf IMU
      // samples").
      {{"--duration", "1e308"},
       "--imu-rate 200 with --duration 1e308 gives more IMU samples than the 1e+07 a sequence "
       "may hold; lower --imu-rate or --duration"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--output", output});
    std::ostringstream out, err;
    EXPECT_EQ(synthetic::runSynthesizeTool(args, out, err), 2) << err.str();
    EXPECT_EQ(err.str().find(c.message), 0u) << err.str();
    EXPECT_FALSE(fs::exists(output));
  }
}

// The EuRoC motion ends with its ground truth: a sequence that would reach
// past it is refused by the options that reach there, with the bound in
// their terms, before anything is made (before: "the sequence [0.025,
// 84.025] s does not fit the trajectory [0.025, 83.450] s", naming neither).
TEST(SynthesizeTool, AEurocSequencePastItsGroundTruthIsRefusedByItsOptions) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-motion");
  (void)dataDir;
  const std::string output = quorvex_test::makeTempDir("quorvex-synthesize-past-truth") + "/never";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string past =
      " s into the ground truth, past its end at 83.425 s: lower --start or "
      "--duration\n";
  const std::vector<Case> cases = {
      {{"--duration", "84"}, "--start 0 (the default) with --duration 84 ends 84" + past},
      {{"--start", "80", "--duration", "5"}, "--start 80 with --duration 5 ends 85" + past},
      {{"--start", "-1", "--duration", "5"},
       "--start must be 0 or more with --trajectory euroc, which starts where its ground truth "
       "does; got `-1`\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--no-images", "--output", output});
    std::ostringstream out, err;
    EXPECT_EQ(synthetic::runSynthesizeTool(args, out, err), 2) << err.str();
    EXPECT_EQ(err.str().find(c.message), 0u) << err.str();
    EXPECT_FALSE(fs::exists(output));
  }
  // The last moment is taken.
  std::ostringstream out, err;
  EXPECT_EQ(
      synthetic::runSynthesizeTool(
          {"--start", "83", "--duration", "0.425", "--no-images", "--output", output}, out, err),
      0)
      << err.str();
}

// A file that cannot be written (a file size limit; a full disk fails the
// same way) fails the run: exit 1, naming the file and the system's reason,
// and nothing is put in place (before: a recording's cut videos and data
// log were, with exit 0; a PNG said only "libpng error: Write Error").
TEST(SynthesizeTool, AFileThatCannotBeWrittenFailsTheRunAndLeavesTheFolder) {
  struct Case {
    const char *name;
    std::vector<std::string> options;
    rlim_t limit;
    // The end of the file's path the error names (a regular expression).
    const char *file;
  };
  const std::vector<Case> cases = {
      {"a sequence's PNG", {"--no-pixel-noise"}, 100000, "/mav0/cam[01]/data/[0-9]+[.]png"},
      {"a sequence's csv", {"--no-images"}, 30000, "/mav0/gt0/data[.]csv"},
      {"a recording's video", {"--recording", "--no-pixel-noise"}, 300000, "/data2?[.]mkv"},
  };
  const std::string dir = quorvex_test::makeTempDir("quorvex-synthesize-full");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string output = dir + "/" + std::to_string(i);
    fs::create_directories(output);
    std::ofstream(output + "/notes.txt") << "mine";
    std::vector<std::string> args = {"--output", output, "--trajectory", "loop", "--duration", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string result = quorvex_test::errorUnderFileSizeLimit(
        [&] {
          std::ostringstream out, err;
          const int status = synthetic::runSynthesizeTool(args, out, err);
          throw std::runtime_error(std::to_string(status) + "\n" + err.str());
        },
        c.limit);
    EXPECT_THAT(result, testing::ContainsRegex(std::string("^1\nQuorvex error: .*") + c.file +
                                               " [(]File too large[)]"));
    EXPECT_EQ(namesIn(output), std::set<std::string>{"notes.txt"});
  }
}

}  // namespace
}  // namespace synthesize_tool_test
