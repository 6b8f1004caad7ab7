// Marks the threads on which the library runs application code: its output
// and mapper delivery threads, the callbacks and jobs a replay runs, a depthai
// session's thread with its hooks, and the Python callbacks the module runs.
//
// Owners wait for such threads when they stop, so a close() called on one of
// them, of any object (its own or another's), only asks for the stop: two
// objects whose callbacks close each other would otherwise each wait for the
// other's thread. The stop then completes without that caller: on the
// object's own thread, at its owner's next close(), or at its destruction.
//
// The mark belongs to the calling thread, nests, and is held for the life of
// a delivery thread or around one call of application code.
#pragma once

namespace util {

class DeliveryThreadMark {
 public:
  DeliveryThreadMark();
  ~DeliveryThreadMark();
  DeliveryThreadMark(const DeliveryThreadMark &) = delete;
  DeliveryThreadMark &operator=(const DeliveryThreadMark &) = delete;

  // True while the calling thread holds a mark.
  static bool active();
};

}  // namespace util
