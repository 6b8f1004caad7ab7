// The data log's output: one JSON value per line, each followed by "\n" and
// a flush, so a line is in the file before the next one is made. Used by the
// recorder's writer thread only; failure() may be asked from any thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "recorder/write_failure.hpp"

namespace recorder {

class LineSink {
 public:
  // `path` names the log in the one error line of a failed write;
  // `openError`, the errno value of an open that failed (a stream that is
  // not good from the start never opened).
  LineSink(std::ostream &out, std::string path, int openError = 0);

  // The value in compact form. A value that cannot be dumped (invalid UTF-8)
  // raises before anything is written.
  void write(const nlohmann::json &value);
  // The text as given, then "\n" when `addLineEnd`; flushed when `flush`.
  void writeText(const std::string &text, bool addLineEnd, bool flush);

  std::ostream &stream() { return out_; }
  // Whether the log never opened or a write failed (lines were lost).
  bool failed() const { return failureReported_; }
  // The log that never opened, or the first failed write, with the system's reason.
  std::optional<WriteFailure> failure() const { return failure_.get(); }
  const std::string &path() const { return path_; }

 private:
  void checkStream();

  std::ostream &out_;
  std::string path_;
  // A log that never opened was reported when it was opened.
  bool failureReported_;
  FirstWriteFailure failure_;
};

}  // namespace recorder
