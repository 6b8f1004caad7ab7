/*
 * Submissions walk the ring under the mutex: each waits out its slot's earlier job, hands the new
 * one to the pool and leaves the future behind. A later submission or the destructor collects from
 * there an error nobody received. With no pool, jobs run inline and their errors go straight to
 * the caller.
 */
#include "util/bounded_processing_queue.hpp"

#include <exception>

#include "util/logging.hpp"
#include "util/util.hpp"

namespace util {

BoundedProcessingQueue::BoundedProcessingQueue(int capacity, const std::string &name) {
  if (capacity < 0) throwError("Invalid processing queue capacity %d", capacity);
  if (capacity == 0) return;
  slots.resize(static_cast<size_t>(capacity));
  pool = createThreadPool(1);
  // Waited for, so that workerId is set before the destructor can compare against it.
  enqueue(
      [this, name] {
        setThreadName(name);
        workerId = std::this_thread::get_id();
      },
      true);
}

BoundedProcessingQueue::~BoundedProcessingQueue() {
  if (!pool) return;
  if (std::this_thread::get_id() == workerId) {
    // Waiting here would wait for the very job that is running.
    logError("a processing queue was destroyed from one of its own jobs");
  } else {
    std::vector<Slot> pending;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (size_t k = 0; k < slots.size(); ++k) {
        // Oldest first: with 3 slots and writeIndex 1 the order is 1, 2, 0.
        pending.push_back(slots[(writeIndex + k) % slots.size()]);
      }
    }
    // One worker runs jobs in order: waiting on every slot waits for all.
    for (const Slot &slot : pending) {
      if (!slot.used) continue;
      try {
        slot.future.wait();
      } catch (const std::exception &e) {
        if (!slot.errorDelivered) logError("%s", e.what());
      }
    }
  }
  pool.reset();
}

void BoundedProcessingQueue::enqueue(const std::function<void()> &job, bool wait) {
  if (!pool) {
    job();
    return;
  }
  Future future;
  {
    std::lock_guard<std::mutex> lock(mutex);
    Slot &slot = slots[writeIndex];
    if (slot.used) {
      Slot previous = slot;
      // Emptied before the wait: if that throws, writeIndex stays put and the next submission
      // finds this slot free, so the error is raised once.
      slot = Slot{};
      try {
        previous.future.wait();
      } catch (...) {
        if (!previous.errorDelivered) throw;
      }
    }
    future = pool->enqueue(job);
    slot.future = future;
    slot.errorDelivered = wait;
    slot.used = true;
    writeIndex = (writeIndex + 1) % slots.size();
  }
  // Outside the lock, so other threads can submit meanwhile.
  if (wait) future.wait();
}

}  // namespace util
