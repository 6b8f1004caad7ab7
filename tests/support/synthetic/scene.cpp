/*
 * Holds a room of textured boxes and answers where a ray first meets a surface and how bright that
 * spot is. The constructor checks the geometry and turns each face image into a pyramid of ever
 * coarser levels, stored room first and then box by box, an order that the lookup by box and face
 * relies on. A ray query fills a SceneHit, which the brightness lookup then takes to find the
 * face. Room textures are patched together from tiles cut out of real EuRoC frames, so the usual
 * order is to load the tile pool, make the room scene and then query it.
 */
#include "synthetic/scene.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include <lodepng.h>
#include <opencv2/imgproc.hpp>

#include "synthetic/scene_texture.hpp"
#include "util/logging.hpp"

namespace synthetic {

namespace {

// With 7 levels the coarsest texel spans 64 of the finest, so padding adds at most 63 texels to a
// side.
constexpr int MAX_LEVELS = 7;

int uAxisOf(int face) { return Scene::faceUAxis(face); }
int vAxisOf(int face) { return Scene::faceVAxis(face); }

// A source image larger than the face needs is cropped, a smaller one refused. The origin u0, v0
// is the box's minimum corner, so texture coordinates are metres from there.
std::unique_ptr<Scene::Texture> buildTexture(const SceneBox &box, int face, double texelSize) {
  const cv::Size needed = Scene::faceTextureSize(box, face, texelSize);
  const cv::Mat &source = box.textures[face];
  if (source.empty() || source.type() != CV_8UC1 || source.cols < needed.width ||
      source.rows < needed.height) {
    util::throwError("face %d texture must be 8-bit grey of at least %d x %d texels", face,
                     needed.width, needed.height);
  }
  auto texture = std::make_unique<Scene::Texture>();
  texture->uAxis = uAxisOf(face);
  texture->vAxis = vAxisOf(face);
  texture->u0 = static_cast<float>(box.min[texture->uAxis]);
  texture->v0 = static_cast<float>(box.min[texture->vAxis]);

  // Pad to a multiple of the coarsest level's texel (edge texels repeated), so
  // that every level's texel centres line up with the finer ones.
  int levels = 1;
  // A level is added while both sides keep at least 4 texels. For 100 x 40 texels that gives 4
  // levels, since 40 >> 4 is only 2; the block is then 8 and the padded size 104 x 40.
  while (levels < MAX_LEVELS && (needed.width >> levels) >= 4 && (needed.height >> levels) >= 4) {
    ++levels;
  }
  const int block = 1 << (levels - 1);
  const int width = (needed.width + block - 1) / block * block;
  const int height = (needed.height + block - 1) / block * block;
  cv::Mat level;
  cv::copyMakeBorder(source(cv::Rect(0, 0, needed.width, needed.height)), level, 0,
                     height - needed.height, 0, width - needed.width, cv::BORDER_REPLICATE);
  for (int l = 0; l < levels; ++l) {
    if (l > 0) {
      cv::Mat smaller;
      // The padding keeps both sides divisible by two at each step, so every coarser texel is the
      // mean of exactly four finer ones.
      cv::resize(level, smaller, cv::Size(level.cols / 2, level.rows / 2), 0, 0, cv::INTER_AREA);
      level = smaller;
    }
    Scene::Texture::Level out;
    out.width = level.cols;
    out.height = level.rows;
    // Converts metres to fixed-point texels of this level. With texels of 0.01 m, level 2 has
    // texels of 0.04 m, and one metre is 25 * ONE.
    out.fixedScale = static_cast<float>(Scene::Texture::ONE / (texelSize * (1 << l)));
    // The largest coordinate lies one step before the last texel, so its whole part is cols - 2
    // and the right-hand neighbour used in blending is still inside the image.
    out.maxX = (level.cols - 1) * Scene::Texture::ONE - 1;
    out.maxY = (level.rows - 1) * Scene::Texture::ONE - 1;
    out.pixels.resize(static_cast<size_t>(level.cols) * level.rows);
    // Copied by row because a cv::Mat may have gaps between rows, while `pixels` has none.
    for (int r = 0; r < level.rows; ++r) {
      std::copy(level.ptr<std::uint8_t>(r), level.ptr<std::uint8_t>(r) + level.cols,
                out.pixels.data() + static_cast<size_t>(r) * level.cols);
    }
    texture->levels.push_back(std::move(out));
  }
  return texture;
}

// A box that is flat or inverted along one axis is refused too.
bool validBox(const SceneBox &box) {
  return box.min.allFinite() && box.max.allFinite() && (box.max - box.min).minCoeff() > 0.0;
}

}  // namespace

// All geometry is checked before the first texture is built, so a bad box costs no texture work.
Scene::Scene(SceneBox room, std::vector<SceneBox> boxes, double texelSize)
    : room_(std::move(room)), boxes_(std::move(boxes)), texelSize_(texelSize) {
  if (!(texelSize > 0.0) || !std::isfinite(texelSize)) {
    throw util::makeValueError("texel size must be positive");
  }
  if (!validBox(room_)) util::throwError("the room must have a positive size");
  if (boxes_.size() > static_cast<size_t>(MAX_BOXES)) {
    util::throwError("a scene holds at most %d boxes", MAX_BOXES);
  }
  for (const SceneBox &box : boxes_) {
    if (!validBox(box)) util::throwError("every box must have a positive size");
    // The small tolerance lets a box stand against a wall or on the floor despite rounding.
    if ((box.min - room_.min).minCoeff() < -1e-9 || (room_.max - box.max).minCoeff() < -1e-9) {
      util::throwError("every box must lie inside the room");
    }
  }
  for (int f = 0; f < FACE_COUNT; ++f) textures_.push_back(buildTexture(room_, f, texelSize));
  for (const SceneBox &box : boxes_) {
    for (int f = 0; f < FACE_COUNT; ++f) textures_.push_back(buildTexture(box, f, texelSize));
  }
}

Scene::~Scene() = default;

// Part of a texel counts as a whole one: 2.505 m at 0.01 m gives 251. Subtracting 1e-9 keeps a
// quotient such as 300.0000000001 at 300. The minimum of 2 leaves each texel a neighbour to blend
// with.
cv::Size Scene::faceTextureSize(const SceneBox &box, int face, double texelSize) {
  const Eigen::Vector3d size = box.max - box.min;
  const auto texels = [&](double metres) {
    return std::max(2, static_cast<int>(std::ceil(metres / texelSize - 1e-9)));
  };
  return cv::Size(texels(size[uAxisOf(face)]), texels(size[vAxisOf(face)]));
}

// `value` is asked at texel centres, in metres from the face's minimum corner: at 0.01 m per texel
// the first is 0.005.
cv::Mat Scene::makeFaceTexture(const SceneBox &box, int face, double texelSize,
                               const std::function<std::uint8_t(double u, double v)> &value) {
  const cv::Size size = faceTextureSize(box, face, texelSize);
  cv::Mat texture(size, CV_8UC1);
  for (int j = 0; j < size.height; ++j) {
    for (int i = 0; i < size.width; ++i) {
      texture.at<std::uint8_t>(j, i) = value((i + 0.5) * texelSize, (j + 0.5) * texelSize);
    }
  }
  return texture;
}

// Box -1 is the room, whose faces come first, so box 1 starts at 2 * FACE_COUNT.
const Scene::Texture &Scene::texture(int box, int face) const {
  return *textures_[static_cast<size_t>((box + 1) * FACE_COUNT + face)];
}

// The direction need not have unit length; the distance counts in multiples of it. With direction
// (0, 0, 2) and a wall 4 m ahead the distance is 2, and the point is still right.
bool Scene::intersect(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction,
                      SceneHit &hit) const {
  // From a free point inside the room the ray can only leave through the walls and only enter the
  // boxes, which the two searches below rely on.
  if (!isFree(origin, 0.0)) return false;
  double best = std::numeric_limits<double>::infinity();
  for (int axis = 0; axis < 3; ++axis) {
    const double d = direction[axis];
    if (d == 0.0) continue;
    const double bound = d > 0.0 ? room_.max[axis] : room_.min[axis];
    const double t = (bound - origin[axis]) / d;
    if (t < best) {
      best = t;
      hit.box = -1;
      hit.face = 2 * axis + (d > 0.0 ? 1 : 0);
    }
  }
  for (size_t b = 0; b < boxes_.size(); ++b) {
    // `near` is the last entry and `far` the first exit over the three axes. Spans 2 to 5 and 3 to
    // 4 overlap, so the ray enters at 3; spans 2 to 3 and 4 to 5 give near 4 after far 3, a miss.
    double near = -std::numeric_limits<double>::infinity();
    double far = std::numeric_limits<double>::infinity();
    int nearAxis = 0;
    for (int axis = 0; axis < 3; ++axis) {
      const double d = direction[axis];
      const double lo = boxes_[b].min[axis] - origin[axis];
      const double hi = boxes_[b].max[axis] - origin[axis];
      if (d == 0.0) {
        // A ray parallel to these two faces and outside them can never enter; an infinite `near`
        // fails the comparison with `best`.
        if (lo > 0.0 || hi < 0.0) near = std::numeric_limits<double>::infinity();
        continue;
      }
      double t1 = lo / d, t2 = hi / d;
      if (t1 > t2) std::swap(t1, t2);
      if (t1 > near) {
        near = t1;
        nearAxis = axis;
      }
      far = std::min(far, t2);
    }
    // A positive `near` leaves out boxes behind the origin.
    if (near <= far && near > 0.0 && near < best) {
      best = near;
      hit.box = static_cast<int>(b);
      // Moving along +axis, the ray enters through the minimum face.
      hit.face = 2 * nearAxis + (direction[nearAxis] > 0.0 ? 0 : 1);
    }
  }
  // Only a direction without a usable component, such as the zero vector, gets here with no wall
  // found.
  if (!std::isfinite(best)) return false;
  hit.distance = best;
  hit.point = origin + best * direction;
  return true;
}

double Scene::textureValue(const SceneHit &hit) const {
  const Texture &t = texture(hit.box, hit.face);
  return t.bilinear(0, static_cast<float>(hit.point[t.uAxis] - t.u0),
                    static_cast<float>(hit.point[t.vAxis] - t.v0));
}

// The margin shrinks the room and grows each box on all sides. Grown boxes keep square corners: a
// point 0.25 m off an edge in both x and y is refused at margin 0.3, though it is 0.35 m away. At
// margin 0 a point on a box's surface is free.
bool Scene::isFree(const Eigen::Vector3d &p, double margin) const {
  if ((p - room_.min).minCoeff() < margin || (room_.max - p).minCoeff() < margin) return false;
  for (const SceneBox &box : boxes_) {
    if ((p - box.min).minCoeff() > -margin && (box.max - p).minCoeff() > -margin) return false;
  }
  return true;
}

namespace {

cv::Mat readGreyPng(const std::string &path) {
  std::vector<unsigned char> pixels;
  unsigned width = 0, height = 0;
  if (const unsigned error = lodepng::decode(pixels, width, height, path, LCT_GREY, 8)) {
    throw util::makeError("cannot read " + path + ": " + lodepng_error_text(error));
  }
  cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC1);
  // One copy is enough, as a newly allocated cv::Mat has no gaps between rows.
  std::copy(pixels.begin(), pixels.end(), image.data);
  return image;
}

// File name of the first row of a EuRoC camera's data.csv.
std::string firstFrame(const std::string &folder) {
  std::ifstream list(folder + "/data.csv");
  if (!list) throw util::makeError("cannot open " + folder + "/data.csv");
  std::string line;
  while (std::getline(list, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.find(',');
    if (comma == std::string::npos) break;
    std::string file = line.substr(comma + 1);
    while (!file.empty() && (file.back() == '\r' || file.back() == ' ')) file.pop_back();
    while (!file.empty() && file.front() == ' ') file.erase(file.begin());
    // The name comes from a data file: keep it inside the folder.
    if (file.empty() || file.find('/') != std::string::npos ||
        file.find("..") != std::string::npos) {
      break;
    }
    return folder + "/data/" + file;
  }
  throw util::makeError(folder + "/data.csv lists no frame");
}

}  // namespace

// Tiles are ranked by mean squared gradient, and the stronger half is kept, so that the room's
// surfaces carry detail.
TilePool loadEurocTiles(const std::string &dataDir, int tileSize) {
  if (tileSize < 8 || tileSize > 256) throw util::makeValueError("tile size must be 8 to 256");
  struct Candidate {
    double score;
    cv::Mat tile;
  };
  std::vector<Candidate> candidates;
  for (int camera = 0; camera < 2; ++camera) {
    const std::string folder = dataDir + "/euroc-v1-01-start/mav0/cam" + std::to_string(camera);
    const cv::Mat image = readGreyPng(firstFrame(folder));
    if (image.cols < tileSize || image.rows < tileSize) {
      util::throwError("frames of %s are smaller than a tile", folder.c_str());
    }
    cv::Mat gx, gy;
    cv::Sobel(image, gx, CV_32F, 1, 0);
    cv::Sobel(image, gy, CV_32F, 0, 1);
    const cv::Mat energy = gx.mul(gx) + gy.mul(gy);
    // Neighbouring tiles overlap by about two thirds. The smallest allowed tile size, 8, still
    // gives a step of 2, so the loops advance.
    const int step = tileSize / 3;
    for (int y = 0; y + tileSize <= image.rows; y += step) {
      for (int x = 0; x + tileSize <= image.cols; x += step) {
        const cv::Rect rect(x, y, tileSize, tileSize);
        const cv::Mat tile = image(rect);
        // Clipped (over- or under-exposed) areas make flat, unreal patches.
        const int clipped = cv::countNonZero(tile >= 250) + cv::countNonZero(tile <= 5);
        // For 64 x 64 tiles more than 409 clipped pixels rule a tile out.
        if (clipped > tileSize * tileSize / 10) continue;
        // The tile is only a view into the frame; the clone gives it pixels of its own.
        candidates.push_back({cv::mean(energy(rect))[0], tile.clone()});
      }
    }
  }
  if (candidates.size() < 4) throw util::makeError("too few texture tiles in " + dataDir);
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate &a, const Candidate &b) { return a.score > b.score; });
  TilePool pool;
  for (size_t i = 0; i < candidates.size() / 2; ++i) pool.tiles.push_back(candidates[i].tile);
  return pool;
}

