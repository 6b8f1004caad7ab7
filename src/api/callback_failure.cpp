/*
 * Keeps the first exception a callback throws and raises it once into the application; later calls
 * get an error built from the stored name and text. The atomic flag is a test without locking, the
 * mutex guards the other fields, and the flag is set last so that whoever sees it finds them
 * filled.
 */
#include "api/callback_failure.hpp"

#include "util/logging.hpp"

namespace api {

void CallbackFailure::keep(const char *callback, std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Two callbacks can both pass the test in run and then fail; the first to lock wins.
  if (error_) return;
  error_ = error;
  callback_ = callback;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    text_ = util::errorReason(e);
  } catch (...) {
    text_ = "an exception that is not a std::exception";
  }
  failed_.store(true, std::memory_order_release);
}

std::string CallbackFailure::callback() {
  std::lock_guard<std::mutex> lock(mutex_);
  return callback_;
}

void CallbackFailure::raise(const char *call) {
  if (!failed()) return;
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!raised_) {
      raised_ = true;
      error = error_;
    }
  }
  if (error) std::rethrow_exception(error);
  std::lock_guard<std::mutex> lock(mutex_);
  util::throwError(
      "%s: the %s failed earlier (%s); no callback is called after that, so the run delivers "
      "nothing more. Destroy it.",
      call, callback_.c_str(), text_.c_str());
}

void CallbackFailure::reportUnraised() {
  if (!failed()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (raised_) return;
  raised_ = true;
  util::logError("The %s failed (%s); no call came after it to raise the error.", callback_.c_str(),
                 text_.c_str());
}

}  // namespace api
