// A FIFO over a ring of slots that grows by doubling and never shrinks, so a
// queue that has reached its working size pushes and pops without touching
// the heap (std::deque allocates and frees blocks as it moves along).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace odometry {

template <typename T>
class RingQueue {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  void reserve(std::size_t capacity) {
    if (capacity > slots_.size()) regrow(capacity);
  }

  // i counts from the oldest element.
  T &operator[](std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  const T &operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  T &front() { return slots_[head_]; }

  void pushBack(T value) {
    if (count_ == slots_.size()) regrow(slots_.empty() ? 4 : 2 * slots_.size());
    slots_[(head_ + count_) % slots_.size()] = std::move(value);
    ++count_;
  }

  // Freed slots are reset, so shared pointers are released at once.
  void popFront() {
    slots_[head_] = T();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }

  void clear() {
    while (count_ > 0) popFront();
  }

  // Keeps the first n elements.
  void truncate(std::size_t n) {
    while (count_ > n) {
      --count_;
      slots_[(head_ + count_) % slots_.size()] = T();
    }
  }

  // Removes the elements for which keep is false; the others keep their order.
  template <typename Keep>
  std::size_t retain(Keep keep) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (!keep((*this)[i])) continue;
      if (kept != i) (*this)[kept] = std::move((*this)[i]);
      ++kept;
    }
    const std::size_t removed = count_ - kept;
    truncate(kept);
    return removed;
  }

 private:
  void regrow(std::size_t capacity) {
    std::vector<T> slots(capacity);
    for (std::size_t i = 0; i < count_; ++i) slots[i] = std::move((*this)[i]);
    slots_.swap(slots);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace odometry
