// Errors and programming-error checks of the calibration tool.
//
// A tool error ends the calibration step that raised it: the whole message is
// written to standard error as "Quorvex ERROR: <message>"
// and then raised as std::runtime_error("Quorvex " + message). Nothing inside
// the tool catches it; it reaches the caller of the calibration run.
//
// A failed programming-error check prints its assertion report and then
// raises a tool error too: the tool runs inside the caller's process (the
// Python interpreter), which it must never end.
#pragma once

#include <cstdint>
#include <iostream>

#define CALIBCORE_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

namespace calibcore {

// Formats the message printf-style, prints and raises it.
[[noreturn]] void raiseError(const char *format, ...) CALIBCORE_PRINTF_FORMAT(1, 2);

// Writes "***** Assertion (<expression>) failed in <signature>:\n<file>:<line>:"
// and a line end to standard error, flushes it and raises the tool error
// "Assertion (<expression>) failed at <file>:<line>".
[[noreturn]] void reportAssertionFailure(const char *expression, const char *signature,
                                         const char *file, int32_t line);

}  // namespace calibcore

// Programming-error check of the tool; always on, also in optimised builds.
#define CALIBCORE_ASSERT(condition)                                                         \
  do {                                                                                      \
    if (!(condition))                                                                       \
      ::calibcore::reportAssertionFailure(#condition, __PRETTY_FUNCTION__, __FILE__, __LINE__); \
  } while (false)

// The same check, preceded by one diagnostic line on standard error; `stream`
// is a stream expression such as `"s " << s`.
#define CALIBCORE_ASSERT_STREAM(condition, stream)                                          \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::cerr << stream << std::endl;                                                     \
      ::calibcore::reportAssertionFailure(#condition, __PRETTY_FUNCTION__, __FILE__, __LINE__); \
    }                                                                                       \
  } while (false)
