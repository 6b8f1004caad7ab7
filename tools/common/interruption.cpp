#include "tools/common/interruption.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "tools/common/file_size_limit.hpp"
#include "tools/common/run_leftovers.hpp"
#include "tools/common/staged_names.hpp"
#include "tools/common/standard_output.hpp"
#include "util/logging.hpp"

namespace tools {

namespace {

// The run's state: RUNNING, the signal caught, COMPLETE, ENDED (an
// interrupted run has undone what it made) or HURRIED (a second signal came
// first). One atomic, so that the handler, complete() and the end of the run
// agree on which came first. Lock-free, so that the handler may change it
// and the replay's worker read it.
constexpr int RUNNING = 0;
constexpr int COMPLETE = -1;
constexpr int ENDED = -2;
constexpr int HURRIED = -3;
std::atomic<int> state{RUNNING};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler needs lock-free state");
// The signal that interrupted a run whose end was hurried.
std::atomic<int> firstSignal{0};
// Where the handler tells the program's watcher of a second signal; -1
// without one (a run outside runProgram), whose second signal changes
// nothing.
std::atomic<int> hurryPipe{-1};
// The process the watcher runs in: a child forked later has no watcher.
std::atomic<pid_t> watchedProcess{0};

// Guards alive; made and ended on the program's main thread, read by any.
std::atomic<int> liveGuards{0};

constexpr int CAUGHT[3] = {SIGINT, SIGTERM, SIGHUP};

const char *signalName(int signal) {
  return signal == SIGINT    ? "SIGINT (Ctrl-C)"
         : signal == SIGTERM ? "SIGTERM"
         : signal == SIGHUP  ? "SIGHUP"
                             : strsignal(signal);
}

extern "C" void onSignal(int signal) {
  // Only async-signal-safe calls here.
  int seen = RUNNING;
  if (state.compare_exchange_strong(seen, signal) || seen <= 0) return;
  // A second signal before the run ended: the user insists. The program
  // ends at once, once it has undone what the run made.
  const int pipe = hurryPipe.load();
  if (pipe < 0 || watchedProcess.load() != getpid()) return;
  firstSignal.store(seen);
  if (!state.compare_exchange_strong(seen, HURRIED)) return;
  const int savedErrno = errno;
  const unsigned char signals[2] = {static_cast<unsigned char>(firstSignal.load()),
                                    static_cast<unsigned char>(signal)};
  if (::write(pipe, signals, sizeof(signals)) < 0) {
    // The watcher's pipe is never full; nothing else to do here.
  }
  errno = savedErrno;
}

// The signal that interrupted the run; 0 when none came.
int caughtSignal() {
  const int signal = state.load();
  if (signal > 0) return signal;
  return signal == HURRIED ? firstSignal.load() : 0;
}

// Interrupted when a signal came before the run completed.
void throwIfCaught() {
  if (const int signal = caughtSignal()) throw Interrupted(signal);
}

// The run has ended and undone what it made (or put its files in place):
// later signals change nothing. Returns the signal that interrupted it (0:
// none). When a second signal hurried the end first, waits for the process
// to exit.
int endRun() {
  int seen = state.load();
  for (;;) {
    if (seen == HURRIED) {
      for (;;) pause();
    }
    if (state.compare_exchange_weak(seen, ENDED)) return seen > 0 ? seen : 0;
  }
}

// What an interrupted run's command says after "interrupted by ...: " (the
// hurried end says it in the command's place); changed under
// holdLeftovers(), which the hurried end keeps.
std::string &afterText() {
  static std::string *const text = new std::string();
  return *text;
}

// The program's end after a second signal: what the run made is undone
// (staging folders, temporary folders, workers), the command's words are
// said and the process exits without waiting for the run.
[[noreturn]] void hurryEnd(int first, int second) {
  undoLeftovers();
  std::string text = Interrupted(first).what();
  text += second == first ? std::string(" twice") : std::string(", then by ") + signalName(second);
  const std::string &after = afterText();
  text += after.empty() ? "." : ": " + after;
  text += "\n";
  for (size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  _exit(128 + first);
}

// Started once by runProgram: waits for a second signal's word from the
// handler.
void startHurryWatcher() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  try {
    std::thread([reading = ends[0]] {
      unsigned char signals[2];
      ssize_t got;
      do {
        got = ::read(reading, signals, sizeof(signals));
      } while (got < 0 && errno == EINTR);
      if (got == sizeof(signals)) hurryEnd(signals[0], signals[1]);
    }).detach();
  } catch (const std::exception &) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  watchedProcess.store(getpid());
  hurryPipe.store(ends[1]);
}

}  // namespace

Interrupted::Interrupted(int signal)
    : std::runtime_error(
          util::formatString("Quorvex error: interrupted by %s", signalName(signal))),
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
  if (state.compare_exchange_strong(seen, COMPLETE)) return;
  if (const int signal = caughtSignal()) throw Interrupted(signal);
}

