// Time stamps of frames, triggers and gyroscope samples as the replay hands
// them to the engine, matched to the outputs that come back, so that the
// "Latency" statistics hold the input-to-output delay in milliseconds.
// Exists only while timing statistics are on. Tags from 1 to
// FIRST_TRIGGER_TAG - 1 are frames, tags from FIRST_TRIGGER_TAG up triggers.
//
// The dispatch pushes stamps on the replay queue's worker; the output handler
// removes them on the output thread. Each queue has its own mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "util/statistics.hpp"

namespace replay {

class LatencyTracker {
 public:
  static constexpr int32_t FIRST_TRIGGER_TAG = 1073741823;

  explicit LatencyTracker(bool history) : statistics_("Latency", history) {}

  // Returns the frame's tag (1, 2, 3, ... in dispatch order) and stamps it.
  int32_t stampFrame(double now);
  // Returns the trigger's tag (FIRST_TRIGGER_TAG, ...) and stamps it.
  int32_t stampTrigger(double now);
  void stampGyroscope(double sampleTime, double now);

  // Adds the latency of an output with this tag (or, for tag 0 or less, at
  // this pose time) when its stamp is found; older stamps are dropped.
  void recordOutput(int32_t tag, double poseTime, double now);

  const util::Statistics &statistics() const { return statistics_; }

 private:
  using Stamps = std::deque<std::pair<double, double>>;
  static void match(std::mutex &mutex, Stamps &stamps, double key, double now,
                    util::Statistics &statistics, const char *name);

  std::mutex frameMutex_, triggerMutex_, gyroscopeMutex_;
  // (tag or sample time, steady-clock seconds), oldest first.
  Stamps frames_, triggers_, gyroscope_;
  int32_t frameCounter_ = 1;
  int32_t triggerCounter_ = FIRST_TRIGGER_TAG;
  util::Statistics statistics_;
};

}  // namespace replay
