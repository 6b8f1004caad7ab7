/*
 * Follows points from one grey image pyramid to the next with pyramidal Lucas-Kanade optical flow,
 * in fixed-point arithmetic. Both public entry points end in `run`, which checks the input, sizes
 * the reusable buffers and picks a row width of 16, 32 or 64 lanes. `trackAll` then walks from the
 * coarsest level to level 0, and `flow` carries the estimate of one level into the next. At a
 * level, `trackLevel` samples a template window and its gradients once per point, then shifts the
 * target window until the step becomes small. `found` starts at 1 and is cleared only at level 0,
 * so a failure on a coarser level is not final.
 */
#include "tracker/tracking/lucas_kanade.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <type_traits>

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

// 14 bits keep a weight of 1.0 at 16384, inside a signed 16-bit lane as the multiply-adds need; at
// 15 bits it would be 32768 and wrap to negative.
constexpr int WEIGHT_BITS = 14;
// The gradient sums are in units of 2^20 (template values carry 5 extra bits).
constexpr float SUM_SCALE = 1.0f / static_cast<float>(1 << 20);
// Equals the widest lane count that `run` can choose. A larger window would not fit in its rows of
// `LANES` values.
constexpr int MAX_WINDOW = 64;

// Rounds half to even, as the processor's conversion does.
inline int roundToInt(float v) {
#if defined(__SSE2__)
  return _mm_cvt_ss2si(_mm_set_ss(v));
#else
  // Rounds by the current rounding mode like the branch above, which by default takes 2.5 to 2 and
  // 3.5 to 4.
  return static_cast<int>(std::lrint(v));
#endif
}

inline int floorToInt(float v) {
  // The cast truncates towards zero, so negative fractions need one less: -1.25 becomes -1 and
  // then -2, while -2.0 stays -2. Truncation alone would give positions left of or above the level
  // a negative fraction.
  const int i = static_cast<int>(v);
  return i - (v < static_cast<float>(i) ? 1 : 0);
}

