// The folder a recording is written into holds one recording. Whoever starts
// a recording (Vio::Builder::build) checks the folder before anything is
// written; every recorder claims its folder for its life, so that a second
// engine of this process cannot record into it at the same time.
#pragma once

#include <string>

namespace recorder {

// Refuses, naming the folder and `setting` (the setting that named it): a
// folder whose data log (data.jsonl) already holds a recording, and one a
// recorder of this process is writing into. A missing folder passes.
void checkRecordingFolder(const std::string &folder, const std::string &setting);

// Holds a folder for one recorder until destroyed; claiming a folder that is
// held (links resolved) raises, naming it.
class RecordingFolderClaim {
 public:
  explicit RecordingFolderClaim(const std::string &folder);
  ~RecordingFolderClaim();
  RecordingFolderClaim(const RecordingFolderClaim &) = delete;
  RecordingFolderClaim &operator=(const RecordingFolderClaim &) = delete;

 private:
  std::string key_;
};

}  // namespace recorder
