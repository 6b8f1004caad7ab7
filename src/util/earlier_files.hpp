// The files an engine writes at the end of a run (the map, the mesh, the
// key-frame export, ...), held apart while the engine ends, so that a run
// that fails or is given up meanwhile (an error, Ctrl-C) leaves at those
// paths what was there before.
//
// Made just before the engine is destroyed by the object that runs it: each
// path that holds a file has it moved to a hidden name in the same folder;
// through a link, the file the link leads to is moved (beside it), and the
// link stays, so that a save through the link writes the file it names.
// Then either restore() (the run failed or was given up: what the run wrote
// at a path is removed and the earlier file moved back) or keep() (the
// run's files stand; a path the run did not write gets its earlier file
// back). The first of them settles the set; later calls do nothing. Other
// kinds of entries (a device such as /dev/null) are neither moved nor
// removed. Nothing throws: a file that cannot be moved is named in one
// "Quorvex WARN: " line. restore() may come from another thread than the
// one that ends the engine (a caller interrupted meanwhile); the owner keeps
// the set alive until the engine is gone.
//
// While a set lives its paths are known to the whole process: once it was
// given up (restore(), or made given up), the savers skip them (givenUp) and
// no file is put at them any more (putInPlace, which util::CheckedFile
// commits through), so the files are as they were the moment restore()
// returns, whatever the engine still does. A set made while another holds a
// path (an engine ended by an owner that holds its files too) leaves that
// path to the outer one: it moves nothing there, and what it says of the
// run (restore) counts for the outer one too, whose keep() then restores it.
#pragma once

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

  // HOLD moves the earlier files aside; GIVEN_UP is for a run given up
  // before its end: nothing is moved, and nothing is put at the paths.
  enum class Start { HOLD, GIVEN_UP };

  explicit EarlierFiles(const std::vector<File> &files, Start start = Start::HOLD);
  ~EarlierFiles();
  EarlierFiles(const EarlierFiles &) = delete;
  EarlierFiles &operator=(const EarlierFiles &) = delete;

  void restore();
  void keep();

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
  // Runs `put`, which puts a file at `path`, unless a live set holding it was
  // given up: then false, and `put` is not run. Atomic with restore(): a
  // file is either put before restore() (which then removes it) or not at all.
  static bool putInPlace(const std::string &path, const std::function<void()> &put);

 private:
  struct Entry {
    File file;
    // The file the path leads to (through links), absolute: what is moved
    // and what the process-wide register knows.
    std::string real;
    // The hidden name of the earlier file; empty when none was moved.
    std::string aside;
    // The path held an earlier file (moved aside, or left in place).
    bool earlier = false;
    // The path held something that is not moved: it is left alone.
    bool untouched = false;
    // Another set held the path first: it is left to that one.
    bool inner = false;
    // restore() removed what the run wrote there.
    bool removed = false;
    // Given up from the start: nothing was saved there.
    bool unsaved = false;
  };
  // Caller holds the register's lock.
  void restoreEntry(Entry &entry);
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  bool settled_ = false;
};

}  // namespace util
