// The first failed write of a file a recording writes as its inputs come (a
// camera's video, the data log, a descriptor file): the file and the
// system's reason. Each writer of such files keeps its own first failure;
// the recorder asks them all and raises the earliest (see Recorder). Set on
// a writer thread, read on the recorder's caller's: thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace recorder {

struct WriteFailure {
  std::string path;
  // The system's reason ("No space left on device"), or what the encoder
  // writing the file did ("the encoder `ffmpeg` ended with exit status 1").
  std::string reason;
  std::chrono::steady_clock::time_point at;
};

class FirstWriteFailure {
 public:
  // Keeps the failure unless an earlier one is kept; true when kept.
  bool keep(const std::string &path, const std::string &reason);
  std::optional<WriteFailure> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<WriteFailure> failure_;
};

// The earlier of two failures (either may be absent).
std::optional<WriteFailure> earlierFailure(std::optional<WriteFailure> a,
                                           std::optional<WriteFailure> b);

// The text of an errno value; `fallback` when it is 0 (a stream that failed
// without a system error).
std::string systemReason(int error, const char *fallback = "the write failed");

}  // namespace recorder
