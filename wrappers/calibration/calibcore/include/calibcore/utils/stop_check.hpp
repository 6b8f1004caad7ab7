// Lets whoever runs a calibration stop it between two of its steps (a frame
// of corner detection, an optimisation iteration, a phase): the owner
// installs a check on the run's thread, and the run calls checkStop() at each
// step. A check that raises ends the run there; the run's own clean-up
// (workers joined, caches it wrote removed, no result written) then runs as
// for any error. The Python module installs one that lets the interpreter
// handle its signals, so that Ctrl-C stops a calibration.
#pragma once

#include <functional>

namespace calibcore {

// Raises to stop the run; returns to let it go on. Called on the run's
// thread only. `force` is set where a check that skips some calls to save
// time must make this one: the run's last check, just before it writes its
// results, and one after a tool the run waited for (ffprobe, ffmpeg) failed,
// as Ctrl-C in a terminal ends those too.
using StopCheck = std::function<void(bool force)>;

// Installs `check` for the calling thread while the scope lives; a scope
// opened inside another hides the outer check until it closes.
class StopCheckScope {
 public:
  explicit StopCheckScope(StopCheck check);
  ~StopCheckScope();
  StopCheckScope(const StopCheckScope &) = delete;
  StopCheckScope &operator=(const StopCheckScope &) = delete;

 private:
  friend void checkStop(bool force);
  StopCheck check_;
  const StopCheckScope *outer_;
};

// Calls the calling thread's check, if one is installed: what it raises
// passes through.
void checkStop(bool force = false);

}  // namespace calibcore
