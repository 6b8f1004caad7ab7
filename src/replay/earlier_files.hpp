// The files an engine writes at the end of a run (the map, the mesh, the
// key-frame export, ...), held apart while the engine ends, so that a run
// given up meanwhile (Ctrl-C) leaves at those paths what was there before.
//
// Made just before the engine is destroyed: each path that holds a file (or
// a link) has it moved to a hidden name in the same folder. Then either
// restore() (the run was given up: what the run wrote at a path is removed
// and the earlier file moved back) or keep() (the run's files stand; a path
// the run did not write gets its earlier file back). Other kinds of entries
// (a device such as /dev/null) are neither moved nor removed. Nothing throws:
// a file that cannot be moved is named in one "Quorvex WARN: " line. One
// thread; the destructor keeps what is not settled.
#pragma once

#include <string>
#include <vector>

namespace replay {

class EarlierFiles {
 public:
  explicit EarlierFiles(const std::vector<std::string> &paths);
  ~EarlierFiles();
  EarlierFiles(const EarlierFiles &) = delete;
  EarlierFiles &operator=(const EarlierFiles &) = delete;

  void restore();
  void keep();

 private:
  struct Entry {
    std::string path;
    // The hidden name of the earlier file; empty when the path held none.
    std::string aside;
    // The path held something that is not moved: it is left alone.
    bool untouched = false;
  };
  std::vector<Entry> entries_;
  bool settled_ = false;
};

}  // namespace replay
