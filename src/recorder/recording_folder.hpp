// The folder a recording is written into holds one recording. Whoever starts
// a recording (Vio::Builder::build) checks the folder before anything is
// written; every recorder claims its folder for its life, so that a second
// engine of this process cannot record into it at the same time.
#pragma once

#include <string>

namespace odometry {
struct Parameters;
}

namespace recorder {

// The role of `name` among the files and folders a recorder with these
// settings makes in its folder as frames come, besides the header files:
// "video of camera #1" for data2.mkv, its raw frame file and description
// (data2.bin, data2.bin.json), the H.264 videos of encoded frames (data2.ts,
// data2.h264), the preview folder (data2_preview), the descriptor folder
// (freak2); "" for any other name. Cameras have no bound: a frame set of n
// frames records n videos.
std::string recordingFileRole(const std::string &name, const odometry::Parameters &parameters);

// Refuses a `losslessVideoExtension` that is no file extension (empty, or
// holding a '/' or anything but letters, digits, '_', '-' and inner dots):
// the recorder's videos are named by it and must stay in the folder.
void checkVideoExtension(const odometry::Parameters &parameters);

// Refuses, naming the folder and `setting` (the setting that named it): a
// folder whose data log (data.jsonl) already holds a recording, and one a
// recorder of this process is writing into. A missing folder passes.
void checkRecordingFolder(const std::string &folder, const std::string &setting);
// Also refuses a folder holding any other file the recorder with these
// settings writes (its header files, a camera's video, ...): an earlier
// recording's files would be overwritten without a word.
void checkRecordingFolder(const std::string &folder, const std::string &setting,
                          const odometry::Parameters &parameters);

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
