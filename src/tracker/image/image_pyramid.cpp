#include "tracker/image/image_pyramid.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "parameters/parameters.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"
#include "util/vectorised_loops.hpp"

QUORVEX_VECTORISED_BEGIN

namespace tracker {
namespace {

// Reflect-101 index into [0, n): ... 2 1 | 0 1 2 ... n-2 n-1 | n-2 ...
inline int reflect101(int i, int n) {
  if (n == 1) return 0;
  while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
  return i;
}

// A level image (8-bit) or derivative image (two 16-bit channels) of `size`
// with a `border` of pixels around it, as a view of a buffer that is kept from
// build to build while the size stays.
cv::Mat keptWithBorder(cv::Mat &storage, cv::Size size, int border, int type, bool zeroBorder) {
  const int rows = size.height + 2 * border;
  const int cols = size.width + 2 * border;
  if (storage.rows != rows || storage.cols != cols || storage.type() != type) {
    storage.create(rows, cols, type);
    if (zeroBorder) storage.setTo(0);
  }
  return storage(cv::Rect(border, border, size.width, size.height));
}

// Fills the border around a level view with its reflect-101 continuation.
void fillReflectBorder(const cv::Mat &storage, const cv::Mat &level, int border) {
  const int cols = level.cols;
  const int rows = level.rows;
  for (int y = 0; y < rows; ++y) {
    unsigned char *row = const_cast<unsigned char *>(storage.ptr<unsigned char>(y + border));
    if (cols > border) {
      // One reflection reaches: the mirror images of the first and last
      // columns.
      for (int x = 0; x < border; ++x) {
        row[x] = row[2 * border - x];
        row[border + cols + x] = row[border + cols - 2 - x];
      }
      continue;
    }
    for (int x = 0; x < border; ++x) {
      row[x] = row[border + reflect101(x - border, cols)];
      row[border + cols + x] = row[border + reflect101(cols + x, cols)];
    }
  }
  for (int y = 0; y < border; ++y) {
    const int top = border + reflect101(y - border, rows);
    const int bottom = border + reflect101(rows + y, rows);
    std::memcpy(const_cast<unsigned char *>(storage.ptr<unsigned char>(y)), storage.ptr(top),
                storage.cols);
    std::memcpy(const_cast<unsigned char *>(storage.ptr<unsigned char>(border + rows + y)),
                storage.ptr(bottom), storage.cols);
  }
}

// Gaussian 1 4 6 4 1 smoothing and halving with a reflect-101 border around
// `src`, rounded as OpenCV's pyrDown rounds: the same pixels bit for bit.
// `rowBuffer` holds the five horizontally filtered source rows in turn.
void pyramidDown(const cv::Mat &src, cv::Mat &dst, std::vector<std::uint16_t> &rowBuffer) {
  const int sw = src.cols, sh = src.rows;
  const int dw = dst.cols, dh = dst.rows;
  rowBuffer.resize(static_cast<std::size_t>(5 * dw));
  int rowOf[5] = {-1000, -1000, -1000, -1000, -1000};
  // Columns 2x-2 .. 2x+2 are inside the source for 1 <= x < interiorEnd.
  const int interiorEnd = std::max(1, std::min(dw, (sw - 3) / 2 + 1));
  for (int y = 0; y < dh; ++y) {
    const std::uint16_t *rows[5];
    for (int k = 0; k < 5; ++k) {
      const int sy = 2 * y - 2 + k;
      const int slot = ((sy % 5) + 5) % 5;
      std::uint16_t *out = rowBuffer.data() + slot * dw;
      rows[k] = out;
      if (rowOf[slot] == sy) continue;
      rowOf[slot] = sy;
      const unsigned char *s = src.ptr<unsigned char>(reflect101(sy, sh));
      const auto edge = [&](int x) {
        out[x] = static_cast<std::uint16_t>(
            s[reflect101(2 * x - 2, sw)] + 4 * s[reflect101(2 * x - 1, sw)] +
            6 * s[reflect101(2 * x, sw)] + 4 * s[reflect101(2 * x + 1, sw)] +
            s[reflect101(2 * x + 2, sw)]);
      };
      edge(0);
      for (int x = 1; x < interiorEnd; ++x) {
        const unsigned char *p = s + 2 * x;
        out[x] = static_cast<std::uint16_t>(p[-2] + 4 * p[-1] + 6 * p[0] + 4 * p[1] + p[2]);
      }
      for (int x = interiorEnd; x < dw; ++x) edge(x);
    }
    unsigned char *d = dst.ptr<unsigned char>(y);
    // At most 16 * 4080 + 128: sixteen bits suffice.
    for (int x = 0; x < dw; ++x) {
      const unsigned sum =
          rows[0][x] + 4u * rows[1][x] + 6u * rows[2][x] + 4u * rows[3][x] + rows[4][x] + 128u;
      d[x] = static_cast<unsigned char>(sum >> 8);
    }
  }
}

// Row y of the Scharr derivatives (x, y interleaved, 16-bit) of `src` with a
// reflect-101 border, as OpenCV computes them for the flow, into `out`.
// `rowBuffer` holds the vertically filtered row with one column of border on
// each side.
void scharrRow(const cv::Mat &src, int y, std::int16_t *out, std::vector<std::int16_t> &rowBuffer) {
  const int cols = src.cols, rows = src.rows;
  rowBuffer.resize(static_cast<std::size_t>(2 * (cols + 2)));
  std::int16_t *smooth = rowBuffer.data() + 1;
  std::int16_t *diff = rowBuffer.data() + cols + 3;
  const unsigned char *above = src.ptr<unsigned char>(reflect101(y - 1, rows));
  const unsigned char *here = src.ptr<unsigned char>(y);
  const unsigned char *below = src.ptr<unsigned char>(reflect101(y + 1, rows));
  for (int x = 0; x < cols; ++x) {
    smooth[x] = static_cast<std::int16_t>(3 * (above[x] + below[x]) + 10 * here[x]);
    diff[x] = static_cast<std::int16_t>(below[x] - above[x]);
  }
  smooth[-1] = smooth[reflect101(-1, cols)];
  diff[-1] = diff[reflect101(-1, cols)];
  smooth[cols] = smooth[reflect101(cols, cols)];
  diff[cols] = diff[reflect101(cols, cols)];
  for (int x = 0; x < cols; ++x) {
    out[2 * x] = static_cast<std::int16_t>(smooth[x + 1] - smooth[x - 1]);
    out[2 * x + 1] = static_cast<std::int16_t>(3 * (diff[x + 1] + diff[x - 1]) + 10 * diff[x]);
  }
}

// Builds into storage kept by the pooled object: after the first build of a
// size, rebuilding allocates nothing.
class CpuImagePyramid : public ImagePyramid {
 public:
  const std::vector<cv::Mat> &images() const override { return images_; }

