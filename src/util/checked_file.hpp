// The one writer of the files the library and the programs save: results,
// maps, meshes, exports, a recording's header files, calibration outputs,
// reports and caches. Every write, the flush, the sync and the close are
// checked, and a file is put in place only once all of it was written.
//
// A regular file, or a new name, is written under a temporary name beside
// it (".<name>.partial-<pid>-<random>", with the mode of the file it
// replaces; through links, beside the file they lead to) and renamed over
// it by commit: a write that fails (no space, a file size limit, an I/O
// error) removes the temporary and leaves the earlier file as it was. A file
// that may not be written is refused as a write in place would be, though
// the rename could replace it.
// What util::FilePlan::writtenInPlace says is written in place (a device
// such as /dev/null, a pipe another program holds open, this process's
// standard output or error) is opened and written where it is, never
// renamed over or removed; a pipe nothing reads is refused, not waited for.
// A run's end file whose run was given up meanwhile (util::EarlierFiles) is
// not put in place: commit then drops it.
//
// A failure is a FileWriteError, "Quorvex error: Cannot write [NAME ]PATH
// (REASON).", with the system's reason. The file size limit surfaces as a
// failed write only where SIGXFSZ is ignored; its default ends the process.
// The caller owns the object: one thread, not shared.
#pragma once

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

namespace util {

class FileWriteError : public std::runtime_error {
 public:
  // `name` (a setting, such as "--json"; may be empty) goes before the path.
  FileWriteError(const std::string &name, const std::string &path, const std::string &reason);
  const std::string &path() const { return path_; }
  // The system's reason ("No space left on device"), without the file.
  const std::string &reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

class CheckedFile {
 public:
  // Whether finish syncs a file written under a temporary name to its disk
  // (so that the rename never puts in place what the disk does not hold);
  // files written many times a second, each new, may do without.
  enum class Sync { YES, NO };

  // Opens the temporary (or the file written in place); raises when it
  // cannot be made, and for a folder at `path` ("it is a folder").
  explicit CheckedFile(std::string path, std::string name = "", Sync sync = Sync::YES);
  // Unless committed, closes and removes the temporary.
  ~CheckedFile();
  CheckedFile(const CheckedFile &) = delete;
  CheckedFile &operator=(const CheckedFile &) = delete;

  // Buffered; a failed write sets its badbit and the later ones do nothing.
  std::ostream &stream();

  // Writes what is buffered, syncs and closes: raises the first failure of
  // any write, the sync or the close (and removes the temporary). The file
  // is then complete but not yet in place; once.
  void finish();
  // finish() unless done, then puts the file in place: the rename over the
  // path (a file written in place is there already).
  void commit();

  const std::string &path() const;
  bool inPlace() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// `bytes` to `path` through a CheckedFile, committed.
void writeFile(const std::string &path, const std::string &bytes, const std::string &name = "");

}  // namespace util