inline void prefetchLine(const void *address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// The first digit selects the row and the second the column: `w01` belongs to the right neighbour,
// `w10` to the pixel below.
struct Weights {
  int w00, w01, w10, w11;
};

// Bilinear weights of the fractional position (a, b), summing to 2^14.
Weights weightsOf(float a, float b) {
  const float one = static_cast<float>(1 << WEIGHT_BITS);
  Weights w;
  w.w00 = roundToInt((1.0f - a) * (1.0f - b) * one);
  w.w01 = roundToInt(a * (1.0f - b) * one);
  w.w10 = roundToInt((1.0f - a) * b * one);
  // Taking the remainder makes the sum exactly 16384 whatever the rounding did, so a flat area
  // keeps its value. For a = 0.25, b = 0.5 the weights are 6144, 2048, 6144, 2048. The remainder
  // can be -1: with a and b both 0.6 / 16384 the others round to 16383, 1 and 1. Code that packs
  // the weights must therefore keep the sign.
  w.w11 = (1 << WEIGHT_BITS) - w.w00 - w.w01 - w.w10;
  return w;
}

// One level of a pyramid: pointers at pixel (0, 0) and how far around the
// level pixels may be read.
template <typename T>
struct Plane {
  // Borrowed from the matrix, whose pixels must outlive the plane.
  const T *origin = nullptr;
  std::ptrdiff_t step = 0;  // in elements
  int channels = 1;
  int cols = 0, rows = 0;
  // Pixels that exist in memory on each side of the level, inside the larger matrix it was cut
  // from.
  int left = 0, top = 0, right = 0, bottom = 0;
  // With no surroundings in memory: the width of the reflect-101 border the
  // copies make up around the plane.
  int reflected = 0;

  Plane() = default;
  explicit Plane(const cv::Mat &m) : channels(m.channels()), cols(m.cols), rows(m.rows) {
    origin = m.ptr<T>();
    // `step1` counts single channel values, not pixels, so a column index must be multiplied by
    // `channels` while a row index needs only `step`.
    step = static_cast<std::ptrdiff_t>(m.step1());
    cv::Size whole;
    cv::Point offset;
    // A level cut out of a padded matrix finds its padding here. A 100 x 80 level at offset (21,
    // 21) of a 142 x 122 matrix gets 21 on the right (142 - 21 - 100) and 21 at the bottom (122 -
    // 21 - 80).
    m.locateROI(whole, offset);
    left = offset.x;
    top = offset.y;
    right = whole.width - offset.x - m.cols;
    bottom = whole.height - offset.y - m.rows;
  }

  // A plane with nothing around it in memory reads as if surrounded by a
  // reflection `border` wide.
  void reflectIfBare(int border) {
    // Real surroundings on even one side turn the reflection off; `border()` then reports the
    // smallest side, which may be 0.
    if (left == 0 && top == 0 && right == 0 && bottom == 0) reflected = border;
  }

  // How far around the plane pixels may be read, in place or copied.
  int border() const { return reflected > 0 ? reflected : std::min({left, top, right, bottom}); }

  // Whether columns x0 .. x0 + width and rows y0 .. y0 + height (inclusive)
  // can be read in place.
  bool readable(int x0, int y0, int width, int height) const {
    // The reflected border is left out on purpose of the test: it has no memory behind it, so
    // windows touching it must go through `copied`. With 100 columns, nothing to the right and a
    // width of 16, the last accepted `x0` is 83.
    return x0 >= -left && y0 >= -top && x0 + width <= cols + right - 1 &&
           y0 + height <= rows + bottom - 1;
  }

  // Those pixels copied into `out` (coordinates clamped to the readable
  // area, the made-up border included), for a window at the edge; returns
  // the copy's origin and step.
  const T *copied(int x0, int y0, int width, int height, std::vector<T> &out,
                  std::ptrdiff_t &outStep) const {
    // One column and one row more than the window, because bilinear sampling also reads the right
    // and lower neighbours.
    const int w = width + 1, h = height + 1;
    outStep = static_cast<std::ptrdiff_t>(w) * channels;
    // The vector keeps its capacity between calls, so repeated copies rarely allocate. The
    // returned pointer holds only until the same vector is filled again.
    out.resize(static_cast<std::size_t>(outStep * h));
    // Reflect-101 of an index within one reflection of [0, n).
    const auto reflect = [this](int i, int n) {
      // Without a made-up border the clamped index already lies in real memory and is used as it
      // is, even when negative. A plane one pixel wide has nothing to mirror, and the loop below
      // would swing between -1 and 1 for ever. Otherwise, with n = 5, index -2 gives 2 and index 5
      // gives 3; looping covers a border wider than the plane.
      if (reflected == 0 || n == 1) return reflected == 0 ? i : 0;
      while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
      return i;
    };
    // Clamping comes before reflecting. With 80 rows and a reflection of 21, row 105 is first held
    // at 100 and then mirrored to 2 * 79 - 100 = 58.
    for (int y = 0; y < h; ++y) {
      const int sy =
          reflect(std::min(std::max(y0 + y, -top - reflected), rows + bottom + reflected - 1), rows);
      for (int x = 0; x < w; ++x) {
        const int sx = reflect(
            std::min(std::max(x0 + x, -left - reflected), cols + right + reflected - 1), cols);
        for (int c = 0; c < channels; ++c) {
          out[static_cast<std::size_t>(y * outStep + x * channels + c)] =
              origin[sy * step + sx * channels + c];
        }
      }
    }
    return out.data();
  }
};

// Scharr derivatives (x, y interleaved) at one pixel of a level image from
// its rows above, at and below the pixel and the columns left of, at and
// right of it: the values of the derivative images, computed only where a
// template window needs them.
inline void scharrAt(const std::uint8_t *above, const std::uint8_t *here,
                     const std::uint8_t *below, int left, int x, int right, std::int16_t *out) {
  // The weights 3, 10, 3 add up to 16, so a derivative lies within 16 * 255 = 4080 of zero and the
  // narrowing to 16 bits loses nothing. The result is not normalised: a brightness ramp of 1 per
  // pixel gives 32, since the columns compared are two pixels apart.
  const int smoothLeft = 3 * (above[left] + below[left]) + 10 * here[left];
  const int smoothRight = 3 * (above[right] + below[right]) + 10 * here[right];
  out[0] = static_cast<std::int16_t>(smoothRight - smoothLeft);
  out[1] = static_cast<std::int16_t>(3 * (below[left] - above[left] + below[right] - above[right]) +
                                     10 * (below[x] - above[x]));
}

// Pixels 0 .. COLUMNS - 1 of a row whose neighbours all lie inside the level;
// past `used` columns only where a vector computes them anyway (the window's
// lanes past its width are masked out).
template <int COLUMNS>
struct ScharrRow {
  static void compute(const std::uint8_t *above, const std::uint8_t *here,
                      const std::uint8_t *below, std::int16_t *out, int used) {
    // Reads from column -1 to column `used`, so the caller must have checked that both neighbours
    // exist.
    for (int x = 0; x < used; ++x) scharrAt(above, here, below, x - 1, x, x + 1, out + 2 * x);
  }
};

#if defined(__SSE2__)
// Seventeen pixels: sixteen in vectors, the last alone. Sums of at most
// 16 * 255 stay within 16 bits.
template <>
struct ScharrRow<17> {
#if defined(__AVX2__)
  static __m256i widen(const std::uint8_t *p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
  }

  static void compute(const std::uint8_t *above, const std::uint8_t *here,
                      const std::uint8_t *below, std::int16_t *out, int used) {
    // The sixteen vector pixels are computed whatever `used` says, so `out` needs room for them
    // and the rows must be readable from column -1 to 16. `scharrWindow` checks this for the full
    // 17 columns first.
    const __m256i three = _mm256_set1_epi16(3), ten = _mm256_set1_epi16(10);
    const __m256i aboveLeft = widen(above - 1), aboveRight = widen(above + 1);
    const __m256i belowLeft = widen(below - 1), belowRight = widen(below + 1);
    const __m256i smoothLeft =
        _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(aboveLeft, belowLeft), three),
                         _mm256_mullo_epi16(widen(here - 1), ten));
    const __m256i smoothRight =
        _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(aboveRight, belowRight), three),
                         _mm256_mullo_epi16(widen(here + 1), ten));
    const __m256i dx = _mm256_sub_epi16(smoothRight, smoothLeft);
    const __m256i sides = _mm256_add_epi16(_mm256_sub_epi16(belowLeft, aboveLeft),
                                           _mm256_sub_epi16(belowRight, aboveRight));
    // The low half of a 16-bit product is also right for negative differences, and the sum stays
    // within 4080 either way.
    const __m256i dy =
        _mm256_add_epi16(_mm256_mullo_epi16(sides, three),
                         _mm256_mullo_epi16(_mm256_sub_epi16(widen(below), widen(above)), ten));
    // In-lane interleaving gives pixels 0-3, 8-11 and 4-7, 12-15.
    const __m256i low = _mm256_unpacklo_epi16(dx, dy), high = _mm256_unpackhi_epi16(dx, dy);
    // Selector 0x20 joins the lower halves, pixels 0-3 and 4-7; selector 0x31 below joins the
    // upper ones, 8-11 and 12-15.
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                        _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 16),
                        _mm256_permute2x128_si256(low, high, 0x31));
    // The seventeenth column matters only to a window of 16, whose last pixel interpolates towards
    // it. It lands at element 32 because a pixel takes two values.
    if (used > 16) scharrAt(above, here, below, 15, 16, 17, out + 32);
  }
#else
  static __m128i widen(const std::uint8_t *p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                             _mm_setzero_si128());
  }

  static void compute(const std::uint8_t *above, const std::uint8_t *here,
                      const std::uint8_t *below, std::int16_t *out, int used) {
    const __m128i three = _mm_set1_epi16(3), ten = _mm_set1_epi16(10);
    // Two groups of eight pixels. Unpacking within 128 bits keeps them in order, so no permutation
    // is needed here.
    for (int x = 0; x < 16; x += 8) {
      const std::uint8_t *a = above + x, *h = here + x, *b = below + x;
      const __m128i aboveLeft = widen(a - 1), aboveRight = widen(a + 1);
      const __m128i belowLeft = widen(b - 1), belowRight = widen(b + 1);
      const __m128i smoothLeft =
          _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(aboveLeft, belowLeft), three),
                        _mm_mullo_epi16(widen(h - 1), ten));
      const __m128i smoothRight =
          _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(aboveRight, belowRight), three),
                        _mm_mullo_epi16(widen(h + 1), ten));
      const __m128i dx = _mm_sub_epi16(smoothRight, smoothLeft);
      const __m128i sides = _mm_add_epi16(_mm_sub_epi16(belowLeft, aboveLeft),
                                          _mm_sub_epi16(belowRight, aboveRight));
      const __m128i dy = _mm_add_epi16(_mm_mullo_epi16(sides, three),
                                       _mm_mullo_epi16(_mm_sub_epi16(widen(b), widen(a)), ten));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * x), _mm_unpacklo_epi16(dx, dy));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * x + 8), _mm_unpackhi_epi16(dx, dy));
    }
    // As in the wider variant, column 16 is needed only when the window fills all sixteen lanes.
    if (used > 16) scharrAt(above, here, below, 15, 16, 17, out + 32);
  }
