// Input filters that act on the record parts of named sensor kinds: pausing
// kinds during time intervals counted from the first frame (sensor outages,
// frozen or darkened cameras, an early end) and shifting the times of kinds
// by constants (clock offsets between sensors).
//
// Both read a compact option text: groups separated by ":", tokens by ",",
// the first token of a group naming the kind; a group whose first token is
// "null" ends the parsing. Syntax errors raise "Quorvex error: ..." naming the
// setting (replayPauseData, replayShiftTime), the group and the form to write,
// at construction; numbers go through std::stod and keep its exception types.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "replay/input_filter.hpp"

namespace odometry {

// The first fifteen kinds have a time shift; the last three only pause.
enum class SensorKind {
  ALL,
  IMU,
  ACCELEROMETER,
  GYROSCOPE,
  BAROMETER,
  MAGNETOMETER,
  FRAMES,
  GNSS,
  LIDAR,
  EXTERNAL,
  FEATURES,
  VELOCITY,
  ALTITUDE,
  VPS,
  HEADING,
  JSON,
  OCCLUSION,
  FREEZE,
};
constexpr size_t SHIFTED_SENSOR_KINDS = 15;

struct PauseInterval {
  // Raised when the interval matches, lowered by the sweep after its end.
  bool active = false;
  // Seconds after the first frame; an end of -1 never ends.
  double start = 0.0;
  double end = 0.0;
};

using PauseTable = std::map<SensorKind, std::vector<PauseInterval>>;
// Seconds per kind, indexed by SensorKind.
using TimeShifts = std::array<double, SHIFTED_SENSOR_KINDS>;

// `replayPauseData`: per group the kind, then start and end pairs ("end" for an
// end that never comes). An interval whose end precedes its start warns and
// is skipped; a kind named again adds to its list.
PauseTable parsePauseData(const std::string &text);

// `replayShiftTime`: per group the kind and one shift in seconds; a later group of
// the same kind replaces the earlier.
TimeShifts parseShiftTime(const std::string &text);

// Withholds the parts of paused kinds: a paused "all" clears the record, or
// ends the input when its interval never ends; "occlusion" scales the images
// by occlusionFactor; "freeze" repeats the images of the first frame of its
// interval (each record gets its own copy, so later filters that change
// images in place never touch the snapshot).
std::unique_ptr<InputFilter> createFilterPauseData(std::shared_ptr<InputFilter> upstream,
                                                   const std::string &text, float occlusionFactor);

// Adds the shift of each present part's kind to the record time (the "frames"
// shift also to every frame entry); a non-zero "all" shift moves the whole
// record and replaces every other shift.
std::unique_ptr<InputFilter> createFilterShiftTime(std::shared_ptr<InputFilter> upstream,
                                                   const std::string &text);

}  // namespace odometry
