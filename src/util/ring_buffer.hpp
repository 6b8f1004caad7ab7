// A fixed-capacity circular list that keeps the newest `capacity` elements:
// short histories of samples whose oldest entries are simply overwritten.
//
// Element i counts from the oldest element. A capacity of 0 is refused with
// the internal consistency error. Plain value type; no locking.
#pragma once

#include <cstddef>
#include <vector>

#include "util/logging.hpp"

namespace util {

template <typename T>
class RingBuffer {
 public:
  explicit RingBuffer(int capacity) : capacity_(capacity) {
    QUORVEX_ASSERT(capacity > 0);
    slots_.resize(static_cast<std::size_t>(capacity));
  }

  int capacity() const { return capacity_; }
  int size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == capacity_; }

  // Writes at the head position, overwriting the oldest element when full.
  void push(const T &value) {
    slots_[static_cast<std::size_t>(head_)] = value;
    head_ = (head_ + 1) % capacity_;
    if (count_ < capacity_) ++count_;
  }

  // i from 0 (oldest) to size() - 1 (newest); the internal consistency error
  // outside that range.
  const T &operator[](int i) const {
    QUORVEX_ASSERT(i >= 0 && i < count_);
    const int oldest = full() ? head_ : 0;
    return slots_[static_cast<std::size_t>((oldest + i) % capacity_)];
  }
  const T &oldest() const { return (*this)[0]; }
  const T &newest() const { return (*this)[count_ - 1]; }

 private:
  int capacity_;
  int head_ = 0;
  int count_ = 0;
  std::vector<T> slots_;
};

}  // namespace util