  const std::vector<cv::Mat> &levels() const override {
    if (!derivativesReady_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(derivativesMutex_);
      if (!derivativesReady_.load(std::memory_order_relaxed)) {
        computeDerivatives();
        derivativesReady_.store(true, std::memory_order_release);
      }
    }
    return levels_;
  }

  int reflectedBorder() const override { return shared_ ? border_ : 0; }

  // `owner`, when given, holds `image` and lets level 0 be `image` itself.
  void build(const cv::Mat &image, const odometry::ParametersTracker &parameters,
             std::shared_ptr<const util::Bitmap> owner = nullptr) {
    if (image.empty() || image.type() != CV_8UC1) {
      util::throwError("Image pyramid needs a non-empty 8-bit grey image, got %dx%d of type %d.",
                       image.cols, image.rows, image.type());
    }
    derivativesReady_.store(false, std::memory_order_relaxed);
    border_ = parameters.flowWindowSize;
    const int border = border_;
    const int maxLevel = std::max(0, parameters.pyramidLevels);
    // Levels stop before one would be no larger than the flow window.
    int levelCount = 1;
    for (cv::Size size = image.size(); levelCount <= maxLevel; ++levelCount) {
      size = cv::Size((size.width + 1) / 2, (size.height + 1) / 2);
      if (size.width <= border || size.height <= border) break;
    }
    if (static_cast<int>(storage_.size()) < 2 * levelCount) {
      storage_.resize(static_cast<std::size_t>(2 * levelCount));
    }
    images_.resize(static_cast<std::size_t>(levelCount));

    // A view into a larger image with room for the border is level 0 itself:
    // its surroundings are the caller's pixels and are only read.
    cv::Size whole;
    cv::Point offset;
    image.locateROI(whole, offset);
    const bool borrow = image.isSubmatrix() && offset.x >= border && offset.y >= border &&
                        offset.x + image.cols + border <= whole.width &&
                        offset.y + image.rows + border <= whole.height;
    shared_ = !borrow && owner != nullptr;
    source_ = shared_ ? std::move(owner) : nullptr;
    cv::Size size = image.size();
    for (int level = 0; level < levelCount; ++level) {
      cv::Mat &picture = images_[static_cast<std::size_t>(level)];
      if (level == 0 && borrow) {
        picture = image;
      } else if (level == 0 && shared_) {
        // A header of the pixels alone: readers see no surroundings to read.
        picture = cv::Mat(image.rows, image.cols, CV_8UC1, image.data, image.step);
      } else {
        cv::Mat &kept = storage_[static_cast<std::size_t>(2 * level)];
        picture = keptWithBorder(kept, size, border, CV_8UC1, false);
        if (level == 0) {
          image.copyTo(picture);
        } else {
          pyramidDown(images_[static_cast<std::size_t>(level - 1)], picture, byteRows_);
        }
        fillReflectBorder(kept, picture, border);
      }
      size = cv::Size((size.width + 1) / 2, (size.height + 1) / 2);
    }
  }

