// The recording reader: turns each line of a recording folder's data.jsonl
// into one InputRecord, at the head of the replay's input chain, and answers
// where the folder's camera videos are and what its frame rate is.
//
// A recording is outside input. A last line that is not JSON (one that
// breaks off, as a recording cut short leaves it) gives one warning naming
// the file and the line and an empty record. Any other line that is not
// JSON, and a line of a known kind with a missing key or a value of the
// wrong type (an array too short, a number out of range), raises the
// library's error "Quorvex error: Malformed data.jsonl line N: ..." (naming
// the key, or the file and where the line stops being JSON); the following
// line reads normally. Lines that are JSON but no record (not an
// object, or an object with neither `time` nor `version`) and sensor lines of
// a type the reader does not know give an empty record too, and one warning
// per kind (per sensor type) with the count and the first line when the
// input first ends (or the reader goes before). Each record carries its line
// number.
// Recorded lidar data files are read only from inside the recording folder.
//
// The reader holds a reference to the replay's parameters, which must
// outlive it, and is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "replay/input_filter.hpp"

struct CommandLineParameters;

namespace odometry {

// Opens folder/data.jsonl ("Could not open %s." when it cannot be opened)
// and counts the folder's video inputs. readGlobalPose makes "globalPose"
// lines fill the record's `gnss` part.
std::unique_ptr<InputI> createInputJSONL(const std::string &folder,
                                         const CommandLineParameters &parameters,
                                         bool readGlobalPose);

}  // namespace odometry
