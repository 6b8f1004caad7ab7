// Named timing measurements of one component, with a frame counter.
// Diagnostics only: nothing in the engine decides on them.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace util {

class Statistics {
 public:
  struct Measurement {
    double lastValue = 0;
    double sum = 0;
    double count = 0;
    // Only with history: every value in order, and one running total per frame
    // (the series starts when the name receives its first value).
    std::vector<double> samples;
    std::vector<double> perFrame;
  };

  Statistics(std::string name, bool historyEnabled);

  // Records one value under a measurement name (exact, case-sensitive).
  void add(const std::string &measurement, double value);
  // Advances the frame count and, with history, opens a new per-frame total
  // for every name that has one.
  void nextFrame();
  // True once any measurement has received a value.
  bool hasData() const;
  // Forgets every measurement and the frame count, in place: holders of the
  // object keep a valid one.
  void reset(bool historyEnabled);

  const std::string &name() const { return name_; }
  bool historyEnabled() const { return historyEnabled_.load(); }
  double frameCount() const;
  // A copy of one measurement; empty when the name has no value yet.
  std::optional<Measurement> measurement(const std::string &measurement) const;

 private:
  const std::string name_;
  std::atomic<bool> historyEnabled_;
  mutable std::mutex mutex_;
  double frameCount_ = 0;
  std::unordered_map<std::string, Measurement> measurements_;
};

}  // namespace util