void checkInterruption() {
  if (liveGuards.load() > 0) throwIfCaught();
}

bool runInterrupted() {
  if (liveGuards.load() <= 0) return false;
  const int now = state.load();
  if (now > 0 || now == HURRIED) return true;
  if (now != RUNNING) return false;
  // Sent to the whole process group, the signal also ends the decoders the
  // run reads; one may be seen to end before a thread takes the signal.
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (const int signal : CAUGHT) {
    struct sigaction handling {};
    if (sigismember(&pending, signal) == 1 && sigaction(signal, nullptr, &handling) == 0 &&
        !(handling.sa_flags & SA_SIGINFO) && handling.sa_handler == onSignal) {
      return true;
    }
  }
  return false;
}

void setAfterInterruption(const std::string &text) {
  const std::unique_lock<std::recursive_mutex> hold = holdLeftovers();
  afterText() = text;
}

std::string afterInterruption() {
  const std::unique_lock<std::recursive_mutex> hold = holdLeftovers();
  return afterText();
}

int runInterruptibly(const std::function<int()> &run, const std::string &afterInterruption) {
  const InterruptGuard guard;
  {
    const std::unique_lock<std::recursive_mutex> hold = holdLeftovers();
    afterText() = afterInterruption;
  }
  try {
    const int status = run();
    // A signal after the run ended changes nothing.
    endRun();
    return status;
  } catch (const Interrupted &) {
    endRun();
    throw;
  } catch (const std::filesystem::filesystem_error &e) {
    if (const int signal = endRun()) throw Interrupted(signal);
    const std::string path1 = e.path1().string(), path2 = e.path2().string();
    if (!namesStagedPath(path1) && !namesStagedPath(path2)) throw;
    throw std::filesystem::filesystem_error(e.code().message(), userPaths(path1), userPaths(path2),
                                            e.code());
  } catch (const std::exception &e) {
    if (const int signal = endRun()) throw Interrupted(signal);
    // Named where the user finds the file, not where the run staged it.
    if (namesStagedPath(e.what())) throw std::runtime_error(userPaths(e.what()));
    throw;
  } catch (...) {
    if (const int signal = endRun()) throw Interrupted(signal);
    throw;
  }
}

int runProgram(const std::function<int()> &program) {
  failWritesPastTheFileSizeLimit();
  watchStandardOutput();
  // Never ended: the handlers stay until the process has exited.
  static const bool watching = (startHurryWatcher(), true);
  static const InterruptGuard *const processGuard = new InterruptGuard();
  (void)watching;
  (void)processGuard;
  int status = 1;
  try {
    status = program();
  } catch (const std::exception &e) {
    std::cerr << userPaths(e.what()) << "\n";
  }
  status = checkStandardOutput(status);
  std::cerr.flush();
  std::fflush(nullptr);
  return status;
}

}  // namespace tools
