// A run's result files, written under temporary names in the output folder
// and put in place only when the run completes: a run that is refused, fails
// or is interrupted leaves the folder as it found it, an earlier run's
// results included. Owned by the main command (tools/common/replay_run.cpp);
// the folder checks and the names of its files are in replay_files.hpp.
#pragma once

#include <string>
#include <vector>

namespace tools {

// Refuses an output folder `output` in which one of `names` is something
// other than a file (a folder of that name), which a commit could not
// replace: a check made before anything is written. `setting` names who
// gave the folder.
void checkStagedNames(const std::string &setting, const std::string &output,
                      const std::vector<std::string> &names);

class StagedOutputs {
 public:
  // Names a staging folder of this run in `output`: nothing is made yet.
  explicit StagedOutputs(std::string output);
  // Unless committed, removes the staging folder with everything in it and
  // the folders made for the run that are empty.
  ~StagedOutputs();
  StagedOutputs(const StagedOutputs &) = delete;
  StagedOutputs &operator=(const StagedOutputs &) = delete;

  const std::string &output() const { return output_; }
  // Where the file `name` of the output folder is written until the commit.
  std::string path(const std::string &name) const;
  const std::string &folder() const { return staging_; }

  // Makes the output folder when it is missing (`setting` names who asked
  // for it in errors) and the staging folder in it.
  void prepare(const std::string &setting);
  // Folders made for the run elsewhere: removed again, when empty, unless
  // the run is committed.
  void madeFolders(const std::vector<std::string> &folders);

  // Moves the staged files of `names` into the output folder, each replacing
  // the file of its name, and then removes the files of `names` there that
  // this run did not write, except those that are the same file as one of
  // `keep`; returns the names removed. Other files are left alone.
  std::vector<std::string> commit(const std::vector<std::string> &names,
                                  const std::vector<std::string> &keep);

 private:
  const std::string output_;
  std::string staging_;
  std::vector<std::string> madeFolders_;
  bool committed_ = false;
};

}  // namespace tools
