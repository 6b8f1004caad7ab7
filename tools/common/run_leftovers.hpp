// What a command's run has made that is not a result yet (a staging folder,
// the half of a sample being made, a temporary folder, worker processes).
// Its owner undoes it as the run unwinds; when a second signal hurries the
// end (see interruption.hpp), the program undoes everything registered
// before it exits, without waiting for the run (an engine still ending, say).
// Owned by the objects that make such things (StagedOutputs, the sample
// maker, quorvex_accuracy); the hurried end is interruption.cpp's.
#pragma once

#include <functional>
#include <mutex>

namespace tools {

// One thing to undo, registered for the object's lifetime.
class Leftover {
 public:
  // `undo` may run on another thread while the owner lives, but never at
  // the same time as the owner's steps under holdLeftovers(): it must not
  // throw, and needs only what those steps change.
  explicit Leftover(std::function<void()> undo);
  ~Leftover();
  Leftover(const Leftover &) = delete;
  Leftover &operator=(const Leftover &) = delete;

 private:
  friend void undoLeftovers();
  std::function<void()> undo_;
  Leftover *older_ = nullptr;
  Leftover *newer_ = nullptr;
};

// Held while an owner makes or undoes what its Leftover undoes, or writes a
// file it could not undo (a file put beside the user's under a temporary
// name): a hurried end finds each thing made and registered, or not begun,
// and waits for such a step to end. Recursive: an owner's step may hold it
// again.
std::unique_lock<std::recursive_mutex> holdLeftovers();

// The hurried end's undoing: runs every registered undo, newest first, and
// keeps the hold for good (the process exits next), so that nothing more is
// made or undone by anyone else.
void undoLeftovers();

}  // namespace tools
