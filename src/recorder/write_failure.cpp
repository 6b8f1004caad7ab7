/*
 * Records the first failure under a mutex and stamps it with the steady clock, so failures kept by
 * separate writers can be put in order afterwards.
 */
#include "recorder/write_failure.hpp"

#include <cstring>

namespace recorder {

bool FirstWriteFailure::keep(const std::string &path, const std::string &reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_) return false;
  failure_ = WriteFailure{path, reason, std::chrono::steady_clock::now()};
  return true;
}

std::optional<WriteFailure> FirstWriteFailure::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

std::optional<WriteFailure> earlierFailure(std::optional<WriteFailure> a,
                                           std::optional<WriteFailure> b) {
  if (!a) return b;
  if (!b) return a;
  // On equal times `a` is returned, so the argument order settles a tie.
  return b->at < a->at ? b : a;
}

std::string systemReason(int error, const char *fallback) {
  return error != 0 ? std::string(std::strerror(error)) : std::string(fallback);
}

}  // namespace recorder
