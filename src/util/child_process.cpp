/*
 * Starts a program with posix_spawnp, joins its standard input and output to pipes where asked,
 * and collects its exit status. The constructor makes the pipes, records the redirections and
 * spawns; after that the object holds just its own pipe ends and the pid. Callers feed and drain
 * the child, then finish closes the input, waits, kills on overrun and closes the output. The
 * reaped flag ties these steps together: once it is set, the pid is neither waited for nor
 * signalled again, since the system may reuse it.
 */
#include "util/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "util/logging.hpp"
#include "util/util.hpp"

extern char **environ;

namespace util {
namespace {

// Resets the descriptor to -1, so closing twice is harmless and a reused number is never closed by
// mistake.
void closeFd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Both ends of one pipe, closed unless taken.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    closeFd(read);
    closeFd(write);
  }
};

// Moves a descriptor above the standard ones (a host that closed its own
// standard input could otherwise get 0 from pipe2, and the child's
// redirections would then overwrite each other).
bool liftAboveStandard(int &fd) {
  if (fd > STDERR_FILENO) return true;
  // With descriptor 0 closed in the host, pipe2 may return 0 and 3; the 0 is then duplicated to
  // the lowest free number from 3 up, here 4.
  const int lifted = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) return false;
  close(fd);
  fd = lifted;
  return true;
}

bool makePipe(Pipe &pipe) {
  int fds[2];
  // Close-on-exec is set at creation, so a child spawned by another thread cannot inherit an end
  // and hold back the end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read = fds[0];
  pipe.write = fds[1];
  return liftAboveStandard(pipe.read) && liftAboveStandard(pipe.write);
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// SIGPIPE blocked on this thread for the object's lifetime; one raised in
// between is taken off the thread again, unless one was already pending.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // While blocked, a write to a closed pipe returns EPIPE and leaves the signal pending instead
    // of ending the process.
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previousMask);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    // The signal must be consumed before the old mask returns, or unblocking would deliver it. The
    // zero timeout keeps this from waiting when none is pending.
    if (raised && !wasPending) {
      const timespec zero = {0, 0};
      while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  }
  void noteBrokenPipe() { raised = true; }

 private:
  sigset_t pipeSet;
  sigset_t previousMask;
  bool wasPending = false;
  bool raised = false;
};

// Whether SIGINT or SIGTERM is ignored here (inherited from whoever started
// the process: nohup, a shell's background job).
bool interruptionIgnored() {
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction now {};
    // SA_SIGINFO is tested first because sa_handler holds no meaningful value when that flag is
    // set.
    if (sigaction(signal, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
        now.sa_handler == SIG_IGN) {
      return true;
    }
  }
  return false;
}

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

}  // namespace

// Returns 0 or an error number, without relying on errno; pid is meaningful only after 0. May
// append to the caller's actions.
int spawnChild(pid_t &pid, const std::vector<std::string> &arguments,
               posix_spawn_file_actions_t &actions, bool inputRedirected) {
  if (arguments.empty()) return EINVAL;
  std::vector<char *> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  SpawnAttributes spawn;
  if (interruptionIgnored()) {
    // Process group 0: the child's own, led by it.
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETPGROUP);
    // Outside the terminal's foreground group, a child reading the terminal would be stopped by
    // SIGTTIN; /dev/null gives it an end of file instead.
    if (!inputRedirected && isatty(STDIN_FILENO)) {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
  }
  return posix_spawnp(&pid, argv[0], &actions, &spawn.attributes, argv.data(), environ);
}

constexpr std::chrono::seconds ChildProcess::DEFAULT_TIME_LIMIT;

