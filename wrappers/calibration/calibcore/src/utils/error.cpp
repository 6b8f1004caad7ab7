#include "calibcore/utils/error.hpp"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace calibcore {

void raiseError(const char *format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  std::fprintf(stderr, "Quorvex ERROR: %s\n", buffer);
  std::fflush(stderr);
  throw std::runtime_error(std::string("Quorvex ") + buffer);
}

void reportAssertionFailure(const char *expression, const char *signature, const char *file,
                            int32_t line) {
  std::fprintf(stderr, "***** Assertion (%s) failed in %s:\n%s:%d:\n", expression, signature,
               file, static_cast<int>(line));
  std::fflush(stderr);
  raiseError("Assertion (%s) failed at %s:%d", expression, file, static_cast<int>(line));
}

}  // namespace calibcore
