// Path helpers shared by the calibration run and its datasets.
#pragma once

#include <string>

namespace quorvex {
namespace calibration {

// True when the path ends in "." and one of the video extensions ts, mov,
// avi, mp4, mkv (case-sensitive).
bool isVideoFile(const std::string &path);

// base + "." + extension for the extensions in the order ts, mov, avi, mp4,
// mkv: the first that is a readable file, else "".
std::string findVideoFile(const std::string &base);

// What the path names, as messages say it, looked at without opening it (a
// named pipe's open waits for a writer): "a folder", "a file", "a named
// pipe", "a pipe" (one a process holds open, such as /dev/stdin of a piped
// command), "a socket", "a device"; "missing" when nothing is there.
std::string whatIs(const std::string &path);

// folder without one trailing "/", then "/", then name. An empty folder is
// the tool error "Cannot join string to empty path.".
std::string joinPath(const std::string &folder, const std::string &name);

}  // namespace calibration
}  // namespace quorvex
