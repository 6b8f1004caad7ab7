// Shared rules of the fuzz targets: a reader may refuse its input only with
// the project's error ("Quorvex error: ..."); a crash, a hang, a sanitizer
// report or any other exception reaching the caller is a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace quorvex_fuzz {

// Aborts (a finding) unless the exception is the project's error.
inline void expectProjectError(const std::exception &e) {
  const std::string text = e.what();
  if (text.rfind("Quorvex error: ", 0) == 0) return;
  std::fprintf(stderr, "exception that is not the project's error: %s\n", text.c_str());
  std::abort();
}

}  // namespace quorvex_fuzz

// Runs the statement (commas allowed); the project's error is an accepted refusal, any other
// exception a finding.
#define QUORVEX_FUZZ_RUN(...)                         \
  try {                                               \
    __VA_ARGS__;                                      \
  } catch (const std::exception &e) {                 \
    quorvex_fuzz::expectProjectError(e);              \
  } catch (...) {                                     \
    std::fprintf(stderr, "non-standard exception\n"); \
    std::abort();                                     \
  }
