/*
 * Links the checks open on each thread into a stack through outer_, so they must be destroyed on
 * the opening thread in reverse order of creation.
 */
#include "util/interruption.hpp"

#include <utility>

namespace util {

namespace {
thread_local InterruptionCheck *innermostCheck = nullptr;
constexpr std::chrono::milliseconds ASK_INTERVAL(50);
}  // namespace

Interrupted::Interrupted() : std::runtime_error("Quorvex error: interrupted") {}

InterruptionCheck::InterruptionCheck(std::function<bool()> keepGoing)
    : keepGoing_(std::move(keepGoing)),
      outer_(innermostCheck),
      lastAsked_(std::chrono::steady_clock::now()) {
  innermostCheck = this;
}

InterruptionCheck::~InterruptionCheck() { innermostCheck = outer_; }

void checkInterruption() {
  InterruptionCheck *check = innermostCheck;
  if (!check) return;
  if (!check->stopped_) {
    const auto now = std::chrono::steady_clock::now();
    if (now - check->lastAsked_ < ASK_INTERVAL) return;
    check->lastAsked_ = now;
    // An empty function counts as a request to stop; calling it would throw std::bad_function_call
    // instead.
    check->stopped_ = !check->keepGoing_ || !check->keepGoing_();
  }
  if (check->stopped_) throw Interrupted();
}

}  // namespace util
