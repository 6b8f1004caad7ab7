// The first exception thrown by an application callback that the engine
// calls (the output and mapper callbacks). A callback on one of the engine's
// threads has no caller to raise to, so the failure is kept and raised by the
// application's next call; from the failure on, no callback of the owner is
// called again and what it would have been given is dropped. Thread-safe.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

namespace api {

class CallbackFailure {
 public:
  CallbackFailure() = default;
  CallbackFailure(const CallbackFailure &) = delete;
  CallbackFailure &operator=(const CallbackFailure &) = delete;

  // Runs `call` unless a callback failed before; false then. What it throws
  // is kept (the first failure only), not thrown on.
  template <typename Call>
  bool run(const char *callback, Call &&call) {
    if (failed()) return false;
    try {
      call();
    } catch (...) {
      keep(callback, std::current_exception());
    }
    return true;
  }

  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // The callback that failed ("output callback"); "" before.
  std::string callback();

  // Raises the failure, if any, for the application's call `call`: the first
  // time the callback's own exception, afterwards "Quorvex error: CALL: the
  // output callback failed earlier (TEXT); ...".
  void raise(const char *call);

  // At teardown: a failure that no call raised is reported on standard error.
  void reportUnraised();

 private:
  void keep(const char *callback, std::exception_ptr error);

  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::exception_ptr error_;
  std::string callback_;
  std::string text_;
  bool raised_ = false;
};

}  // namespace api
