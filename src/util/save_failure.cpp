/*
 * Keeps the collectors open on one thread as a stack linked through outer_, appends each report to
 * the innermost and joins its reports into one exception.
 */
#include "util/save_failure.hpp"

#include "util/logging.hpp"

namespace util {

namespace {

thread_local SaveFailureCollector *openCollector = nullptr;

}  // namespace

SaveFailureCollector::SaveFailureCollector() : outer_(openCollector) { openCollector = this; }

// Collectors on a thread must close in reverse order of opening; otherwise this restores a pointer
// to one already destroyed.
SaveFailureCollector::~SaveFailureCollector() { openCollector = outer_; }

SaveFailure SaveFailureCollector::error() const {
  std::string text;
  for (const SaveFailure::File &failure : failures_) {
    text += formatString("%s%s to %s failed: %s", text.empty() ? "" : "; ", failure.what.c_str(),
                         failure.path.c_str(), failure.reason.c_str());
  }
  return SaveFailure("Quorvex error: " + text, failures_);
}

void reportSaveFailure(const std::string &what, const std::string &path,
                       const std::string &reason) {
  if (!openCollector || path.empty()) return;
  openCollector->failures_.push_back({what, path, reason});
}

}  // namespace util