#endif
};
#endif

// The derivatives a template window reads: columns x0 .. x0 + LANES and rows
// y0 .. y0 + window of the level, interleaved, into `out`; returns its step.
// Reflect-101 at the level's edges and zero outside it, as the derivative
// images and their zero border hold them.
template <int LANES>
std::ptrdiff_t scharrWindow(const Plane<std::uint8_t> &image, int x0, int y0, int window,
                            std::int16_t *out) {
  constexpr int COLUMNS = LANES + 1;
  // The row step depends on the lane count and not on the window, so `out` must hold 2 * (LANES +
  // 1) * (window + 1) values, the size `run` reserves.
  constexpr std::ptrdiff_t step = 2 * COLUMNS;
  // Lanes past the window are masked out: their derivatives are not read.
  const int used = std::min(COLUMNS, window + 1);
  // Handles a single reflection, which is enough as the callers step just one pixel past an edge:
  // with n = 5, -1 gives 1 and 5 gives 3.
  const auto reflect = [](int i, int n) {
    return n == 1 ? 0 : i < 0 ? -i : i >= n ? 2 * n - 2 - i : i;
  };
  // Columns at or past an edge: their neighbours, or -1 outside the level.
  const bool columnsInside = x0 >= 1 && x0 + COLUMNS < image.cols;
  int left[COLUMNS], right[COLUMNS];
  // The neighbour columns are the same for every row, so they are worked out once.
  if (!columnsInside) {
    for (int c = 0; c < COLUMNS; ++c) {
      const int x = x0 + c;
      const bool inside = x >= 0 && x < image.cols;
      left[c] = inside ? reflect(x - 1, image.cols) : -1;
      right[c] = inside ? reflect(x + 1, image.cols) : -1;
    }
  }
  for (int r = 0; r <= window; ++r) {
    std::int16_t *row = out + r * step;
    const int y = y0 + r;
    // Zero derivatives take rows outside the level out of both the gradient sums and the mismatch,
    // whatever pixel values are sampled there. Leaving early also keeps `reflect` within its
    // one-pixel range.
    if (y < 0 || y >= image.rows) {
      std::fill(row, row + step, static_cast<std::int16_t>(0));
      continue;
    }
    // The neighbour rows are mirrored inside the level even when real padding exists around it, so
    // the derivatives do not depend on what the padding holds.
    const std::uint8_t *above = image.origin + reflect(y - 1, image.rows) * image.step;
    const std::uint8_t *here = image.origin + y * image.step;
    const std::uint8_t *below = image.origin + reflect(y + 1, image.rows) * image.step;
    if (columnsInside) {
      ScharrRow<COLUMNS>::compute(above + x0, here + x0, below + x0, row, used);
      continue;
    }
    for (int c = 0; c < used; ++c) {
      // -1 cannot be a real neighbour, since `reflect` returns indices inside the level for the
      // columns that pass the test above.
      if (left[c] < 0) {
        row[2 * c] = row[2 * c + 1] = 0;
      } else {
        scharrAt(above, here, below, left[c], x0 + c, right[c], row + 2 * c);
      }
    }
  }
  return step;
}

// Fixed-width window rows: `LANES` columns are computed for every row, the
// derivatives of those past the window set to zero so that they add nothing.
template <int LANES>
struct Window {
  // Row sums of products stay within 32 bits up to 16 lanes.
  using RowSum = std::conditional_t<(LANES > 16), std::int64_t, std::int32_t>;

  // Samples the template values and derivatives; returns the gradient sums.
  static void sample(const std::uint8_t *image, std::ptrdiff_t imageStep,
                     const std::int16_t *derivative, std::ptrdiff_t derivativeStep,
                     const Weights &w, int window, std::int16_t *values, std::int16_t *dx,
                     std::int16_t *dy, std::int64_t sums[3]) {
    // Order of the sums: x times x, x times y, y times y. `trackLevel` reads them as a11, a12 and
    // a22.
    sums[0] = sums[1] = sums[2] = 0;
    for (int y = 0; y < window; ++y) {
      // Lanes and rows interpolate towards a neighbour, so LANES + 1 columns and window + 1 rows
      // are read, also where the window is narrower than the lanes. The caller must supply them in
      // place or as a copy.
      const std::uint8_t *s0 = image + y * imageStep;
      const std::uint8_t *s1 = s0 + imageStep;
      const std::int16_t *d0 = derivative + y * derivativeStep;
      const std::int16_t *d1 = d0 + derivativeStep;
      std::int16_t *v = values + y * LANES;
      std::int16_t *gx = dx + y * LANES;
      std::int16_t *gy = dy + y * LANES;
      for (int x = 0; x < LANES; ++x) {
        // Weights of 14 bits shifted down by 9 leave 5 fractional bits: a flat area of 100 gives
        // (1638400 + 256) >> 9 = 3200, which is 100 * 32. The largest value, 255 * 32 = 8160, fits
        // 16 bits.
        v[x] = static_cast<std::int16_t>(
            (s0[x] * w.w00 + s0[x + 1] * w.w01 + s1[x] * w.w10 + s1[x + 1] * w.w11 + (1 << 8)) >>
            9);
        // The source interleaves x and y, so the right neighbour lies two elements on. The full 14
        // bits are shifted out here, which leaves the derivatives in their own units.
        gx[x] = static_cast<std::int16_t>((d0[2 * x] * w.w00 + d0[2 * x + 2] * w.w01 +
                                           d1[2 * x] * w.w10 + d1[2 * x + 2] * w.w11 + (1 << 13)) >>
                                          WEIGHT_BITS);
        gy[x] =
            static_cast<std::int16_t>((d0[2 * x + 1] * w.w00 + d0[2 * x + 3] * w.w01 +
                                       d1[2 * x + 1] * w.w10 + d1[2 * x + 3] * w.w11 + (1 << 13)) >>
                                      WEIGHT_BITS);
      }
      // The template values past the window stay as sampled. Zero derivatives are enough to cancel
      // them here and in `mismatch`, which therefore needs no mask of its own.
      for (int x = window; x < LANES; ++x) gx[x] = gy[x] = 0;
      // With derivatives within 4080, a row of 64 lanes adds at most 64 * 4080 * 4080 =
      // 1065369600, which fits 32 bits. Several such rows would not, hence the 64-bit totals.
      std::int32_t xx = 0, xy = 0, yy = 0;
      for (int x = 0; x < LANES; ++x) {
        xx += gx[x] * gx[x];
        xy += gx[x] * gy[x];
        yy += gy[x] * gy[x];
      }
      sums[0] += xx;
      sums[1] += xy;
      sums[2] += yy;
    }
  }

