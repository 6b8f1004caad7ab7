// Writes a sequence to a folder in the EuRoC layout:
//
//   calibration.json                  the rig, as the engine reads it
//   mav0/imu0/data.csv, sensor.yaml   IMU samples and noise densities
//   mav0/gt0/data.csv                 truth at every IMU sample: position,
//                                     orientation, velocity, true biases
//   mav0/cam<i>/data.csv, sensor.yaml, data/<time stamp ns>.png
//
// Time stamps are the sequence times in nanoseconds; negative times cannot be
// written.
#pragma once

#include <functional>
#include <string>

#include "synthetic/sequence.hpp"

namespace synthetic {

// Creates the folder (and its parents) when missing; existing files of the
// same names are replaced. Renders the frame sets on `threads` threads.
// Errors are "Quorvex error: ..." runtime errors. `interruption`, when given,
// is called before each frame set, on the rendering threads: what it throws
// ends the writing and is thrown again.
void writeSequenceFolder(const Sequence &sequence, const std::string &folder, int threads = 1,
                         const std::function<void()> &interruption = nullptr);

}  // namespace synthetic
