// Image warping through a per-pixel lookup table computed once from a mapping
// function, so that applying it needs only table reads and integer arithmetic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace util {

class ImageRemap {
 public:
  // A source position in source pixels.
  struct Point {
    float x, y;
  };
  // Target column x and row y -> the source position the pixel takes its value from.
  using MappingFunction = std::function<Point(int x, int y)>;

  static constexpr int MAX_SIZE = 65535;

  // Builds the table for the given geometry. With cornerCoordinates clear,
  // integer coordinates of the mapping function are pixel centres; with it
  // set, they are pixel corners.
  static std::unique_ptr<ImageRemap> create(int sourceWidth, int sourceHeight, int targetWidth,
                                            int targetHeight, const MappingFunction &mapping,
                                            bool interpolate, bool cornerCoordinates);

  virtual void build(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
                     const MappingFunction &mapping, bool interpolate, bool cornerCoordinates) = 0;
  virtual ~ImageRemap();

  // Writes the whole packed target image. validity (one byte per target
  // pixel, 1 or 0) and sourceMask (one byte per source pixel, non-zero =
  // usable) may be null. Interpolation works on 8-bit channels only; 1 to 4
  // bytes per pixel are supported.
  virtual void remap(const std::uint8_t *source, int channels, int bytesPerChannel,
                     std::uint8_t *target, std::uint8_t *validity,
                     const std::uint8_t *sourceMask) const = 0;
};

}  // namespace util
