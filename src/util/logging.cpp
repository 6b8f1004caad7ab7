/*
 * Formats printf-style messages at whatever length they need, then throws them as exceptions or
 * sends them out as prefixed log lines. The throwing functions hand their text to makeError, while
 * the log functions go through writeLine, which offers the line to the installed taker before
 * standard error. The verbosity level and the taker are shared by the whole process: the level is
 * atomic and the taker pointer is guarded by a mutex.
 */
#include "util/logging.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace util {
namespace {

std::atomic<int> verbosityLevel{0};

using LineTaker = std::function<bool(const std::string &)>;
std::mutex takerMutex;
std::shared_ptr<const LineTaker> lineTaker;

std::string vformatUnbounded(const char *format, va_list args) {
  // The first vsnprintf only measures, and it uses up the argument list it is given. It therefore
  // runs on a copy, leaving args intact for the pass that writes.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative count is a formatting failure; the caller then gets the unexpanded format text
  // rather than an exception.
  if (n < 0) return std::string(format);
  // One char more than the text, for the terminating null: "abc" gives n = 3 and a buffer of 4,
  // and the returned string leaves the null out.
  std::vector<char> buffer(static_cast<size_t>(n) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<size_t>(n));
}

// One fprintf per line keeps lines of concurrent threads apart.
void writeLine(const char *prefix, const char *format, va_list args) {
  const std::string text = vformatUnbounded(format, args);
  std::shared_ptr<const LineTaker> take;
  {
    // Only the pointer is copied under the lock. The taker runs unlocked, so it can call
    // setLogLineTaker without deadlock, and the copy keeps it alive if another thread replaces it.
    // A replaced taker may thus still be running after setLogLineTaker returns.
    std::lock_guard<std::mutex> lock(takerMutex);
    take = lineTaker;
  }
  if (take && (*take)(prefix + text)) return;
  std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
}

}  // namespace

std::string formatMessage(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vformatUnbounded(format, args);
  va_end(args);
  return out;
}

std::string formatString(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vformatUnbounded(format, args);
  va_end(args);
  return out;
}

std::string formatStringV(const char *format, va_list args) {
  return vformatUnbounded(format, args);
}

std::runtime_error makeError(const std::string &message) {
  return std::runtime_error("Quorvex error: " + message);
}

std::invalid_argument makeValueError(const std::string &message) {
  return std::invalid_argument("Quorvex error: " + message);
}

std::string errorReason(const std::exception &error) {
  static const std::string PREFIX = "Quorvex error: ";
  std::string reason = error.what();
  // compare stops at the end of a text shorter than the prefix and reports a mismatch, so such a
  // text is returned unchanged. A single leading prefix is removed, not repeated ones.
  if (reason.compare(0, PREFIX.size(), PREFIX) == 0) reason.erase(0, PREFIX.size());
  return reason;
}

void throwError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = vformatUnbounded(format, args);
  va_end(args);
  throw makeError(message);
}

void throwUnboundedError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = vformatUnbounded(format, args);
  va_end(args);
  throw makeError(message);
}

void throwInternalError(int line) { throw makeError("x:" + std::to_string(line)); }

void logWarn(const char *format, ...) {
  va_list args;
  va_start(args, format);
  writeLine("Quorvex WARN: ", format, args);
  va_end(args);
}

void logError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  writeLine("Quorvex ERROR: ", format, args);
  va_end(args);
}

void setLogLineTaker(std::function<bool(const std::string &line)> take) {
  // An empty function is stored as a null pointer, since that is what writeLine tests; calling a
  // wrapped empty std::function would throw.
  std::shared_ptr<const LineTaker> taker =
      take ? std::make_shared<const LineTaker>(std::move(take)) : nullptr;
  std::lock_guard<std::mutex> lock(takerMutex);
  lineTaker = std::move(taker);
}

void setVerbosity(int level) { verbosityLevel.store(level); }
int verbosity() { return verbosityLevel.load(); }

void logInfo(const char *format, ...) {
  // Returning before the arguments are formatted keeps a disabled line down to one atomic load.
  if (verbosity() < 1) return;
  va_list args;
  va_start(args, format);
  writeLine("Quorvex INFO: ", format, args);
  va_end(args);
}

void logDebug(const char *format, ...) {
  if (verbosity() < 2) return;
  va_list args;
  va_start(args, format);
  writeLine("Quorvex DEBUG: ", format, args);
  va_end(args);
}

}  // namespace util