  // The image difference against the template, weighted by its derivatives.
  static void mismatch(const std::uint8_t *image, std::ptrdiff_t imageStep, const Weights &w,
                       int window, const std::int16_t *values, const std::int16_t *dx,
                       const std::int16_t *dy, std::int64_t &b1, std::int64_t &b2) {
    b1 = b2 = 0;
    for (int y = 0; y < window; ++y) {
      const std::uint8_t *j0 = image + y * imageStep;
      const std::uint8_t *j1 = j0 + imageStep;
      const std::int16_t *v = values + y * LANES;
      const std::int16_t *gx = dx + y * LANES;
      const std::int16_t *gy = dy + y * LANES;
      RowSum r1 = 0, r2 = 0;
      // Runs over the full lane count so that the loop length is a compile-time constant; the
      // lanes past the window multiply by zero.
      for (int x = 0; x < LANES; ++x) {
        // Must round and shift exactly as `sample` does, so that identical pixels at the same
        // fractional position give a difference of exactly 0.
        const int value =
            (j0[x] * w.w00 + j0[x + 1] * w.w01 + j1[x] * w.w10 + j1[x + 1] * w.w11 + (1 << 8)) >> 9;
        const int diff = value - v[x];
        r1 += diff * gx[x];
        r2 += diff * gy[x];
      }
      b1 += r1;
      b2 += r2;
    }
  }
};

#if defined(__SSE2__)
// Sixteen lanes with SSE2 (windows up to 16): bilinear sums as pairwise
// 16-bit multiply-adds. The 32-bit lane sums cannot overflow: a lane adds at
// most 64 products of |difference| <= 8160 and |derivative| <= 4080.
template <>
struct Window<16> {
  // Builds the operand for a multiply-add on interleaved neighbours: values a, b against the pair
  // (low, high) give a * low + b * high in a 32-bit lane. The mask stops the sign bits of a
  // negative `low` from overwriting `high`, and shifting as unsigned keeps a negative `high` well
  // defined.
  static __m128i pairOf(int low, int high) {
    return _mm_set1_epi32(static_cast<int>((static_cast<unsigned>(high) << 16) |
                                           (static_cast<unsigned>(low) & 0xffffu)));
  }

  // Eight bilinear values of 8-bit pixels at x .. x + 7, in units of 2^-5.
  static __m128i values8(const std::uint8_t *r0, const std::uint8_t *r1, __m128i w0, __m128i w1) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(r0)), zero);
    const __m128i b =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(r0 + 1)), zero);
    const __m128i c =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(r1)), zero);
    const __m128i d =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(r1 + 1)), zero);
    const __m128i round = _mm_set1_epi32(1 << 8);
    // Interleaving puts a pixel next to its right neighbour, so one multiply-add forms the upper
    // row's share and a second the lower row's.
    __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), w0),
                               _mm_madd_epi16(_mm_unpacklo_epi16(c, d), w1));
    __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), w0),
                               _mm_madd_epi16(_mm_unpackhi_epi16(c, d), w1));
    lo = _mm_srai_epi32(_mm_add_epi32(lo, round), 9);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, round), 9);
    // The pack saturates, but sampled values end at 8160, so no value is changed.
    return _mm_packs_epi32(lo, hi);
  }

  // Bilinear x and y derivatives of four pixels at x .. x + 3 (interleaved
  // pairs in the source), as two vectors of four 32-bit values.
  static void derivatives4(const std::int16_t *r0, const std::int16_t *r1, __m128i w0, __m128i w1,
                           __m128i &gx, __m128i &gy) {
    // Loading two elements further on gives the right neighbours, x against x and y against y.
    // Four pixels thus read ten values of a row.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r0));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r0 + 2));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r1));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r1 + 2));
    const __m128i round = _mm_set1_epi32(1 << 13);
    // (x, y) of pixels x, x + 1, then of x + 2, x + 3.
    __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), w0),
                               _mm_madd_epi16(_mm_unpacklo_epi16(c, d), w1));
    __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), w0),
                               _mm_madd_epi16(_mm_unpackhi_epi16(c, d), w1));
    lo = _mm_srai_epi32(_mm_add_epi32(lo, round), WEIGHT_BITS);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, round), WEIGHT_BITS);
    // Turns x0 y0 x1 y1 into x0 x1 y0 y1, so that the 64-bit unpacking below can separate the x
    // values from the y values.
    lo = _mm_shuffle_epi32(lo, _MM_SHUFFLE(3, 1, 2, 0));
    hi = _mm_shuffle_epi32(hi, _MM_SHUFFLE(3, 1, 2, 0));
    gx = _mm_unpacklo_epi64(lo, hi);
    gy = _mm_unpackhi_epi64(lo, hi);
  }

  // Widens before adding: a single lane can already come close to the 32-bit limit, so four of
  // them must not be summed in 32 bits.
  static std::int64_t sum(__m128i v) {
    alignas(16) std::int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), v);
    return static_cast<std::int64_t>(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
  }

