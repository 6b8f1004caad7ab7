/*
 * Starts child programs, probes and creates paths, and does small text conversions. Both process
 * helpers follow the same order: prepare the file actions, spawn, then wait for the child. Several
 * path helpers lean on each other, so a change to isDirectory, fileExists or stripTrailingSlash
 * also reaches createDirectories, findFileUpwards or joinPath.
 */
#include "util/util.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/child_process.hpp"
#include "util/logging.hpp"
#include "util/value_helpers.hpp"

namespace util {
namespace {

// Releases the file actions however spawning ends.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Returns the raw wait status, to be read with the WIFEXITED family, or -1 when waiting fails. A
// signal that interrupts the wait only restarts it.
int waitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

bool createDirectories(const std::string &path) {
  if (mkdir(path.c_str(), 0777) == 0) return true;
  const int error = errno;
  // A parent is missing, so the path without its last component is created first. For "a/b/c" with
  // only "a" present, the recursion makes "a/b" and then this call makes "c". Each step shortens
  // the path, which ends the recursion.
  if (error == ENOENT) {
    size_t separator = path.rfind('/');
    if (separator == std::string::npos) separator = path.rfind('\\');
    if (separator == std::string::npos) return false;
    if (!createDirectories(path.substr(0, separator))) return false;
    return mkdir(path.c_str(), 0777) == 0;
  }
  // Something already has this name, possibly a plain file, so only a directory counts as success.
  if (error == EEXIST) return isDirectory(path);
  return false;
}

std::string runCommand(const std::vector<std::string> &arguments) {
  if (arguments.empty() || arguments[0].empty()) throwError("runCommand: no program given");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throwError("popen() failed");
  FileActions fa;
  // dup2 clears close-on-exec on the child's standard output.
  posix_spawn_file_actions_adddup2(&fa.actions, fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawnError = spawnChild(pid, arguments, fa.actions, false);
  // The parent must drop its copy of the write end: while it stays open, the read loop below would
  // never see end of file.
  close(fds[1]);
  if (spawnError != 0) {
    close(fds[0]);
    throwError("cannot start `%s`: %s", arguments[0].c_str(), std::strerror(spawnError));
  }
  std::string output;
  char buffer[4096];
  // The pipe is drained before waiting. A child that writes more than the pipe holds blocks until
  // someone reads, so waiting first could hang both processes.
  while (true) {
    const ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  waitForChild(pid);
  return output;
}

bool commandExists(const std::string &executable) {
  if (executable.empty()) return false;
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (spawnChild(pid, {executable, "-version"}, fa.actions, true) != 0) return false;
  const int status = waitForChild(pid);
  // A child killed by a signal, or one that could not be waited for, counts as not existing, just
  // like a non-zero exit.
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string findFileUpwards(const std::string &path, unsigned levels) {
  if (fileExists(path)) return path;
  const size_t separator = path.rfind('/');
  if (separator == std::string::npos || levels == 0) return "";
  std::string folder = path.substr(0, separator);
  const std::string name = path.substr(separator + 1);
  // For "a/b/c.txt" the first round tries "a/c.txt". The second finds no parent left in "a" and
  // ends with the bare "c.txt". With levels = 1 the bare name is not reached.
  for (unsigned i = 0; i < levels; ++i) {
    const size_t parentEnd = folder.rfind('/');
    if (folder.empty() || parentEnd == std::string::npos) {
      return fileExists(name) ? name : "";
    }
    folder = folder.substr(0, parentEnd);
    const std::string candidate = folder + "/" + name;
    if (fileExists(candidate)) return candidate;
  }
  return "";
}

bool isDirectory(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool fileExists(const std::string &path) {
  // Asked without opening: an open of a named pipe waits for a writer. A
  // directory is not a file; what cannot be read counts as missing.
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  return access(path.c_str(), R_OK) == 0;
}

std::string splitExtension(const std::string &path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? "" : path.substr(dot + 1);
}

// The root folder works too: "/" is stripped to an empty string, and the added separator gives
// "/name".
std::string joinPath(const std::string &folder, const std::string &name) {
  return stripTrailingSlash(folder) + "/" + name;
}

std::string stripTrailingSlash(const std::string &path) {
  if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

// An empty file and one that cannot be opened give the same result, so callers that must tell them
// apart need another check.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void splitLines(const std::string &text, std::vector<std::string> &output, char delimiter) {
  std::istringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, delimiter)) output.push_back(piece);
}

std::vector<int32_t> splitAndConvert(const std::string &text, char delimiter,
                                     const std::function<int32_t(const std::string &)> &convert) {
  std::vector<int32_t> values;
  // The four arguments select the appending overload from value_helpers, not this function again.
  splitAndConvert(text, values, delimiter, convert);
  return values;
}

std::string toUpper(const std::string &text) {
  std::string out = text;
  // std::toupper is undefined for negative values other than EOF, so a char above 127 has to pass
  // through unsigned char.
  for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

int32_t positiveModulo(int32_t a, int32_t b) {
  QUORVEX_ASSERT(b > 0);
  const int32_t r = a % b;
  // The remainder takes the sign of a: -7 % 3 is -1, which becomes 2.
  return r < 0 ? r + b : r;
}

void setCpuAffinity(const std::string &cpuList) {
  // Conversion runs before the assertion, so a malformed entry raises the std::stoi error instead.
  const std::vector<int32_t> cpus =
      splitAndConvert(cpuList, ',', [](const std::string &piece) { return std::stoi(piece); });
  // Pinning threads to CPUs is not supported.
  QUORVEX_ASSERT(cpus.empty());
}

void setThreadName(const std::string &name) {
  // The kernel keeps 15 characters and the terminating zero.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace util
