// The calibration tool's image: width x height samples of one type, rows one
// after another without a gap (pitch = width * sizeof(T) bytes). The image
// owns its pixels; datasets hand images out by shared pointer and never
// change one after it was handed out.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace calibcore {

template <typename T>
class ManagedImage {
 public:
  using Ptr = std::shared_ptr<ManagedImage>;

  ManagedImage() = default;
  // All samples start at zero.
  ManagedImage(size_t width, size_t height)
      : width_(width), height_(height), pixels_(width * height) {}

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  // Bytes from the start of one row to the start of the next.
  size_t pitch() const { return width_ * sizeof(T); }
  bool empty() const { return pixels_.empty(); }

  T *data() { return pixels_.data(); }
  const T *data() const { return pixels_.data(); }
  T *row(size_t y) { return pixels_.data() + y * width_; }
  const T *row(size_t y) const { return pixels_.data() + y * width_; }
  // Sample at column x, row y; no bounds check.
  T &operator()(size_t x, size_t y) { return pixels_[y * width_ + x]; }
  const T &operator()(size_t x, size_t y) const { return pixels_[y * width_ + x]; }

 private:
  size_t width_ = 0;
  size_t height_ = 0;
  std::vector<T> pixels_;
};

}  // namespace calibcore
