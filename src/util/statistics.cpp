/*
 * Accumulates named values under one mutex, which every access to the map and the frame counter
 * takes. A value updates its entry's totals, a new frame opens a fresh per-frame slot, and a
 * lookup returns a copy so that readers hold no reference into the map.
 */
#include "util/statistics.hpp"

namespace util {

Statistics::Statistics(std::string name, bool historyEnabled)
    : name_(std::move(name)), historyEnabled_(historyEnabled) {}

void Statistics::add(const std::string &measurement, double value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto inserted = measurements_.try_emplace(measurement);
  Measurement &m = inserted.first->second;
  m.lastValue = value;
  m.sum += value;
  m.count += 1;
  if (historyEnabled_) {
    // A new name has no slot yet, and back() below needs one: a name first seen in frame 5 starts
    // its series there.
    if (inserted.second) m.perFrame.push_back(0);
    m.samples.push_back(value);
    m.perFrame.back() += value;
  }
}

void Statistics::nextFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  frameCount_ += 1;
  if (historyEnabled_) {
    for (auto &entry : measurements_) entry.second.perFrame.push_back(0);
  }
}

void Statistics::reset(bool historyEnabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  historyEnabled_ = historyEnabled;
  frameCount_ = 0;
  measurements_.clear();
}

bool Statistics::hasData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !measurements_.empty();
}

double Statistics::frameCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameCount_;
}

std::optional<Statistics::Measurement> Statistics::measurement(
    const std::string &measurement) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = measurements_.find(measurement);
  if (it == measurements_.end()) return std::nullopt;
  return it->second;
}

}  // namespace util
