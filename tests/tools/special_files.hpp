// Files that are neither regular files nor folders, made in a test's own
// folder: named pipes, sockets and device nodes (never the machine's /dev).
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tools_test {

inline std::string namedPipe(const std::string &path) {
  EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path << ": " << std::strerror(errno);
  return path;
}

// A socket bound at `path`; the descriptor stays open for the process.
inline std::string socketFile(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof(address.sun_path)) << path;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0)
      << path << ": " << std::strerror(errno);
  return path;
}

// A character device like /dev/null (`minor` 3) or /dev/full (7): a node made
// with mknod where this process may make one, else a link to the machine's,
// which a file renamed over it would replace all the same.
inline std::string deviceNode(const std::string &path, unsigned minor) {
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) {
    std::filesystem::create_symlink(minor == 7 ? "/dev/full" : "/dev/null", path);
  }
  return path;
}

// Whether `path` still is the device deviceNode made (not a file put in its
// place).
inline bool stillADevice(const std::string &path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 &&
         (S_ISCHR(status.st_mode) || S_ISLNK(status.st_mode)) &&
         std::filesystem::is_character_file(path);
}

}  // namespace tools_test
