// Files that could not be saved at the end of a run. The engine saves the
// map, the mesh and the key-frame export while it is destroyed, where nothing
// may throw: the component that failed logs its line and reports the failure
// here. A SaveFailureCollector open on the thread that ends the run (the
// replay opens one around destroying its engine) gathers the reports, so that
// the call that ended the run can raise them as one SaveFailure; without a
// collector the logged line is all there is.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace util {

// "Quorvex error: " naming each file that was not saved; the run's other
// results are complete.
class SaveFailure : public std::runtime_error {
 public:
  // One file that was not saved, as reported.
  struct File {
    std::string what;
    std::string path;
    std::string reason;
  };

  using std::runtime_error::runtime_error;
  SaveFailure(const std::string &message, std::vector<File> files)
      : std::runtime_error(message), files_(std::move(files)) {}

  const std::vector<File> &files() const { return files_; }

 private:
  std::vector<File> files_;
};

// Gathers the reports made on its thread while it is open; an inner one
// hides an outer one until it closes.
class SaveFailureCollector {
 public:
  SaveFailureCollector();
  ~SaveFailureCollector();
  SaveFailureCollector(const SaveFailureCollector &) = delete;
  SaveFailureCollector &operator=(const SaveFailureCollector &) = delete;

  bool empty() const { return failures_.empty(); }
  // The failures in the order reported, "; "-joined.
  SaveFailure error() const;

 private:
  friend void reportSaveFailure(const std::string &, const std::string &, const std::string &);
  std::vector<SaveFailure::File> failures_;
  SaveFailureCollector *outer_;
};

// `what` ("saving the map") to `path` failed for `reason`: handed to the
// collector open on this thread, if any. Logs nothing; an empty path (no
// file named) is not reported.
void reportSaveFailure(const std::string &what, const std::string &path, const std::string &reason);

}  // namespace util
