// The files a calibration run writes (the calibration document, the report,
// the work folder's caches and default output) are checked when the run
// starts, before any work, so that no result is lost at the end for a path
// that could have been checked first. A missing folder on the way is made; a
// path that cannot be written (a folder where a file is named, a file in the
// way of a folder, no permission) is refused with a tool error naming it.
#pragma once

#include <string>

namespace quorvex {
namespace calibration {

// `what` says which file it is, with its option: "the report (report_path)".
// An empty path is not written and passes.
void prepareOutputFile(const std::string &path, const char *what);

// A folder the run writes into: refused unless it is a writable folder.
void checkWritableFolder(const std::string &folder, const char *what);

}  // namespace calibration
}  // namespace quorvex
