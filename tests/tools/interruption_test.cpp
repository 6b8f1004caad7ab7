// A run during which a signal was caught ends as interrupted, whatever it
// then raised (a terminal's Ctrl-C also ends the run's ffmpeg children,
// whose failure follows), and the handlers in place before the guard are
// put back. A signal ignored when the handling began stays ignored; one
// after the run's moment of completion, or after its end while the program
// still flushes its output, changes nothing. A second signal before the
// run's end hurries it: what the run made is undone all the same.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tools/common/interruption.hpp"
#include "tools/common/run_leftovers.hpp"
#include "util/util.hpp"

namespace interruption_test {
namespace {

using HandlerOf = void (*)(int);

HandlerOf handlerOf(int signal) {
  struct sigaction now {};
  sigaction(signal, nullptr, &now);
  return now.sa_handler;
}

TEST(Interruption, ARunThatFailsAfterASignalEndsAsInterrupted) {
  const std::vector<int> caught = {SIGINT, SIGTERM, SIGHUP};
  std::vector<HandlerOf> before;
  for (const int signal : caught) before.push_back(handlerOf(signal));
  struct Case {
    const char *name;
    int signal;  // 0: none arrives
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Ctrl-C", SIGINT, "Quorvex error: interrupted by SIGINT (Ctrl-C)"},
      {"SIGTERM", SIGTERM, "Quorvex error: interrupted by SIGTERM"},
      {"SIGHUP", SIGHUP, "Quorvex error: interrupted by SIGHUP"},
      // After the rows above: an earlier run's signal is not this run's.
      {"no signal", 0, "Quorvex error: the video could not be read"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    std::string message = "(nothing raised)";
    int interruptedBy = 0;
    try {
      status = tools::runInterruptibly([&c] {
        const tools::InterruptGuard guard;
        if (c.signal != 0) std::raise(c.signal);
        throw std::runtime_error("Quorvex error: the video could not be read");
        return 0;
      });
    } catch (const tools::Interrupted &e) {
      message = e.what();
      interruptedBy = e.signal;
    } catch (const std::exception &e) {
      message = e.what();
    }
    EXPECT_EQ(status, -1);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(interruptedBy, c.signal);
    for (size_t i = 0; i < caught.size(); ++i) {
      EXPECT_EQ(handlerOf(caught[i]), before[i]) << strsignal(caught[i]) << " not put back";
    }
  }
  // A run that completes returns its status.
  EXPECT_EQ(tools::runInterruptibly([] { return 3; }), 3);
}

// As under `nohup` (SIGHUP) or as a background job of a script (SIGINT):
// the run goes on, and the signal is still ignored after it (before, the
// guard caught it and the run ended as interrupted).
TEST(Interruption, ASignalIgnoredWhenTheRunStartsStaysIgnored) {
  for (const int signal : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(signal, &ignore, &before), 0);
    int status = -1;
    std::string message = "(nothing raised)";
    try {
      status = tools::runInterruptibly([signal] {
        const tools::InterruptGuard guard;
        std::raise(signal);
        guard.check();
        guard.complete();
        return 0;
      });
    } catch (const std::exception &e) {
      message = e.what();
    }
    EXPECT_EQ(status, 0) << message;
    EXPECT_EQ(handlerOf(signal), SIG_IGN);
    sigaction(signal, &before, nullptr);
  }
}

// A run has one moment of completion: a signal before it ends the run as
// interrupted, one after it (a second one too) changes nothing, and an
// error after it is that error.
TEST(Interruption, ASignalAfterTheRunsCompletionChangesNothing) {
  struct Case {
    const char *name;
    int before, after;  // signals raised before and after complete()
    bool failsAfter;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"SIGTERM before", SIGTERM, 0, false, -1, "Quorvex error: interrupted by SIGTERM"},
      {"two signals after", 0, SIGINT, false, 0, "(nothing raised)"},
      {"a signal after, then an error", 0, SIGHUP, true, -1, "Quorvex error: cannot print"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    std::string message = "(nothing raised)";
    try {
      status = tools::runInterruptibly([&c] {
        const tools::InterruptGuard guard;
        if (c.before) std::raise(c.before);
        guard.complete();
        if (c.after) {
          std::raise(c.after);
          std::raise(c.after);
        }
        guard.check();
        if (c.failsAfter) throw std::runtime_error("Quorvex error: cannot print");
        return 0;
      });
    } catch (const std::exception &e) {
      message = e.what();
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(message, c.message);
  }
}

// A program runs under runProgram, whose handling lasts until the process
// exits: a signal after the run ended, while its output on a pipe is still
// to be flushed, neither ends the program nor loses its output (before, the
// signal's default action did both, though the results were in place).
TEST(Interruption, ASignalAfterTheRunEndedKeepsTheProgramsOutputAndStatus) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    if (dup2(pipe[1], STDOUT_FILENO) < 0) std::_Exit(90);
    close(pipe[0]);
    close(pipe[1]);
    const int status = tools::runProgram([] {
      const int ran = tools::runInterruptibly([] {
        const tools::InterruptGuard guard;
        guard.complete();
        std::cout << "the report\n";
        return 0;
      });
      std::raise(SIGTERM);
      std::cout << "saved\n";
      return ran;
    });
    std::_Exit(status);
  }
  close(pipe[1]);
  std::string printed;
  char buffer[256];
  for (ssize_t got; (got = read(pipe[0], buffer, sizeof(buffer))) > 0;) printed.append(buffer, got);
  close(pipe[0]);
  int wait = 0;
  ASSERT_EQ(waitpid(child, &wait, 0), child);
  ASSERT_TRUE(WIFEXITED(wait)) << "the program was ended by signal " << WTERMSIG(wait);
  EXPECT_EQ(WEXITSTATUS(wait), 0);
  EXPECT_EQ(printed, "the report\nsaved\n");
}

// A second signal while the interrupted run still ends (an engine that takes
// its time, here one that never ends) hurries the end: what the run made is
// undone, the command's words are said once, and the program exits with 128
// + the first signal. Without runProgram's watcher, the run ends as after the
// first. After the run has ended, more signals change nothing. Before, the
// second signal's default action ended the process at once, leaving what
// the run had made and saying nothing.
TEST(Interruption, ASecondSignalHurriesTheEndAndUndoesWhatTheRunMade) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-interruption-second");
  struct Case {
    const char *name;
    int first, second;
    // Under runProgram; the run waits for good once both came.
    bool program;
    // More signals once the run has ended and said so.
    bool afterTheEnd;
    int status;
    std::string said;
  };
  const std::string after = "the run stopped and its files are removed.";
  const std::vector<Case> cases = {
      {"Ctrl-C twice", SIGINT, SIGINT, true, false, 128 + SIGINT,
       "Quorvex error: interrupted by SIGINT (Ctrl-C) twice: " + after + "\n"},
      {"SIGTERM, then SIGHUP", SIGTERM, SIGHUP, true, false, 128 + SIGTERM,
       "Quorvex error: interrupted by SIGTERM, then by SIGHUP: " + after + "\n"},
      {"without the program's watcher", SIGINT, SIGINT, false, false, 128 + SIGINT,
       "Quorvex error: interrupted by SIGINT (Ctrl-C): " + after + "\n"},
      {"more after the run ended", SIGINT, 0, true, true, 128 + SIGINT,
       "Quorvex error: interrupted by SIGINT (Ctrl-C): " + after + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made = dir + "/made", errPath = dir + "/err.txt";
    std::filesystem::remove_all(made);
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);
      const int errFile = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (errFile < 0 || dup2(errFile, STDERR_FILENO) < 0) std::_Exit(90);
      const auto command = [&] {
        try {
          return tools::runInterruptibly(
              [&] {
                // Made as a run makes its staging folder, and removed by its
                // owner as the run unwinds.
                struct Made {
                  const std::string &path;
                  ~Made() {
                    const std::unique_lock<std::recursive_mutex> hold = tools::holdLeftovers();
                    std::filesystem::remove_all(path);
                  }
                };
                std::unique_lock<std::recursive_mutex> hold = tools::holdLeftovers();
                std::filesystem::create_directory(made);
                const Made owner{made};
                const tools::Leftover leftover([&] { std::filesystem::remove_all(made); });
                hold.unlock();
                const tools::InterruptGuard guard;
                std::raise(c.first);
                if (c.second) std::raise(c.second);
                // The engine's end, which the watcher does not wait for.
                for (int wait = 0; wait < 50 && c.program && c.second; ++wait) usleep(100000);
                guard.check();
                return 0;
              },
              after);
        } catch (const tools::Interrupted &e) {
          std::cerr << e.what() << ": " << after << "\n";
          if (c.afterTheEnd) {
            std::raise(SIGINT);
            std::raise(SIGTERM);
          }
          return 128 + e.signal;
        }
      };
      std::_Exit(c.program ? tools::runProgram(command) : command());
    }
    int wait = 0;
    ASSERT_EQ(waitpid(child, &wait, 0), child);
    ASSERT_TRUE(WIFEXITED(wait)) << "ended by signal " << WTERMSIG(wait);
    EXPECT_EQ(WEXITSTATUS(wait), c.status);
    EXPECT_EQ(util::readFile(errPath), c.said);
    EXPECT_FALSE(std::filesystem::exists(made));
  }
}

}  // namespace
}  // namespace interruption_test
