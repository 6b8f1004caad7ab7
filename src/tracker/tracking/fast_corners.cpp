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
// Columns whose mask is looked at before the pixels in them are scored.
constexpr int BLOCK = 32;

// The circle of radius 3, clockwise from the pixel below the centre.
void circleOffsets(int step, int offsets[CIRCLE]) {
  static const int xy[CIRCLE][2] = {{0, 3},  {1, 3},  {2, 2},  {3, 1},   {3, 0},   {3, -1},
                                    {2, -2}, {1, -3}, {0, -3}, {-1, -3}, {-2, -2}, {-3, -1},
                                    {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};
  for (int k = 0; k < CIRCLE; ++k) offsets[k] = xy[k][0] + xy[k][1] * step;
}

// A pixel's strength is the largest, over the sixteen arcs of nine circle
// pixels, of the least difference along the arc, darker or brighter, taken
// as 0 where it has the other sign. The pixel is a corner where its strength
// exceeds the threshold, and its score, the largest threshold at which it
// stays one, is the strength minus one. Arcs s and s + 1 (s even) share the
// pixels s + 1 .. s + 8, so eight runs of eight serve all sixteen arcs.
// `Ops` gives min and max of ints or of byte vectors: one computation for
// both, so the scalar and the vector paths agree.
template <class Ops>
__attribute__((always_inline)) inline typename Ops::V bestArc(const typename Ops::V d[CIRCLE]) {
  using V = typename Ops::V;
  constexpr int HALF = CIRCLE / 2;
  // Runs of two, four and eight from the odd pixel 2i + 1 on.
  V two[HALF], four[HALF], eight[HALF];
  for (int i = 0; i < HALF; ++i) two[i] = Ops::min(d[2 * i + 1], d[(2 * i + 2) % CIRCLE]);
  for (int i = 0; i < HALF; ++i) four[i] = Ops::min(two[i], two[(i + 1) % HALF]);
  for (int i = 0; i < HALF; ++i) eight[i] = Ops::min(four[i], four[(i + 2) % HALF]);
  V best = Ops::min(eight[0], Ops::max(d[0], d[9]));
  for (int i = 1; i < HALF; ++i) {
    best = Ops::max(best, Ops::min(eight[i], Ops::max(d[2 * i], d[(2 * i + 9) % CIRCLE])));
  }
  return best;
}

// bestArc for the scalar path.
struct Ints {
  using V = int;
  static int min(int a, int b) { return std::min(a, b); }
  static int max(int a, int b) { return std::max(a, b); }
};

// The strength of the pixel at `p`, or 0 where its circle's compass pixels
// already rule out a corner: every arc of nine holds pixel 0 or 8 and pixel 4
// or 12.
int strength(const std::uint8_t *p, const int offsets[], int threshold) {
  const int v = p[0];
  int dark[CIRCLE], bright[CIRCLE];
  for (int k = 0; k < CIRCLE; ++k) {
    const int q = p[offsets[k]];
    dark[k] = std::max(v - q, 0);
    bright[k] = std::max(q - v, 0);
  }
  const int compass =
      std::max(std::min(std::max(dark[0], dark[8]), std::max(dark[4], dark[12])),
               std::min(std::max(bright[0], bright[8]), std::max(bright[4], bright[12])));
  if (compass <= threshold) return 0;
  return std::max(bestArc<Ints>(dark), bestArc<Ints>(bright));
}

#if defined(__SSE2__)
// The widest byte vectors of the build: N pixels at a time.
struct Lanes {
#if defined(__AVX2__)
  using V = __m256i;
  static constexpr int N = 32;
  static V load(const std::uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const V *>(p));
  }
  static void store(std::uint8_t *p, V a) { _mm256_storeu_si256(reinterpret_cast<V *>(p), a); }
  static V splat(int b) { return _mm256_set1_epi8(static_cast<char>(b)); }
  static V min(V a, V b) { return _mm256_min_epu8(a, b); }
  static V max(V a, V b) { return _mm256_max_epu8(a, b); }
  // a - b, or 0 where a <= b.
  static V above(V a, V b) { return _mm256_subs_epu8(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi8(a, b); }
  static V isZero(V a) { return _mm256_cmpeq_epi8(a, _mm256_setzero_si256()); }
  static V either(V a, V b) { return _mm256_or_si256(a, b); }
  // b where a is 0.
  static V unless(V a, V b) { return _mm256_andnot_si256(a, b); }
  static std::uint32_t bits(V a) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(a)); }
