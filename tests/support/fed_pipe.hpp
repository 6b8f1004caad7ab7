// A pipe (pipe2(2)) that a writer thread fills with given bytes and then
// closes, reached by path as /proc/self/fd/N: what a shell hands a program
// for `<(cat file)` or a /dev/stdin fed by a pipe. Its bytes can be read
// once; a second open finds the writer gone and reads nothing, so a reader
// that opens it twice fails instead of waiting.
//
// The writer never outlives the object: the destructor closes the read end,
// which ends a write still waiting for a reader (EPIPE, the signal blocked
// on the writer thread), and joins the writer.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace quorvex_test {

class FedPipe {
 public:
  explicit FedPipe(std::string bytes) : bytes_(std::move(bytes)) {
    int ends[2];
    // Not inherited: a child the program starts (ffmpeg) holding the write
    // end would keep the reader from ever seeing the end of the bytes.
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    readEnd_ = ends[0];
    const int writeEnd = ends[1];
    writer_ = std::thread([this, writeEnd] {
      // A reader that has gone raises SIGPIPE on this thread: blocked, the
      // write fails with EPIPE instead of ending the test program.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      size_t written = 0;
      while (written < bytes_.size()) {
        const ssize_t n = ::write(writeEnd, bytes_.data() + written, bytes_.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
      }
      ::close(writeEnd);
    });
  }

  ~FedPipe() {
    if (readEnd_ >= 0) ::close(readEnd_);
    if (writer_.joinable()) writer_.join();
  }

  FedPipe(const FedPipe &) = delete;
  FedPipe &operator=(const FedPipe &) = delete;

  // Empty when the pipe could not be made.
  std::string path() const {
    return readEnd_ < 0 ? std::string() : "/proc/self/fd/" + std::to_string(readEnd_);
  }

 private:
  const std::string bytes_;
  int readEnd_ = -1;
  std::thread writer_;
};

}  // namespace quorvex_test
