// The mesh texture: a tiled atlas of key-frame images and the per-integration
// output texture drawn from it.
//
// Each key frame that gives colour owns one tile of a square grid holding its
// image. Texture coordinates of a key-frame image map into its tile. For one
// integration the output texture starts as a copy of the atlas; faces may be
// re-drawn as the weighted blend of their views, and faces without a usable
// view get 2 x 2 pixel flat-colour cells in tiles no key frame holds. When the
// grid is full it doubles its tiles per side and halves the stored images;
// the atlas's pixel size is fixed by the first image and `reconstructionTextureSize`.
// Texture coordinates have v upward: v = 0 is the bottom row.
//
// Created by `create`, owned by the reconstruction; borrows the parameter
// group, which must outlive it. Used from one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "parameters/parameters.hpp"
#include "quorvex/bitmap.hpp"
#include "reconstruction/texture/texture_view.hpp"

namespace reconstruction {

class TextureRenderer {
 public:
  using Uv = std::array<float, 2>;
  using FaceUv = std::array<Uv, 3>;

  virtual ~TextureRenderer();

  // Stores the image (grey, RGB or RGBA, 8 bits) in a tile of its own, resized
  // to the tile when the sizes differ. The first image fixes the atlas: its
  // larger side must be below the texture size (else an internal error, and
  // nothing is taken). Another channel count raises "invalid channels"; the
  // id then keeps its tile with the pixels unchanged.
  virtual void addKeyFrameImage(int32_t keyFrameId, const quorvex::Bitmap &image) = 0;
  // Gives the id's tile back for reuse; its pixels stay until then.
  virtual void removeKeyFrameImage(int32_t keyFrameId) = 0;
  // The atlas coordinate of `uv` in the key frame's image; (0, 0) for id 0.
  // An id without a tile raises std::out_of_range.
  virtual void atlasUv(Uv &out, int32_t keyFrameId, const Uv &uv) const = 0;
  // Starts an output texture: a copy of the atlas; flat-colour cells start
  // again from the first free tile.
  virtual void beginTexture() = 0;
  // Grows the grid once when fewer than `count` flat-colour cells are free.
  virtual void reserveFlatColorCells(int count) = 0;
  // Re-draws the face whose corners are `mainUv` in the main key frame's
  // image as the weighted sum of its views (each weight scales, the sum
  // saturates), taken from the atlas.
  virtual void blendFace(int32_t mainKeyFrameId, const FaceUv &mainUv,
                         const std::vector<TextureView> &views) = 0;
  // Paints the view's vertex colours into the next free cell and gives their
  // atlas coordinates. False when no cell is left: the face stays untextured
  // (one warning per output texture) and `out` is untouched.
  virtual bool addFlatColorFace(FaceUv &out, const TextureView &view) = 0;
  // The output texture, 8-bit BGR; the caller copies it.
  virtual const cv::Mat &texture() const = 0;

  static std::unique_ptr<TextureRenderer> create(const odometry::ParametersSlam &parameters);
};

}  // namespace reconstruction
