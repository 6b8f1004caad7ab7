// A command of tools/ run in a child process, as its program would run, and
// ended by SIGALRM after a bound: a fault that would keep it waiting for good
// (an open of a named pipe, say) fails the test in seconds instead of hanging
// it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iosfwd>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "util/util.hpp"

namespace tools_test {

struct ChildOutcome {
  // The exit status; 128 + the signal when one ended the child.
  int status = -1;
  std::string out, err;
};

using ChildCommand = std::function<int(std::ostream &out, std::ostream &err)>;

// The child's side: runs `command`, writes what it printed to the two files
// and exits with its status (1 with the message when it raises).
[[noreturn]] inline void runChildCommand(const ChildCommand &command, const std::string &outPath,
                                         const std::string &errPath) {
  std::ostringstream out, err;
  int status = 1;
  try {
    status = command(out, err);
  } catch (const std::exception &e) {
    err << e.what() << "\n";
  }
  std::ofstream(outPath) << out.str();
  std::ofstream(errPath) << err.str();
  std::_Exit(status);
}

// Runs `command` in a child; an error it raises is its message and status
// 1, as in the programs. `folder` takes the child's output files.
inline ChildOutcome runInBoundedChild(const ChildCommand &command, const std::string &folder,
                                      unsigned seconds = 30) {
  const std::string outPath = folder + "/child-out.txt", errPath = folder + "/child-err.txt";
  const pid_t child = fork();
  if (child == 0) {
    alarm(seconds);
    runChildCommand(command, outPath, errPath);
  }
  ChildOutcome outcome;
  int wait = 0;
  EXPECT_EQ(waitpid(child, &wait, 0), child);
  if (WIFSIGNALED(wait)) {
    outcome.status = 128 + WTERMSIG(wait);
    EXPECT_NE(WTERMSIG(wait), SIGALRM) << "the command still ran after " << seconds << " s";
    return outcome;
  }
  outcome.status = WEXITSTATUS(wait);
  outcome.out = util::readFile(outPath);
  outcome.err = util::readFile(errPath);
  return outcome;
}

}  // namespace tools_test
