#include "tools/common/run_leftovers.hpp"

#include <utility>

namespace tools {

namespace {

// Never destroyed: a hurried end may come while the process exits.
struct Registry {
  std::recursive_mutex mutex;
  Leftover *newest = nullptr;
};

Registry &registry() {
  static Registry *const made = new Registry();
  return *made;
}

}  // namespace

Leftover::Leftover(std::function<void()> undo) : undo_(std::move(undo)) {
  const std::unique_lock<std::recursive_mutex> hold = holdLeftovers();
  older_ = registry().newest;
  if (older_) older_->newer_ = this;
  registry().newest = this;
}

Leftover::~Leftover() {
  const std::unique_lock<std::recursive_mutex> hold = holdLeftovers();
  if (older_) older_->newer_ = newer_;
  if (newer_) {
    newer_->older_ = older_;
  } else {
    registry().newest = older_;
  }
}

std::unique_lock<std::recursive_mutex> holdLeftovers() {
  return std::unique_lock<std::recursive_mutex>(registry().mutex);
}

void undoLeftovers() {
  registry().mutex.lock();
  for (Leftover *leftover = registry().newest; leftover; leftover = leftover->older_) {
    try {
      if (leftover->undo_) leftover->undo_();
    } catch (...) {
      // The next one is undone all the same.
    }
  }
}

}  // namespace tools
