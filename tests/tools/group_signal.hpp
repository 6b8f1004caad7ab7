// A command of tools/ run in a child that leads a process group of its own,
// as a terminal's foreground job or a script's background job does, and a
// signal sent to that whole group (a terminal's Ctrl-C, say) once the
// child's ffmpeg runs: ffmpeg gets the signal with the run, as it would.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tools/bounded_child.hpp"
#include "tools/common/interruption.hpp"
#include "util/util.hpp"

namespace tools_test {

// The children of `parent` that run ffmpeg for work (a run asks `ffmpeg
// -version` first, which ends at once).
inline std::vector<pid_t> ffmpegChildren(pid_t parent) {
  std::vector<pid_t> found;
  for (const int pid : quorvex_test::childrenNamed("ffmpeg", parent)) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string arguments((std::istreambuf_iterator<char>(cmdline)),
                                std::istreambuf_iterator<char>());
    if (arguments.find("-version") == std::string::npos) found.push_back(pid);
  }
  return found;
}

// Whether `parent` has an ffmpeg child at work that catches `signal` by now:
// ffmpeg installs its own handler a moment after it starts.
inline bool ffmpegCatches(pid_t parent, int signal) {
  for (const pid_t child : ffmpegChildren(parent)) {
    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      if (caught & (1ULL << (signal - 1))) return true;
    }
  }
  return false;
}

struct GroupOutcome {
  // The exit status; 128 + the signal when one ended the child.
  int status = -1;
  // What the command said on its streams, and what reached the process's
  // standard error by other ways (the library's log lines).
  std::string out, err, stderrText;
};

// Runs `command` in a child that leads a process group of its own, with
// `signal` ignored when `ignored` (as a shell leaves a background job), and
// sends `signal` to that whole group once the child's ffmpeg runs and
// catches it, `count` times 1 ms apart. With `asProgram`, the command runs
// as in its program, under tools::runProgram.
// The child that leads a process group of its own and runs `command`, with
// `signal` ignored when `ignored` (0: none), bounded by 60 s.
inline pid_t startGroupLeader(const ChildCommand &command, int signal, bool ignored,
                              const std::string &folder, bool asProgram) {
  const std::string outPath = folder + "/child-out.txt", errPath = folder + "/child-err.txt";
  const std::string stderrPath = folder + "/child-stderr.txt";
  // A child that exits without writing them (a hurried end) leaves none.
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    setpgid(0, 0);
    if (ignored) std::signal(signal, SIG_IGN);
    const int stderrFile = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (stderrFile < 0 || dup2(stderrFile, STDERR_FILENO) < 0) std::_Exit(90);
    if (asProgram) {
      tools::runProgram([&]() -> int { runChildCommand(command, outPath, errPath); });
    }
    runChildCommand(command, outPath, errPath);
  }
  setpgid(child, child);
  return child;
}

inline GroupOutcome groupLeaderOutcome(pid_t child, const std::string &folder) {
  const std::string outPath = folder + "/child-out.txt", errPath = folder + "/child-err.txt";
  GroupOutcome outcome;
  int wait = 0;
  EXPECT_EQ(waitpid(child, &wait, 0), child);
  outcome.stderrText = util::readFile(folder + "/child-stderr.txt");
  if (WIFSIGNALED(wait)) {
    outcome.status = 128 + WTERMSIG(wait);
    EXPECT_NE(WTERMSIG(wait), SIGALRM) << "the command still ran after 60 s";
    return outcome;
  }
  outcome.status = WEXITSTATUS(wait);
  if (util::fileExists(outPath)) outcome.out = util::readFile(outPath);
  if (util::fileExists(errPath)) outcome.err = util::readFile(errPath);
  return outcome;
}

inline GroupOutcome signalledAsAGroup(const ChildCommand &command, int signal, bool ignored,
                                      const std::string &folder, int count = 1,
                                      bool asProgram = false) {
  const pid_t child = startGroupLeader(command, signal, ignored, folder, asProgram);
  // Waits for a state, not for a time: the bound only ends a broken run.
  bool running = false;
  for (int wait = 0; wait < 6000 && !running; ++wait) {
    running = ffmpegCatches(child, signal);
    if (!running) usleep(5000);
  }
  EXPECT_TRUE(running) << "no ffmpeg was started";
  for (int i = 0; i < count; ++i) {
    if (i > 0) usleep(1000);
    kill(-child, signal);
  }
  return groupLeaderOutcome(child, folder);
}

// `command` run as signalledAsAGroup runs it, the signal sent by one of its
// own children (a stand-in ffmpeg) to the whole group.
inline GroupOutcome runAsAGroup(const ChildCommand &command, const std::string &folder) {
  return groupLeaderOutcome(startGroupLeader(command, 0, false, folder, false), folder);
}

}  // namespace tools_test
