// Input filters that decide which records of a replay reach the engine and
// when the replay ends: repetition, frame-number checks, frame and IMU
// subsampling, time windows, a frame budget and initialisation from a
// recorded global pose. The GNSS pause is in input_filter.hpp.
//
// Each factory builds the filter on top of its upstream element, which it
// keeps alive. Settings are fixed at construction; the running state
// (counters, first times, latched flags) lasts for the whole replay,
// including the passes that the repeat filter adds. A "frame record" is a
// record whose `frames` part is present.
#pragma once

#include <cstdint>
#include <memory>

#include "replay/input_filter.hpp"

namespace odometry {

// At the end of the input restarts the upstream (the source) until
// repeatCount passes were made; repeatCount 0 or less repeats until the
// replay stops. Each pass starts 0.0001 s after the last record of the
// previous one, feature ids of a pass lie above every id delivered before,
// and triggers are removed in every pass.
std::unique_ptr<InputFilter> createFilterRepeatInput(std::shared_ptr<InputFilter> upstream,
                                                     int32_t repeatCount);

// Warns about frame numbers that are not consecutive, saying which case it is
// (a gap, out of order, repeated) with the numbers and the record's
// data.jsonl line; changes nothing.
std::unique_ptr<InputFilter> createFilterConsecutiveCheck(std::shared_ptr<InputFilter> upstream);

// Keeps the frame of records whose frame number is a multiple of stride.
// A stride below 1 is an internal error.
std::unique_ptr<InputFilter> createFilterFrameSub(std::shared_ptr<InputFilter> upstream,
                                                  int32_t stride);

// Keeps the 1st, (N+1)-th, ... accelerometer and gyroscope samples, each kind
// counted on its own. A factor below 1 is an internal error.
std::unique_ptr<InputFilter> createFilterImuSub(std::shared_ptr<InputFilter> upstream,
                                                int32_t factor);

// Ends the input at the first frame record `seconds` or more after the
// first frame record.
std::unique_ptr<InputFilter> createFilterRunUntil(std::shared_ptr<InputFilter> upstream,
                                                  double seconds);

// Clears every record until the first frame record `seconds` or more after
// the first frame record; passes everything from that frame on. An input that
// ends before that frame warns once, naming the span of its frames.
std::unique_ptr<InputFilter> createFilterSkipUntil(std::shared_ptr<InputFilter> upstream,
                                                   double seconds);

// Ends the input at the frame record that would exceed maxFrames.
std::unique_ptr<InputFilter> createFilterMaxFrames(std::shared_ptr<InputFilter> upstream,
                                                   uint64_t maxFrames);

// Withholds everything until `seconds` after the first record with `gnss`,
// then passes the first `gnss` part at or after that moment (without its
// velocity and orientation when the flags are off) and removes all later
// ones.
std::unique_ptr<InputFilter> createFilterRecordingInitTiming(std::shared_ptr<InputFilter> upstream,
                                                             double seconds, bool useVelocity,
                                                             bool useOrientation);

}  // namespace odometry
