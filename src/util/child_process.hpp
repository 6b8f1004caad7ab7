// A child process started from an argument vector, never through a shell,
// with optional pipes to its standard input and from its standard output.
//
// The pipe ends this process keeps are close-on-exec, so children started at
// the same time on other threads never hold them (a held input end would keep
// the child from ever seeing the end of its input). Writing to a child that
// has exited fails with false instead of raising SIGPIPE in the host.
//
// One thread may write while another reads; closing a stream must not race
// with a read or write of that same stream. The owner ends the child with
// finish(); the destructor does so when the owner did not.
//
// A signal this process ignores is not to end its children either (a run
// under `nohup`, a background job of a script, whose Ctrl-C reaches the
// script's whole process group). ffmpeg stops on SIGINT and SIGTERM even
// where they are ignored, so a child started while either is ignored goes
// into a process group of its own, which a signal sent to this process's
// group does not reach (it is still ended by its owner, with the run).
// An ignored SIGHUP stays ignored in ffmpeg, so it needs no group of its own.
// Where neither is ignored, the children stay in this process's group: a
// terminal's Ctrl-C ends them with the run, which catches it.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace util {

class ChildProcess {
 public:
  // What a standard stream of the child is connected to.
  enum class Stream {
    INHERIT,  // this process's own stream
    PIPE,     // a pipe to (input) or from (output) this process
    DISCARD,  // /dev/null
  };

  struct Options {
    Stream input = Stream::INHERIT;
    Stream output = Stream::INHERIT;
    // Standard error may be inherited or discarded, not piped.
    bool discardErrors = false;
  };

  // Time the destructor gives a child to exit after its input was closed.
  static constexpr std::chrono::seconds DEFAULT_TIME_LIMIT{30};

  // Starts arguments[0], found through PATH, with exactly these arguments.
  // Fails with "Quorvex error: cannot start `NAME`: REASON" (no child is left
  // behind and every descriptor made so far is released).
  ChildProcess(const std::vector<std::string> &arguments, const Options &options);
  ~ChildProcess();

  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // Writes all bytes to the child's standard input; false (without a
  // message) when the input is not piped or closed, or the child stopped
  // reading. SIGPIPE is blocked on the calling thread for the write and a
  // SIGPIPE the write raised is consumed; the process's signal handling is
  // left as it is.
  bool write(const void *data, size_t size);

  // Reads what is available, at most `size` bytes, blocking until something
  // is; 0 at the end of the output or on an error.
  size_t read(void *data, size_t size);
  // Reads until `size` bytes arrived or the output ended; the count read.
  size_t readFully(void *data, size_t size);
  // Everything until the end of the output.
  std::string readAll();
  // Waits up to `milliseconds` for output to read (or its end): true when a
  // read would not block.
  bool waitReadable(int milliseconds);

  void closeInput();
  void closeOutput();

  // True once the child has exited (it is then reaped); waits at most `limit`.
  bool wait(std::chrono::milliseconds limit);
  // Kills the child (SIGKILL) and reaps it.
  void kill();
  // Closes the input, waits up to `limit` for the child to exit, kills it
  // when it does not; true when it exited by itself. Closes the output last.
  bool finish(std::chrono::milliseconds limit);

  bool exited() const { return reaped; }
  // The wait status of an exited child (see waitpid); -1 before.
  int status() const { return waitStatus; }
  // True when the child exited normally with status 0.
  bool succeeded() const;
  pid_t pid() const { return childPid; }

 private:
  bool reapIfExited();

  std::string program;
  pid_t childPid = -1;
  int inputFd = -1;
  int outputFd = -1;
  bool reaped = false;
  int waitStatus = -1;
};

// posix_spawnp as every child of the library is started (ChildProcess,
// util::runCommand, util::commandExists): into a process group of its own
// while this process ignores SIGINT or SIGTERM (see above), its standard
// input then, unless `actions` redirect it, /dev/null in place of a terminal
// (a process outside the terminal's foreground group that reads it is
// stopped). Returns posix_spawnp's error number, 0 on success.
int spawnChild(pid_t &pid, const std::vector<std::string> &arguments,
               posix_spawn_file_actions_t &actions, bool inputRedirected);

// util::commandExists, asked once more each time until it answers true,
// which is then remembered for the process (starting a large tool only to
// ask for its version costs a noticeable fraction of a second).
bool programAvailable(const std::string &executable);

// Runs the program to its end and returns its standard output; its standard
// input is /dev/null and its standard error inherited or discarded. With
// `status`, the child's wait status is stored there (see waitpid).
std::string captureOutput(const std::vector<std::string> &arguments, bool discardErrors,
                          int *status = nullptr);

}  // namespace util
