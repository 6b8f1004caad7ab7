// A fixed ring of shared pointers between producers and consumers: bounded,
// allocation-free after construction. When full, a push either discards the
// oldest element or waits for room. Closing wakes every waiter: waiting pops
// return empty and a waiting push gives up (its element is released).
//
// Elements leave the queue (discarded, popped) outside its lock, so their
// destructors may call back into it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/logging.hpp"

namespace util {

template <typename T>
class BoundedOutputQueue {
 public:
  using Element = std::shared_ptr<T>;

  // A capacity below 1 is an internal error (the owner refuses such sizes).
  BoundedOutputQueue(int capacity, bool dropWhenFull)
      : slots_(capacity > 0 ? static_cast<std::size_t>(capacity) : 0),
        dropWhenFull_(dropWhenFull) {
    QUORVEX_ASSERT(capacity > 0);
  }

  BoundedOutputQueue(const BoundedOutputQueue &) = delete;
  BoundedOutputQueue &operator=(const BoundedOutputQueue &) = delete;

  int capacity() const { return static_cast<int>(slots_.size()); }

  // True when an element was discarded to make room.
  bool push(Element element) {
    Element discarded;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (closed_) return false;
      if (count_ == capacity()) {
        if (dropWhenFull_) {
          discarded = std::move(slots_[head_]);
          head_ = (head_ + 1) % capacity();
          --count_;
        } else {
          freed_.wait(lock, [this] { return count_ < capacity() || closed_; });
          if (closed_) return false;
        }
      }
      slots_[tail_] = std::move(element);
      tail_ = (tail_ + 1) % capacity();
      ++count_;
    }
    added_.notify_one();
    return discarded != nullptr;
  }

  // The oldest element, waiting while the queue is empty; empty once closed
  // (elements still queued then stay undelivered).
  Element popWait() {
    Element element;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      added_.wait(lock, [this] { return count_ > 0 || closed_; });
      if (closed_) return nullptr;
      element = takeLocked();
    }
    freed_.notify_all();
    return element;
  }

  // The oldest element, or empty at once when there is none or the queue is closed.
  Element tryPop() {
    Element element;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (count_ == 0 || closed_) return nullptr;
      element = takeLocked();
    }
    freed_.notify_all();
    return element;
  }

  // True when an element is queued or the queue is closed (a pop will not wait).
  bool readyToPop() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_ != 0 || closed_;
  }

  // Waits until consumers have taken every queued element, or the queue is closed.
  void waitUntilEmpty() {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [this] { return count_ == 0 || closed_; });
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    added_.notify_all();
    freed_.notify_all();
  }

  // Releases every queued element (outside the lock).
  void clear() {
    std::vector<Element> released;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released.reserve(slots_.size());
      for (Element &slot : slots_) {
        if (slot) released.push_back(std::move(slot));
      }
      count_ = 0;
      head_ = tail_;
    }
    freed_.notify_all();
  }

 private:
  Element takeLocked() {
    Element element = std::move(slots_[head_]);
    head_ = (head_ + 1) % capacity();
    --count_;
    return element;
  }

  std::vector<Element> slots_;
  int tail_ = 0;
  int head_ = 0;
  int count_ = 0;
  bool closed_ = false;
  const bool dropWhenFull_;
  mutable std::mutex mutex_;
  std::condition_variable added_;
  std::condition_variable freed_;
};

}  // namespace util