#if defined(__AVX2__)
  // All sixteen lanes of a row at once: in-lane unpacking and packing keep
  // the pixel order.
  static __m256i pair256(int low, int high) {
    return _mm256_broadcastsi128_si256(pairOf(low, high));
  }

  static __m256i widen16(const std::uint8_t *p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
  }

  // Sixteen bilinear values of 8-bit pixels at x .. x + 15, in units of 2^-5.
  static __m256i values16(const std::uint8_t *r0, const std::uint8_t *r1, __m256i w0, __m256i w1) {
    const __m256i a = widen16(r0), b = widen16(r0 + 1), c = widen16(r1), d = widen16(r1 + 1);
    const __m256i round = _mm256_set1_epi32(1 << 8);
    __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w0),
                                  _mm256_madd_epi16(_mm256_unpacklo_epi16(c, d), w1));
    __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w0),
                                  _mm256_madd_epi16(_mm256_unpackhi_epi16(c, d), w1));
    lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), 9);
    hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), 9);
    // Unpacking left pixels 0-3 and 8-11 in `lo`, 4-7 and 12-15 in `hi`. Packing per half joins
    // 0-3 with 4-7 and 8-11 with 12-15, so the result is in order without a permutation.
    return _mm256_packs_epi32(lo, hi);
  }

  // Bilinear x and y derivatives of eight pixels at x .. x + 7 (interleaved
  // pairs in the source), in order, as 32-bit values.
  static void derivatives8(const std::int16_t *r0, const std::int16_t *r1, __m256i w0, __m256i w1,
                           __m256i &gx, __m256i &gy) {
    const auto load = [](const std::int16_t *p) {
      return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    };
    // Reads eighteen values of a row: eight interleaved pixels and the one to their right.
    const __m256i a = load(r0), b = load(r0 + 2), c = load(r1), d = load(r1 + 2);
    const __m256i round = _mm256_set1_epi32(1 << 13);
    // Per half: (x, y) of pixels 0, 1 and 4, 5; then of 2, 3 and 6, 7.
    __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w0),
                                  _mm256_madd_epi16(_mm256_unpacklo_epi16(c, d), w1));
    __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w0),
                                  _mm256_madd_epi16(_mm256_unpackhi_epi16(c, d), w1));
    lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), WEIGHT_BITS);
    hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), WEIGHT_BITS);
    lo = _mm256_shuffle_epi32(lo, _MM_SHUFFLE(3, 1, 2, 0));
    hi = _mm256_shuffle_epi32(hi, _MM_SHUFFLE(3, 1, 2, 0));
    gx = _mm256_unpacklo_epi64(lo, hi);
    gy = _mm256_unpackhi_epi64(lo, hi);
  }

  // The two halves may be added in 32 bits: over 16 rows a lane collects 32 products, so a pair
  // holds 64, the bound given for this struct.
  static std::int64_t sum256(__m256i v) {
    return sum(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }

  static void sample(const std::uint8_t *image, std::ptrdiff_t imageStep,
                     const std::int16_t *derivative, std::ptrdiff_t derivativeStep,
                     const Weights &w, int window, std::int16_t *values, std::int16_t *dx,
                     std::int16_t *dy, std::int64_t sums[3]) {
    const __m256i w0 = pair256(w.w00, w.w01), w1 = pair256(w.w10, w.w11);
    // All ones where the column index is below `window`, else zero. For a window of 13, lanes 0-12
    // keep their derivatives and 13-15 are cleared.
    const __m256i inside =
        _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<short>(window)),
                           _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    __m256i s11 = _mm256_setzero_si256(), s12 = s11, s22 = s11;
    for (int y = 0; y < window; ++y) {
      const std::uint8_t *s0 = image + y * imageStep;
      const std::int16_t *d0 = derivative + y * derivativeStep;
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(values + y * 16),
                          values16(s0, s0 + imageStep, w0, w1));
      __m256i x0, y0, x1, y1;
      derivatives8(d0, d0 + derivativeStep, w0, w1, x0, y0);
      // Sixteen elements on are eight pixels, so `x0` and `y0` hold pixels 0-7, `x1` and `y1`
      // pixels 8-15.
      derivatives8(d0 + 16, d0 + derivativeStep + 16, w0, w1, x1, y1);
      // Packing interleaves the halves: put the quarters back in order.
      const __m256i gx = _mm256_and_si256(
          _mm256_permute4x64_epi64(_mm256_packs_epi32(x0, x1), _MM_SHUFFLE(3, 1, 2, 0)), inside);
      const __m256i gy = _mm256_and_si256(
          _mm256_permute4x64_epi64(_mm256_packs_epi32(y0, y1), _MM_SHUFFLE(3, 1, 2, 0)), inside);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(dx + y * 16), gx);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(dy + y * 16), gy);
      // The multiply-add sums two neighbouring products into a 32-bit lane, two per lane and row.
      // The pairing does not matter as the lanes are added up in the end.
      s11 = _mm256_add_epi32(s11, _mm256_madd_epi16(gx, gx));
      s12 = _mm256_add_epi32(s12, _mm256_madd_epi16(gx, gy));
      s22 = _mm256_add_epi32(s22, _mm256_madd_epi16(gy, gy));
    }
    sums[0] = sum256(s11);
    sums[1] = sum256(s12);
    sums[2] = sum256(s22);
  }

  static void mismatch(const std::uint8_t *image, std::ptrdiff_t imageStep, const Weights &w,
                       int window, const std::int16_t *values, const std::int16_t *dx,
                       const std::int16_t *dy, std::int64_t &b1, std::int64_t &b2) {
    const __m256i w0 = pair256(w.w00, w.w01), w1 = pair256(w.w10, w.w11);
    __m256i r1 = _mm256_setzero_si256(), r2 = r1;
    const auto load = [](const std::int16_t *p) {
      return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    };
    for (int y = 0; y < window; ++y) {
      const std::uint8_t *j0 = image + y * imageStep;
      // Both operands lie between 0 and 8160, so the 16-bit subtraction cannot wrap.
      const __m256i diff =
          _mm256_sub_epi16(values16(j0, j0 + imageStep, w0, w1), load(values + y * 16));
      // `dx` and `dy` were masked when `sample` stored them, so columns past the window add
      // nothing here.
      r1 = _mm256_add_epi32(r1, _mm256_madd_epi16(diff, load(dx + y * 16)));
      r2 = _mm256_add_epi32(r2, _mm256_madd_epi16(diff, load(dy + y * 16)));
    }
    b1 = sum256(r1);
    b2 = sum256(r2);
  }
