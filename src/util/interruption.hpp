// Interruption of long work done on the caller's own thread. A caller that
// can be interrupted (the Python module, whose Ctrl-C handler runs only on
// the interpreter's main thread) opens an InterruptionCheck around such a
// call; the work's long loops (decoding a whole video into memory) call
// checkInterruption between their steps, which asks the check and throws
// Interrupted once it says stop. The caller then raises its own interruption
// in place of whatever error the unwinding work raised.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>

namespace util {

// "Quorvex error: interrupted".
class Interrupted : public std::runtime_error {
 public:
  Interrupted();
};

class InterruptionCheck {
 public:
  // keepGoing is asked on the opening thread, at most every 50 ms; once it
  // returned false, every later check throws without asking again.
  explicit InterruptionCheck(std::function<bool()> keepGoing);
  ~InterruptionCheck();
  InterruptionCheck(const InterruptionCheck &) = delete;
  InterruptionCheck &operator=(const InterruptionCheck &) = delete;

 private:
  friend void checkInterruption();
  const std::function<bool()> keepGoing_;
  InterruptionCheck *const outer_;
  std::chrono::steady_clock::time_point lastAsked_;
  bool stopped_ = false;
};

// Asks the innermost check open on this thread, if any (see above).
void checkInterruption();

}  // namespace util
