#include "synthetic/renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <random>

#include "synthetic/scene_texture.hpp"
#include "util/logging.hpp"

namespace synthetic {

namespace {

constexpr int TILE = 16;
constexpr int LANES = 4;
constexpr int NOISE_TABLE_BITS = 12;
// One sample per pixel aliases sharp texture edges unless the texture is
// filtered a little wider than the pixel: mip levels are chosen for a
// footprint 2^0.5 times the pixel's, which also gives the soft look of a
// real lens. Checker corners then land within 0.03 px (median) of their
// projections instead of 0.08 px.
constexpr double LOD_SCALE = 1.4142135623730951;
constexpr float FIXED_TO_GREY = 1.0f / (Scene::Texture::ONE * Scene::Texture::ONE);

// Four lanes, compiled to SSE on x86-64 and to plain code elsewhere.
typedef float Floats __attribute__((vector_size(16)));
typedef int Ints __attribute__((vector_size(16)));
typedef unsigned Unsigned __attribute__((vector_size(16)));

inline Floats splat(float v) { return Floats{v, v, v, v}; }
inline Ints splat(int v) { return Ints{v, v, v, v}; }
inline Floats select(Ints mask, Floats a, Floats b) { return mask ? a : b; }
inline Ints select(Ints mask, Ints a, Ints b) { return mask ? a : b; }
inline Floats minimum(Floats a, Floats b) { return a < b ? a : b; }
inline Floats maximum(Floats a, Floats b) { return a > b ? a : b; }
inline Floats load(const float *p) {
  Floats v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Standard normal values drawn once; per pixel a random index picks one,
// which is much cheaper than a Gaussian generator and statistically alike.
const std::vector<float> &noiseTable() {
  static const std::vector<float> table = [] {
    std::mt19937 rng(20240611);
    std::normal_distribution<float> normal;
    std::vector<float> t(1u << NOISE_TABLE_BITS);
    for (float &v : t) v = normal(rng);
    return t;
  }();
  return table;
}

// log2 of positive x from its float bits: exponent plus a quadratic fit of
// the mantissa's logarithm (error below 0.005), enough to blend mip levels.
inline Floats fastLog2(Floats x) {
  Ints bits;
  std::memcpy(&bits, &x, sizeof(bits));
  const Floats exponent = __builtin_convertvector((bits >> 23) - 127, Floats);
  const Floats m = __builtin_convertvector(bits & 0x7FFFFF, Floats) * (1.0f / 8388608.0f);
  return exponent + m + 0.34657359f * m * (1.0f - m);
}

// Texture::bilinearFixed of four lanes at one level. The blend runs in
// float, which is exact here (integers below 2^24) and avoids 32-bit integer
// products that SSE2 lacks.
inline Floats bilinearLanes(const Scene::Texture::Level &l, Floats u, Floats v) {
  constexpr int ONE = Scene::Texture::ONE;
  constexpr int BITS = Scene::Texture::FRACTION_BITS;
  const Ints zero = splat(0);
  Ints x = __builtin_convertvector(u * splat(l.fixedScale), Ints) - splat(ONE / 2);
  Ints y = __builtin_convertvector(v * splat(l.fixedScale), Ints) - splat(ONE / 2);
  x = select(x < zero, zero, x);
  y = select(y < zero, zero, y);
  x = select(x > splat(l.maxX), splat(l.maxX), x);
  y = select(y > splat(l.maxY), splat(l.maxY), y);
  const Floats fx = __builtin_convertvector(x & splat(ONE - 1), Floats);
  const Floats fy = __builtin_convertvector(y & splat(ONE - 1), Floats);
  const Ints column = x >> BITS, line = y >> BITS;
  Floats p00, p01, p10, p11;
  for (int k = 0; k < LANES; ++k) {
    const std::uint8_t *p =
        l.pixels.data() + static_cast<std::ptrdiff_t>(line[k]) * l.width + column[k];
    p00[k] = p[0];
    p01[k] = p[1];
    p10[k] = p[l.width];
    p11[k] = p[l.width + 1];
  }
  const Floats scale = splat(static_cast<float>(ONE));
  const Floats top = p00 * scale + (p01 - p00) * fx;
  const Floats bottom = p10 * scale + (p11 - p10) * fx;
  return top * scale + (bottom - top) * fy;
}

std::uint64_t splitMix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

namespace {

// The cone around a block of pixel rays, for culling boxes per block.
struct Tile {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  Eigen::Vector3f axis = Eigen::Vector3f::UnitZ();
  // Half opening angle, with its cosine and sine.
  float halfAngle = 0.0f;
  float cosHalf = 1.0f;
  float sinHalf = 0.0f;
  bool empty = true;
};

}  // namespace

// Every pixel's ray of one camera. Rows are padded to a multiple of 4 pixels
// (`stride`); ray components and the angle (radians) a pixel spans lie in
// separate arrays, so that four pixels are cast at once. A negative angle
// marks a pixel without ray.
struct CameraRenderer::Rays {
  int stride = 0;
  std::vector<float> x, y, z, angle;
  std::vector<Tile> tiles;

  Rays(const tracker::Camera &camera, int width, int height);
};

CameraRenderer::Rays::Rays(const tracker::Camera &camera, int width, int height)
    : stride((width + LANES - 1) / LANES * LANES) {
  const size_t count = static_cast<size_t>(stride) * height;
  // Padding and pixels without a ray look straight ahead and are not drawn.
  x.assign(count, 0.0f);
  y.assign(count, 0.0f);
  z.assign(count, 1.0f);
  angle.assign(count, -1.0f);
  std::vector<Eigen::Vector3d> rays(count, Eigen::Vector3d::UnitZ());
  std::vector<char> valid(count, 0);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      Eigen::Vector3d ray;
      const size_t i = static_cast<size_t>(r) * stride + c;
      if (camera.pixelToRay(Eigen::Vector2d(c, r), ray) && ray.allFinite() && ray.norm() > 0.0) {
        rays[i] = ray.normalized();
        valid[i] = 1;
      }
    }
  }
  // The angle between neighbouring rays is the pixel's angular size.
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const size_t i = static_cast<size_t>(r) * stride + c;
      if (!valid[i]) continue;
      double spanned = 0.0;
      const int nc = c + 1 < width ? c + 1 : c - 1;
      const int nr = r + 1 < height ? r + 1 : r - 1;
      if (nc >= 0) {
        const size_t n = static_cast<size_t>(r) * stride + nc;
        if (valid[n]) spanned = std::max(spanned, (rays[n] - rays[i]).norm());
      }
      if (nr >= 0) {
        const size_t n = static_cast<size_t>(nr) * stride + c;
        if (valid[n]) spanned = std::max(spanned, (rays[n] - rays[i]).norm());
      }
      if (spanned <= 0.0) spanned = 1.0 / camera.meanFocalLength();
      x[i] = static_cast<float>(rays[i].x());
      y[i] = static_cast<float>(rays[i].y());
      z[i] = static_cast<float>(rays[i].z());
      angle[i] = static_cast<float>(spanned);
    }
  }
  for (int ty = 0; ty < height; ty += TILE) {
    for (int tx = 0; tx < width; tx += TILE) {
      Tile tile;
      tile.x0 = tx;
      tile.y0 = ty;
      tile.x1 = std::min(tx + TILE, width);
      tile.y1 = std::min(ty + TILE, height);
      Eigen::Vector3d sum = Eigen::Vector3d::Zero();
      double widest = 0.0;
      for (int r = tile.y0; r < tile.y1; ++r) {
        for (int c = tile.x0; c < tile.x1; ++c) {
          const size_t i = static_cast<size_t>(r) * stride + c;
          if (!valid[i]) continue;
          sum += rays[i];
          widest = std::max(widest, static_cast<double>(angle[i]));
          tile.empty = false;
        }
      }
      if (!tile.empty) {
        const Eigen::Vector3d axis = sum.normalized();
        double half = 0.0;
        for (int r = tile.y0; r < tile.y1; ++r) {
          for (int c = tile.x0; c < tile.x1; ++c) {
            const size_t i = static_cast<size_t>(r) * stride + c;
            if (valid[i])
              half = std::max(half, std::acos(std::clamp(axis.dot(rays[i]), -1.0, 1.0)));
          }
        }
        half += 2.0 * widest + 1e-3;
        tile.axis = axis.cast<float>();
        tile.halfAngle = static_cast<float>(half);
        tile.cosHalf = static_cast<float>(std::cos(half));
        tile.sinHalf = static_cast<float>(std::sin(half));
      }
      tiles.push_back(tile);
    }
  }
}

