// The bundled sample recording that the main command replays by default,
// made by the generator; the replay benchmark and tests use it too.
#pragma once

#include <string>

#include "synthetic/sequence.hpp"

namespace synthetic {

// A short stretch of the EuRoC V1 motion in the textured room, stereo at
// 20 Hz with 200 Hz IMU.
SequenceConfig sampleSequenceConfig(double duration = 12.0);

// Writes the sample recording into `folder` unless a finished one is there;
// it is written beside the folder and moved into place when complete. A
// sequence the generator refuses is refused before anything is made; a
// signal the program's guard caught (tools::checkInterruption) stops the
// writing, and a run that is stopped or fails removes what it made (the
// half recording, the lock file beside it, folders made for it). True when
// it was written.
bool ensureSampleRecording(const std::string &folder, const SequenceConfig &config);

// The sample of `duration` seconds, in the form the main command takes
// (tools::SampleMaker).
bool ensureSample(const std::string &folder, double duration);

// The longest sample there can be, in seconds: its motion follows the V1
// ground truth of the data folder from the start, as far as it goes.
// Raises when that file cannot be read (making the sample says why).
double longestSample();

}  // namespace synthetic
