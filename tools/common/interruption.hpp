// Ctrl-C (SIGINT), SIGTERM and SIGHUP (the terminal closed) during a
// command's run: caught, so that the command can stop at its next step,
// remove what it had written under temporary names and keep an earlier
// run's results. Used by the commands that write results (quorvex_replay,
// quorvex_accuracy and its workers, quorvex_synthesize), whose main runs
// under runProgram, so that every phase of the process is covered.
//
// A signal that was ignored when the handling began (a run under `nohup`,
// a background job of a script, whose SIGINT the shell ignores) stays
// ignored, as with every POSIX tool. A run has one moment of completion
// (complete(), just before its set of files is put in place): a signal
// before it interrupts the run, one after it changes nothing.
//
// A second signal before the interrupted run has ended (the user insists,
// or an engine takes its time to end) hurries the end: the program undoes
// what the run made (its registered leftovers, see run_leftovers.hpp),
// says that it was interrupted, as the command would, and exits with 128 +
// the first signal without waiting for the run. Only SIGKILL ends a program
// without that.
//
// System calls the signal interrupts go on, so nothing a run does while a
// guard lives may wait for good: the files it opens are checked first
// (util::FilePlan refuses named pipes).
#pragma once

#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>

namespace tools {

// Thrown by InterruptGuard::check once a signal was caught.
struct Interrupted : std::runtime_error {
  explicit Interrupted(int signal);
  const int signal;
};

// Catches SIGINT, SIGTERM and SIGHUP, each unless it was ignored when the
// guard began, for its lifetime and puts back the handlers it found. A
// guard made while another lives shares the outer one's handlers and state
// (the run under the program's). A second signal, while the first is being
// answered, hurries the end under runProgram (see above); without it, the
// run ends as after the first.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard &) = delete;
  InterruptGuard &operator=(const InterruptGuard &) = delete;

  // Throws Interrupted when a signal was caught before the run completed;
  // any thread may call it.
  void check() const;
  // The run's moment of completion, in one step with the last check:
  // Interrupted when a signal came before it; from then on a signal changes
  // nothing, a second one included, and check() no longer throws.
  void complete() const;

 private:
  struct sigaction previous_[3] = {};
  bool installed_[3] = {};
  bool outermost_ = false;
};

// InterruptGuard::check of the guard that lives; nothing without one.
void checkInterruption();

// Whether the run of the guard that lives is interrupted: a signal was
// caught before it completed, or one sent to the process is still on its
// way to the handler (a decoder the same signal ended may be seen to end
// first). False without a guard. Any thread.
bool runInterrupted();

// Runs a command's run under an InterruptGuard and returns its exit status.
// A run during which a signal was caught, before it completed, ends as
// interrupted, whatever it then raised: the signal also ends the children of
// a terminal's process group (ffmpeg, ffprobe), whose failure is not the
// cause. Interrupted is thrown in place of such an error, for the command
// to answer with its cleanup message: "<Interrupted>: " followed by
// `afterInterruption`, which a hurried end says in the command's place.
// Once the run has returned or thrown, a signal changes nothing. Another
// error that names a staged file names it where the user finds it (see
// staged_names.hpp).
int runInterruptibly(const std::function<int()> &run, const std::string &afterInterruption = "");

// What the command then says after "<Interrupted>: ", for a run that learns
// it as it goes (what its output folder held), and the words in force.
void setAfterInterruption(const std::string &text);
std::string afterInterruption();

// The body of a program's main: a guard that lives until the process exits,
// so that no signal between its first line and its exit (its output still
// being flushed, say) takes the default action, and the watcher that
// answers a second signal. Returns what `program` returns, with the
// standard streams flushed and standard output checked (see
// watchStandardOutput and checkStandardOutput).
int runProgram(const std::function<int()> &program);

}  // namespace tools
