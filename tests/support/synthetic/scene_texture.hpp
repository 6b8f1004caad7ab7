// The renderer's view of a face texture: a mip-map pyramid with clamped
// bilinear lookups in fixed point. Internal to the scene and the renderer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "synthetic/scene.hpp"

namespace synthetic {

struct Scene::Texture {
  // Fraction bits of the texel coordinates: positions to 1/256 texel.
  static constexpr int FRACTION_BITS = 8;
  static constexpr int ONE = 1 << FRACTION_BITS;

  struct Level {
    int width = 0;
    int height = 0;
    // Texels of this level per metre, times ONE.
    float fixedScale = 0.0f;
    // Largest fixed-point coordinates that keep the 2 x 2 block inside.
    int maxX = 0;
    int maxY = 0;
    std::vector<std::uint8_t> pixels;
  };
  std::vector<Level> levels;
  // Surface axes and the box's minimum along them.
  int uAxis = 0;
  int vAxis = 0;
  float u0 = 0.0f;
  float v0 = 0.0f;

  // Clamped before the conversion: a grazing ray gives infinite or NaN
  // surface coordinates, which no int can hold.
  static int fixedCoordinate(float scaled, int maxValue) {
    if (!(scaled > 0.0f)) return 0;
    if (scaled >= static_cast<float>(maxValue) + ONE) return maxValue;
    return std::min(std::max(static_cast<int>(scaled) - ONE / 2, 0), maxValue);
  }

  // Value times ONE * ONE at surface coordinates (u, v), metres from the box
  // corner; texel centres lie at half-texel coordinates.
  int bilinearFixed(int level, float u, float v) const {
    const Level &l = levels[static_cast<size_t>(level)];
    // Subtracting half a texel moves the texel centres onto integers.
    const int x = fixedCoordinate(u * l.fixedScale, l.maxX);
    const int y = fixedCoordinate(v * l.fixedScale, l.maxY);
    const int fx = x & (ONE - 1), fy = y & (ONE - 1);
    const std::uint8_t *p =
        l.pixels.data() + static_cast<size_t>(y >> FRACTION_BITS) * l.width + (x >> FRACTION_BITS);
    const int top = p[0] * ONE + (p[1] - p[0]) * fx;
    const int bottom = p[l.width] * ONE + (p[l.width + 1] - p[l.width]) * fx;
    return top * ONE + (bottom - top) * fy;
  }

  float bilinear(int level, float u, float v) const {
    return static_cast<float>(bilinearFixed(level, u, v)) * (1.0f / (ONE * ONE));
  }
};

}  // namespace synthetic
