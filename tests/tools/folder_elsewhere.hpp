// A folder on another file system than a given one, for a commit across
// file systems (a link to a file elsewhere): made in /dev/shm (tmpfs) where
// that is another file system, removed with the object.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tools_test {

class FolderElsewhere {
 public:
  explicit FolderElsewhere(const std::string &than) {
    struct stat here, shm;
    if (::stat(than.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev) {
      return;
    }
    char name[] = "/dev/shm/quorvex-elsewhere-XXXXXX";
    if (::mkdtemp(name)) path_ = name;
  }
  ~FolderElsewhere() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  FolderElsewhere(const FolderElsewhere &) = delete;
  FolderElsewhere &operator=(const FolderElsewhere &) = delete;

  // "" where there is none.
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tools_test
