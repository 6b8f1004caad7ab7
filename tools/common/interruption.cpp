#include "tools/common/interruption.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "tools/common/file_size_limit.hpp"
#include "tools/common/standard_output.hpp"
#include "util/logging.hpp"

namespace tools {

namespace {

// The run's state: RUNNING, the signal caught, or COMPLETE. One atomic, so
// that the handler and complete() agree on which came first. Lock-free, so
// that the handler may change it and the replay's worker read it.
constexpr int RUNNING = 0;
constexpr int COMPLETE = -1;
std::atomic<int> state{RUNNING};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler needs lock-free state");

// Guards alive; made and ended on the program's main thread, read by any.
std::atomic<int> liveGuards{0};

constexpr int CAUGHT[3] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void onSignal(int signal) {
  // Only async-signal-safe calls here.
  int seen = RUNNING;
  if (state.compare_exchange_strong(seen, signal) || seen == COMPLETE) return;
  // A second signal before the run completed: the user insists.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Interrupted when a signal came before the run completed.
void throwIfCaught() {
  const int signal = state.load();
  if (signal > 0) throw Interrupted(signal);
}

}  // namespace

Interrupted::Interrupted(int signal)
    : std::runtime_error(util::formatString("Quorvex error: interrupted by %s",
                                            signal == SIGINT    ? "SIGINT (Ctrl-C)"
                                            : signal == SIGTERM ? "SIGTERM"
                                            : signal == SIGHUP  ? "SIGHUP"
                                                                : strsignal(signal))),
      signal(signal) {}

InterruptGuard::InterruptGuard() : outermost_(liveGuards.fetch_add(1) == 0) {
  if (!outermost_) return;
  // A signal an earlier run caught is not this run's.
  state.store(RUNNING);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls go on: the run stops at its own next step.
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) {
    struct sigaction now {};
    if (sigaction(CAUGHT[i], nullptr, &now) != 0) continue;
    // Ignored by whoever started the process (nohup, a shell's background
    // job): it stays ignored.
    if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) continue;
    installed_[i] = sigaction(CAUGHT[i], &action, &previous_[i]) == 0;
  }
}

InterruptGuard::~InterruptGuard() {
  if (outermost_) {
    for (int i = 0; i < 3; ++i) {
      if (installed_[i]) sigaction(CAUGHT[i], &previous_[i], nullptr);
    }
  }
  liveGuards.fetch_sub(1);
}

void InterruptGuard::check() const { throwIfCaught(); }

void InterruptGuard::complete() const {
  int seen = RUNNING;
  if (!state.compare_exchange_strong(seen, COMPLETE) && seen > 0) throw Interrupted(seen);
}

void checkInterruption() {
  if (liveGuards.load() > 0) throwIfCaught();
}

int runInterruptibly(const std::function<int()> &run) {
  const InterruptGuard guard;
  try {
    return run();
  } catch (const Interrupted &) {
    throw;
  } catch (...) {
    throwIfCaught();
    throw;
  }
}

int runProgram(const std::function<int()> &program) {
  failWritesPastTheFileSizeLimit();
  watchStandardOutput();
  // Never ended: the handlers stay until the process has exited.
  static const InterruptGuard *const processGuard = new InterruptGuard();
  (void)processGuard;
  int status = 1;
  try {
    status = program();
  } catch (const std::exception &e) {
    std::cerr << e.what() << "\n";
  }
  status = checkStandardOutput(status);
  std::cerr.flush();
  std::fflush(nullptr);
  return status;
}

}  // namespace tools
