// The synthetic world: one room seen from inside plus boxes standing in it,
// all axis-aligned, every face carrying a grey texture. Immutable after
// construction; shared by the renderers of all cameras and threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

namespace synthetic {

// Faces in the order -x, +x, -y, +y, -z, +z: face f lies at the box's minimum
// (even f) or maximum (odd f) along axis f / 2. A face's texture spans its
// surface coordinates u (along x, or y for the x faces) and v (along z, or y
// for the z faces), measured in metres from the box's minimum corner: texel
// (column i, row j) is centred at u = (i + 0.5) texel, v = (j + 0.5) texel.
// Texture rows thus run horizontally on walls, along image rows, which keeps
// the renderer's texture reads in cache.
constexpr int FACE_COUNT = 6;

struct SceneBox {
  Eigen::Vector3d min = Eigen::Vector3d::Zero();
  Eigen::Vector3d max = Eigen::Vector3d::Zero();
  // 8-bit grey, at least faceTextureSize(); larger textures are cut.
  std::array<cv::Mat, FACE_COUNT> textures;
};

// Where a ray meets the scene first.
struct SceneHit {
  double distance = 0.0;
  Eigen::Vector3d point = Eigen::Vector3d::Zero();
  // -1 for the room, otherwise the index into Scene::boxes().
  int box = -1;
  int face = 0;
};

class Scene {
 public:
  // Up to this many boxes besides the room.
  static constexpr int MAX_BOXES = 32;

  // The room is seen from inside, the boxes from outside; boxes must lie
  // inside the room. Textures must cover their faces. Errors are
  // "Quorvex error: ..." runtime errors.
  Scene(SceneBox room, std::vector<SceneBox> boxes, double texelSize);
  ~Scene();

  const SceneBox &room() const { return room_; }
  const std::vector<SceneBox> &boxes() const { return boxes_; }
  double texelSize() const { return texelSize_; }

  // World axes of a face's u and v coordinates.
  static int faceUAxis(int face) { return face / 2 == 0 ? 1 : 0; }
  static int faceVAxis(int face) { return face / 2 == 2 ? 1 : 2; }
  // Columns (along u) and rows (along v) a face texture needs.
  static cv::Size faceTextureSize(const SceneBox &box, int face, double texelSize);
  // A face texture whose texel value is value(u, v) at the texel's centre.
  static cv::Mat makeFaceTexture(const SceneBox &box, int face, double texelSize,
                                 const std::function<std::uint8_t(double u, double v)> &value);

  // First surface along origin + t direction (t > 0, direction of unit length);
  // false when the origin lies outside the room.
  bool intersect(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction,
                 SceneHit &hit) const;
  // Bilinear texture value at a hit, level 0 (the renderer's value when the
  // surface is seen at a texel per pixel or closer).
  double textureValue(const SceneHit &hit) const;
  // Inside the room and outside every box, by at least the margin (metres).
  bool isFree(const Eigen::Vector3d &point, double margin) const;

  // Mip-mapped face textures used by the renderer.
  struct Texture;
  const Texture &texture(int box, int face) const;

 private:
  SceneBox room_;
  std::vector<SceneBox> boxes_;
  double texelSize_;
  // Room faces first, then six per box.
  std::vector<std::unique_ptr<Texture>> textures_;
};

// Square grey tiles cut from real camera frames.
struct TilePool {
  std::vector<cv::Mat> tiles;
};

// Tiles of tileSize pixels from the first frame of each camera of the
// "euroc-v1-01-start" data set in dataDir, keeping the better textured half
// (by gradient energy, dropping clipped ones). Missing files are errors.
TilePool loadEurocTiles(const std::string &dataDir, int tileSize = 96);

struct RoomConfig {
  // About the size of a motion-capture hall, placed so that the EuRoC V1
  // ground truth stays inside it, away from the boxes.
  Eigen::Vector3d min = Eigen::Vector3d(-3.2, -3.3, 0.0);
  Eigen::Vector3d max = Eigen::Vector3d(2.8, 4.7, 3.5);
  // min and max corners of the boxes standing in the room.
  std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> boxes = {
      {{-1.0, 0.0, 0.0}, {-0.2, 0.8, 0.5}},    // low crate in the middle
      {{0.6, 2.2, 0.0}, {1.8, 2.8, 0.6}},      // low long box
      {{-2.4, -1.6, 0.0}, {-1.6, -0.8, 0.6}},  // low box
      {{-3.2, 3.6, 0.0}, {-2.6, 4.7, 2.2}},    // cabinet in a corner
      {{2.3, -2.6, 0.0}, {2.8, -1.4, 1.9}},    // cabinet at the +x wall
      {{-1.5, -3.3, 0.0}, {-0.3, -2.7, 1.2}},  // sideboard at the -y wall
      {{0.0, 4.2, 1.0}, {1.2, 4.7, 1.8}},      // shelf on the +y wall
  };
  // Metres per texel and texels per tile.
  double texelSize = 0.006;
  std::uint64_t seed = 7;
};

// Every face tiled with randomly chosen, flipped and turned tiles of the
// pool, each tile's contrast normalised, with a brightness per face (darker
// floor, brighter ceiling) so that surfaces differ as under real light.
std::shared_ptr<const Scene> makeRoomScene(const RoomConfig &config, const TilePool &pool);

}  // namespace synthetic