#else
  using V = __m128i;
  static constexpr int N = 16;
  static V load(const std::uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const V *>(p)); }
  static void store(std::uint8_t *p, V a) { _mm_storeu_si128(reinterpret_cast<V *>(p), a); }
  static V splat(int b) { return _mm_set1_epi8(static_cast<char>(b)); }
  static V min(V a, V b) { return _mm_min_epu8(a, b); }
  static V max(V a, V b) { return _mm_max_epu8(a, b); }
  static V above(V a, V b) { return _mm_subs_epu8(a, b); }
  static V sub(V a, V b) { return _mm_sub_epi8(a, b); }
  static V isZero(V a) { return _mm_cmpeq_epi8(a, _mm_setzero_si128()); }
  static V either(V a, V b) { return _mm_or_si128(a, b); }
  static V unless(V a, V b) { return _mm_andnot_si128(a, b); }
  static std::uint32_t bits(V a) { return static_cast<std::uint32_t>(_mm_movemask_epi8(a)); }
#endif
  static constexpr std::uint32_t ALL = N == 32 ? ~0u : (1u << N) - 1;
};

// The strengths of the N pixels from `p` on, in saturating bytes, so that
// the differences of the other sign are 0 by themselves. Returns a bit per
// corner and, where there is one, stores the N scores at `score`, 0 where
// there is no corner. With MASKED only pixels with an allowed pixel in their
// 3 x 3 neighbourhood of the `mask` rows above, at and below count.
template <bool MASKED>
__attribute__((always_inline)) inline std::uint32_t scoreLanes(
    const std::uint8_t *p, const int offsets[], Lanes::V threshold,
    const std::uint8_t *const mask[3], int x, std::uint8_t *score) {
  using L = Lanes;
  const L::V v = L::load(p);
  L::V dark[CIRCLE], bright[CIRCLE];
  // The compass pixels first: they rule out most windows for a fraction of
  // the work.
  for (int k = 0; k < CIRCLE; k += 4) {
    const L::V q = L::load(p + offsets[k]);
    dark[k] = L::above(v, q);
    bright[k] = L::above(q, v);
  }
  const L::V compass =
      L::max(L::min(L::max(dark[0], dark[8]), L::max(dark[4], dark[12])),
             L::min(L::max(bright[0], bright[8]), L::max(bright[4], bright[12])));
  if (L::bits(L::isZero(L::above(compass, threshold))) == L::ALL) return 0;
  for (int k = 0; k < CIRCLE; ++k) {
    if (k % 4 == 0) continue;
    const L::V q = L::load(p + offsets[k]);
    dark[k] = L::above(v, q);
    bright[k] = L::above(q, v);
  }
  const L::V best = L::max(bestArc<L>(dark), bestArc<L>(bright));
  L::V none = L::isZero(L::above(best, threshold));
  std::uint32_t corners = ~L::bits(none) & L::ALL;
  if (MASKED && corners != 0) {
    L::V allowed = L::splat(0);
    for (int r = 0; r < 3; ++r) {
      for (int dx = -1; dx <= 1; ++dx) allowed = L::either(allowed, L::load(mask[r] + x + dx));
    }
    none = L::either(none, L::isZero(allowed));
    corners = ~L::bits(none) & L::ALL;
  }
  if (corners != 0) L::store(score, L::unless(none, L::sub(best, L::splat(1))));
  return corners;
}
#endif

