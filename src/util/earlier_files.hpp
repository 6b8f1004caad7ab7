// The files an engine writes at the end of a run (the map, the mesh, the
// key-frame export, ...), held apart while the engine ends, so that a run
// that fails or is given up meanwhile (an error, Ctrl-C) leaves at those
// paths what was there before.
//
// Made just before the engine is destroyed by the object that runs it: each
// path that holds a file (or a link) has it moved to a hidden name in the
// same folder. Then either restore() (the run failed or was given up: what
// the run wrote at a path is removed and the earlier file moved back) or
// keep() (the run's files stand; a path the run did not write gets its
// earlier file back). Other kinds of entries (a device such as /dev/null) are
// neither moved nor removed. Nothing throws: a file that cannot be moved is
// named in one "Quorvex WARN: " line. One thread; the destructor keeps what
// is not settled.
#pragma once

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

  explicit EarlierFiles(const std::vector<File> &files);
  ~EarlierFiles();
  EarlierFiles(const EarlierFiles &) = delete;
  EarlierFiles &operator=(const EarlierFiles &) = delete;

  void restore();
  void keep();

  // After restore(): what the run did not put in place, one clause a file it
  // wrote or that held an earlier file ("mapSavePath /a/room.map keeps its
  // earlier file", "meshSavePath /a/room.obj was not saved"), joined by
  // "; "; "" when the run touched none of them.
  std::string restoredText() const;

 private:
  struct Entry {
    File file;
    // The hidden name of the earlier file; empty when the path held none.
    std::string aside;
    // The path held something that is not moved: it is left alone.
    bool untouched = false;
    // restore() removed what the run wrote there.
    bool removed = false;
  };
  std::vector<Entry> entries_;
  bool settled_ = false;
};

}  // namespace util
