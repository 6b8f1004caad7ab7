#include "tracker/tracking/fast_corners.hpp"

#include <algorithm>
#include <cstring>

#include "util/logging.hpp"
#include "util/vectorised_loops.hpp"

QUORVEX_VECTORISED_BEGIN

namespace tracker {
namespace {

constexpr int CIRCLE = 16;
constexpr int ARC = 9;
// Columns whose mask is looked at before the pair test runs on them.
constexpr int BLOCK = 32;

// The circle of radius 3, clockwise from the pixel below the centre, then
// its first nine pixels again so that an arc can be read without wrapping.
void circleOffsets(int step, int offsets[CIRCLE + ARC]) {
  static const int xy[CIRCLE][2] = {{0, 3},  {1, 3},  {2, 2},  {3, 1},   {3, 0},   {3, -1},
                                    {2, -2}, {1, -3}, {0, -3}, {-1, -3}, {-2, -2}, {-3, -1},
                                    {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};
  for (int k = 0; k < CIRCLE; ++k) offsets[k] = xy[k][0] + xy[k][1] * step;
  for (int k = CIRCLE; k < CIRCLE + ARC; ++k) offsets[k] = offsets[k - CIRCLE];
}

// A nine-pixel arc holds one pixel of every opposite pair of the circle: a
// test that rules out most pixels, vectorised across the row. Marks the
// pixels begin .. end - 1 of `row` that pass and, with a mask, are `near` an
// allowed pixel.
template <bool MASKED>
void pairTest(const std::uint8_t *__restrict row, const int offsets[], int threshold, int begin,
              int end, const std::uint8_t *__restrict near, std::uint8_t *__restrict candidate) {
  const int o0 = offsets[0], o1 = offsets[1], o2 = offsets[2], o3 = offsets[3];
  const int o4 = offsets[4], o5 = offsets[5], o6 = offsets[6], o7 = offsets[7];
  const int o8 = offsets[8], o9 = offsets[9], o10 = offsets[10], o11 = offsets[11];
  const int o12 = offsets[12], o13 = offsets[13], o14 = offsets[14], o15 = offsets[15];
  for (int x = begin; x < end; ++x) {
    const std::uint8_t *p = row + x;
    const int low = p[0] - threshold, high = p[0] + threshold;
    const auto either = [&](int a, int b, int &dark, int &bright) {
      dark &= (p[a] < low) | (p[b] < low);
      bright &= (p[a] > high) | (p[b] > high);
    };
    int dark = 1, bright = 1;
    either(o0, o8, dark, bright);
    either(o1, o9, dark, bright);
    either(o2, o10, dark, bright);
    either(o3, o11, dark, bright);
    either(o4, o12, dark, bright);
    either(o5, o13, dark, bright);
    either(o6, o14, dark, bright);
    either(o7, o15, dark, bright);
    if (MASKED) {
      candidate[x] = static_cast<std::uint8_t>((dark | bright) & near[x]);
    } else {
      candidate[x] = static_cast<std::uint8_t>(dark | bright);
    }
  }
}

// Whether any of the `count` bytes is non-zero, eight at a time.
bool anySet(const std::uint8_t *bytes, int count) {
  std::uint64_t any = 0;
  int k = 0;
  for (; k + 8 <= count; k += 8) {
    std::uint64_t eight;
    std::memcpy(&eight, bytes + k, sizeof eight);
    any |= eight;
  }
  for (; k < count; ++k) any |= bytes[k];
  return any != 0;
}

// Whether nine contiguous circle pixels are all below `low` or all above
// `high`: the circle's two 16-bit masks, doubled so that runs may wrap, must
// hold nine consecutive set bits.
bool hasArc(const std::uint8_t *p, const int offsets[], int low, int high) {
  std::uint32_t dark = 0, bright = 0;
  for (int k = 0; k < CIRCLE; ++k) {
    const int x = p[offsets[k]];
    dark |= static_cast<std::uint32_t>(x < low) << k;
    bright |= static_cast<std::uint32_t>(x > high) << k;
  }
  const auto nineInARow = [](std::uint32_t m) {
    m |= m << CIRCLE;
    std::uint32_t run = m & (m >> 1);  // two in a row
    run &= run >> 2;                   // four
    run &= run >> 4;                   // eight
    return (run & (m >> 8)) != 0;      // nine
  };
  return nineInARow(dark) || nineInARow(bright);
}

// The largest threshold at which the pixel is still a corner, minus one
// (greater than the detection threshold for every corner).
int cornerScore(const std::uint8_t *p, const int offsets[], int threshold) {
  const int v = p[0];
  int d[CIRCLE + ARC];
  for (int k = 0; k < CIRCLE + ARC; ++k) d[k] = v - p[offsets[k]];
  // Darker arcs: the smallest difference along each arc of nine.
  int a0 = threshold;
  for (int k = 0; k < CIRCLE; k += 2) {
    int a = std::min(d[k + 1], d[k + 2]);
    a = std::min(a, d[k + 3]);
    if (a <= a0) continue;
    for (int m = 4; m <= 8; ++m) a = std::min(a, d[k + m]);
    a0 = std::max(a0, std::min(a, d[k]));
    a0 = std::max(a0, std::min(a, d[k + 9]));
  }
  // Brighter arcs: the same with the signs turned.
  int b0 = -a0;
  for (int k = 0; k < CIRCLE; k += 2) {
    int b = std::max(d[k + 1], d[k + 2]);
    for (int m = 3; m <= 5; ++m) b = std::max(b, d[k + m]);
    if (b >= b0) continue;
    for (int m = 6; m <= 8; ++m) b = std::max(b, d[k + m]);
    b0 = std::min(b0, std::max(b, d[k]));
    b0 = std::min(b0, std::max(b, d[k + 9]));
  }
  return -b0 - 1;
}

}  // namespace

void FastCorners::detect(const cv::Mat &image, const cv::Mat *mask, int threshold,
                         std::vector<cv::KeyPoint> &corners) {
  if (image.empty() || image.type() != CV_8UC1) {
    util::throwError("FAST needs an 8-bit grey image.");
  }
  if (mask && !mask->empty() && (mask->size() != image.size() || mask->type() != CV_8UC1)) {
    util::throwError("FAST mask must be an 8-bit grey image of the image's size.");
  }
  if (mask && mask->empty()) mask = nullptr;
  corners.clear();
  const int cols = image.cols, rows = image.rows;
  if (cols < 7 || rows < 7) return;
  threshold = std::min(std::max(threshold, 0), 255);
  int offsets[CIRCLE + ARC];
  circleOffsets(static_cast<int>(image.step1()), offsets);

  const std::size_t width = static_cast<std::size_t>(cols);
  scores_.resize(3 * width);
  positions_.resize(3 * (width + 1));
  candidates_.resize(width);
  if (mask) {
    near_.resize(width);
    combined_.resize(width);
  }
  std::fill(scores_.begin(), scores_.end(), 0);
  // Row r's scores and corner columns, in ring slot r % 3 (count first).
  const auto scoreRow = [&](int r) { return scores_.data() + (r % 3) * width; };
  const auto cornerRow = [&](int r) { return positions_.data() + (r % 3) * (width + 1); };

  for (int i = 3; i < rows - 2; ++i) {
    std::uint8_t *score = scoreRow(i);
    int *found = cornerRow(i);
    std::memset(score, 0, width);
    int count = 0;
    if (i < rows - 3) {
      const std::uint8_t *row = image.ptr<std::uint8_t>(i);
      std::uint8_t *candidate = candidates_.data();
      if (!mask) {
        pairTest<false>(row, offsets, threshold, 3, cols - 3, nullptr, candidate);
      } else {
        // A masked pixel may still suppress a neighbour; only pixels with an
        // allowed pixel in their 3 x 3 neighbourhood need a score, and blocks
        // without one (most of the image once tracks cover it) are skipped.
        const std::uint8_t *m0 = mask->ptr<std::uint8_t>(i - 1);
        const std::uint8_t *m1 = mask->ptr<std::uint8_t>(i);
        const std::uint8_t *m2 = mask->ptr<std::uint8_t>(i + 1);
        std::uint8_t *combined = combined_.data();
        std::uint8_t *near = near_.data();
        for (int x = 0; x < cols; ++x) combined[x] = m0[x] | m1[x] | m2[x];
        for (int x = 3; x < cols - 3; ++x) {
          near[x] = static_cast<std::uint8_t>((combined[x - 1] | combined[x] | combined[x + 1]) != 0);
        }
        for (int x = 3; x < cols - 3; x += BLOCK) {
          const int end = std::min(x + BLOCK, cols - 3);
          if (anySet(near + x, end - x)) {
            pairTest<true>(row, offsets, threshold, x, end, near, candidate);
          } else {
            std::memset(candidate + x, 0, static_cast<std::size_t>(end - x));
          }
        }
      }
      for (int x = 3; x < cols - 3; ++x) {
        // Most pixels fail: skip eight at a time.
        if (x + 8 <= cols - 3) {
          std::uint64_t eight;
          std::memcpy(&eight, candidate + x, sizeof eight);
          if (eight == 0) {
            x += 7;
            continue;
          }
        }
        if (!candidate[x]) continue;
        const std::uint8_t *p = row + x;
        if (!hasArc(p, offsets, p[0] - threshold, p[0] + threshold)) continue;
        found[1 + count++] = x;
        score[x] = static_cast<std::uint8_t>(cornerScore(p, offsets, threshold));
      }
    }
    found[0] = count;
    if (i == 3) continue;

    // Row i - 1 is complete: keep its corners that beat all eight neighbours.
    const std::uint8_t *above = scoreRow(i - 2);
    const std::uint8_t *middle = scoreRow(i - 1);
    const std::uint8_t *below = score;
    const int *previous = cornerRow(i - 1);
    const std::uint8_t *allowed = mask ? mask->ptr<std::uint8_t>(i - 1) : nullptr;
    for (int k = 0; k < previous[0]; ++k) {
      const int x = previous[1 + k];
      const int s = middle[x];
      if (s > middle[x - 1] && s > middle[x + 1] && s > above[x - 1] && s > above[x] &&
          s > above[x + 1] && s > below[x - 1] && s > below[x] && s > below[x + 1] &&
          (!allowed || allowed[x])) {
        corners.emplace_back(static_cast<float>(x), static_cast<float>(i - 1), 7.0f, -1.0f,
                             static_cast<float>(s));
      }
    }
  }
}

}  // namespace tracker

QUORVEX_VECTORISED_END
