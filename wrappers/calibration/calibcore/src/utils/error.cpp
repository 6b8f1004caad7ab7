#include "calibcore/utils/error.hpp"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace calibcore {

void raiseError(const char *format, ...) {
  // Measured first: a message naming long paths is kept whole.
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message = format;
  if (size >= 0) {
    std::vector<char> text(static_cast<size_t>(size) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    message.assign(text.data(), static_cast<size_t>(size));
  }
  va_end(args);
  std::fprintf(stderr, "Quorvex ERROR: %s\n", message.c_str());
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
