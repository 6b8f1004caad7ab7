/*
 * Each write to the stream is followed by a check of its state. The first failure is kept for
 * failure() and logged once, and failed() stays true from then on.
 */
#include "recorder/data_log/line_sink.hpp"

#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/logging.hpp"

namespace recorder {

LineSink::LineSink(std::ostream &out, std::string path, int openError)
    : out_(out), path_(std::move(path)), failureReported_(!out) {
  if (!out) failure_.keep(path_, systemReason(openError, "it could not be opened"));
}

void LineSink::write(const nlohmann::json &value) {
  const std::string text = value.dump();
  writeText(text, true, true);
}

void LineSink::writeText(const std::string &text, bool addLineEnd, bool flush) {
  // Cleared first, so that checkStream() cannot report a reason left behind by some earlier,
  // unrelated call.
  errno = 0;
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (addLineEnd) out_.put('\n');
  if (flush) out_.flush();
  checkStream();
}

void LineSink::checkStream() {
  // A stream that failed stays failed, so without the flag each later line would log again.
  if (out_ || failureReported_) return;
  // The system's reason of the write that failed, taken before anything
  // else can change it.
  const std::string reason = systemReason(errno);
  failureReported_ = true;
  failure_.keep(path_, reason);
  util::logError("Writing the data log %s failed (%s); later lines are lost", path_.c_str(),
                 reason.c_str());
}

}  // namespace recorder
