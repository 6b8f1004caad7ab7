// The files of the main command: its output folder and its own files in it,
// and the files the user's settings name for it to read and write. Every
// check is made before anything runs, so that a run never ends by losing
// what it computed to a path that could not be written; problems are
// "Quorvex error: ..." texts naming the setting and the path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tools {

// The names of the files the main command writes into its output folder.
const std::vector<std::string> &replayOutputFileNames();

// `path`, named by `setting` for writing, can be written: it is no folder,
// an existing file may be written, and the nearest existing folder above it
// is a folder in which files may be made. Missing folders are allowed
// (makeFolders makes them).
void checkWritablePath(const std::string &setting, const std::string &path);

// The folder `path`, named by `setting`, can take files: it is a folder in
// which files may be made, or it can be made.
void checkWritableFolder(const std::string &setting, const std::string &path);

// `path`, named by `setting` for reading, is a file that may be read.
void checkReadablePath(const std::string &setting, const std::string &path);

// Makes `folder` and the folders above it that are missing; returns those
// made, deepest last. `setting` names who asked for the folder.
std::vector<std::string> makeFolders(const std::string &setting, const std::string &folder);

// Makes the folder `stem`, or `stem`-2, `stem`-3, ... when it exists: made
// in one step, so that two runs never get the same one. Returns its path.
std::string makeFreshFolder(const std::string &stem);

// Removes the files `names` from `folder`, except those that are the same
// file as one of `keep`; returns the names removed.
std::vector<std::string> removeFiles(const std::string &folder,
                                     const std::vector<std::string> &names,
                                     const std::vector<std::string> &keep);

// Whether a file was written between taking a stamp and asking.
class FileStamp {
 public:
  explicit FileStamp(const std::string &path);
  bool writtenSince() const;

 private:
  std::string path_;
  bool existed_ = false;
  std::filesystem::file_time_type time_{};
  std::uintmax_t size_ = 0;
};

}  // namespace tools
