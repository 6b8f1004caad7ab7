// The files a calibration run writes (the calibration document, the report,
// the work folder's caches and default output) are checked when the run
// starts, before any work, so that no result is lost at the end for a path
// that could have been checked first; the missing folders on their way are
// made once every check has passed. A path that cannot be written (a folder
// where a file is named, a file in the way of a folder, no permission) is
// refused with a tool error naming it, and so is an output that is one of the
// run's inputs or another of its outputs. What is neither a regular file nor
// a folder is refused by util::FilePlan's rule, looked at without opening it:
// an input that is a named pipe, a socket or a device (the read could wait
// for good), an output that is a named pipe or a socket.
#pragma once

#include <string>
#include <vector>

namespace quorvex {
namespace calibration {

// `what` says which file it is, with its option: "the report (report_path)".
// An empty path is not written and passes. A file is written beside its path
// and renamed over it (run_files.hpp), so its folder, or the nearest folder
// on its way, must take files; an existing device or pipe, written where it
// is, only needs to be writable (and may be no named pipe or socket). Makes
// nothing.
void checkOutputFile(const std::string &path, const char *what);
// Makes the missing folders on the way to a file checkOutputFile passed;
// returns the outermost one it made ("" when none), for a failed run to
// remove.
std::string makeOutputFolders(const std::string &path, const char *what);

// The work folder, refused (tool error naming work_folder) as util::FilePlan
// refuses a folder to write into: a file in its place or on its way, a link
// that does not resolve, no permission. Makes nothing; an empty name passes.
void checkWorkFolder(const std::string &folder);
// Makes the work folder with its missing parents, once checked; returns the
// outermost one it made ("" when none).
std::string makeWorkFolder(const std::string &folder);

// A file of the run, with what it is as the errors name it: "the report
// (report_path)".
struct RunFile {
  std::string path;
  std::string what;
};

// Refuses (tool error naming both) an output that is one of the inputs or an
// earlier output of the list: the same path after resolving links, or, for
// files that exist, the same file. Empty paths are skipped. Nothing is made.
void checkOutputsAreDistinct(const std::vector<RunFile> &inputs,
                             const std::vector<RunFile> &outputs);

// Refuses (tool error "Cannot read <what> <path>: it is a named pipe, not a
// file: ...") an input that exists and is neither a regular file nor a
// folder. Missing inputs and folders pass: their readers say what they miss.
void checkInputsAreFiles(const std::vector<RunFile> &inputs);

}  // namespace calibration
}  // namespace quorvex