ChildProcess::ChildProcess(const std::vector<std::string> &arguments, const Options &options) {
  if (arguments.empty() || arguments[0].empty())
    throwError("cannot start a process without a program");
  program = arguments[0];
  Pipe input;
  Pipe output;
  if (options.input == Stream::PIPE && !makePipe(input)) {
    throwError("cannot start `%s`: input pipe: %s", program.c_str(), std::strerror(errno));
  }
  if (options.output == Stream::PIPE && !makePipe(output)) {
    throwError("cannot start `%s`: output pipe: %s", program.c_str(), std::strerror(errno));
  }

  FileActions fa;
  // dup2 clears close-on-exec on the child's copies only.
  if (options.input == Stream::PIPE) {
    posix_spawn_file_actions_adddup2(&fa.actions, input.read, STDIN_FILENO);
  } else if (options.input == Stream::DISCARD) {
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.output == Stream::PIPE) {
    posix_spawn_file_actions_adddup2(&fa.actions, output.write, STDOUT_FILENO);
  } else if (options.output == Stream::DISCARD) {
    posix_spawn_file_actions_addopen(&fa.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.discardErrors) {
    posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  pid_t pid = -1;
  // Both PIPE and DISCARD count as redirected, so spawnChild adds no second open over the standard
  // input set up above.
  const int error = spawnChild(pid, arguments, fa.actions, options.input != Stream::INHERIT);
  if (error != 0) throwError("cannot start `%s`: %s", program.c_str(), std::strerror(error));
  childPid = pid;
  // This process keeps only its own ends; the child's are closed here so that
  // the end of the child's output (and of its input) can be seen.
  closeFd(input.read);
  closeFd(output.write);
  // Ownership moves from the local Pipe to the object; the -1 keeps the Pipe's destructor from
  // closing the end just taken.
  inputFd = input.write;
  input.write = -1;
  outputFd = output.read;
  output.read = -1;
}

ChildProcess::~ChildProcess() {
  // May block for up to the time limit when the caller has not finished the child before.
  if (!reaped && !finish(DEFAULT_TIME_LIMIT)) {
    logError("`%s` did not exit within %d s and was killed.", program.c_str(),
             static_cast<int>(DEFAULT_TIME_LIMIT.count()));
  }
  closeFd(inputFd);
  closeFd(outputFd);
}

// Loops over partial writes, so true means the pipe took every byte; after false, some may already
// have been delivered. Blocks while the pipe is full, so a child that is itself stuck on unread
// output must be drained first.
bool ChildProcess::write(const void *data, size_t size) {
  if (inputFd < 0) return false;
  SigpipeGuard guard;
  const char *bytes = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = ::write(inputFd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) guard.noteBrokenPipe();
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Returns what one read delivers, often less than size. 0 stands for the end of the output, a
// closed pipe, an error or a size of 0 alike.
size_t ChildProcess::read(void *data, size_t size) {
  if (outputFd < 0 || size == 0) return 0;
  while (true) {
    const ssize_t n = ::read(outputFd, data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

// Falls short only when read returns 0: for 10 bytes arriving as 4 and 6 it reads twice, and if
// the output ends after the 4 it returns 4.
size_t ChildProcess::readFully(void *data, size_t size) {
  char *bytes = static_cast<char *>(data);
  size_t total = 0;
  while (total < size) {
    const size_t n = read(bytes + total, size - total);
    if (n == 0) break;
    total += n;
  }
  return total;
}

std::string ChildProcess::readAll() {
  std::string text;
  char buffer[4096];
  while (true) {
    const size_t n = read(buffer, sizeof(buffer));
    if (n == 0) break;
    text.append(buffer, n);
  }
  return text;
}

bool ChildProcess::waitReadable(int milliseconds) {
  if (outputFd < 0) return true;
  pollfd entry = {outputFd, POLLIN, 0};
  while (true) {
    const int ready = poll(&entry, 1, milliseconds);
    // A hang-up also counts as ready, so the end of the output returns true and the next read
    // gives 0.
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return true;  // let the read report the problem
  }
}

void ChildProcess::closeInput() { closeFd(inputFd); }

void ChildProcess::closeOutput() { closeFd(outputFd); }

bool ChildProcess::reapIfExited() {
  if (reaped) return true;
  int statusValue = 0;
  // WNOHANG makes this a poll: a child still running gives 0 and leaves reaped false.
  const pid_t result = waitpid(childPid, &statusValue, WNOHANG);
  if (result == childPid) {
    reaped = true;
    waitStatus = statusValue;
  } else if (result < 0 && errno == ECHILD) {
    // Reaped elsewhere (a host that collects every child): nothing to wait for.
    reaped = true;
  }
  return reaped;
}

bool ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(1);
  while (!reapIfExited()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // The cast rounds down, so 0.4 ms left would become 0 and spin; the added millisecond keeps
    // the sleep above zero.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                           std::chrono::milliseconds(1);
    std::this_thread::sleep_for(std::min(pause, remaining));
    // Pauses grow 1, 2, 4, 8, 16, 32, then stay at 50 ms: short children are noticed quickly, long
    // ones cost few wakeups.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

void ChildProcess::kill() {
  if (reaped) return;
  ::kill(childPid, SIGKILL);
  int statusValue = 0;
  while (true) {
    // Blocking is acceptable here because SIGKILL cannot be caught or ignored; ECHILD ends the
    // loop when the child was collected elsewhere.
    const pid_t result = waitpid(childPid, &statusValue, 0);
    if (result == childPid) {
      waitStatus = statusValue;
      break;
    }
    if (result < 0 && errno != EINTR) break;
  }
  reaped = true;
}

bool ChildProcess::finish(std::chrono::milliseconds limit) {
  // Closing the input first lets a child that reads to the end of file exit by itself. The output
  // is not drained during the wait, so it should be read beforehand; a child blocked on a full
  // pipe would run into the limit.
  closeInput();
  bool exitedByItself = wait(limit);
  if (!exitedByItself) kill();
  closeOutput();
  return exitedByItself;
}

bool ChildProcess::succeeded() const {
  // A child ended by a signal fails WIFEXITED and so does not count as success.
  return reaped && waitStatus >= 0 && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

bool programAvailable(const std::string &executable) {
  static std::mutex mutex;
  static std::set<std::string> found;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (found.count(executable) > 0) return true;
  }
  // Looked up without the lock, so a slow search does not hold up other threads; two may search
  // for the same name, and the second insert changes nothing. Misses are not remembered, so a
  // program installed later is found.
  if (!commandExists(executable)) return false;
  std::lock_guard<std::mutex> lock(mutex);
  found.insert(executable);
  return true;
}

std::string captureOutput(const std::vector<std::string> &arguments, bool discardErrors,
                          int *status) {
  ChildProcess::Options options;
  options.input = ChildProcess::Stream::DISCARD;
  options.output = ChildProcess::Stream::PIPE;
  options.discardErrors = discardErrors;
  ChildProcess child(arguments, options);
  // Reading to the end comes before finish, so the child cannot block on a full pipe while it is
  // being waited for; the time limit starts only after the output has ended.
  std::string text = child.readAll();
  // The output ended, so the child is ending; a child that keeps running
  // without output is not waited for forever.
  if (!child.finish(ChildProcess::DEFAULT_TIME_LIMIT)) {
    logError("`%s` did not exit within %d s and was killed.", arguments[0].c_str(),
             static_cast<int>(ChildProcess::DEFAULT_TIME_LIMIT.count()));
  }
  if (status) *status = child.status();
  return text;
}

}  // namespace util
