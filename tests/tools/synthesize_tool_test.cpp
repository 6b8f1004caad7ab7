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

#include <gtest/gtest.h>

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
int interruptedRun(const std::string &output, int signal) {
  const pid_t child = fork();
  if (child == 0) {
    std::ostringstream out, err;
    std::_Exit(synthetic::runSynthesizeTool(
        {"--output", output, "--trajectory", "loop", "--duration", "30", "--no-pixel-noise"}, out,
        err));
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

}  // namespace
}  // namespace synthesize_tool_test
