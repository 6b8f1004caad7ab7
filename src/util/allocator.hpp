// Named, bounded pool of reusable objects. An object is free again as soon as
// the pool's own handle is the only one left, so users simply drop their
// handles. Objects are handed out as their last user left them.
//
// No lock: one thread at a time draws from a pool; handles may be released on
// any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/logging.hpp"

namespace util {

template <typename T>
class Allocator {
 public:
  using Factory = std::function<std::unique_ptr<T>()>;

  static constexpr std::size_t GROWTH_STEP = 5;
  static constexpr std::size_t CAPACITY = 100;

  // Makes initialCount objects at once (no capacity check). An empty factory
  // is an internal error.
  Allocator(Factory factory, std::string name, std::size_t initialCount)
      : factory_(std::move(factory)), name_(std::move(name)) {
    QUORVEX_ASSERT(factory_);
    entries_.reserve(initialCount > CAPACITY ? initialCount : CAPACITY);
    for (std::size_t i = 0; i < initialCount; ++i) append();
  }

  // Default-constructed objects, none made up front.
  explicit Allocator(std::string name)
      : Allocator([] { return std::make_unique<T>(); }, std::move(name), 0) {}

  Allocator(const Allocator &) = delete;
  Allocator &operator=(const Allocator &) = delete;
  Allocator(Allocator &&) = default;
  Allocator &operator=(Allocator &&) = default;

  // An object no one else holds, growing the pool by up to GROWTH_STEP when all
  // are held; raises "Allocator `NAME` reached max capacity: 100." when the
  // pool is full and every object is held.
  std::shared_ptr<T> next() {
    std::shared_ptr<T> object = find();
    if (!object) throwError("Allocator `%s` reached max capacity: %zu.", name_.c_str(), CAPACITY);
    return object;
  }

  // As next(), but an empty handle instead of the error.
  std::shared_ptr<T> tryNext() { return find(); }

  const std::string &name() const { return name_; }
  std::size_t size() const { return entries_.size(); }

 private:
  // A factory error propagates; the objects made before it stay.
  void append() {
    std::unique_ptr<T> object = factory_();
    QUORVEX_ASSERT(object);
    entries_.push_back(std::shared_ptr<T>(std::move(object)));
  }

  bool grow() {
    if (entries_.size() >= CAPACITY) return false;
    const std::size_t target = std::min(CAPACITY, entries_.size() + GROWTH_STEP);
    while (entries_.size() < target) append();
    return true;
  }

  // Scans in rotation from the entry after the one handed out last.
  std::shared_ptr<T> find() {
    if (entries_.empty() && !grow()) return nullptr;
    do {
      const std::size_t size = entries_.size();
      for (std::size_t i = 0; i < size; ++i) {
        cursor_ = (cursor_ + 1) % size;
        if (entries_[cursor_].use_count() == 1) return entries_[cursor_];
      }
    } while (grow());
    return nullptr;
  }

  Factory factory_;
  std::vector<std::shared_ptr<T>> entries_;
  std::size_t cursor_ = 0;
  std::string name_;
};

}  // namespace util
