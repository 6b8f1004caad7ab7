// A run whose SIGINT or SIGTERM was ignored when it started (a background
// job of a script, whose Ctrl-C reaches the script's whole process group)
// survives that signal sent to its process group, its ffmpeg encoders and
// decoders included: ffmpeg stops on both even where they are ignored.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "synthetic/synthesize_tool.hpp"
#include "tools/bounded_child.hpp"
#include "tools/common/replay_run.hpp"
#include "util/util.hpp"

namespace ignored_signal_test {
namespace {

using Command = tools_test::ChildCommand;

// Whether `parent` has a child running ffmpeg for work (a run asks
// `ffmpeg -version` first, which ends at once) that catches `signal` by now:
// ffmpeg installs its own handler a moment after it starts.
bool ffmpegCatches(pid_t parent, int signal) {
  DIR *proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (const dirent *entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    std::ifstream stat(folder + "/stat");
    std::string text;
    std::getline(stat, text);
    // "PID (COMM) STATE PPID ..."; COMM may hold spaces and parentheses.
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || text.substr(open + 1, close - open - 1) != "ffmpeg") continue;
    std::ifstream cmdline(folder + "/cmdline");
    const std::string arguments((std::istreambuf_iterator<char>(cmdline)),
                                std::istreambuf_iterator<char>());
    if (arguments.find("-version") != std::string::npos) continue;
    std::ifstream status(folder + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      if (caught & (1ULL << (signal - 1))) found = true;
    }
  }
  closedir(proc);
  return found;
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs `command` in a child that leads a process group of its own with
// `signal` ignored, as a shell leaves a background job, and sends `signal`
// to that whole group once the child's ffmpeg runs and catches it.
Outcome signalledAsAGroup(const Command &command, int signal, const std::string &folder) {
  const std::string outPath = folder + "/child-out.txt", errPath = folder + "/child-err.txt";
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    setpgid(0, 0);
    std::signal(signal, SIG_IGN);
    tools_test::runChildCommand(command, outPath, errPath);
  }
  setpgid(child, child);
  // Waits for a state, not for a time: the bound only ends a broken run.
  bool running = false;
  for (int wait = 0; wait < 6000 && !running; ++wait) {
    running = ffmpegCatches(child, signal);
    if (!running) usleep(5000);
  }
  EXPECT_TRUE(running) << "no ffmpeg was started";
  kill(-child, signal);
  Outcome outcome;
  int wait = 0;
  EXPECT_EQ(waitpid(child, &wait, 0), child);
  if (WIFSIGNALED(wait)) {
    outcome.status = 128 + WTERMSIG(wait);
    return outcome;
  }
  outcome.status = WEXITSTATUS(wait);
  outcome.out = util::readFile(outPath);
  outcome.err = util::readFile(errPath);
  return outcome;
}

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
    const Outcome made = signalledAsAGroup(
        [&](std::ostream &out, std::ostream &err) {
          return synthetic::runSynthesizeTool(
              {"--output", recording, "--trajectory", "loop", "--duration", "4", "--recording"},
              out, err);
        },
        signal, dir);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_THAT(made.out, testing::HasSubstr("81 frame sets of 2 cameras"));
    const std::string output = dir + "/replay-" + std::to_string(signal);
    const Outcome replayed = signalledAsAGroup(
        [&](std::ostream &out, std::ostream &err) {
          return tools::runReplayTool({"--recording", recording, "--output", output}, out, err,
                                      [](const std::string &, double) { return false; });
        },
        signal, dir);
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_THAT(replayed.out, testing::HasSubstr("replayed 81 frames"));
    EXPECT_THAT(replayed.out, testing::HasSubstr("outputs and trajectory saved in " + output));
  }
}

}  // namespace
}  // namespace ignored_signal_test
