#include "util/save_failure.hpp"

#include "util/logging.hpp"

namespace util {

namespace {

thread_local SaveFailureCollector *openCollector = nullptr;

}  // namespace

SaveFailureCollector::SaveFailureCollector() : outer_(openCollector) { openCollector = this; }

SaveFailureCollector::~SaveFailureCollector() { openCollector = outer_; }

SaveFailure SaveFailureCollector::error() const {
  std::string text;
  for (const std::string &failure : failures_) text += (text.empty() ? "" : "; ") + failure;
  return SaveFailure("Quorvex error: " + text);
}

void reportSaveFailure(const std::string &what, const std::string &path,
                       const std::string &reason) {
  if (!openCollector || path.empty()) return;
  openCollector->failures_.push_back(
      formatString("%s to %s failed: %s", what.c_str(), path.c_str(), reason.c_str()));
}

}  // namespace util
