#include "tracker/tracking/fast_corners.hpp"

#include <algorithm>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  int x = begin;
  // In bytes: p < v - t is (v - t) - p > 0 with saturation, and p > v + t is
  // p - (v + t) > 0, both false where v - t or v + t leaves 0 .. 255. A pair
  // passes where either difference is positive, all pairs where the least
  // of those is.
#if defined(__AVX2__)
  {
    const __m256i t = _mm256_set1_epi8(static_cast<char>(threshold));
    const __m256i one = _mm256_set1_epi8(1), zero = _mm256_setzero_si256();
    const auto load = [](const std::uint8_t *q) {
      return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
    };
    for (; x + 32 <= end; x += 32) {
      const std::uint8_t *p = row + x;
      const __m256i v = load(p);
      const __m256i low = _mm256_subs_epu8(v, t), high = _mm256_adds_epu8(v, t);
      __m256i dark = _mm256_set1_epi8(-1), bright = dark;
      for (int k = 0; k < 8; ++k) {
        const __m256i a = load(p + offsets[k]), b = load(p + offsets[k + 8]);
        dark = _mm256_min_epu8(
            dark, _mm256_max_epu8(_mm256_subs_epu8(low, a), _mm256_subs_epu8(low, b)));
        bright = _mm256_min_epu8(
            bright, _mm256_max_epu8(_mm256_subs_epu8(a, high), _mm256_subs_epu8(b, high)));
      }
      __m256i pass =
          _mm256_andnot_si256(_mm256_cmpeq_epi8(_mm256_or_si256(dark, bright), zero), one);
      if (MASKED) pass = _mm256_and_si256(pass, load(near + x));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(candidate + x), pass);
    }
  }
#endif
#if defined(__SSE2__)
  {
    const __m128i t = _mm_set1_epi8(static_cast<char>(threshold));
    const __m128i one = _mm_set1_epi8(1), zero = _mm_setzero_si128();
    const auto load = [](const std::uint8_t *q) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
    };
    for (; x + 16 <= end; x += 16) {
      const std::uint8_t *p = row + x;
      const __m128i v = load(p);
      const __m128i low = _mm_subs_epu8(v, t), high = _mm_adds_epu8(v, t);
      __m128i dark = _mm_set1_epi8(-1), bright = dark;
      for (int k = 0; k < 8; ++k) {
        const __m128i a = load(p + offsets[k]), b = load(p + offsets[k + 8]);
        dark = _mm_min_epu8(dark, _mm_max_epu8(_mm_subs_epu8(low, a), _mm_subs_epu8(low, b)));
        bright =
            _mm_min_epu8(bright, _mm_max_epu8(_mm_subs_epu8(a, high), _mm_subs_epu8(b, high)));
      }
      __m128i pass = _mm_andnot_si128(_mm_cmpeq_epi8(_mm_or_si128(dark, bright), zero), one);
      if (MASKED) pass = _mm_and_si128(pass, load(near + x));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(candidate + x), pass);
    }
  }
#endif
  for (; x < end; ++x) {
    const std::uint8_t *p = row + x;
    const int low = p[0] - threshold, high = p[0] + threshold;
    int dark = 1, bright = 1;
    for (int k = 0; k < 8; ++k) {
      const int a = p[offsets[k]], b = p[offsets[k + 8]];
      dark &= (a < low) | (b < low);
      bright &= (a > high) | (b > high);
    }
    const int pass = dark | bright;
    candidate[x] = static_cast<std::uint8_t>(MASKED ? pass & near[x] : pass);
  }
}

