#include "recorder/data_log/line_sink.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "util/logging.hpp"

namespace recorder {

LineSink::LineSink(std::ostream &out, std::string path)
    : out_(out), path_(std::move(path)), failureReported_(!out) {}

void LineSink::write(const nlohmann::json &value) {
  const std::string text = value.dump();
  writeText(text, true, true);
}

void LineSink::writeText(const std::string &text, bool addLineEnd, bool flush) {
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (addLineEnd) out_.put('\n');
  if (flush) out_.flush();
  checkStream();
}

void LineSink::checkStream() {
  if (out_ || failureReported_) return;
  failureReported_ = true;
  util::logError("Writing the data log %s failed; later lines are lost", path_.c_str());
}

}  // namespace recorder
