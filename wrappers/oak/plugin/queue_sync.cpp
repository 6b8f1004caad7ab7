/*
 * Collects messages from three sets of queues (required, secondary, feature) into one current
 * group. Each message taken either joins that group, is dropped as too old, or is newer and
 * replaces the group, discarding what was collected so far. The caller registers the queues, then
 * polls, and pops once the group is ready.
 */
#include "plugin/queue_sync.hpp"

#include <pybind11/pybind11.h>

namespace quorvex {
namespace daiPlugin {
namespace internal {

namespace {

using QueueMap = std::map<std::string, OptionalObject>;

class QUORVEX_DAI_HIDDEN QueueSyncImpl : public QueueSync {
 public:
  // The handle is borrowed and holds no reference, so the device must outlive the registration of
  // queues.
  QueueSyncImpl(const py::handle &device, double tolerance) : device(device), tolerance(tolerance) {}

  void addQueue(const std::string &name, int maxSize, bool secondary) override {
    add(secondary ? secondaryQueues : requiredQueues, name, maxSize);
  }

  void addOptionalQueue(const std::string &name, int maxSize) override {
    add(featureQueues, name, maxSize);
  }

  bool poll() override {
    bool joined = false;
    for (const auto &[name, queue] : requiredQueues) {
      if (pollQueue(name, queue)) joined = true;
    }
    // The result is ignored on purpose: a secondary message alone cannot complete a group, though
    // a newer one still restarts it.
    for (const auto &[name, queue] : secondaryQueues) pollQueue(name, queue);
    for (const auto &[name, queue] : featureQueues) {
      if (pollFeatureQueue(name, queue)) joined = true;
    }
    return joined;
  }

  bool ready() const override {
    for (const auto &entry : requiredQueues) {
      if (current.messages.count(entry.first) == 0) return false;
    }
    for (const auto &entry : featureQueues) {
      if (current.featureMessages.count(entry.first) == 0) return false;
    }
    return true;
  }

  FrameGroup pop() override {
    FrameGroup result = current;
    startGroup(current.sequenceNumber + 1, -1.0);
    return result;
  }

 private:
  void add(QueueMap &queues, const std::string &name, int maxSize) {
    OptionalObject queue = py::object(device.attr("getOutputQueue")("quorvex_" + name, maxSize, false));
    // emplace leaves an existing entry alone, so a repeated name keeps its first queue.
    queues.emplace(name, std::move(queue));
  }

  // The next message of a queue, or none when the queue has none.
  static OptionalObject take(const OptionalObject &queue) {
    if (!queue || !queue->attr("has")().cast<bool>()) return std::nullopt;
    return py::object(queue->attr("get")());
  }

  // Whether the message belongs to the current group (which it may replace).
  bool accept(const py::object &message) {
    const double t = message.attr("getTimestampDevice")().attr("total_seconds")().cast<double>();
    const int64_t n = message.attr("getSequenceNum")().cast<int64_t>();
    if (tolerance < 0.0) {
      if (n < current.sequenceNumber) return false;
      if (n > current.sequenceNumber) startGroup(n, t);
      return true;
    }
    if (!current.hasTime) {
      current.time = t;
      current.hasTime = true;
      return true;
    }
    const double d = t - current.time;
    // Measured from the group's first message, not the latest. With tolerance 0.01 and group time
    // 5.000, a message at 5.005 joins, one at 4.985 is dropped, and one at 5.020 starts a new
    // group at 5.020.
    if (d < -tolerance) return false;
    if (d > tolerance) startGroup(n, t);
    return true;
  }

  bool pollQueue(const std::string &name, const OptionalObject &queue) {
    // A stream already in the group is not read again, so its later messages wait in the queue for
    // the next group.
    if (current.messages.count(name) != 0) return false;
    const OptionalObject message = take(queue);
    if (!message || !accept(*message)) return false;
    current.messages[name] = message;
    return true;
  }

  bool pollFeatureQueue(const std::string &name, const OptionalObject &queue) {
    if (current.featureMessages.count(name) != 0) return false;
    const OptionalObject message = take(queue);
    if (!message) return false;
    // Read before accept, so that a failing attribute lookup raises while the current group is
    // still unchanged.
    py::object features = message->attr("trackedFeatures");
    if (!accept(*message)) return false;
    current.featureMessages[name] = {message, std::move(features)};
    return true;
  }

  void startGroup(int64_t n, double t) {
    FrameGroup next;
    next.sequenceNumber = n;
    next.time = t;
    // A time of -1.0 marks a group without one, as after pop; in time matching the next message
    // taken then sets it.
    next.hasTime = t != -1.0;
    current = std::move(next);
  }

  py::handle device;
  double tolerance;
  QueueMap requiredQueues;
  QueueMap secondaryQueues;
  QueueMap featureQueues;
  FrameGroup current;
};

}  // namespace

std::unique_ptr<QueueSync> createQueueSync(const py::handle &device, double tolerance) {
  return std::make_unique<QueueSyncImpl>(device, tolerance);
}

}  // namespace internal
}  // namespace daiPlugin
}  // namespace quorvex
