#include "tools/common/standard_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace tools {

int checkStandardOutput(int status) {
  // The first error's reason is kept: a later call may set errno again.
  int reason = 0;
  const auto note = [&reason] {
    if (reason == 0) reason = errno;
  };
  errno = 0;
  std::cout.flush();
  bool failed = !std::cout.good();
  if (failed) note();
  errno = 0;
  if (std::fflush(stdout) != 0) {
    failed = true;
    note();
  }
  if (std::ferror(stdout)) failed = true;
  const int copy = dup(STDOUT_FILENO);
  if (copy >= 0) {
    errno = 0;
    if (close(copy) != 0 && errno != EINTR) {
      failed = true;
      note();
    }
  }
  if (!failed) return status;
  std::string message = "Quorvex error: cannot write standard output";
  if (reason != 0) message += std::string(" (") + std::strerror(reason) + ")";
  std::cerr << message << "\n";
  std::cerr.flush();
  return status == 0 ? 1 : status;
}

}  // namespace tools