namespace {

// Ray tables by camera (model, intrinsics, coefficients, size), kept for the
// process (a few of them at most).
template <class Rays>
std::shared_ptr<const Rays> sharedRays(const RigCamera &camera) {
  static std::mutex mutex;
  static std::map<std::vector<double>, std::shared_ptr<const Rays>> cache;
  const tracker::Camera::Definition d = camera.model->definition();
  const Eigen::Matrix3d rotation = camera.model->rotation();
  std::vector<double> key = {static_cast<double>(d.model),
                             d.focalLengthX,
                             d.focalLengthY,
                             d.principalPointX,
                             d.principalPointY,
                             static_cast<double>(camera.width),
                             static_cast<double>(camera.height)};
  key.insert(key.end(), d.distortionCoefficients.begin(), d.distortionCoefficients.end());
  key.insert(key.end(), rotation.data(), rotation.data() + 9);
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto rays = std::make_shared<const Rays>(*camera.model, camera.width, camera.height);
  if (cache.size() >= 8) cache.clear();
  cache[key] = rays;
  return rays;
}

}  // namespace

CameraRenderer::CameraRenderer(std::shared_ptr<const Scene> scene, const RigCamera &camera)
    : scene_(std::move(scene)), width_(camera.width), height_(camera.height) {
  if (!scene_ || !camera.model || width_ < 1 || height_ < 1) {
    util::throwError("a renderer needs a scene and a camera");
  }
  int modelWidth = 0, modelHeight = 0;
  camera.model->imageSize(modelWidth, modelHeight);
  if (modelWidth != width_ || modelHeight != height_) {
    util::throwError("the camera model is for %d x %d pixels, the rig camera for %d x %d",
                     modelWidth, modelHeight, width_, height_);
  }
  rays_ = sharedRays<Rays>(camera);
}

