/*
 * Measures delay by queueing a time stamp for each input and looking it up when an output arrives.
 * The tag's range picks the queue, and outputs without a positive tag are matched by pose time
 * instead.
 */
#include "replay/latency_tracker.hpp"

namespace replay {

int32_t LatencyTracker::stampFrame(double now) {
  std::lock_guard<std::mutex> lock(frameMutex_);
  const int32_t tag = frameCounter_;
  // Wraps back to 1 before reaching the trigger range.
  frameCounter_ = frameCounter_ + 1 >= FIRST_TRIGGER_TAG ? 1 : frameCounter_ + 1;
  // Still under the lock that gave out the tag, so queue order follows tag order.
  frames_.emplace_back(tag, now);
  return tag;
}

int32_t LatencyTracker::stampTrigger(double now) {
  std::lock_guard<std::mutex> lock(triggerMutex_);
  const int32_t tag = triggerCounter_;
  triggerCounter_ = triggerCounter_ == INT32_MAX ? FIRST_TRIGGER_TAG : triggerCounter_ + 1;
  triggers_.emplace_back(tag, now);
  return tag;
}

void LatencyTracker::stampGyroscope(double sampleTime, double now) {
  std::lock_guard<std::mutex> lock(gyroscopeMutex_);
  gyroscope_.emplace_back(sampleTime, now);
}

// The mutex must be the one guarding the given stamps. With keys 3, 4, 5 and key 4, it drops 3,
// records and removes 4, and keeps 5 for a later output.
void LatencyTracker::match(std::mutex &mutex, Stamps &stamps, double key, double now,
                           util::Statistics &statistics, const char *name) {
  std::lock_guard<std::mutex> lock(mutex);
  while (!stamps.empty() && stamps.front().first < key) stamps.pop_front();
  if (!stamps.empty() && stamps.front().first == key) {
    statistics.add(name, (now - stamps.front().second) * 1000.0);
    stamps.pop_front();
  }
}

void LatencyTracker::recordOutput(int32_t tag, double poseTime, double now) {
  // Tested first, because trigger tags are also at least 1.
  if (tag >= FIRST_TRIGGER_TAG) {
    match(triggerMutex_, triggers_, tag, now, statistics_, "trigger->output latency");
  } else if (tag >= 1) {
    match(frameMutex_, frames_, tag, now, statistics_, "frame->output latency");
  } else {
    match(gyroscopeMutex_, gyroscope_, poseTime, now, statistics_, "gyro->output latency");
  }
}

}  // namespace replay
