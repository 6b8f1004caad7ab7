// Binary side files that a recording names relative to its folder (lidar
// scans, descriptor dumps). A recording is outside input: a name may only
// reach a regular file inside the recording folder, and its size is bounded
// before anything is read.
#pragma once

#include <cstdint>
#include <string>

namespace odometry {

// The canonical path of `relative` inside `folder`, or "" with `reason` set
// when it must not be read: an empty or absolute name, a ".." component, a
// path that resolves outside the folder (through links too), a file that is
// not a regular file or is larger than maxBytes. A file that does not exist
// gives "" with an empty reason.
std::string resolveRecordingFile(const std::string &folder, const std::string &relative,
                                 std::uintmax_t maxBytes, std::string &reason);

// Resolves the name as above and reads the whole file (never more than
// maxBytes, also when the file grows meanwhile). False when nothing was read:
// `reason` tells why a file was refused and is empty for a missing or
// unreadable one.
bool readRecordingFile(const std::string &folder, const std::string &relative,
                       std::uintmax_t maxBytes, std::string &bytes, std::string &reason);

}  // namespace odometry
