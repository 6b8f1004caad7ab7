#include "util/checked_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <streambuf>
#include <utility>

#include "util/earlier_files.hpp"
#include "util/file_plan.hpp"
#include "util/logging.hpp"

namespace util {

namespace {

// The descriptor of this process's standard output or error that `path`
// is; -1 when it is neither.
int standardStreamOf(const std::string &path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return -1;
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream;
    if (::fstat(fd, &stream) == 0 && stream.st_dev == status.st_dev &&
        stream.st_ino == status.st_ino) {
      return fd;
    }
  }
  return -1;
}

std::string randomSuffix() {
  thread_local std::mt19937 engine{std::random_device{}()};
  char text[16];
  std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(engine()));
  return text;
}

// Writes to a descriptor through its own buffer, keeping the first failure:
// after one, nothing more is written.
class DescriptorBuffer : public std::streambuf {
 public:
  DescriptorBuffer() { setp(buffer_, buffer_ + sizeof(buffer_)); }

  void attach(int fd) { fd_ = fd; }
  // The errno of the first failed write; 0 while none failed.
  int error() const { return error_; }

  // Writes what is buffered; false when a write failed, now or before.
  bool drain() {
    const size_t size = static_cast<size_t>(pptr() - pbase());
    setp(buffer_, buffer_ + sizeof(buffer_));
    return writeAll(buffer_, size);
  }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override { return drain() ? 0 : -1; }

  std::streamsize xsputn(const char *data, std::streamsize count) override {
    if (error_ != 0) return 0;
    if (count <= epptr() - pptr()) {
      std::memcpy(pptr(), data, static_cast<size_t>(count));
      pbump(static_cast<int>(count));
      return count;
    }
    // Larger than the room left: written straight after what is buffered.
    if (!drain() || !writeAll(data, static_cast<size_t>(count))) return 0;
    return count;
  }

 private:
  bool writeAll(const char *data, size_t size) {
    if (error_ != 0) return false;
    while (size > 0) {
      const ssize_t wrote = ::write(fd_, data, size);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        // A write of no byte without an error is taken as an I/O error.
        error_ = wrote < 0 ? errno : EIO;
        return false;
      }
      data += wrote;
      size -= static_cast<size_t>(wrote);
    }
    return true;
  }

  int fd_ = -1;
  int error_ = 0;
  char buffer_[1 << 16];
};

}  // namespace

FileWriteError::FileWriteError(const std::string &name, const std::string &path,
                               const std::string &reason)
    : std::runtime_error(formatString("Quorvex error: Cannot write %s%s%s (%s).", name.c_str(),
                                      name.empty() ? "" : " ", path.c_str(), reason.c_str())),
      path_(path),
      reason_(reason) {}

class CheckedFile::Impl {
 public:
  Impl(std::string path, std::string name, Sync sync)
      : path_(std::move(path)), name_(std::move(name)), sync_(sync), stream_(&buffer_) {
    inPlace_ = FilePlan::writtenInPlace(path_);
    if (inPlace_) {
      openInPlace();
    } else {
      openTemporary();
    }
    buffer_.attach(fd_);
  }

  ~Impl() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }

  void finish() {
    if (!failure_.empty()) fail(failure_);
    if (finished_) return;
    stream_.flush();
    if (!buffer_.drain()) fail(buffer_.error());
    // A device or a pipe has nothing to sync (and says so with EINVAL).
    if (!inPlace_ && sync_ == Sync::YES && ::fsync(fd_) != 0 && errno != EINVAL) fail(errno);
    const int closed = ::close(fd_);
    fd_ = -1;
    // After EINTR the descriptor is closed all the same, its data synced.
    if (closed != 0 && errno != EINTR) fail(errno);
    finished_ = true;
  }

  void commit() {
    finish();
    if (temporary_.empty()) return;
    // A path whose run was given up takes nothing more: the file is dropped.
    EarlierFiles::putInPlace(target_, temporary_, [this] {
      if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail(errno);
      temporary_.clear();
    });
  }

  const std::string &path() const { return path_; }
  bool inPlace() const { return inPlace_; }
  std::ostream &stream() { return stream_; }

 private:
  void openInPlace() {
    const int stream = standardStreamOf(path_);
    if (stream >= 0) {
      // Opened anew it would start at its beginning: a file the shell opened
      // for the output would lose what was printed before.
      std::cout.flush();
      std::cerr.flush();
      std::fflush(nullptr);
      fd_ = ::fcntl(stream, F_DUPFD_CLOEXEC, 0);
      if (fd_ < 0) fail(errno);
      return;
    }
    // Without waiting: a named pipe that nothing reads is refused.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0 && errno == ENXIO) {
      struct stat status;
      const bool socket = ::stat(path_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
      fail(socket ? "it is a socket, which cannot be written as a file"
                  : "a pipe that nothing reads");
    }
    if (fd_ < 0) fail(errno);
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) fail(errno);
  }

  void openTemporary() {
    int error = 0;
    if (!linkTarget(path_, target_, error)) fail(error);
    struct stat existing;
    const bool replaces = ::stat(target_.c_str(), &existing) == 0;
    if (replaces && S_ISDIR(existing.st_mode)) fail("it is a folder");
    // A file its owner made read-only is not replaced behind its back.
    if (replaces && ::access(target_.c_str(), W_OK) != 0) fail(errno);
    const size_t slash = target_.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (base.empty()) fail(EISDIR);
    // Room for the suffix within the folder's name limit.
    if (base.size() > 200) base.resize(200);
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::string name =
          folder + "." + base + ".partial-" + std::to_string(::getpid()) + "-" + randomSuffix();
      // The mode of a new file follows the umask, as a file written in place would.
      fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno == EEXIST) continue;
      if (fd_ < 0) fail(errno);
      temporary_ = name;
      if (replaces) (void)::fchmod(fd_, existing.st_mode & 07777);
      return;
    }
    fail("no free temporary name beside it");
  }

  [[noreturn]] void fail(int error) { fail(std::string(std::strerror(error))); }

  // Nothing of the file stays; the error names it and why.
  [[noreturn]] void fail(const std::string &reason) {
    failure_ = reason;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    throw FileWriteError(name_, path_, reason);
  }

  const std::string path_;
  const std::string name_;
  const Sync sync_;
  bool inPlace_ = false;
  // Where the rename puts the file, and the name it is written under.
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  DescriptorBuffer buffer_;
  std::ostream stream_;
  bool finished_ = false;
  std::string failure_;
};

CheckedFile::CheckedFile(std::string path, std::string name, Sync sync)
    : impl_(std::make_unique<Impl>(std::move(path), std::move(name), sync)) {}

CheckedFile::~CheckedFile() = default;

std::ostream &CheckedFile::stream() { return impl_->stream(); }

void CheckedFile::finish() { impl_->finish(); }

void CheckedFile::commit() { impl_->commit(); }

const std::string &CheckedFile::path() const { return impl_->path(); }

bool CheckedFile::inPlace() const { return impl_->inPlace(); }

void writeFile(const std::string &path, const std::string &bytes, const std::string &name) {
  CheckedFile file(path, name);
  file.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.commit();
}

}  // namespace util
