/*
 * Pairs gyroscope samples with the accelerometer samples nearest in time, using two time-sorted
 * queues behind one mutex. The add calls reject non-finite times and then push into the leader
 * (gyroscope) or follower (accelerometer) queue. popPaired takes the oldest leader entry, discards
 * follower entries that a later one has overtaken, and fills the record from the nearer of the two
 * entries around the leader's time. It gives one record per call, so a caller repeats it until it
 * returns false.
 */
#include "odometry/sync/imu_sample_sync.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

struct Entry {
  double time = 0;
  Eigen::Vector3d values = Eigen::Vector3d::Zero();
};

// The standard heap functions keep the largest element in front, so comparing with > puts the
// smallest time there.
struct LaterEntryFirst {
  bool operator()(const Entry &a, const Entry &b) const { return a.time > b.time; }
};

// One stream: a min-heap by time with the largest time pushed since it was
// last empty.
class StreamQueue {
 public:
  explicit StreamQueue(const char *name) : name_(name) {}

  std::size_t size() const { return heap_.size(); }
  double latestTime() const { return latestTime_; }
  const Entry &oldest() const { return heap_.front(); }

  void push(const Entry &entry, std::size_t limit) {
    latestTime_ = heap_.empty() ? entry.time : std::max(latestTime_, entry.time);
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), LaterEntryFirst());
    if (heap_.size() <= limit) return;
    // The other stream has stopped: keep the newest entries only.
    ++longQueueCount_;
    // Warns at trim counts 1, 10, 100 and so on, so a stopped stream does not fill the log.
    if (longQueueCount_ >= longQueueThreshold_) {
      util::logWarn("Long sample sync %s queue %zu", name_, heap_.size());
      longQueueThreshold_ *= 10;
    }
    while (heap_.size() > limit) pop();
  }

  Entry pop() {
    std::pop_heap(heap_.begin(), heap_.end(), LaterEntryFirst());
    const Entry top = heap_.back();
    heap_.pop_back();
    return top;
  }

 private:
  const char *name_;
  std::vector<Entry> heap_;
  double latestTime_ = 0;
  uint64_t longQueueCount_ = 0;
  uint64_t longQueueThreshold_ = 1;
};

class ImuSampleSyncImplementation final : public ImuSampleSync {
 public:
  explicit ImuSampleSyncImplementation(const Parameters &parameters)
      : parameters_(parameters.odometry) {}

  void addAccelerometer(double time, const Eigen::Vector3d &values) override {
    std::lock_guard<std::mutex> lock(mutex_);
    add(follower_, time, values);
  }

  void addGyroscope(double time, const Eigen::Vector3d &values) override {
    std::lock_guard<std::mutex> lock(mutex_);
    add(leader_, time, values);
  }

  bool popPaired(ImuSample &out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // At least one leader entry is needed even when the setting is 0, since oldest() reads the
    // heap's front. Larger settings hold samples back so that late ones can still be sorted in.
    const std::size_t minLeader = std::max<std::size_t>(parameters_.imuPairingQueueLength, 1);
    if (leader_.size() < minLeader || follower_.size() < 2) return false;
    const double a = leader_.oldest().time;
    // Until a follower entry at or after a has arrived, a nearer one may still come.
    if (follower_.latestTime() < a) return false;

    const Entry gyroscope = leader_.pop();
    Entry chosen = follower_.oldest();
    if (chosen.time < a) {
      while (true) {
        const Entry c = follower_.pop();
        const Entry &d = follower_.oldest();
        // With a = 1.000, c = 0.996 and d = 1.003 the distances are 0.004 and 0.003, so d is
        // chosen. The choice is copied before the push below, which may move the storage d refers
        // to.
        if (d.time >= a) {
          // c stays queued for the next leader entry; a tie keeps the earlier.
          chosen = std::abs(c.time - a) > std::abs(d.time - a) ? d : c;
          // SIZE_MAX turns trimming off for an entry that is only put back.
          follower_.push(c, SIZE_MAX);
          break;
        }
        if (follower_.size() < 2) {
          chosen = c;
          break;
        }
      }
    }
    out.time = a;
    out.gyroscope = gyroscope.values;
    out.accelerometerTime = chosen.time;
    out.accelerometer = chosen.values;
    return true;
  }

 private:
  void add(StreamQueue &queue, double time, const Eigen::Vector3d &values) {
    // A NaN would break the heap order.
    if (!std::isfinite(time)) {
      if (++nonFiniteCount_ >= nonFiniteThreshold_) {
        util::logWarn("Dropping IMU sample with a non-finite time, count %zu",
                      static_cast<std::size_t>(nonFiniteCount_));
        nonFiniteThreshold_ *= 10;
      }
      return;
    }
    const std::size_t limit = 2 * static_cast<std::size_t>(parameters_.imuPairingQueueLength) + 500;
    queue.push(Entry{time, values}, limit);
  }

  const ParametersOdometry &parameters_;
  StreamQueue leader_{"leader"};
  StreamQueue follower_{"follower"};
  uint64_t nonFiniteCount_ = 0;
  uint64_t nonFiniteThreshold_ = 1;
  std::mutex mutex_;
};

}  // namespace

ImuSampleSync::~ImuSampleSync() = default;

std::unique_ptr<ImuSampleSync> ImuSampleSync::create(const Parameters &parameters) {
  return std::make_unique<ImuSampleSyncImplementation>(parameters);
}

}  // namespace odometry
