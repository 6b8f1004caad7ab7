// A stream of items produced ahead of their consumer: `capacity` items are
// produced in order on one worker thread (a BoundedProcessingQueue) while the
// consumer takes them one by one with next(). With capacity 0 every item is
// produced on the consumer's thread, one item ahead.
//
// Items come from a named pool (util::Allocator) and are handed out shared;
// an item returns to the pool when its consumers drop it. The produce
// function fills an item and answers false at the end of the stream; the
// reset function then empties the item, so the consumer sees an empty item.
//
// The produce function runs on the worker only, never concurrently with
// itself; next() is called from one thread at a time.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/allocator.hpp"
#include "util/bounded_processing_queue.hpp"

namespace util {

template <typename T>
class BoundedInputQueue {
 public:
  using Produce = std::function<bool(T &)>;
  using Create = std::function<std::unique_ptr<T>()>;
  using Reset = std::function<void(T &)>;

  BoundedInputQueue(int capacity, Produce produce, const std::string &name, Create create,
                    Reset reset)
      : produce_(std::move(produce)),
        reset_(std::move(reset)),
        pool_(std::move(create), name, static_cast<std::size_t>(std::max(1, capacity))),
        slots_(static_cast<std::size_t>(std::max(1, capacity))),
        queue_(std::make_unique<BoundedProcessingQueue>(capacity, name)) {}

  // Waits for the jobs in flight before anything they use goes away.
  ~BoundedInputQueue() { queue_.reset(); }

  BoundedInputQueue(const BoundedInputQueue &) = delete;
  BoundedInputQueue &operator=(const BoundedInputQueue &) = delete;

  // The next item of the stream, waiting until it is produced; its slot is
  // refilled at once. An error that escaped the produce function for this
  // item is raised here (the stream goes on with the item after it). A pool
  // without a free item raises the Allocator's error.
  std::shared_ptr<T> next() {
    if (!started_) {
      started_ = true;
      for (std::size_t i = 0; i < slots_.size(); ++i) startJob(i, pool_.next());
    }
    // Drawn first: when the pool is exhausted the stream stays as it was.
    std::shared_ptr<T> fresh = pool_.next();
    Slot &slot = slots_[readIndex_];
    std::shared_ptr<T> result;
    std::exception_ptr error;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [&slot] { return slot.done; });
      result = std::move(slot.item);
      error = slot.error;
    }
    startJob(readIndex_, std::move(fresh));
    readIndex_ = (readIndex_ + 1) % slots_.size();
    if (error) std::rethrow_exception(error);
    return result;
  }

 private:
  struct Slot {
    std::shared_ptr<T> item;
    bool done = false;
    std::exception_ptr error;
  };

  // Hands the worker the filling of one slot with a fresh item.
  void startJob(std::size_t index, std::shared_ptr<T> item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slots_[index] = Slot{std::move(item), false, nullptr};
    }
    queue_->enqueue([this, index] { fill(index); }, false);
  }

  void fill(std::size_t index) {
    T *item = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      item = slots_[index].item.get();
    }
    std::exception_ptr error;
    try {
      if (!produce_(*item)) reset_(*item);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slots_[index].done = true;
      // Moved: the worker keeps no reference to the error after the hand-over.
      // An exception's reference count lives in the C++ runtime, which
      // ThreadSanitizer does not see, so a last release here could free an
      // error the consumer had read with no ordering the checker knows of.
      slots_[index].error = std::move(error);
    }
    done_.notify_all();
  }

  Produce produce_;
  Reset reset_;
  Allocator<T> pool_;
  std::vector<Slot> slots_;
  std::size_t readIndex_ = 0;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable done_;
  std::unique_ptr<BoundedProcessingQueue> queue_;
};

}  // namespace util
