#include "util/child_process.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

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
