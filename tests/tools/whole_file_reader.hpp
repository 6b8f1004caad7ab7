// A reader of a path that a commit replaces, on a thread of its own: every
// read must find a whole file, one of those it is given, never none and
// never part of one.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tools_test {

class WholeFileReader {
 public:
  // Reads `path` over and over until stopped.
  WholeFileReader(std::string path, std::vector<std::string> contents)
      : path_(std::move(path)), contents_(std::move(contents)), thread_([this] { run(); }) {}
  ~WholeFileReader() { stop(); }
  WholeFileReader(const WholeFileReader &) = delete;
  WholeFileReader &operator=(const WholeFileReader &) = delete;

  // What the first read that found no whole file found; "" when every read
  // found one.
  std::string stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return fault_;
  }
  long reads() const { return reads_; }

 private:
  void run() {
    std::string text;
    std::vector<char> buffer(1 << 16);
    while (!stop_) {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        fault_ = path_ + " is missing (" + std::strerror(errno) + ")";
        return;
      }
      text.clear();
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        text.append(buffer.data(), static_cast<size_t>(n));
      }
      ::close(fd);
      ++reads_;
      if (std::find(contents_.begin(), contents_.end(), text) == contents_.end()) {
        fault_ = path_ + " holds " + std::to_string(text.size()) + " bytes that are no whole file";
        return;
      }
    }
  }

  const std::string path_;
  const std::vector<std::string> contents_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reads_{0};
  std::string fault_;
  std::thread thread_;
};

}  // namespace tools_test
