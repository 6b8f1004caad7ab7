// The files a calibration run writes (the calibration document, the report,
// the work folder's caches and default output) are checked when the run
// starts, before any work, so that no result is lost at the end for a path
// that could have been checked first. A missing folder on the way is made; a
// path that cannot be written (a folder where a file is named, a file in the
// way of a folder, no permission) is refused with a tool error naming it, and
// so is an output that is one of the run's inputs or another of its outputs.
#pragma once

#include <string>
#include <vector>

namespace quorvex {
namespace calibration {

// `what` says which file it is, with its option: "the report (report_path)".
// An empty path is not written and passes.
void prepareOutputFile(const std::string &path, const char *what);

// The work folder, made with its missing parents; refused (tool error naming
// work_folder) as util::FilePlan refuses a folder to write into: a file in its
// place or on its way, a link that does not resolve, no permission. An empty
// name passes.
void prepareWorkFolder(const std::string &folder);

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

}  // namespace calibration
}  // namespace quorvex