#else
  static void sample(const std::uint8_t *image, std::ptrdiff_t imageStep,
                     const std::int16_t *derivative, std::ptrdiff_t derivativeStep,
                     const Weights &w, int window, std::int16_t *values, std::int16_t *dx,
                     std::int16_t *dy, std::int64_t sums[3]) {
    const __m128i w0 = pairOf(w.w00, w.w01), w1 = pairOf(w.w10, w.w11);
    const __m128i limit = _mm_set1_epi16(static_cast<short>(window));
    // The same column mask as in the wider variant, split into one vector for each half of the
    // row.
    const __m128i inside[2] = {
        _mm_cmplt_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), limit),
        _mm_cmplt_epi16(_mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15), limit)};
    __m128i s11 = _mm_setzero_si128(), s12 = s11, s22 = s11;
    for (int y = 0; y < window; ++y) {
      const std::uint8_t *s0 = image + y * imageStep;
      const std::int16_t *d0 = derivative + y * derivativeStep;
      for (int half = 0; half < 2; ++half) {
        const int x = 8 * half;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(values + y * 16 + x),
                         values8(s0 + x, s0 + imageStep + x, w0, w1));
        __m128i x0, y0, x1, y1;
        derivatives4(d0 + 2 * x, d0 + derivativeStep + 2 * x, w0, w1, x0, y0);
        // Eight elements on are four pixels: the two calls together cover the eight pixels of this
        // half.
        derivatives4(d0 + 2 * x + 8, d0 + derivativeStep + 2 * x + 8, w0, w1, x1, y1);
        const __m128i gx = _mm_and_si128(_mm_packs_epi32(x0, x1), inside[half]);
        const __m128i gy = _mm_and_si128(_mm_packs_epi32(y0, y1), inside[half]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dx + y * 16 + x), gx);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dy + y * 16 + x), gy);
        s11 = _mm_add_epi32(s11, _mm_madd_epi16(gx, gx));
        s12 = _mm_add_epi32(s12, _mm_madd_epi16(gx, gy));
        s22 = _mm_add_epi32(s22, _mm_madd_epi16(gy, gy));
      }
    }
    sums[0] = sum(s11);
    sums[1] = sum(s12);
    sums[2] = sum(s22);
  }

  static void mismatch(const std::uint8_t *image, std::ptrdiff_t imageStep, const Weights &w,
                       int window, const std::int16_t *values, const std::int16_t *dx,
                       const std::int16_t *dy, std::int64_t &b1, std::int64_t &b2) {
    const __m128i w0 = pairOf(w.w00, w.w01), w1 = pairOf(w.w10, w.w11);
    __m128i r1 = _mm_setzero_si128(), r2 = r1;
    for (int y = 0; y < window; ++y) {
      const std::uint8_t *j0 = image + y * imageStep;
      for (int x = 0; x < 16; x += 8) {
        // Nine pixels of both rows are read per half, so the second half reaches column 16, the
        // extra column the caller provides.
        const __m128i v = values8(j0 + x, j0 + imageStep + x, w0, w1);
        const std::ptrdiff_t at = y * 16 + x;
        const __m128i diff =
            _mm_sub_epi16(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(values + at)));
        r1 = _mm_add_epi32(
            r1, _mm_madd_epi16(diff, _mm_loadu_si128(reinterpret_cast<const __m128i *>(dx + at))));
        r2 = _mm_add_epi32(
            r2, _mm_madd_epi16(diff, _mm_loadu_si128(reinterpret_cast<const __m128i *>(dy + at))));
      }
    }
    b1 = sum(r1);
    b2 = sum(r2);
  }
#endif
};
#endif

// Working memory for one call. The pointers lead into buffers sized by `run` beforehand, while the
// two vectors are references because `Plane::copied` resizes them to fit.
struct Scratch {
  std::int16_t *values, *dx, *dy;
  std::int16_t *gradients;
  std::vector<std::uint8_t> &bytes;
  std::vector<std::int16_t> &shorts;
};

