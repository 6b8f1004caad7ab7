/*
 * Keeps one current stop check per thread: nested scopes restore the outer one on destruction, and
 * checkStop consults only the innermost.
 */
#include "calibcore/utils/stop_check.hpp"

#include <utility>

namespace calibcore {
namespace {

thread_local const StopCheckScope *current = nullptr;

}  // namespace

StopCheckScope::StopCheckScope(StopCheck check) : check_(std::move(check)), outer_(current) {
  current = this;
}

StopCheckScope::~StopCheckScope() { current = outer_; }

void checkStop(bool force) {
  if (current && current->check_) current->check_(force);
}

}  // namespace calibcore