 private:
  void computeDerivatives() const {
    levels_.resize(2 * images_.size());
    for (std::size_t level = 0; level < images_.size(); ++level) {
      const cv::Mat &picture = images_[level];
      levels_[2 * level] = picture;
      cv::Mat &derivative = levels_[2 * level + 1];
      derivative =
          keptWithBorder(storage_[2 * level + 1], picture.size(), border_, CV_16SC2, true);
      for (int y = 0; y < picture.rows; ++y) {
        scharrRow(picture, y, derivative.ptr<std::int16_t>(y), shortRows_);
      }
    }
  }

  std::vector<cv::Mat> images_;
  int border_ = 0;
  // Level 0 is the pixels of source_, which the pyramid keeps.
  bool shared_ = false;
  std::shared_ptr<const util::Bitmap> source_;
  // Whole buffers (with borders) behind the views: level image, derivative.
  // The derivative half and levels_ are filled on demand.
  mutable std::vector<cv::Mat> storage_;
  mutable std::vector<cv::Mat> levels_;
  mutable std::vector<std::int16_t> shortRows_;
  mutable std::mutex derivativesMutex_;
  mutable std::atomic<bool> derivativesReady_{false};
  std::vector<std::uint16_t> byteRows_;
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
 public:
  explicit CpuImagePyramidFactory(const odometry::ParametersTracker &parameters)
      : parameters_(parameters),
        pool_([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid", 0) {}

  std::shared_ptr<ImagePyramid> buildFromMat(const cv::Mat &image) override {
    std::shared_ptr<CpuImagePyramid> pyramid = pool_.next();
    pyramid->build(image, parameters_);
    return pyramid;
  }

  std::shared_ptr<ImagePyramid> buildFromBitmap(const util::Bitmap &bitmap) override {
    return buildFromMat(bitmap.asOpenCvMat());
  }

  std::shared_ptr<ImagePyramid> buildSharing(
      const std::shared_ptr<const util::Bitmap> &bitmap) override {
    QUORVEX_ASSERT(bitmap != nullptr);
    const cv::Mat &image = bitmap->asOpenCvMat();
    // Only a buffer that the bitmap alone holds cannot change under the
    // pyramid: a reference to a caller's pixels is copied.
    const bool alone = image.u != nullptr && image.u->refcount == 1 && !image.isSubmatrix();
    std::shared_ptr<CpuImagePyramid> pyramid = pool_.next();
    pyramid->build(image, parameters_, alone ? bitmap : nullptr);
    return pyramid;
  }

 private:
  const odometry::ParametersTracker &parameters_;
  util::Allocator<CpuImagePyramid> pool_;
};

}  // namespace

double meanAbsoluteScharrGradient(const cv::Mat &level) {
  if (level.empty() || level.type() != CV_8UC1) {
    util::throwError("The gradient needs a non-empty 8-bit grey image, got %dx%d of type %d.",
                     level.cols, level.rows, level.type());
  }
  // Kept per thread: the duplicate test runs on every frame.
  thread_local std::vector<std::int16_t> rowBuffer, derivatives;
  derivatives.resize(static_cast<std::size_t>(2 * level.cols));
  // Exact: the integer sum stays far below 2^53.
  std::int64_t sum = 0;
  for (int y = 0; y < level.rows; ++y) {
    scharrRow(level, y, derivatives.data(), rowBuffer);
    for (const std::int16_t d : derivatives) sum += d < 0 ? -d : d;
  }
  return static_cast<double>(sum) / static_cast<double>(level.total());
}

std::unique_ptr<ImagePyramid::Factory> ImagePyramid::Factory::create(
    const odometry::ParametersTracker &parameters) {
  return std::make_unique<CpuImagePyramidFactory>(parameters);
}

}  // namespace tracker

QUORVEX_VECTORISED_END
