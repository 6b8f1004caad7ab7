// The iterator pairs that the map store and the descriptor sources hand out:
// walked with a range-based for loop, valid until the container they walk
// changes. A Span is a contiguous run owned by someone else.
#pragma once

#include <cstddef>
#include <iterator>

namespace slam {

template <typename Iterator>
class Range {
 public:
  Range() = default;
  Range(Iterator first, Iterator last) : first_(first), last_(last) {}

  Iterator begin() const { return first_; }
  Iterator end() const { return last_; }
  bool empty() const { return first_ == last_; }
  std::size_t size() const { return static_cast<std::size_t>(std::distance(first_, last_)); }

 private:
  Iterator first_{};
  Iterator last_{};
};

template <typename T>
class Span {
 public:
  Span() = default;
  Span(T *data, std::size_t size) : data_(data), size_(size) {}

  T *data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T *begin() const { return data_; }
  T *end() const { return data_ + size_; }
  T &operator[](std::size_t i) const { return data_[i]; }

 private:
  T *data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace slam
