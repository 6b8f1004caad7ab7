// The files of the main command: the names of its own files in its output
// folder, making, taking over and clearing folders, and telling whether a
// file was written. Which paths may be read and written is the library's
// rule (util::FilePlan), checked before anything runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tools {

// The names of the files the main command writes into its output folder.
const std::vector<std::string> &replayOutputFileNames();

// Makes `folder` and the folders above it that are missing; returns those
// made, deepest last. `setting` names who asked for the folder.
std::vector<std::string> makeFolders(const std::string &setting, const std::string &folder);

// Makes the folder `stem`, or `stem`-2, `stem`-3, ... when it exists: made
// in one step, so that two runs never get the same one. Returns its path;
// `made` gets the folders made, outermost first (the missing folders above
// it, then it).
std::string makeFreshFolder(const std::string &stem, std::vector<std::string> &made);

// Whether a file was written between taking a stamp and asking.
class FileStamp {
 public:
  explicit FileStamp(const std::string &path);
  bool writtenSince() const;
  // A file written in place (util::FilePlan::writtenInPlace, such as
  // /dev/null) shows no sign of a write: writtenSince says false.
  bool inPlace() const { return inPlace_; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  bool inPlace_ = false;
  bool existed_ = false;
  std::filesystem::file_time_type time_{};
  std::uintmax_t size_ = 0;
};

}  // namespace tools
