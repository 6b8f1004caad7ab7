/*
 * Reports failures by writing a message to stderr and throwing std::runtime_error. A failed
 * assertion first prints its expression, signature and location, then passes through raiseError,
 * so neither function returns normally.
 */
#include "calibcore/utils/error.hpp"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "util/logging.hpp"

namespace calibcore {

void raiseError(const char *format, ...) {
  // Formatted whole: a message naming long paths is kept.
  va_list args;
  va_start(args, format);
  const std::string message = util::formatStringV(format, args);
  va_end(args);
  std::fprintf(stderr, "Quorvex ERROR: %s\n", message.c_str());
  // Flushed before the throw, so the message is out even if nothing catches the exception.
  std::fflush(stderr);
  throw std::runtime_error("Quorvex " + message);
}

void reportAssertionFailure(const char *expression, const char *signature, const char *file,
                            int32_t line) {
  std::fprintf(stderr, "***** Assertion (%s) failed in %s:\n%s:%d:\n", expression, signature, file,
               static_cast<int>(line));
  std::fflush(stderr);
  raiseError("Assertion (%s) failed at %s:%d", expression, file, static_cast<int>(line));
}

}  // namespace calibcore
