// A run's result files, written under temporary names and put in place only
// when the run completes: a run that is refused, fails or is interrupted
// leaves the folders it writes to as it found them, an earlier run's results
// included. They are put in place as one set: when one of them cannot be,
// those put in place before it are taken back, and the earlier files stay
// as they were. Each path holds a whole file at every instant: an earlier
// file keeps its path, with a second name in the staging folder
// (".earlier/<name>": a hard link, or a whole copy where the file system
// refuses one), until the run's file replaces it in one rename (across file
// systems, a whole copy written beside it, see util::CheckedFile); taken
// back, it replaces the run's file in one rename. A file the set removes is
// moved into ".earlier/". A run killed meanwhile leaves its staging folder;
// the next run into the folder removes it, but keeps an earlier file held
// there that differs from what stands at its path now, beside that path
// (".quorvex-earlier-<pid>-<random>-<name>", as the library keeps one, see
// util/earlier_files.hpp), named in one warning.
//
// StagedOutputs stages the files of one folder (the main command's
// --output, a sequence folder of quorvex_synthesize, a table of
// quorvex_accuracy); StagedFiles the files named by path (the files the
// settings name), each in a staging folder beside it. Owned by the commands
// (tools/common/replay_run.cpp first); the folder checks and the names of the
// main command's files are in replay_files.hpp.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tools {

class Leftover;
class PlacedSet;
class StagedFiles;

// Refuses an output folder `output` in which one of `names` is something
// other than a file (a folder of that name), which a commit could not
// replace: a check made before anything is written. `setting` names who
// gave the folder.
void checkStagedNames(const std::string &setting, const std::string &output,
                      const std::vector<std::string> &names);

class StagedOutputs {
 public:
  // Names a staging folder of this run in `output`: nothing is made yet.
  // Its name holds the process id: ".quorvex-partial-<pid>-<random>". The
  // files in it are named as in `output` in what the user reads (see
  // staged_names.hpp).
  explicit StagedOutputs(std::string output);
  // Unless committed, removes the staging folder with everything in it and
  // the folders made for the run that are empty; so does a hurried end of
  // the program while this object lives (see run_leftovers.hpp). A staging
  // folder that cannot be removed is named in a warning (as after a commit).
  ~StagedOutputs();
  StagedOutputs(const StagedOutputs &) = delete;
  StagedOutputs &operator=(const StagedOutputs &) = delete;

  const std::string &output() const { return output_; }
  // Where the file `name` of the output folder is written until the commit.
  std::string path(const std::string &name) const;
  const std::string &folder() const { return staging_; }
  // `text` with the staged names in it put back as the output folder's
  // files.
  std::string realPaths(const std::string &text) const { return realPaths(text, output_); }
  // The staged files are named as in `folder` in what the user reads (empty:
  // by their own names).
  void nameFilesAs(const std::string &folder);

  // Makes the output folder when it is missing (`setting` names who asked
  // for it in errors) and the staging folder in it, locked while this
  // object lives. Then removes the staging folders that runs which were
  // killed left in the output folder, where their process is gone and
  // their lock free (keeping the earlier files that differ, see above).
  void prepare(const std::string &setting);
  // Folders made for the run elsewhere: removed again, when empty, unless
  // the run is committed.
  void madeFolders(const std::vector<std::string> &folders);

  // Puts the staged files of `names` into the output folder, each replacing
  // the file of its name, and removes the files of `names` there that this
  // run did not write, except those that are the same file as one of `keep`;
  // returns the names removed. Other files are left alone. All or none: see
  // commitRun.
  std::vector<std::string> commit(const std::vector<std::string> &names,
                                  const std::vector<std::string> &keep);
  // Moves everything the staging folder holds (files and folders) into the
  // output folder, where none of its names may be taken; all or none.
  void commitAll();

 private:
  friend class StagedFiles;
  friend std::vector<std::string> commitRun(
      StagedOutputs &, const std::vector<std::string> &, const std::vector<std::string> &,
      StagedFiles &, const std::vector<std::pair<std::string, std::string>> &);
  // The second name of the earlier file `name` while the set is put in
  // place.
  std::string aside(const std::string &name) const;
  // The steps of commit and commitAll, into `set`.
  std::vector<std::string> place(PlacedSet &set, const std::vector<std::string> &names,
                                 const std::vector<std::string> &keep);
  void placeAll(PlacedSet &set);
  // Committed: the staging folder goes.
  void finish();
  // Not committed: the staging folder and the folders made for the run go,
  // once.
  void discard();
  // With `folder` for the output folder; empty for none (a file's own name).
  std::string realPaths(const std::string &text, const std::string &folder) const;

  const std::string output_;
  std::string staging_;
  std::vector<std::string> madeFolders_;
  int lock_ = -1;
  bool committed_ = false;
  // An earlier file that could not be moved back is in the staging folder,
  // which then stays.
  bool keep_ = false;
  bool discarded_ = false;
  // Last: unregistered first as the object goes.
  std::unique_ptr<Leftover> leftover_;
};

// Files named by path, each written under the same name in a staging folder
// in its own folder (one for the files of a folder), so that names the files
// give each other (a mesh's material file) stay right, and put at its path
// by commitRun. A path written in place (util::FilePlan::writtenInPlace:
// /dev/null, say) is not staged: writing it creates or replaces no file.
class StagedFiles {
 public:
  StagedFiles() = default;
  // Unless committed, removes the staging folders with what they hold.
  ~StagedFiles();
  StagedFiles(const StagedFiles &) = delete;
  StagedFiles &operator=(const StagedFiles &) = delete;

  // Where `target` is written until the commit; `setting` names who gave it,
  // in errors. Refuses a target whose existing folder takes no new files.
  std::string path(const std::string &setting, const std::string &target);
  // Makes the staging folders (their folders exist by now).
  void prepare();
  // `text` with every staged path in it put back as given to path().
  std::string realPaths(const std::string &text) const;

 private:
  friend std::vector<std::string> commitRun(
      StagedOutputs &, const std::vector<std::string> &, const std::vector<std::string> &,
      StagedFiles &, const std::vector<std::pair<std::string, std::string>> &);
  // The steps of each of `files`, a staged name and its path, that this run
  // wrote onto its path (a link's target replaced rather than the link);
  // those not written are left as they were, and so are those not staged
  // (both names one).
  void place(PlacedSet &set, const std::vector<std::pair<std::string, std::string>> &files);
  void keep();
  void finish();

  struct Folder {
    // The folder as the paths name it; empty for the working folder.
    std::string given;
    // The setting of its first file.
    std::string setting;
    std::unique_ptr<StagedOutputs> staged;
  };
  // By the folder as given.
  std::map<std::string, Folder> folders_;
};

// Puts a run's files in place as one set: the files of `settings` (`files`,
// staged names and their paths), then those of `outputs` as
// StagedOutputs::commit does; returns the names it removed from the output
// folder. When one cannot be put in place, those put in place before it are
// taken back and the error says why ("Cannot put this run's TARGET in place (why).
// Nothing of this run is put in place: ..."); the staging folders go with
// their objects, unless an earlier file could not be moved back (the error
// then says where it is kept).
std::vector<std::string> commitRun(StagedOutputs &outputs, const std::vector<std::string> &names,
                                   const std::vector<std::string> &keep, StagedFiles &settings,
                                   const std::vector<std::pair<std::string, std::string>> &files);

}  // namespace tools
