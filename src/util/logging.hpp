// Errors, internal checks and the warning/error lines on standard error.
//
// Every error that reaches a caller is a std::runtime_error whose text starts
// "Quorvex error: "; non-fatal problems are one line on standard error
// beginning "Quorvex WARN: " or "Quorvex ERROR: ".
#pragma once

#include <cstdarg>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#define QUORVEX_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

namespace util {

// printf-style formatting, whole whatever its length: messages name paths and
// other text that must not be cut. formatMessage and formatString are the same.
std::string formatMessage(const char *format, ...) QUORVEX_PRINTF_FORMAT(1, 2);
std::string formatString(const char *format, ...) QUORVEX_PRINTF_FORMAT(1, 2);

// formatString of an argument list, for printf-style functions of their own
// (the calibration tool's errors).
std::string formatStringV(const char *format, va_list args);

// The exception every engine error raises: "Quorvex error: " + message.
std::runtime_error makeError(const std::string &message);

// Parameter value errors: std::invalid_argument "Quorvex error: " + message.
std::invalid_argument makeValueError(const std::string &message);

// An error's message without its "Quorvex error: " prefix, to go inside
// another message.
std::string errorReason(const std::exception &error);

// Throws makeError of the message formatted whole (formatString).
[[noreturn]] void throwError(const char *format, ...) QUORVEX_PRINTF_FORMAT(1, 2);

// The same as throwError, under the name its older callers use.
[[noreturn]] void throwUnboundedError(const char *format, ...) QUORVEX_PRINTF_FORMAT(1, 2);

// Throws the internal consistency error "Quorvex error: x:<line>".
[[noreturn]] void throwInternalError(int line);

// One "Quorvex WARN: ..." / "Quorvex ERROR: ..." line on standard error; the
// newline is added here.
void logWarn(const char *format, ...) QUORVEX_PRINTF_FORMAT(1, 2);
void logError(const char *format, ...) QUORVEX_PRINTF_FORMAT(1, 2);

// A program may take these lines before they are written: `take` gets each
// whole line (prefix included, no newline) on the thread that logs it and
// returns true when it took it, which is then not written. The programs hold
// back the lines that name a file the engine writes under a temporary name
// until that file is in place. One taker at a time; nullptr for none.
void setLogLineTaker(std::function<bool(const std::string &line)> take);

// Diagnostic lines gated by the verbosity level (0 = silent, the default):
// logInfo prints at level 1 and above, logDebug at 2 and above.
void setVerbosity(int level);
int verbosity();
void logInfo(const char *format, ...) QUORVEX_PRINTF_FORMAT(1, 2);
void logDebug(const char *format, ...) QUORVEX_PRINTF_FORMAT(1, 2);

}  // namespace util

// Internal consistency check: raises "Quorvex error: x:<line>" when false.
// Always on, also in optimised builds.
#define QUORVEX_ASSERT(condition)                           \
  do {                                                      \
    if (!(condition)) ::util::throwInternalError(__LINE__); \
  } while (false)