CameraRenderer::~CameraRenderer() = default;

void CameraRenderer::render(const Eigen::Isometry3d &cameraToWorld, cv::Mat &image,
                            double noiseSigma, std::uint64_t seed) const {
  image.create(height_, width_, CV_8UC1);
  const Scene &scene = *scene_;
  const int boxCount = static_cast<int>(scene.boxes().size());
  if (!scene.isFree(cameraToWorld.translation(), 0.0)) {
    util::throwError("the camera at (%.3f, %.3f, %.3f) is not in the free space of the room",
                     cameraToWorld.translation().x(), cameraToWorld.translation().y(),
                     cameraToWorld.translation().z());
  }
  const Eigen::Matrix3f R = cameraToWorld.linear().cast<float>();
  const Eigen::Vector3f o = cameraToWorld.translation().cast<float>();

  // Bounding spheres of the boxes in camera coordinates, and the box faces
  // relative to the camera centre.
  struct Sphere {
    Eigen::Vector3f direction;
    float angle, cosAngle, sinAngle;
    bool surrounds;
  };
  std::vector<Sphere> spheres(static_cast<size_t>(boxCount));
  Floats boxLow[Scene::MAX_BOXES][3], boxHigh[Scene::MAX_BOXES][3];
  for (int b = 0; b < boxCount; ++b) {
    const SceneBox &box = scene.boxes()[static_cast<size_t>(b)];
    for (int a = 0; a < 3; ++a) {
      boxLow[b][a] = splat(static_cast<float>(box.min[a]) - o[a]);
      boxHigh[b][a] = splat(static_cast<float>(box.max[a]) - o[a]);
    }
    const Eigen::Vector3d centre = 0.5 * (box.min + box.max);
    const double radius = 0.5 * (box.max - box.min).norm() + 1e-3;
    const Eigen::Vector3d v =
        cameraToWorld.linear().transpose() * (centre - cameraToWorld.translation());
    const double distance = v.norm();
    Sphere &s = spheres[static_cast<size_t>(b)];
    s.surrounds = distance <= radius;
    if (!s.surrounds) {
      const double angle = std::asin(radius / distance);
      s.direction = (v / distance).cast<float>();
      s.angle = static_cast<float>(angle);
      s.cosAngle = static_cast<float>(std::cos(angle));
      s.sinAngle = static_cast<float>(std::sin(angle));
    }
  }
  Floats roomLow[3], roomHigh[3];
  for (int a = 0; a < 3; ++a) {
    roomLow[a] = splat(static_cast<float>(scene.room().min[a]) - o[a]);
    roomHigh[a] = splat(static_cast<float>(scene.room().max[a]) - o[a]);
  }
  Floats rotation[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) rotation[r][c] = splat(R(r, c));
  }

  const float texel0Scale = static_cast<float>(LOD_SCALE / scene.texelSize());
  const std::vector<float> &noise = noiseTable();
  const float sigma = static_cast<float>(std::max(0.0, noiseSigma));
  // One xorshift generator per lane: independent draws instead of one long
  // dependency chain through the image.
  Unsigned state;
  const std::uint64_t mixed = splitMix(seed);
  for (int k = 0; k < LANES; ++k) {
    state[k] = static_cast<unsigned>(splitMix(mixed + static_cast<std::uint64_t>(k)) >> 32) | 1u;
  }
  const Floats zero = splat(0.0f);
  const Ints one = splat(1), none = splat(0);

  const Rays &rays = *rays_;
  for (const Tile &tile : rays.tiles) {
    std::uint32_t mask = 0;
    if (!tile.empty) {
      for (int b = 0; b < boxCount; ++b) {
        const Sphere &s = spheres[static_cast<size_t>(b)];
        bool visible = s.surrounds || tile.halfAngle + s.angle >= static_cast<float>(M_PI);
        if (!visible) {
          const float cosLimit = tile.cosHalf * s.cosAngle - tile.sinHalf * s.sinAngle;
          visible = tile.axis.dot(s.direction) >= cosLimit - 1e-5f;
        }
        if (visible) mask |= 1u << b;
      }
    }
    for (int y = tile.y0; y < tile.y1; ++y) {
      std::uint8_t *row = image.ptr<std::uint8_t>(y);
      for (int x0 = tile.x0; x0 < tile.x1; x0 += LANES) {
        const size_t i = static_cast<size_t>(y) * rays.stride + x0;
        const Floats rx = load(&rays.x[i]), ry = load(&rays.y[i]), rz = load(&rays.z[i]);
        const Floats angle = load(&rays.angle[i]);
        Floats d[3];
        for (int a = 0; a < 3; ++a) {
          d[a] = rotation[a][0] * rx + rotation[a][1] * ry + rotation[a][2] * rz;
        }
        const Floats inverse[3] = {1.0f / d[0], 1.0f / d[1], 1.0f / d[2]};
        const Ints positive[3] = {d[0] > zero, d[1] > zero, d[2] > zero};

        // Leaving the room: the nearest of the three walls the ray heads to.
        Floats best = select(positive[0], roomHigh[0], roomLow[0]) * inverse[0];
        Ints face = select(positive[0], one, none);
        Ints box = splat(-1);
        for (int a = 1; a < 3; ++a) {
          const Floats t = select(positive[a], roomHigh[a], roomLow[a]) * inverse[a];
          const Ints nearer = t < best;
          best = select(nearer, t, best);
          face = select(nearer, select(positive[a], splat(2 * a + 1), splat(2 * a)), face);
        }
        // Entering a box: its entry face when that comes first.
        for (std::uint32_t m = mask; m != 0; m &= m - 1) {
          const int b = __builtin_ctz(m);
          Floats near = splat(-std::numeric_limits<float>::infinity());
          Floats far = splat(std::numeric_limits<float>::infinity());
          Ints nearFace = none;
          for (int a = 0; a < 3; ++a) {
            const Floats t1 = boxLow[b][a] * inverse[a], t2 = boxHigh[b][a] * inverse[a];
            const Floats lo = minimum(t1, t2);
            const Ints later = lo > near;
            near = select(later, lo, near);
            // Moving along +axis, the ray enters through the minimum face.
            nearFace = select(later, select(positive[a], splat(2 * a), splat(2 * a + 1)), nearFace);
            far = minimum(far, maximum(t1, t2));
          }
          const Ints hit = (near <= far) & (near > zero) & (near < best);
          best = select(hit, near, best);
          face = select(hit, nearFace, face);
          box = select(hit, splat(b), box);
        }
        const Floats px = best * d[0], py = best * d[1], pz = best * d[2];
        // Texels of level 0 under the pixel: its angle times the distance,
        // stretched by the slant of the surface (the cosine is the ray's
        // component along the face normal), and its base-2 logarithm.
        const Ints axis = face >> 1;
        const Floats cosine = select(axis == none, d[0], select(axis == one, d[1], d[2]));
        const Floats slant = maximum(select(cosine < zero, -cosine, cosine), splat(1e-3f));
        const Floats lambdas =
            fastLog2(maximum(best * angle * splat(texel0Scale) / slant, splat(1.0f)));

        const int lanes = std::min(LANES, tile.x1 - x0);
        Floats drawn = zero;
        if (sigma > 0.0f) {
          state ^= state << 13;
          state ^= state >> 17;
          state ^= state << 5;
          const Unsigned index = state >> (32 - NOISE_TABLE_BITS);
          for (int k = 0; k < LANES; ++k) drawn[k] = sigma * noise[index[k]];
        }
        // Four lanes on one face at one mip level (nearly every block): the
        // texture lookups in vector form, with the same values and noise
        // draws as the lane-by-lane path below.
        const Ints levels = __builtin_convertvector(lambdas, Ints);
        const bool together = lanes == LANES && angle[0] >= 0.0f && angle[1] >= 0.0f &&
                              angle[2] >= 0.0f && angle[3] >= 0.0f && box[0] == box[1] &&
                              box[0] == box[2] && box[0] == box[3] && face[0] == face[1] &&
                              face[0] == face[2] && face[0] == face[3] &&
                              levels[0] == levels[1] && levels[0] == levels[2] &&
                              levels[0] == levels[3];
        if (together) {
          const Scene::Texture &texture = scene.texture(box[0], face[0]);
          const Floats hit[3] = {px, py, pz};
          const Floats u = (hit[texture.uAxis] + splat(o[texture.uAxis])) - splat(texture.u0);
          const Floats v = (hit[texture.vAxis] + splat(o[texture.vAxis])) - splat(texture.v0);
          const int last = static_cast<int>(texture.levels.size()) - 1;
          const int level = std::min(levels[0], std::max(last - 1, 0));
          const Floats w =
              minimum(lambdas - splat(static_cast<float>(level)), splat(1.0f));
          Floats value;
          if (w[0] <= 0.0f && w[1] <= 0.0f && w[2] <= 0.0f && w[3] <= 0.0f) {
            value = bilinearLanes(texture.levels[static_cast<size_t>(level)], u, v);
          } else if (w[0] >= 1.0f && w[1] >= 1.0f && w[2] >= 1.0f && w[3] >= 1.0f) {
            value =
                bilinearLanes(texture.levels[static_cast<size_t>(std::min(level + 1, last))], u, v);
          } else {
            const Floats a = bilinearLanes(texture.levels[static_cast<size_t>(level)], u, v);
            const Floats c =
                bilinearLanes(texture.levels[static_cast<size_t>(std::min(level + 1, last))], u, v);
            // Lanes at w = 0 or 1 get a or c exactly: the values are integers below 2^24.
            value = a + w * (c - a);
          }
          value *= splat(FIXED_TO_GREY);
          value = minimum(maximum(value + drawn + splat(0.5f), zero), splat(255.0f));
          const Ints grey = __builtin_convertvector(value, Ints);
          for (int k = 0; k < LANES; ++k) row[x0 + k] = static_cast<std::uint8_t>(grey[k]);
          continue;
        }
        for (int k = 0; k < lanes; ++k) {
          if (angle[k] < 0.0f) {
            row[x0 + k] = 0;
            continue;
          }
          const int f = face[k];
          const Scene::Texture &texture = scene.texture(box[k], f);
          const float p[3] = {px[k] + o[0], py[k] + o[1], pz[k] + o[2]};
          const float u = p[texture.uAxis] - texture.u0;
          const float v = p[texture.vAxis] - texture.v0;
          // Trilinear between the two levels around the footprint.
          const float lambda = lambdas[k];
          const int last = static_cast<int>(texture.levels.size()) - 1;
          const int level = std::min(static_cast<int>(lambda), std::max(last - 1, 0));
          const float w = std::min(lambda - static_cast<float>(level), 1.0f);
          // Close surfaces (w = 0) and the coarsest level (w = 1) need one lookup.
          float value;
          if (w <= 0.0f) {
            value = static_cast<float>(texture.bilinearFixed(level, u, v));
          } else if (w >= 1.0f) {
            value = static_cast<float>(texture.bilinearFixed(std::min(level + 1, last), u, v));
          } else {
            const float a = static_cast<float>(texture.bilinearFixed(level, u, v));
            const float c =
                static_cast<float>(texture.bilinearFixed(std::min(level + 1, last), u, v));
            value = a + w * (c - a);
          }
          value = value * FIXED_TO_GREY + drawn[k];
          value = std::min(std::max(value + 0.5f, 0.0f), 255.0f);
          row[x0 + k] = static_cast<std::uint8_t>(value);
        }
      }
    }
  }
}

}  // namespace synthetic
