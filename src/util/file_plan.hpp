// The files a run reads and writes, each under the name of the setting or
// role that names it, checked together before the run writes or makes
// anything. Whoever starts a run owns its plan and adds what it knows:
// Vio::Builder::build the settings' files, the replay its recording's, the
// command-line programs their own results and inputs.
//
// A read must be there and readable: a file, or a folder where one is asked
// for. A write must be writable: an existing file that may be written in a
// folder that takes files (it is replaced by a file written whole beside it,
// see util::CheckedFile), or a name whose nearest existing folder takes
// files (missing folders on the way are made, by makeFolders, once check has
// passed). Refused: a folder in a
// file's place, a file in a folder's place, no permission, and a link that
// does not resolve (dangling, a loop, a link into a missing folder). Then,
// compared after resolving links (two names of one file are one file), no
// write may be a read, nor another write (a folder that files are made in
// may be read, and named by several writes). Each refusal is a
// "Quorvex error: " naming the setting and its path, both of them for a
// clash.
//
// A name the file system cannot hold (a path of PATH_MAX bytes or more, or a
// missing step longer than the nearest existing folder's name limit) is
// refused with the setting that names it. Names that a writer of the run
// makes as it goes, without a list (a recording's videos, one per camera),
// are given as a rule over one folder's names (addWrittenNames): a read or
// write at such a name, or inside a folder of such a name, is a clash.
//
// What is neither a file nor a folder: a read of a named pipe, a socket or a
// device is refused (the open or the read could wait for good, or never
// end), and so is a write of a named pipe (the open waits for a reader) or a
// socket. A write of a device, of a pipe another program holds open (the
// /dev/stdout of a piped command) or of this process's own standard output
// or error goes in place: see writtenInPlace. A pipe another program holds
// open may be read (`<(...)`): its open never waits.
//
// The writes of a living engine are claimed for its lifetime (claimWrites):
// a second engine of the process that would write one of them is refused,
// since the later save would overwrite the earlier without a word.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace util {

class FilePlan {
 public:
  enum class Kind { FILE, FOLDER };

  struct Entry {
    // The setting or role, e.g. "mapSavePath" or "the recording's data.jsonl".
    std::string name;
    std::string path;
    Kind kind = Kind::FILE;
  };

  // An empty path is not added (a setting that names no file).
  void addRead(const std::string &name, const std::string &path, Kind kind = Kind::FILE);
  void addWrite(const std::string &name, const std::string &path, Kind kind = Kind::FILE);
  // The entries of `other`, after these.
  void add(const FilePlan &other);

  // The role of a name in a folder that a writer of the run makes there
  // (e.g. "video of camera #1"), "" for a name it does not make.
  using NameRole = std::function<std::string(const std::string &name)>;
  // The names `role` gives a role to in `folder`, named "<owner> <role>"
  // (e.g. owner "setRecordingFolder's"). An empty folder adds nothing.
  void addWrittenNames(const std::string &owner, const std::string &folder, NameRole role);

  const std::vector<Entry> &reads() const { return reads_; }
  const std::vector<Entry> &writes() const { return writes_; }

  // Raises the first problem: a path holding a NUL character, then the reads
  // in order, then the writes, then the clashes. Touches nothing.
  void check() const;

  // Refuses a path holding a NUL character ("Quorvex error: <name> holds a
  // NUL character ..."): the system reads a path up to its first NUL, so the
  // rest would be dropped and the path would name another file. check() runs
  // it on every entry; a caller that looks at a path before its plan does
  // runs it first.
  static void checkPathText(const std::string &name, const std::string &path);

  // Held by an engine for as long as it may write its plan's files.
  class Claim;
  // Claims the writes for `holder` (what it is, e.g. "Vio") until the claim
  // is destroyed; raises, claiming nothing, when another claim of this
  // process has one of them (a folder that files are made in may be shared).
  // After check().
  std::shared_ptr<Claim> claimWrites(const std::string &holder) const;

  // Whether a write of `path` goes into something that exists and is not a
  // regular file (a device, a pipe held open, this process's standard output
  // or error, whatever they are): opened and written where it is, never
  // written under another name and renamed over it, nor removed.
  static bool writtenInPlace(const std::string &path);

  // Why `path` cannot be read, or written, when it is neither a regular file
  // nor a folder, as the words after its name ("is a named pipe, not a file:
  // ..."), "" for anything else: the check's own rule, for a caller that
  // reads or writes a file without a plan. Looks without opening.
  static std::string specialReadProblem(const std::string &path);
  static std::string specialWriteProblem(const std::string &path);

  // The folders makeFolders would make, outermost first, each once.
  std::vector<std::string> missingFolders() const;
  // Makes each write folder and the missing folders above each write; the
  // folders made, outermost first. Only after check().
  std::vector<std::string> makeFolders() const;

 private:
  struct WrittenNames {
    std::string owner;
    std::string folder;
    NameRole role;
  };
  void checkWrittenNames() const;

  std::vector<Entry> reads_;
  std::vector<Entry> writes_;
  std::vector<WrittenNames> writtenNames_;
};

// An absolute path with the links of its existing part resolved (a link to
// a file, the file's own path): one name for every way of naming a file.
std::filesystem::path resolvedPath(const std::string &path);

// Where a file written at `path` under another name and renamed over it
// ends up: through links, followed hop by hop, the file they lead to (which
// may not be there yet); `path` itself when it is no link. False with
// `error` (an errno) for a link that cannot be read or a loop of links.
bool linkTarget(const std::string &path, std::string &target, int &error);

// resolvedPath of linkTarget: the one name of the file a save at `path`
// replaces, also through a link whose file is not there.
std::filesystem::path writtenFile(const std::string &path);

}  // namespace util
