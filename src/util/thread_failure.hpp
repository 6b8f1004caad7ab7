// Why a thread the library started ended before its owner stopped it.
//
// Nothing may leave the top of such a thread: an exception there ends the
// host process (std::terminate), and so does a thread exit (pthread_exit, or
// a cancellation, which unwind the stack) that a catch-all swallows. The
// thread's top runs its body through guard(), which keeps the first error for
// the owner, who raises it from its next call or from the call that waits on
// the thread's work. A thread exit is kept as an error too and then let pass,
// so that the thread still ends: a Python interpreter that is shutting down
// ends every thread that calls into it this way.
//
// The owner holds the object; the thread writes it once, any thread reads it.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <string>
#include <utility>

namespace util {

class ThreadFailure {
 public:
  // `thread` names the thread in the errors ("slam", "RecJSONL").
  explicit ThreadFailure(std::string thread);
  ThreadFailure(const ThreadFailure &) = delete;
  ThreadFailure &operator=(const ThreadFailure &) = delete;

  // Runs the body; false when it ended on an error, which is kept and not
  // passed on. `afterFailure` then runs (its own errors are only logged), so
  // that the owner's waiters wake; on a thread exit it runs before the exit
  // goes on.
  template <typename Body, typename AfterFailure>
  bool guard(Body &&body, AfterFailure &&afterFailure) {
    try {
      body();
      return true;
    } catch (const abi::__forced_unwind &) {
      keepExit();
      runAfterFailure(afterFailure);
      throw;
    } catch (...) {
      keep(std::current_exception());
    }
    runAfterFailure(afterFailure);
    return false;
  }
  template <typename Body>
  bool guard(Body &&body) {
    return guard(std::forward<Body>(body), [] {});
  }

  // Keeps the error unless one is kept already.
  void keep(std::exception_ptr error) noexcept;
  // Keeps "the thread was ended while it ran" (see exitError).
  void keepExit() noexcept;

  bool failed() const noexcept { return state_.load(std::memory_order_acquire) == KEPT; }
  // The kept error, empty when none.
  std::exception_ptr error() const noexcept;
  // Rethrows the kept error, if any; it then counts as handed on.
  void raise();
  // At the owner's end: a kept error that no call raised becomes one line,
  // "Quorvex ERROR: The "NAME" thread stopped on an error: WHAT".
  void reportUnraised() noexcept;

  // "Quorvex error: the "NAME" thread was ended while it ran ...": what a
  // thread exit leaves for the work it cut short.
  std::exception_ptr exitError() const noexcept;

 private:
  template <typename AfterFailure>
  void runAfterFailure(AfterFailure &afterFailure) noexcept {
    try {
      afterFailure();
    } catch (...) {
      logCleanupFailure();
    }
  }
  void logCleanupFailure() noexcept;

  enum State { NONE, WRITING, KEPT };
  const std::string thread_;
  std::atomic<int> state_{NONE};
  std::exception_ptr error_;
  std::atomic<bool> raised_{false};
};

}  // namespace util
