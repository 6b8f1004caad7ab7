// Queue synchroniser of the plug-in session: reads the device's output queues
// without ever blocking and collects one message per stream of the same
// moment into a frame group. Messages match by device time within a
// tolerance (seconds), or by sequence number when the tolerance is negative.
// Not thread-safe: one thread at a time, with the interpreter lock held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "plugin/python_objects.hpp"

namespace quorvex {
namespace daiPlugin {
namespace internal {

struct QUORVEX_DAI_HIDDEN FrameGroup {
  int64_t sequenceNumber = 0;
  // Device time in seconds of the group's first message, when hasTime.
  double time = -1.0;
  bool hasTime = false;
  // One message per required and secondary stream, by stream name.
  std::map<std::string, OptionalObject> messages;
  // One message per feature stream with its trackedFeatures list, read when
  // the message was taken.
  std::map<std::string, std::pair<OptionalObject, py::object>> featureMessages;
};

class QUORVEX_DAI_HIDDEN QueueSync {
 public:
  virtual ~QueueSync() = default;
  // Opens the device's output queue "quorvex_" + name (not blocking). A
  // secondary stream joins groups but is not needed for a complete one. A
  // name registered before keeps its first queue.
  virtual void addQueue(const std::string &name, int maxSize, bool secondary) = 0;
  // A stream of tracked-features messages, needed for a complete group.
  virtual void addOptionalQueue(const std::string &name, int maxSize) = 0;
  // Takes at most one message from each queue whose stream the group lacks;
  // true when a required or feature message joined the group.
  virtual bool poll() = 0;
  // Every required and feature stream has its message in the group.
  virtual bool ready() const = 0;
  // Hands out the group and starts the next one, without time and with the
  // next sequence number. Does not check ready().
  virtual FrameGroup pop() = 0;
};

// The device object is used only while queues are registered.
std::unique_ptr<QueueSync> createQueueSync(const py::handle &device, double tolerance);

}  // namespace internal
}  // namespace daiPlugin
}  // namespace quorvex