// Scores the pixels begin .. end - 1 of `row` (with MASKED only those with an
// allowed pixel in their 3 x 3 neighbourhood of the `mask` rows) and appends
// the corners' columns to `found` after its first `count`; returns the new
// count.
template <bool MASKED>
int scoreSpan(const std::uint8_t *row, const int offsets[], int threshold, int begin, int end,
              const std::uint8_t *const mask[3], std::uint8_t *score, int *found, int count) {
  int x = begin;
#if defined(__SSE2__)
  constexpr int N = Lanes::N;
  const auto record = [&](int from, std::uint32_t corners) {
    for (; corners != 0; corners &= corners - 1) found[count++] = from + __builtin_ctz(corners);
  };
  const Lanes::V t = Lanes::splat(threshold);
  for (; x + N <= end; x += N) {
    record(x, scoreLanes<MASKED>(row + x, offsets, t, mask, x, score + x));
  }
  // The rest through the window that ends with it, where the row holds one;
  // its first columns are scored already (or not needed).
  if (x < end && end - N >= 3) {
    alignas(N) std::uint8_t last[N];
    const int from = end - N, skip = x - from;
    const std::uint32_t corners =
        scoreLanes<MASKED>(row + from, offsets, t, mask, from, last) >> skip;
    if (corners != 0) std::memcpy(score + x, last + skip, static_cast<std::size_t>(end - x));
    record(x, corners);
    x = end;
  }
#endif
  for (; x < end; ++x) {
    const int s = strength(row + x, offsets, threshold);
    if (s <= threshold) continue;
    if (MASKED) {
      int allowed = 0;
      for (int r = 0; r < 3; ++r) allowed |= mask[r][x - 1] | mask[r][x] | mask[r][x + 1];
      if (!allowed) continue;
    }
    found[count++] = x;
    score[x] = static_cast<std::uint8_t>(s - 1);
  }
  return count;
}

// Whether any of the `count` bytes is non-zero: a vector at a time (the
// last one overlapping), else eight bytes.
bool anySet(const std::uint8_t *bytes, int count) {
#if defined(__SSE2__)
  if (count >= Lanes::N) {
    Lanes::V any = Lanes::load(bytes + count - Lanes::N);
    for (int k = 0; k + Lanes::N < count; k += Lanes::N) {
      any = Lanes::either(any, Lanes::load(bytes + k));
    }
    return Lanes::bits(Lanes::isZero(any)) != Lanes::ALL;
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
  int offsets[CIRCLE];
  circleOffsets(static_cast<int>(image.step1()), offsets);

  const std::size_t width = static_cast<std::size_t>(cols);
  scores_.resize(3 * width);
  positions_.resize(3 * (width + 1));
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
      if (!mask) {
        count =
            scoreSpan<false>(row, offsets, threshold, 3, cols - 3, nullptr, score, found + 1, 0);
      } else {
        // A masked pixel may still suppress a neighbour; only pixels with an
        // allowed pixel in their 3 x 3 neighbourhood need a score, and blocks
        // without one (most of the image once tracks cover it) are skipped.
        // Runs of needed blocks are scored in one go.
        const std::uint8_t *const m[3] = {mask->ptr<std::uint8_t>(i - 1),
                                          mask->ptr<std::uint8_t>(i),
                                          mask->ptr<std::uint8_t>(i + 1)};
        const std::uint8_t *any0 = blockAny(i - 1), *any1 = blockAny(i), *any2 = blockAny(i + 1);
        const auto needed = [&](int b) { return (any0[b] | any1[b] | any2[b]) != 0; };
        for (int b = 0; b < blocks; ++b) {
          if (!needed(b)) continue;
          const int x = 3 + b * BLOCK;
          while (b + 1 < blocks && needed(b + 1)) ++b;
          const int end = std::min(3 + (b + 1) * BLOCK, cols - 3);
          count = scoreSpan<true>(row, offsets, threshold, x, end, m, score, found + 1, count);
        }
      }
    }
    found[0] = count;
    if (i == 3) continue;

    // Row i - 1 is complete: keep its corners that beat all eight neighbours.
    // Whether one does is a coin toss, so the survivors are first gathered
    // without branching on it.
    const std::uint8_t *above = scoreRow(i - 2);
    const std::uint8_t *middle = scoreRow(i - 1);
    const std::uint8_t *below = score;
    int *previous = cornerRow(i - 1);
    const std::uint8_t *allowed = mask ? mask->ptr<std::uint8_t>(i - 1) : nullptr;
    const int candidates = previous[0];
    int kept = 0;
    for (int k = 0; k < candidates; ++k) {
      const int x = previous[1 + k];
      const int around = std::max({middle[x - 1], middle[x + 1], above[x - 1], above[x],
                                   above[x + 1], below[x - 1], below[x], below[x + 1]});
      previous[1 + kept] = x;
      kept += (middle[x] > around) & (!allowed || allowed[x] != 0);
    }
    for (int k = 0; k < kept; ++k) {
      const int x = previous[1 + k];
      corners.emplace_back(static_cast<float>(x), static_cast<float>(i - 1), 7.0f, -1.0f,
                           static_cast<float>(middle[x]));
    }
  }
}

}  // namespace tracker

QUORVEX_VECTORISED_END
