#include "tools/common/in_place_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "util/logging.hpp"

namespace tools {

namespace {

// The descriptor of this process's standard output or error that `status`
// is; -1 when it is neither.
int standardStreamOf(const struct stat &status) {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream;
    if (::fstat(fd, &stream) == 0 && stream.st_dev == status.st_dev &&
        stream.st_ino == status.st_ino) {
      return fd;
    }
  }
  return -1;
}

// Writes all of `text`; false with errno set when a write fails.
bool writeAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

void writeInPlace(const std::string &setting, const std::string &path, const std::string &text) {
  const auto fail = [&](int error) {
    util::throwError("Cannot write %s %s (%s).", setting.c_str(), path.c_str(),
                     std::strerror(error));
  };
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) fail(errno);
  const int stream = standardStreamOf(status);
  if (stream >= 0) {
    // Opened anew it would start at its beginning: a file the shell opened
    // for the output would lose what was printed before.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    if (!writeAll(stream, text)) fail(errno);
    return;
  }
  // Without waiting: a named pipe is refused by the checks before the run,
  // but one could have taken the device's place since.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail(errno);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !writeAll(fd, text)) {
    const int error = errno;
    ::close(fd);
    fail(error);
  }
  if (::close(fd) != 0) fail(errno);
}

}  // namespace tools
