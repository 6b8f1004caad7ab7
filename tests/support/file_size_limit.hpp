// Writes that fail partway, without a special file system: a file size limit
// (RLIMIT_FSIZE) set in a child process of the test, where SIGXFSZ is
// ignored so that a write past the limit fails with EFBIG ("File too large")
// instead of ending the process. Never in the test process itself.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace quorvex_test {

// The limit on the files this process writes, until destroyed (the soft
// limit only: it can be raised back). Ignores SIGXFSZ for good.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &before_);
    rlimit limit = before_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &before_); }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;

 private:
  rlimit before_{};
};

// Runs `call` in a child whose files may grow to `bytes`, ended by SIGALRM
// after `seconds`; the text `call` raised, "" when it returned. A child that
// ends any other way fails the test.
inline std::string errorUnderFileSizeLimit(const std::function<void()> &call, rlim_t bytes,
                                           unsigned seconds = 60) {
  int channel[2];
  if (pipe(channel) != 0) {
    ADD_FAILURE() << "no pipe";
    return "";
  }
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    alarm(seconds);
    std::string error;
    {
      const FileSizeLimit limit(bytes);
      try {
        call();
      } catch (const std::exception &e) {
        error = e.what();
      }
    }
    for (size_t done = 0; done < error.size();) {
      const ssize_t n = write(channel[1], error.data() + done, error.size() - done);
      if (n <= 0) std::_Exit(3);
      done += static_cast<size_t>(n);
    }
    std::_Exit(0);
  }
  close(channel[1]);
  std::string error;
  char buffer[4096];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof(buffer))) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    error.append(buffer, static_cast<size_t>(n));
  }
  close(channel[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child ended with status " << status
      << (WIFSIGNALED(status) ? " by signal " + std::to_string(WTERMSIG(status)) : "");
  return error;
}

}  // namespace quorvex_test
