// The files an engine writes at the end of a run (the map, the mesh, the
// key-frame export, ...), held while the engine ends, so that a run that
// fails or is given up meanwhile (an error, Ctrl-C) leaves at those paths
// what was there before.
//
// Every path holds a whole file at every instant: the earlier file stays at
// its path, with a second name beside it (".quorvex-earlier-<pid>-<n>-<name>",
// a hard link, or a copy where the file system refuses links), until the
// run's own file replaces it in one rename (util::CheckedFile). Through a
// link, the file the link leads to is held, and the link stays, so that a
// save through it writes the file it names. Made just before the engine is
// destroyed by the object that runs it; then either restore() (the run failed
// or was given up: the run's file at a path is replaced by the earlier one in
// one rename, or removed where there was none) or keep() (the run's files
// stand). Either drops the second names; the first of them settles the set,
// later calls do nothing. Other kinds of entries (a device such as
// /dev/null, a file that is this process's standard output) are left alone.
// Nothing throws: what cannot be done is named in one "Quorvex WARN: " line.
// restore() may come from another thread than the one that ends the engine
// (a caller interrupted meanwhile); the owner keeps the set alive until the
// engine is gone.
//
// As the earlier file has a second name, no writer of these paths may open
// the path itself for writing: every end file goes through CheckedFile.
//
// A process killed while it ends may leave beside a path the second name and
// a writer's temporary file (".<name>.partial-<pid>-<n>"). The next set that
// holds the path deals with them: a second name of a process that no longer
// runs is removed when it is the same file as what stands at the path, and
// otherwise kept and named in one warning; a temporary file of a process that
// no longer runs is removed.
//
// While a set lives its paths are known to the whole process: once it was
// given up (restore(), or made given up), the savers skip them (givenUp) and
// no file is put at them any more (putInPlace, which util::CheckedFile
// commits through), so the files are as they were the moment restore()
// returns, whatever the engine still does. A set made while another holds a
// path (an engine ended by an owner that holds its files too) leaves that
// path to the outer one: it holds nothing there, and what it says of the run
// (restore) counts for the outer one too, whose keep() then restores it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace util {

class EarlierFiles {
 public:
  struct File {
    // The setting that names it, such as "mapSavePath".
    std::string setting;
    std::string path;
  };

  // HOLD gives each earlier file its second name; GIVEN_UP is for a run given
  // up before its end: nothing is held, and nothing is put at the paths.
  enum class Start { HOLD, GIVEN_UP };

  explicit EarlierFiles(const std::vector<File> &files, Start start = Start::HOLD);
  ~EarlierFiles();
  EarlierFiles(const EarlierFiles &) = delete;
  EarlierFiles &operator=(const EarlierFiles &) = delete;

  void restore();
  void keep();

  // How the set was settled so far: OPEN before restore() or keep().
  enum class Outcome { OPEN, KEPT, RESTORED };
  Outcome outcome() const;

  // After restore(): what the run did not put in place, one clause a file it
  // wrote or that held an earlier file ("mapSavePath /a/room.map keeps its
  // earlier file", "meshSavePath /a/room.obj was not saved"; every file of
  // a set given up from the start), joined by "; "; "" when the run touched
  // none of them. Paths left to an outer set are not named (the outer one
  // says it).
  std::string restoredText() const;

  // Whether a live set holding `path` (or the file a link there leads to)
  // was given up: a save to it is skipped.
  static bool givenUp(const std::string &path);
  // Runs `put`, which renames the whole file `written` over `path`, unless a
  // live set holding it was given up: then false, and `put` is not run.
  // Atomic with restore(): a file is either put before restore() (which then
  // puts the earlier one back over it) or not at all.
  static bool putInPlace(const std::string &path, const std::string &written,
                         const std::function<void()> &put);

 private:
  struct Entry {
    File file;
    // The file the path leads to (through links), absolute: what is held
    // and what the process-wide register knows.
    std::string real;
    // The second name of the earlier file; empty when none was made.
    std::string second;
    // The earlier file at `real` when the set was made (its device and inode).
    dev_t earlierDevice = 0;
    ino_t earlierInode = 0;
    // The path held an earlier file (with a second name, or left alone).
    bool earlier = false;
    // The path held something that is not a regular file: left alone.
    bool untouched = false;
    // Another set held the path first: it is left to that one.
    bool inner = false;
    // restore() took the run's file away.
    bool removed = false;
    // Given up from the start: nothing was saved there.
    bool unsaved = false;
    // restore() found another writer's file there, which it left.
    bool another = false;
    // The earlier file could not be given a second name, and the run's file
    // replaced it.
    bool lost = false;
  };
  // Gives the earlier file its second name; deals with what killed runs left.
  void hold(Entry &entry, bool second, std::vector<std::string> &kept);
  // Caller holds the register's lock.
  void restoreEntry(Entry &entry);
  void dropSecondName(const Entry &entry);
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  Outcome outcome_ = Outcome::OPEN;
};

}  // namespace util
