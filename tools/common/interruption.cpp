#include "tools/common/interruption.hpp"

#include <atomic>
#include <cstring>

#include "util/logging.hpp"

namespace tools {

namespace {

// The signal caught, 0 before one. Lock-free, so the handler may set it and
// the replay's worker read it. Kept when the guard ends, so that the run's
// failure can be judged once it unwound.
std::atomic<int> caughtSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler needs lock-free state");

extern "C" void onSignal(int signal) {
  if (caughtSignal.exchange(signal) != 0) {
    // Only async-signal-safe calls here.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
}

}  // namespace

Interrupted::Interrupted(int signal)
    : std::runtime_error(util::formatString("Quorvex error: interrupted by %s",
                                            signal == SIGINT    ? "SIGINT (Ctrl-C)"
                                            : signal == SIGTERM ? "SIGTERM"
                                            : signal == SIGHUP  ? "SIGHUP"
                                                                : strsignal(signal))),
      signal(signal) {}

InterruptGuard::InterruptGuard() {
  caughtSignal.store(0);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls go on: the run stops at its own next step.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousInterrupt_);
  sigaction(SIGTERM, &action, &previousTerminate_);
  sigaction(SIGHUP, &action, &previousHangup_);
}

InterruptGuard::~InterruptGuard() {
  sigaction(SIGINT, &previousInterrupt_, nullptr);
  sigaction(SIGTERM, &previousTerminate_, nullptr);
  sigaction(SIGHUP, &previousHangup_, nullptr);
}

void InterruptGuard::check() const {
  const int signal = caughtSignal.load();
  if (signal != 0) throw Interrupted(signal);
}

int runInterruptibly(const std::function<int()> &run) {
  // A signal an earlier run caught is not this run's.
  caughtSignal.store(0);
  try {
    return run();
  } catch (const Interrupted &) {
    throw;
  } catch (...) {
    const int signal = caughtSignal.load();
    if (signal != 0) throw Interrupted(signal);
    throw;
  }
}

}  // namespace tools
