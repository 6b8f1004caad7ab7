/*
 * Precomputes, for each target pixel, which source pixel it reads and with what weights, then
 * warps images by walking that table. build calls the mapping function and fills the table row by
 * row; remap checks that the table matches the target size and picks a loop specialised for the
 * pixel size, interpolation and masking. The loops trust the table: an entry that names a source
 * pixel lies inside the source, and a neighbour outside it has weight 0. Source images passed to
 * remap must therefore have the size given to build.
 */
#include "util/image_remap.hpp"

#include <cstring>
#include <vector>

#include "util/logging.hpp"

namespace util {
namespace {

// Cannot clash with a real column: sizes are capped at 65535, so the last column is at most 65534.
constexpr std::uint16_t NO_SOURCE = 0xFFFF;

#pragma pack(push, 1)
struct RemapEntry {
  std::uint16_t x;  // source column, NO_SOURCE when the target pixel has no source
  std::uint16_t y;  // source row
  // Bilinear weights of (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1);
  // they sum to 255 when interpolating and are all 0 otherwise.
  std::uint8_t weights[4];
};
#pragma pack(pop)
static_assert(sizeof(RemapEntry) == 8, "8 bytes per target pixel");

class ImageRemapImpl final : public ImageRemap {
 public:
  void build(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
             const MappingFunction &mapping, bool interpolateFlag, bool cornerCoordinates) final {
    interpolate = interpolateFlag;
    srcWidth = sourceWidth;
    srcHeight = sourceHeight;
    tgtWidth = targetWidth;
    tgtHeight = targetHeight;
    // Cleared before the size checks, so a rebuild that throws does not leave the old table beside
    // the new sizes.
    table.clear();
    if (srcWidth > MAX_SIZE || srcHeight > MAX_SIZE) {
      throwError("Source image is too large (%dx%d). Maximum=%d", srcWidth, srcHeight, MAX_SIZE);
    }
    if (tgtWidth > MAX_SIZE || tgtHeight > MAX_SIZE) {
      throwError("Target image is too large (%dx%d). Maximum=%d", tgtWidth, tgtHeight, MAX_SIZE);
    }
    if (srcWidth < 0 || srcHeight < 0 || tgtWidth < 0 || tgtHeight < 0) {
      throwError("Invalid remap size: source %dx%d, target %dx%d", srcWidth, srcHeight, tgtWidth,
                 tgtHeight);
    }

    table.reserve(static_cast<size_t>(tgtWidth) * static_cast<size_t>(tgtHeight));
    const float w = static_cast<float>(srcWidth);
    const float h = static_cast<float>(srcHeight);
    for (int y = 0; y < tgtHeight; ++y) {
      for (int x = 0; x < tgtWidth; ++x) {
        Point p = mapping(x, y);
        RemapEntry e{NO_SOURCE, 0, {0, 0, 0, 0}};
        if (!interpolate) {
          // Casting truncates, so centre coordinates are shifted by half a pixel to round to the
          // nearest one: 2.6 becomes 3.1 and selects column 3. Corner coordinates already truncate
          // to the right pixel.
          if (!cornerCoordinates) {
            p.x += 0.5f;
            p.y += 0.5f;
          }
          // Written so that NaN positions fall outside.
          if (p.x >= 0.0f && p.x < w && p.y >= 0.0f && p.y < h) {
            e.x = static_cast<std::uint16_t>(p.x);
            e.y = static_cast<std::uint16_t>(p.y);
          }
        } else {
          // Blending works between pixel centres, so corner coordinates are shifted the other way:
          // 3.0 becomes 2.5, halfway between columns 2 and 3.
          if (cornerCoordinates) {
            p.x -= 0.5f;
            p.y -= 0.5f;
          }
          if (p.x >= 0.0f && p.x < w && p.y >= 0.0f && p.y < h) {
            const int x0 = static_cast<int>(p.x);
            const int y0 = static_cast<int>(p.y);
            const float fx = p.x - static_cast<float>(x0);
            const float fy = p.y - static_cast<float>(y0);
            e.x = static_cast<std::uint16_t>(x0);
            e.y = static_cast<std::uint16_t>(y0);
            for (int k = 0; k < 2; ++k) {
              const float l = k == 0 ? 1.0f - fy : fy;
              // A neighbour below the last row keeps weight 0, which later stops remap from
              // reading it; the column tests do the same at the right edge.
              if (y0 + k >= srcHeight) continue;
              if (x0 < srcWidth) {
                e.weights[2 * k] = static_cast<std::uint8_t>((1.0f - fx) * l * 255.0f);
              }
              if (x0 + 1 < srcWidth) {
                e.weights[2 * k + 1] = static_cast<std::uint8_t>(l * fx * 255.0f);
              }
            }
            // The top-left pixel takes the truncation loss and the share of
            // any missing neighbour.
            const int others = e.weights[1] + e.weights[2] + e.weights[3];
            // With fx = fy = 0.5 each share is 63.75 and truncates to 63, so the others total 189
            // and this weight becomes 66.
            e.weights[0] = static_cast<std::uint8_t>(std::max(0, 255 - others));
          }
        }
        // Row-major order: the entry for (x, y) sits at y * tgtWidth + x, the position apply uses
        // for the output pixel.
        table.push_back(e);
      }
    }
  }