// `previous` and `next` hold level images only, or each level image followed
// by its derivatives (`withDerivatives`).
template <int LANES>
void trackLevel(const std::vector<cv::Mat> &previous, const std::vector<cv::Mat> &next,
                bool withDerivatives, int level, int maxLevel, const Feature::Point *points,
                Feature::Point *flow, unsigned char *found, std::size_t count,
                bool useInitialFlow, const LucasKanade::Settings &settings, int iterations,
                double epsilon2, Scratch &scratch) {
  using Kernel = Window<LANES>;
  // With derivatives a level takes two entries: level 2 has its image at index 4 and its
  // derivatives at index 5.
  const std::size_t stride = withDerivatives ? 2 : 1;
  Plane<std::uint8_t> image(previous[stride * static_cast<std::size_t>(level)]);
  Plane<std::int16_t> derivative;
  if (withDerivatives) derivative = Plane<std::int16_t>(previous[2 * static_cast<std::size_t>(level) + 1]);
  Plane<std::uint8_t> target(next[stride * static_cast<std::size_t>(level)]);
  // Only the images get a made-up border. Derivative planes given by the caller must bring a real
  // one at least `window` wide, or the check below refuses them.
  if (settings.reflectedBorder > 0) {
    image.reflectIfBare(settings.reflectedBorder);
    target.reflectIfBare(settings.reflectedBorder);
  }
  const int window = settings.window;
  // Accepted windows start between -window and the last column or row, and interpolation reads
  // `window` pixels further. A border of `window` therefore holds each pixel that counts; only
  // masked lanes can reach beyond it, where a clamped value does no harm.
  int border = std::min(image.border(), target.border());
  if (withDerivatives) border = std::min(border, derivative.border());
  if (border < window) {
    util::throwError("Optical flow needs pyramid levels with a border of %d pixels.", window);
  }
  // Distance from the window's first pixel to its centre: 10 for a window of 21, 7.5 for one of
  // 16. It is subtracted to get from a point to its window corner and added to get back.
  const float half = static_cast<float>(window - 1) * 0.5f;
  const float scale = static_cast<float>(1.0 / (1 << level));
  const float minEigenvalue = static_cast<float>(settings.minEigenvalue);
  // The 2 belongs to the eigenvalue formula below, and the squared window turns the sum into a
  // mean per pixel, so `minEigenvalue` means the same for different window sizes.
  const float area2 = static_cast<float>(2 * window * window);

  // The windows of a point are scattered over images that have mostly left
  // the cache since the last frame: ask for the rows of
  // the points a few ahead.
  const auto prefetch = [&](std::size_t k) {
    // The warm-up loop and the last few points ask for indices past the end.
    if (k >= count) return;
    const int x = floorToInt(points[k].x * scale - half);
    const int y = floorToInt(points[k].y * scale - half);
    if (!withDerivatives) {
      // The rows above and below feed the derivatives.
      if (!image.readable(x - 1, y - 1, LANES + 2, window + 2)) return;
      for (int r = -1; r <= window + 1; ++r) prefetchLine(image.origin + (y + r) * image.step + x);
      return;
    }
    // Windows that are not fully in memory will be read as copies, so no address is formed for
    // them.
    if (!image.readable(x, y, LANES, window) || !derivative.readable(x, y, LANES, window)) return;
    for (int r = 0; r <= window; ++r) {
      const std::int16_t *d = derivative.origin + (y + r) * derivative.step + 2 * x;
      prefetchLine(d);
      // The last element of a row of LANES + 1 interleaved pairs, as the row may spread over more
      // than one cache line.
      prefetchLine(d + 2 * LANES + 1);
      prefetchLine(image.origin + (y + r) * image.step + x);
    }
  };
  constexpr std::size_t AHEAD = 4;
  // Covers the first four points, for which no earlier iteration could ask.
  for (std::size_t k = 0; k < AHEAD; ++k) prefetch(k);
  for (std::size_t i = 0; i < count; ++i) {
    prefetch(i + AHEAD);
    float px = points[i].x * scale, py = points[i].y * scale;
    float nx, ny;
    // The coarsest level starts from the caller's guess scaled down to it, or from the point's own
    // position; the finer ones double the result of the level before. With `maxLevel` 2, x = 100
    // starts at 25; a result of 26 there enters level 1 as 52, and if unchanged, level 0 as 104.
    if (level == maxLevel) {
      nx = useInitialFlow ? flow[i].x * scale : px;
      ny = useInitialFlow ? flow[i].y * scale : py;
    } else {
      nx = flow[i].x * 2.0f;
      ny = flow[i].y * 2.0f;
    }
    // Stored before any test can skip the point, so that `flow` is in this level's coordinates
    // even then. Otherwise the next level would double a value of the wrong scale.
    flow[i] = {nx, ny};

    px -= half;
    py -= half;
    const int ix = floorToInt(px);
    const int iy = floorToInt(py);
    // Skips a window that no longer touches the level. On a coarser level the point just keeps its
    // guess and gets another chance on the finer one; at level 0 it is lost.
    if (ix < -window || ix >= image.cols || iy < -window || iy >= image.rows) {
      if (level == 0) found[i] = 0;
      continue;
    }
    Weights w = weightsOf(px - static_cast<float>(ix), py - static_cast<float>(iy));
    // A window reaching past the readable area reads a clamped copy.
    const std::uint8_t *pixels = image.origin + iy * image.step + ix;
    std::ptrdiff_t pixelStep = image.step;
    if (!image.readable(ix, iy, LANES, window)) {
      // The same vector later receives copies of the target window. That is sound because `sample`
      // has consumed this copy before the first iteration begins.
      pixels = image.copied(ix, iy, LANES, window, scratch.bytes, pixelStep);
    }
    const std::int16_t *gradients = scratch.gradients;
    std::ptrdiff_t gradientStep = 0;
    if (!withDerivatives) {
      // Calculates the derivatives from the level image just for this window, in the layout
      // `sample` expects of a derivative plane.
      gradientStep = scharrWindow<LANES>(image, ix, iy, window, scratch.gradients);
    } else if (derivative.readable(ix, iy, LANES, window)) {
      gradients = derivative.origin + iy * derivative.step + 2 * ix;
      gradientStep = derivative.step;
    } else {
      gradients = derivative.copied(ix, iy, LANES, window, scratch.shorts, gradientStep);
    }
    std::int64_t sums[3];
    // Done once per point and level: the iterations move only the target window and reuse these
    // values, derivatives and sums.
    Kernel::sample(pixels, pixelStep, gradients, gradientStep, w, window, scratch.values,
                   scratch.dx, scratch.dy, sums);
    const float a11 = static_cast<float>(sums[0]) * SUM_SCALE;
    const float a12 = static_cast<float>(sums[1]) * SUM_SCALE;
    const float a22 = static_cast<float>(sums[2]) * SUM_SCALE;
    // Determinant of the symmetric matrix [a11 a12; a12 a22], which the iterations invert to solve
    // for the step.
    float determinant = a11 * a22 - a12 * a12;
    // The smaller eigenvalue is (trace - root) / 2, averaged over the window. For a11 = 8, a12 =
    // 0, a22 = 2 the root is 6, which gives 4 / (2 * window * window).
    const float minEig =
        (a22 + a11 - std::sqrt((a11 - a22) * (a11 - a22) + 4.0f * a12 * a12)) / area2;
    // A flat patch, or one crossed by a single straight edge, has a smaller eigenvalue near zero
    // and cannot fix the motion in both directions. The determinant test also guards the division
    // that follows.
    if (minEig < minEigenvalue || determinant < FLT_EPSILON) {
      if (level == 0) found[i] = 0;
      continue;
    }
    const float inverse = 1.0f / determinant;

    nx -= half;
    ny -= half;
    float previousX = 0.0f, previousY = 0.0f;
    // With zero iterations `flow` keeps the starting estimate stored above, and `found` is not
    // touched here.
    for (int j = 0; j < iterations; ++j) {
      const int jx = floorToInt(nx);
      const int jy = floorToInt(ny);
      // The estimate has drifted until its window misses the target. `flow` keeps the last
      // position reached, and only level 0 marks the point as lost.
      if (jx < -window || jx >= target.cols || jy < -window || jy >= target.rows) {
        if (level == 0) found[i] = 0;
        break;
      }
      // The template's weights are no longer needed, so `w` now serves the target position, whose
      // fraction changes from step to step.
      w = weightsOf(nx - static_cast<float>(jx), ny - static_cast<float>(jy));
      std::int64_t b1 = 0, b2 = 0;
      if (target.readable(jx, jy, LANES, window)) {
        Kernel::mismatch(target.origin + jy * target.step + jx, target.step, w, window,
                         scratch.values, scratch.dx, scratch.dy, b1, b2);
      } else {
        std::ptrdiff_t step = 0;
        const std::uint8_t *pixels = target.copied(jx, jy, LANES, window, scratch.bytes, step);
        Kernel::mismatch(pixels, step, w, window, scratch.values, scratch.dx, scratch.dy, b1, b2);
      }
      const float fb1 = static_cast<float>(b1) * SUM_SCALE;
      const float fb2 = static_cast<float>(b2) * SUM_SCALE;
      // Solves the 2 x 2 system with the sign turned, as the mismatch is target minus template.
      // With a12 = 0 it reduces to -fb1 / a11: a gradient of 32 and a difference of -32 at each
      // pixel give a step of +1. Sampled values and Scharr derivatives both carry a factor of 32,
      // so the scales cancel and the step is in pixels of this level.
      const float deltaX = (a12 * fb2 - a22 * fb1) * inverse;
      const float deltaY = (a12 * fb1 - a11 * fb2) * inverse;
      nx += deltaX;
      ny += deltaY;
      // Written back in every iteration, so each way out of the loop leaves the newest position,
      // moved from the window corner to its centre.
      flow[i] = {nx + half, ny + half};
      // Compares squared lengths, which saves a square root. The update is applied before the
      // test, so the final small step is included.
      if (static_cast<double>(deltaX) * deltaX + static_cast<double>(deltaY) * deltaY <= epsilon2) {
        break;
      }
      // Oscillating between two positions: settle in the middle.
      if (j > 0 && std::abs(deltaX + previousX) < 0.01f && std::abs(deltaY + previousY) < 0.01f) {
        // Steps of +0.3 and then -0.3 add up to 0, under the 0.01 limit; taking back half of the
        // last one leaves the point 0.15 from either end.
        flow[i].x -= deltaX * 0.5f;
        flow[i].y -= deltaY * 0.5f;
        break;
      }
      previousX = deltaX;
      previousY = deltaY;
    }
  }
}