// Whether any of the `count` bytes is non-zero: sixteen at a time (the last
// sixteen overlapping), else eight.
bool anySet(const std::uint8_t *bytes, int count) {
#if defined(__SSE2__)
  if (count >= 16) {
    const auto load = [](const std::uint8_t *p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    };
    __m128i any = load(bytes + count - 16);
    for (int k = 0; k + 16 < count; k += 16) any = _mm_or_si128(any, load(bytes + k));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xffff;
  }
#endif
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

// Marks the pixels x .. end - 1 of a row whose 3 x 3 neighbourhood in the
// mask rows above, at and below it holds an allowed pixel; returns whether
// any does.
bool markNear(const std::uint8_t *m0, const std::uint8_t *m1, const std::uint8_t *m2, int x,
              int end, std::uint8_t *near) {
  int any = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  const auto load = [](const std::uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  };
  for (; x + 16 <= end; x += 16) {
    __m128i v = zero;
    for (const std::uint8_t *m : {m0, m1, m2}) {
      v = _mm_or_si128(v, _mm_or_si128(load(m + x - 1), _mm_or_si128(load(m + x), load(m + x + 1))));
    }
    const __m128i empty = _mm_cmpeq_epi8(v, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(near + x), _mm_andnot_si128(empty, one));
    any |= _mm_movemask_epi8(empty) ^ 0xffff;
  }
#endif
  for (; x < end; ++x) {
    const int v = m0[x - 1] | m0[x] | m0[x + 1] | m1[x - 1] | m1[x] | m1[x + 1] | m2[x - 1] |
                  m2[x] | m2[x + 1];
    near[x] = static_cast<std::uint8_t>(v != 0);
    any |= v;
  }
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
  // Read eight bytes at a time.
  candidates_.resize(width + 8);
  if (mask) {
    near_.resize(width);
  }
  // Blocks of columns 3 + b * BLOCK .. with the column on either side: whether
  // a mask row allows any pixel there.
  const int blocks = (cols - 6 + BLOCK - 1) / BLOCK;
  if (mask) {
    blockAny_.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(blocks));
    for (int r = 0; r < rows; ++r) {
      const std::uint8_t *m = mask->ptr<std::uint8_t>(r);
      for (int b = 0; b < blocks; ++b) {
        const int x = 3 + b * BLOCK;
        const int end = std::min(x + BLOCK, cols - 3);
        blockAny_[static_cast<std::size_t>(r * blocks + b)] =
            static_cast<std::uint8_t>(anySet(m + x - 1, end - x + 2));
      }
    }
  }
  const auto blockAny = [&](int r) {
    return blockAny_.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(blocks);
  };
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
      // The full test and the score for the pixels of a block that passed
      // the pair test, in column order.
      const auto scoreBlock = [&](int begin, int end) {
        for (int x = begin; x < end; x += 8) {
          std::uint64_t eight;
          std::memcpy(&eight, candidate + x, sizeof eight);
          if (end - x < 8) eight &= (std::uint64_t{1} << (8 * (end - x))) - 1;
          while (eight != 0) {
            const int k = __builtin_ctzll(eight) >> 3;
            eight &= ~(std::uint64_t{0xff} << (8 * k));
            const std::uint8_t *p = row + x + k;
            if (!hasArc(p, offsets, p[0] - threshold, p[0] + threshold)) continue;
            found[1 + count++] = x + k;
            score[x + k] = static_cast<std::uint8_t>(cornerScore(p, offsets, threshold));
          }
        }
      };
      if (!mask) {
        pairTest<false>(row, offsets, threshold, 3, cols - 3, nullptr, candidate);
        scoreBlock(3, cols - 3);
      } else {
        // A masked pixel may still suppress a neighbour; only pixels with an
        // allowed pixel in their 3 x 3 neighbourhood need a score, and blocks
        // without one (most of the image once tracks cover it) are skipped.
        const std::uint8_t *m0 = mask->ptr<std::uint8_t>(i - 1);
        const std::uint8_t *m1 = mask->ptr<std::uint8_t>(i);
        const std::uint8_t *m2 = mask->ptr<std::uint8_t>(i + 1);
        const std::uint8_t *any0 = blockAny(i - 1), *any1 = blockAny(i), *any2 = blockAny(i + 1);
        std::uint8_t *near = near_.data();
        for (int b = 0; b < blocks; ++b) {
          if (!(any0[b] | any1[b] | any2[b])) continue;
          const int x = 3 + b * BLOCK;
          const int end = std::min(x + BLOCK, cols - 3);
          if (!markNear(m0, m1, m2, x, end, near)) continue;
          pairTest<true>(row, offsets, threshold, x, end, near, candidate);
          scoreBlock(x, end);
        }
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