// The seed fixes the textures through the order of the random draws: tile, turn and brightness for
// each patch, face by face, the room before the boxes. Adding or moving a draw changes every patch
// after it.
std::shared_ptr<const Scene> makeRoomScene(const RoomConfig &config, const TilePool &pool) {
  if (pool.tiles.empty()) util::throwError("the room needs texture tiles");
  const int tileSize = pool.tiles.front().cols;
  std::mt19937_64 rng(config.seed);
  std::uniform_int_distribution<size_t> pick(0, pool.tiles.size() - 1);
  std::uniform_int_distribution<int> turn(0, 7);
  std::uniform_real_distribution<double> jitter(0.85, 1.15);

  // Face brightness: walls alike, the floor darker, the ceiling brighter.
  const double faceGain[FACE_COUNT] = {1.0, 0.95, 0.9, 1.05, 0.7, 1.15};
  const auto texture = [&](const SceneBox &box, int face) {
    const cv::Size size = Scene::faceTextureSize(box, face, config.texelSize);
    cv::Mat out(size, CV_8UC1);
    for (int y = 0; y < size.height; y += tileSize) {
      for (int x = 0; x < size.width; x += tileSize) {
        // Without the clone the flips and the grey scaling would write into the pool's own tile,
        // as cv::Mat copies share pixels.
        cv::Mat tile = pool.tiles[pick(rng)].clone();
        // Three bits give the eight orientations of a square: 5 flips left to right and then
        // transposes. Tiles must be square for the transposed ones to keep their size.
        const int t = turn(rng);
        if (t & 1) cv::flip(tile, tile, 1);
        if (t & 2) cv::flip(tile, tile, 0);
        if (t & 4) cv::transpose(tile, tile);
        cv::Scalar mean, stddev;
        cv::meanStdDev(tile, mean, stddev);
        // Aims at a contrast of 45 grey levels within limits: a deviation of 30 gets gain 1.5, one
        // of 10 would need 4.5 and gets 1.8. The floor of 1.0 avoids dividing by zero on a flat
        // tile.
        const double gain = std::clamp(45.0 / std::max(stddev[0], 1.0), 0.6, 1.8);
        const double level = 128.0 * faceGain[face] * jitter(rng);
        // The offset moves the tile's mean to `level`; values beyond 0 to 255 are clipped by the
        // conversion.
        tile.convertTo(tile, CV_8U, gain, level - gain * mean[0]);
        // Patches at the right and bottom edges are cut to what is left of the face.
        const cv::Rect rect(x, y, std::min(tileSize, size.width - x),
                            std::min(tileSize, size.height - y));
        tile(cv::Rect(0, 0, rect.width, rect.height)).copyTo(out(rect));
      }
    }
    return out;
  };

  SceneBox room;
  room.min = config.min;
  room.max = config.max;
  for (int f = 0; f < FACE_COUNT; ++f) room.textures[f] = texture(room, f);
  std::vector<SceneBox> boxes;
  for (const auto &[lo, hi] : config.boxes) {
    SceneBox box;
    box.min = lo;
    box.max = hi;
    // Checked here already, because the texture sizes below are worked out from the box's extent
    // before the Scene constructor sees it.
    if (!validBox(box)) util::throwError("every box must have a positive size");
    for (int f = 0; f < FACE_COUNT; ++f) box.textures[f] = texture(box, f);
    boxes.push_back(box);
  }
  return std::make_shared<const Scene>(std::move(room), std::move(boxes), config.texelSize);
}

}  // namespace synthetic
