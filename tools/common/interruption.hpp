// Ctrl-C (SIGINT), SIGTERM and SIGHUP (the terminal closed) during a
// command's run: caught, so that the command can stop at its next step,
// remove what it had written under temporary names and keep an earlier
// run's results. Used by the commands that write results (quorvex_replay,
// quorvex_accuracy and its workers, quorvex_synthesize). System calls the
// signal interrupts go on, so nothing a run does while a guard lives may
// wait for good: the files it opens are checked first (util::FilePlan
// refuses named pipes).
#pragma once

#include <csignal>
#include <functional>
#include <stdexcept>

namespace tools {

// Thrown by InterruptGuard::check once a signal was caught.
struct Interrupted : std::runtime_error {
  explicit Interrupted(int signal);
  const int signal;
};

// Catches SIGINT, SIGTERM and SIGHUP for its lifetime and puts back the
// handlers it found. A second signal, while the first is being answered,
// gets its default action (the user insists). One guard at a time.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard &) = delete;
  InterruptGuard &operator=(const InterruptGuard &) = delete;

  // Throws Interrupted when a signal was caught; any thread may call it.
  void check() const;

 private:
  struct sigaction previousInterrupt_ {};
  struct sigaction previousTerminate_ {};
  struct sigaction previousHangup_ {};
};

// Runs a command's run and returns its exit status. A run during which a
// guard caught a signal ends as interrupted, whatever it then raised: the
// signal also ends the children of a terminal's process group (ffmpeg,
// ffprobe), whose failure is not the cause. Interrupted is thrown in place
// of such an error, for the command to answer with its cleanup message.
int runInterruptibly(const std::function<int()> &run);

}  // namespace tools
