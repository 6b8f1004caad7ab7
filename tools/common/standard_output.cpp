#include "tools/common/standard_output.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>

namespace tools {

namespace {

// std::cout's own buffer, unchanged (writes still reach stdout in order
// with the C library's), with the errno of its first failed write kept: the
// error flag of stdout outlives the failure, its reason does not.
class ReasonKeepingBuffer : public std::streambuf {
 public:
  explicit ReasonKeepingBuffer(std::streambuf *inner) : inner_(inner) {}
  int reason() const { return reason_.load(); }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    errno = 0;
    const int_type put = inner_->sputc(traits_type::to_char_type(c));
    if (traits_type::eq_int_type(put, traits_type::eof())) note();
    return put;
  }
  std::streamsize xsputn(const char *text, std::streamsize count) override {
    errno = 0;
    const std::streamsize put = inner_->sputn(text, count);
    if (put != count) note();
    return put;
  }
  int sync() override {
    errno = 0;
    const int result = inner_->pubsync();
    if (result != 0) note();
    return result;
  }

 private:
  void note() {
    int none = 0;
    if (errno != 0) reason_.compare_exchange_strong(none, errno);
  }
  std::streambuf *const inner_;
  std::atomic<int> reason_{0};
};

// Set once; never freed, as std::cout may be flushed after main returns.
ReasonKeepingBuffer *watched = nullptr;

extern "C" void onBrokenPipe(int) {}

}  // namespace

void watchStandardOutput() {
  if (watched == nullptr) {
    watched = new ReasonKeepingBuffer(std::cout.rdbuf());
    std::cout.rdbuf(watched);
  }
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) != 0) return;
  if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) {
    struct sigaction answer {};
    answer.sa_handler = onBrokenPipe;
    sigemptyset(&answer.sa_mask);
    answer.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &answer, nullptr);
  }
}

int checkStandardOutput(int status) {
  // The first error's reason is kept: a later call may set errno again.
  int reason = watched != nullptr ? watched->reason() : 0;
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