  void remap(const std::uint8_t *source, int channels, int bytesPerChannel, std::uint8_t *target,
             std::uint8_t *validity, const std::uint8_t *sourceMask) const final {
    // Interpolation is defined for 8-bit channels only.
    QUORVEX_ASSERT(!interpolate || bytesPerChannel == 1);
    // Plain copying depends only on the pixel's total size, so two 16-bit channels and four 8-bit
    // ones share the 4-byte loop.
    const int bytesPerPixel = channels * bytesPerChannel;
    // A failed build leaves an empty table that must not be read.
    QUORVEX_ASSERT(table.size() == static_cast<size_t>(tgtWidth < 0 ? 0 : tgtWidth) *
                                       static_cast<size_t>(tgtHeight < 0 ? 0 : tgtHeight));
    switch (bytesPerPixel) {
      case 1:
        dispatch<1>(source, target, validity, sourceMask);
        break;
      case 2:
        dispatch<2>(source, target, validity, sourceMask);
        break;
      case 3:
        dispatch<3>(source, target, validity, sourceMask);
        break;
      case 4:
        dispatch<4>(source, target, validity, sourceMask);
        break;
      default:
        throwError("unsupported bytes per pixel");
    }
  }

 private:
  template <int B>
  void dispatch(const std::uint8_t *source, std::uint8_t *target, std::uint8_t *validity,
                const std::uint8_t *mask) const {
    // Without interpolation a pixel has one source, and the validity test in apply already
    // consults the mask for it, so no masked variant is needed.
    if (!interpolate) {
      apply<B, false, false>(source, target, validity, mask);
    } else if (mask == nullptr) {
      apply<B, true, false>(source, target, validity, mask);
    } else {
      apply<B, true, true>(source, target, validity, mask);
    }
  }

  template <int B, bool INTERPOLATE, bool MASKED>
  void apply(const std::uint8_t *source, std::uint8_t *target, std::uint8_t *validity,
             const std::uint8_t *mask) const {
    // Locals: stores through the byte pointers could otherwise alias the
    // table's members and force reloads.
    const RemapEntry *entries = table.data();
    const size_t count = table.size();
    const size_t w = static_cast<size_t>(srcWidth);
    for (size_t pos = 0; pos < count; ++pos) {
      const RemapEntry e = entries[pos];
      std::uint8_t *out = target + pos * B;
      // For an entry without a source this index is meaningless; the test below checks NO_SOURCE
      // before it reads the mask.
      const size_t s = static_cast<size_t>(e.y) * w + e.x;
      const bool valid = e.x != NO_SOURCE && (mask == nullptr || mask[s] != 0);
      if (validity != nullptr) validity[pos] = valid ? 1 : 0;
      if (!valid) {
        std::memset(out, 0, B);
        continue;
      }
      if (!INTERPOLATE) {
        std::memcpy(out, source + s * B, B);
        continue;
      }
      // 16 bits are enough: weights total at most 255, so a sum reaches at most 255 * 255 = 65025.
      std::uint16_t sums[B] = {};
      if (MASKED) {
        const size_t neighbours[4] = {s, s + 1, s + w, s + w + 1};
        for (int n = 0; n < 4; ++n) {
          const std::uint16_t weight = e.weights[n];
          const size_t si = neighbours[n];
          // The weight is tested first because a neighbour with weight 0 may lie outside the mask
          // as well as the image.
          if (weight == 0 || mask[si] == 0) continue;
          const std::uint8_t *in = source + si * B;
          for (int c = 0; c < B; ++c) {
            sums[c] = static_cast<std::uint16_t>(sums[c] + weight * in[c]);
          }
        }
      } else {
        // A zero weight may belong to a neighbour outside the source: its
        // term reads (x0, y0) instead, without a branch, and adds 0.
        const std::uint8_t *p = source + s * B;
        const size_t o1 = e.weights[1] != 0 ? B : 0;
        const size_t o2 = e.weights[2] != 0 ? w * B : 0;
        const size_t o3 = e.weights[3] != 0 ? (w + 1) * B : 0;
        for (int c = 0; c < B; ++c) {
          sums[c] = static_cast<std::uint16_t>(e.weights[0] * p[c] + e.weights[1] * p[o1 + c] +
                                               e.weights[2] * p[o2 + c] + e.weights[3] * p[o3 + c]);
        }
      }
      // Undoes the weight scale: where all weights count, a flat area of 200 sums to 51000 and
      // gives 200 again. Fractions are dropped.
      for (int c = 0; c < B; ++c) out[c] = static_cast<std::uint8_t>(sums[c] / 255);
    }
  }

  bool interpolate = false;
  // Negative until build runs; remap's table check counts a negative target size as 0.
  int srcWidth = -1, srcHeight = -1, tgtWidth = -1, tgtHeight = -1;
  std::vector<RemapEntry> table;
};

}  // namespace

ImageRemap::~ImageRemap() = default;

std::unique_ptr<ImageRemap> ImageRemap::create(int sourceWidth, int sourceHeight, int targetWidth,
                                               int targetHeight, const MappingFunction &mapping,
                                               bool interpolate, bool cornerCoordinates) {
  auto remap = std::make_unique<ImageRemapImpl>();
  remap->build(sourceWidth, sourceHeight, targetWidth, targetHeight, mapping, interpolate,
               cornerCoordinates);
  return remap;
}

}  // namespace util
