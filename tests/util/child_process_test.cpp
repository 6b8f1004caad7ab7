#include "util/child_process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/util.hpp"

using util::ChildProcess;

namespace {

ChildProcess::Options pipes() {
  ChildProcess::Options options;
  options.input = ChildProcess::Stream::PIPE;
  options.output = ChildProcess::Stream::PIPE;
  return options;
}

bool sigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipeBlocked() {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

}  // namespace

TEST(ChildProcess, PipesBytesBothWays) {
  ChildProcess child({"cat"}, pipes());
  std::string sent(200000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  // More than a pipe holds, so the reader must run while the writer writes.
  std::string received;
  std::thread reader([&] { received = child.readAll(); });
  EXPECT_TRUE(child.write(sent.data(), sent.size()));
  child.closeInput();
  reader.join();
  EXPECT_EQ(received, sent);
  EXPECT_TRUE(child.finish(std::chrono::seconds(5)));
  EXPECT_TRUE(child.succeeded());
}

TEST(ChildProcess, ArgumentsReachTheProgramUnchanged) {
  for (const std::string argument :
       {"a \"quoted\" word", "$(touch /tmp/quorvex-never)", "x; echo y", "*", "", "-v"}) {
    EXPECT_EQ(util::captureOutput({"printf", "%s|", argument}, false), argument + "|");
  }
}

TEST(ChildProcess, WritingToAnExitedChildFailsWithoutSigpipe) {
  ChildProcess child({"true"}, pipes());
  ASSERT_TRUE(child.wait(std::chrono::seconds(5)));
  const std::vector<char> block(1 << 16, 'x');
  // The host's default action for SIGPIPE would end this test program.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(child.write(block.data(), block.size()));
  EXPECT_FALSE(sigpipePending());
  EXPECT_FALSE(sigpipeBlocked());
  EXPECT_EQ(child.read(const_cast<char *>(block.data()), block.size()), 0u);
}

TEST(ChildProcess, AChildThatDoesNotEndIsKilledAfterTheTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  ChildProcess child({"sleep", "30"}, ChildProcess::Options());
  EXPECT_FALSE(child.wait(std::chrono::milliseconds(50)));
  EXPECT_FALSE(child.finish(std::chrono::milliseconds(100)));
  EXPECT_TRUE(child.exited());
  EXPECT_FALSE(child.succeeded());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ChildProcess, StreamsCanBeDiscarded) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(util::captureOutput({"ls", "/quorvex-no-such-folder"}, true), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  util::captureOutput({"ls", "/quorvex-no-such-folder"}, false);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");

  // Discarded input reads as empty.
  ChildProcess::Options options;
  options.input = ChildProcess::Stream::DISCARD;
  options.output = ChildProcess::Stream::PIPE;
  ChildProcess child({"cat"}, options);
  EXPECT_EQ(child.readAll(), "");
  EXPECT_TRUE(child.finish(std::chrono::seconds(5)));
}

TEST(ChildProcess, AProgramThatCannotStartIsAnError) {
  const std::string error =
      quorvex_test::errorOf([] { ChildProcess({"quorvex-no-such-program"}, pipes()); });
  EXPECT_THAT(error, testing::StartsWith("Quorvex error: cannot start `quorvex-no-such-program`"))
      << error;
  EXPECT_NE(quorvex_test::errorOf([] { ChildProcess({}, pipes()); }), "");
}

// A child started while this process ignores SIGINT or SIGTERM leads a
// process group of its own, which a signal sent to this process's group does
// not reach (ffmpeg stops on both even where they are ignored); otherwise it
// stays in this process's group, and a terminal's Ctrl-C ends it with the
// run. Every way the library starts a child does so.
TEST(ChildProcess, AChildGoesIntoItsOwnGroupWhileAnInterruptionIsIgnored) {
  // The process group the child is in, as the child itself says.
  const std::string groupOf = "cut -d' ' -f5 /proc/$$/stat";
  const std::string here = std::to_string(getpgrp()) + "\n";
  for (const int ignored : {0, SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(ignored ? strsignal(ignored) : "none ignored");
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (ignored) {
      ASSERT_EQ(sigaction(ignored, &ignore, &before), 0);
    }
    const bool own = ignored == SIGINT || ignored == SIGTERM;
    ChildProcess child({"cat"}, pipes());
    EXPECT_EQ(getpgid(child.pid()) == child.pid(), own);
    EXPECT_EQ(getpgid(child.pid()) == getpgrp(), !own);
    EXPECT_TRUE(child.finish(std::chrono::seconds(5)));
    EXPECT_EQ(util::captureOutput({"sh", "-c", groupOf}, false) == here, !own);
    EXPECT_EQ(util::runCommand({"sh", "-c", groupOf}) == here, !own);
    if (ignored) sigaction(ignored, &before, nullptr);
  }
}

// A child of its own group that read a terminal would be stopped: its
// inherited standard input is then /dev/null in place of the terminal.
TEST(ChildProcess, AChildOfItsOwnGroupDoesNotInheritATerminal) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
    GTEST_SKIP() << "no pseudo-terminal";
  }
  const std::string name = ptsname(terminal);
  const std::string test = "test -t 0 && echo terminal || echo other";
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    const int input = open(name.c_str(), O_RDWR | O_NOCTTY);
    if (input < 0 || dup2(input, STDIN_FILENO) < 0) std::_Exit(90);
    if (util::runCommand({"sh", "-c", test}) != "terminal\n") std::_Exit(91);
    std::signal(SIGINT, SIG_IGN);
    if (util::runCommand({"sh", "-c", test}) != "other\n") std::_Exit(92);
    ChildProcess::Options options;
    options.output = ChildProcess::Stream::PIPE;
    ChildProcess other({"sh", "-c", test}, options);
    if (other.readAll() != "other\n") std::_Exit(93);
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(terminal);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "90: no terminal; 91: not inherited; 92: inherited";
}