template <int LANES>
void trackAll(const std::vector<cv::Mat> &previous, const std::vector<cv::Mat> &next,
              bool withDerivatives, int maxLevel, const Feature::Point *points,
              Feature::Point *flow, unsigned char *found, std::size_t count, bool useInitialFlow,
              const LucasKanade::Settings &settings, Scratch &scratch) {
  // Limits the work per point and level. With an epsilon of 0, the iterations end early only on a
  // step of exactly zero, on an oscillation or when the window leaves the target.
  const int iterations = std::min(std::max(settings.iterations, 0), 100);
  const double epsilon = std::min(std::max(settings.epsilon, 0.0), 10.0);
  // The order must run down to 0: a level takes its start from what the coarser one left in
  // `flow`, and level 0 alone decides `found`.
  for (int level = maxLevel; level >= 0; --level) {
    trackLevel<LANES>(previous, next, withDerivatives, level, maxLevel, points, flow, found, count,
                      useInitialFlow, settings, iterations, epsilon * epsilon, scratch);
  }
}

}  // namespace

void LucasKanade::track(const std::vector<cv::Mat> &previous, const std::vector<cv::Mat> &next,
                        const Feature::Point *points, Feature::Point *flow, unsigned char *found,
                        std::size_t count, bool useInitialFlow, const Settings &settings) {
  // The sizes are tested first so that `previous[1]` exists. Only the derivatives of `previous`
  // are looked at, since the template alone needs them; `next` must still have the two-entry
  // layout because its levels are indexed the same way.
  if (previous.size() < 2 || next.size() < 2 || previous[1].type() != CV_16SC2) {
    util::throwError("Optical flow needs pyramids of grey levels with their derivatives.");
  }
  run(previous, next, true, points, flow, found, count, useInitialFlow, settings);
}

void LucasKanade::trackImages(const std::vector<cv::Mat> &previous,
                              const std::vector<cv::Mat> &next, const Feature::Point *points,
                              Feature::Point *flow, unsigned char *found, std::size_t count,
                              bool useInitialFlow, const Settings &settings) {
  // Takes level images only; the derivatives are computed window by window while tracking.
  run(previous, next, false, points, flow, found, count, useInitialFlow, settings);
}

void LucasKanade::run(const std::vector<cv::Mat> &previous, const std::vector<cv::Mat> &next,
                      bool withDerivatives, const Feature::Point *points, Feature::Point *flow,
                      unsigned char *found, std::size_t count, bool useInitialFlow,
                      const Settings &settings) {
  const int window = settings.window;
  // Comes before the lane choice below, which would give a window above 64 rows that are too short
  // for it.
  if (window < 3 || window > MAX_WINDOW) {
    util::throwError("Optical flow window %d is outside 3 to %d.", window, MAX_WINDOW);
  }
  const std::size_t stride = withDerivatives ? 2 : 1;
  // The empty tests stand first because the others read element 0. The last one keeps a `previous`
  // pyramid with interleaved derivatives from being read as if its second entry were a level.
  if (previous.empty() || next.empty() || previous[0].type() != CV_8UC1 ||
      next[0].type() != CV_8UC1 || (!withDerivatives && previous.size() > 1 &&
                                    previous[1].type() != CV_8UC1)) {
    util::throwError("Optical flow needs pyramids of grey levels%s.",
                     withDerivatives ? " with their derivatives" : "");
  }
  // Points are taken as found until level 0 says otherwise.
  std::fill(found, found + count, static_cast<unsigned char>(1));
  if (count == 0) return;
  // Uses only levels present in both pyramids: 8 and 6 entries with derivatives make min(8, 6) / 2
  // = 3 levels, so `maxLevel` ends up between 0 and 2.
  const int levels = static_cast<int>(std::min(previous.size(), next.size()) / stride);
  const int maxLevel = std::min(std::max(settings.maxLevel, 0), levels - 1);

  // Rounds the window up to a supported row width: 21 runs with 32 lanes, of which 11 are masked.
  const int lanes = window <= 16 ? 16 : window <= 32 ? 32 : 64;
  const std::size_t plane = static_cast<std::size_t>(lanes * window);
  // One buffer holds three planes: values, x and y derivatives. For a window of 21 a plane is 32 *
  // 21 = 672 values. The buffers only grow, so later calls with the same or a smaller need do not
  // allocate.
  if (patch_.size() < 3 * plane) patch_.resize(3 * plane);
  const std::size_t gradients = static_cast<std::size_t>(2 * (lanes + 1) * (window + 1));
  if (gradients_.size() < gradients) gradients_.resize(gradients);
  // Must follow the resizes above, as growing a vector can move its storage and leave earlier
  // pointers dangling.
  Scratch scratch{patch_.data(), patch_.data() + plane, patch_.data() + 2 * plane,
                  gradients_.data(), bytes_, shorts_};
  // Turns the runtime width into a template argument, so that the row loops have a fixed length
  // and 16 lanes can select the hand-written SSE2 or AVX2 kernels.
  switch (lanes) {
    case 16:
      trackAll<16>(previous, next, withDerivatives, maxLevel, points, flow, found, count,
                   useInitialFlow, settings, scratch);
      break;
    case 32:
      trackAll<32>(previous, next, withDerivatives, maxLevel, points, flow, found, count,
                   useInitialFlow, settings, scratch);
      break;
    default:
      trackAll<64>(previous, next, withDerivatives, maxLevel, points, flow, found, count,
                   useInitialFlow, settings, scratch);
      break;
  }
}

}  // namespace tracker

QUORVEX_VECTORISED_END
