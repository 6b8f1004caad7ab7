// A run during which a signal was caught ends as interrupted, whatever it
// then raised (a terminal's Ctrl-C also ends the run's ffmpeg children,
// whose failure follows), and the handlers in place before the guard are
// put back.
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/common/interruption.hpp"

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

}  // namespace
}  // namespace interruption_test
