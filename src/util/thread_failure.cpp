/*
 * Stores the first error of a thread and hands it to the owner once the state says it is complete.
 * Writers compete in keep for a single slot, readers touch the error only after failed() has seen
 * KEPT, and reportUnraised logs what raise has not handed on.
 */
#include "util/thread_failure.hpp"

#include <cstdio>
#include <new>
#include <stdexcept>
#include <utility>

#include "util/logging.hpp"

namespace util {

ThreadFailure::ThreadFailure(std::string thread) : thread_(std::move(thread)) {}

void ThreadFailure::keep(std::exception_ptr error) noexcept {
  int expected = NONE;
  // Only the caller that moves NONE to WRITING gets past here, so error_ is written once and later
  // errors are dropped.
  if (!state_.compare_exchange_strong(expected, WRITING, std::memory_order_acq_rel)) return;
  error_ = std::move(error);
  // The release pairs with the acquire load in failed(): a reader that sees KEPT also sees error_
  // in full.
  state_.store(KEPT, std::memory_order_release);
}

void ThreadFailure::keepExit() noexcept { keep(exitError()); }

std::exception_ptr ThreadFailure::exitError() const noexcept {
  try {
    return std::make_exception_ptr(makeError(formatString(
        "the \"%s\" thread was ended while it ran (pthread_exit or a thread cancellation, as "
        "when it calls into a Python interpreter that is shutting down); its work stopped there",
        thread_.c_str())));
  } catch (...) {
    return std::make_exception_ptr(std::bad_alloc());
  }
}

std::exception_ptr ThreadFailure::error() const noexcept { return failed() ? error_ : nullptr; }

void ThreadFailure::raise() {
  if (!failed()) return;
  raised_.store(true);
  std::rethrow_exception(error_);
}

void ThreadFailure::reportUnraised() noexcept {
  if (!failed() || raised_.exchange(true)) return;
  try {
    try {
      std::rethrow_exception(error_);
    } catch (const std::exception &e) {
      logError("The \"%s\" thread stopped on an error: %s", thread_.c_str(), e.what());
    } catch (...) {
      logError("The \"%s\" thread stopped on an unknown error.", thread_.c_str());
    }
  } catch (...) {
    std::fputs("Quorvex ERROR: a library thread stopped on an error\n", stderr);
  }
}

void ThreadFailure::logCleanupFailure() noexcept {
  std::fputs("Quorvex ERROR: a library thread could not wake its owner's waiters\n", stderr);
}

}  // namespace util
