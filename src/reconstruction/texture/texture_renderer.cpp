/*
 * Packs key-frame images into the tiles of one atlas and paints a second image of the same size,
 * the output texture, for each mesh. Blending reads the atlas and writes the output, so a face
 * does not pick up pixels that were blended for another. Tile numbers stay valid when the grid
 * grows, but texture coordinates do not. Images must therefore be added and cells reserved before
 * `beginTexture`, and coordinates, blends and flat-colour cells come after it.
 */
#include "reconstruction/texture/texture_renderer.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include <absl/container/flat_hash_map.h>
#include <opencv2/imgproc.hpp>

#include "util/logging.hpp"

namespace reconstruction {
namespace {

// Column and row counted in tiles, with row 0 at the top of the atlas.
struct TilePosition {
  int x = 0;
  int y = 0;
};

// Bits 0, 2, 4, ... of d.
int evenBits(int64_t d) {
  // For d = 6, binary 110, bit 0 is 0 and bit 2 is 1, so the result is binary 10 = 2. d must not
  // be negative, as shifting would then not bring it to 0.
  int out = 0;
  for (int k = 0; (d >> (2 * k)) != 0; ++k) out |= static_cast<int>((d >> (2 * k)) & 1) << k;
  return out;
}

// OpenCV images hold blue first, the view's vertex colours red first.
cv::Vec3b bgr(const std::array<uint8_t, 3> &rgb) { return cv::Vec3b(rgb[2], rgb[1], rgb[0]); }

// Rounded halves of a and b added with saturation.
cv::Vec3b halfSum(const cv::Vec3b &a, const cv::Vec3b &b) {
  cv::Vec3b out;
  for (int c = 0; c < 3; ++c) {
    // Two values of 255 give 128 + 128 = 256, which the second cast cuts back to 255.
    const int sum =
        cv::saturate_cast<uint8_t>(a[c] * 0.5f) + cv::saturate_cast<uint8_t>(b[c] * 0.5f);
    out[c] = cv::saturate_cast<uint8_t>(sum);
  }
  return out;
}

// Floored corners; width and height are floored extents plus one.
cv::Rect boundingRect(const std::array<cv::Point2f, 3> &points) {
  float minX = points[0].x, maxX = points[0].x, minY = points[0].y, maxY = points[0].y;
  for (const cv::Point2f &p : points) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  // x from 2.7 to 5.2 gives left 2 and width 5 - 2 + 1 = 4, the pixels 2 to 5. Even three equal
  // points give a box of one pixel.
  const int left = static_cast<int>(std::floor(minX)), top = static_cast<int>(std::floor(minY));
  return cv::Rect(left, top, static_cast<int>(std::floor(maxX)) - left + 1,
                  static_cast<int>(std::floor(maxY)) - top + 1);
}

class TextureRendererImpl final : public TextureRenderer {
 public:
  explicit TextureRendererImpl(const odometry::ParametersSlam &parameters)
      : parameters_(parameters) {}

  // Takes a tile, converts the image to three channels and writes it into the atlas at the tile's
  // size.
  void addKeyFrameImage(int32_t keyFrameId, const quorvex::Bitmap &image) override {
    if (image.getWidth() <= 0 || image.getHeight() <= 0) {
      util::throwError("empty key-frame image %d", keyFrameId);
    }
    // The view is only read.
    const cv::Mat view = const_cast<quorvex::Bitmap &>(image).asOpenCV(true);

    int64_t tile = 0;
    // Returned tiles are used before new ones, the last returned first, which puts off growth and
    // its loss of resolution.
    if (!freeTiles_.empty()) {
      tile = freeTiles_.back();
      freeTiles_.pop_back();
    } else {
      // Also true before the first image, when the grid has no tiles; `grow` then lays out the
      // atlas from this image. A later growth quadruples the tile count, so one is enough.
      if (allocated_ >= tileCount()) grow(&view);
      tile = allocated_++;
    }
    tileOfKeyFrame_[keyFrameId] = static_cast<int32_t>(tile);

    // 16-bit and float pixels have no 8-bit channels to copy.
    if (view.depth() != CV_8U) util::throwError("invalid channels");
    const cv::Mat *source = &view;
    switch (view.channels()) {
      case 3:
        break;
      case 1:
        cv::cvtColor(view, converted_, cv::COLOR_GRAY2BGR);
        source = &converted_;
        break;
      case 4:
        cv::cvtColor(view, converted_, cv::COLOR_BGRA2BGR);
        source = &converted_;
        break;
      default:
        util::throwError("invalid channels");
    }

    const cv::Rect rect = tileRect(tile);
    // A header onto the atlas pixels. Size and type match what is written below, so OpenCV fills
    // the atlas in place instead of allocating a new image.
    cv::Mat destination = atlas_(rect);
    // Images of another size than the first are brought to the tile too.
    if (growthFactor_ == 1 && source->size() == rect.size()) {
      source->copyTo(destination);
    } else {
      cv::resize(*source, destination, rect.size(), 0, 0, cv::INTER_LINEAR);
    }
  }

  void removeKeyFrameImage(int32_t keyFrameId) override {
    // An id without a tile is ignored.
    const auto found = tileOfKeyFrame_.find(keyFrameId);
    if (found == tileOfKeyFrame_.end()) return;
    freeTiles_.push_back(found->second);
    tileOfKeyFrame_.erase(found);
  }

  void atlasUv(Uv &out, int32_t keyFrameId, const Uv &uv) const override {
    if (keyFrameId == 0) {
      out = {0.0f, 0.0f};
      return;
    }
    // Throws for an id without a tile.
    const TilePosition tile = tilePosition(tileOfKeyFrame_.at(keyFrameId));
    const float grid = static_cast<float>(grid_);
    // Tile rows count downwards but v runs upwards, hence the double flip. With a grid of 4, tile
    // column 1 and row 2, the point (0.5, 0.25) becomes 1.5 / 4 = 0.375 and 1 - 2.75 / 4 = 0.3125.
    out[0] = (static_cast<float>(tile.x) + uv[0]) / grid;
    out[1] = 1.0f - (1.0f - uv[1] + static_cast<float>(tile.y)) / grid;
  }

  void beginTexture() override {
    tileCursor_ = 0;
    cellCounter_ = 0;
    warnedNoCell_ = false;
    // Overwrites the blends and cells of the previous mesh; the buffer is reused while the size is
    // unchanged.
    if (grid_ > 0) atlas_.copyTo(output_);
  }

  void reserveFlatColorCells(int count) override {
    // Without an atlas there is nothing to split, and `grow` would read the null image passed
    // below.
    if (count <= 0 || grid_ == 0) return;
    // Tiles not yet handed out plus returned ones: 16 tiles with 14 handed out and 1 returned
    // leave 3. At 8 x 6 pixels each holds 4 * 3 = 12 cells, so a count of 40 exceeds the 36
    // available and the grid grows.
    const int64_t freeTileCount =
        tileCount() - allocated_ + static_cast<int64_t>(freeTiles_.size());
    if (cellsPerTile() * freeTileCount < count && canGrow()) grow(nullptr);
  }

  // Warps every view's triangle onto the face's place in the output, adds the weighted results in
  // a scratch image and copies only the triangle's pixels back.
  void blendFace(int32_t mainKeyFrameId, const FaceUv &mainUv,
                 const std::vector<TextureView> &views) override {
    if (grid_ == 0 || output_.empty()) return;
    if (patch_.empty()) patch_.create(2, 2, CV_8UC3);

    std::array<cv::Point2f, 3> destination;
    for (int i = 0; i < 3; ++i) destination[i] = pixelOf(mainKeyFrameId, mainUv[i]);
    const cv::Rect r = boundingRect(destination);
    if (r.width <= 0 || r.height <= 0) return;

    // The scratch images grow to the largest box met so far and are kept, so most faces need no
    // allocation.
    const cv::Size needed(std::max(warped_.cols, r.width), std::max(warped_.rows, r.height));
    if (warped_.empty() || needed != warped_.size()) {
      const cv::Size size(std::max(needed.width, 1), std::max(needed.height, 1));
      warped_.create(size, CV_8UC3);
      accumulator_.create(size, CV_8UC3);
      mask_.create(size, CV_8UC3);
    }
    // From here on the corners are relative to the box, as the scratch images are.
    for (cv::Point2f &p : destination)
      p -= cv::Point2f(static_cast<float>(r.x), static_cast<float>(r.y));
    const cv::Rect local(0, 0, r.width, r.height);
    cv::Mat warped = warped_(local), accumulator = accumulator_(local), mask = mask_(local);
    // The scratch images still hold the previous face.
    accumulator.setTo(0);
    mask.setTo(0);
    const cv::Point corners[3] = {
        cv::Point(static_cast<int>(destination[0].x), static_cast<int>(destination[0].y)),
        cv::Point(static_cast<int>(destination[1].x), static_cast<int>(destination[1].y)),
        cv::Point(static_cast<int>(destination[2].x), static_cast<int>(destination[2].y))};
    cv::fillConvexPoly(mask, corners, 3, cv::Scalar(1, 1, 1), cv::LINE_8);

    for (const TextureView &view : views) {
      // The patch holds the vertex colours at pixels (0, 0), (1, 0) and (0, 1), matching the
      // source corners of a flat-colour view; the fourth pixel gives interpolation along the
      // diagonal a fitting neighbour.
      patch_.at<cv::Vec3b>(0, 0) = bgr(view.vertexColors[0]);
      patch_.at<cv::Vec3b>(0, 1) = bgr(view.vertexColors[1]);
      patch_.at<cv::Vec3b>(1, 0) = bgr(view.vertexColors[2]);
      patch_.at<cv::Vec3b>(1, 1) = halfSum(patch_.at<cv::Vec3b>(0, 1), patch_.at<cv::Vec3b>(1, 0));

      std::array<cv::Point2f, 3> source;
      for (int i = 0; i < 3; ++i) source[i] = pixelOf(view.keyFrameId, view.uv[i]);
      const cv::Rect q = boundingRect(source);
      if (q.width <= 0 || q.height <= 0) {
        util::logWarn("empty src rect");
        return;
      }
      cv::Mat sourceImage;
      if (view.flatColor) {
        sourceImage = patch_;
        source = {cv::Point2f(0, 0), cv::Point2f(1, 0), cv::Point2f(0, 1)};
      } else {
        // Cropping keeps the warp small; the corners are shifted by the same offset to stay on
        // their pixels.
        sourceImage = atlas_(q);
        for (cv::Point2f &p : source)
          p -= cv::Point2f(static_cast<float>(q.x), static_cast<float>(q.y));
      }
      const cv::Mat affine = cv::getAffineTransform(source.data(), destination.data());
      cv::warpAffine(sourceImage, warped, affine, warped.size(), cv::INTER_LINEAR,
                     cv::BORDER_REFLECT_101);
      // Weights of 0.75 and 0.25 turn pixels of 200 and 100 into 150 + 25 = 175. Brightness is
      // kept only if the weights add up to 1.
      warped.convertTo(warped, -1, view.weight);
      cv::add(accumulator, warped, accumulator);
    }
    // `pixelOf` keeps the corners inside the output, so this box is too.
    cv::Mat target = output_(r);
    // The mask spares the neighbouring faces' pixels inside the box.
    accumulator.copyTo(target, mask);
  }

  bool addFlatColorFace(FaceUv &out, const TextureView &view) override {
    int x = 0, y = 0;
    if (!nextCell(x, y)) {
      if (!warnedNoCell_) {
        util::logWarn("no texture space left for flat-colour faces; they stay untextured");
        warnedNoCell_ = true;
      }
      return false;
    }
    // Cells are painted into the output only, so they vanish at the next `beginTexture`.
    const double width = output_.cols, height = output_.rows;
    for (int i = 0; i < 3; ++i) {
      // Vertices 0, 1 and 2 go to the top left, top right and bottom left pixel.
      const int px = x + i % 2, py = y + i / 2;
      output_.at<cv::Vec3b>(py, px) = bgr(view.vertexColors[i]);
      // Coordinates point at pixel centres, so a corner shows its exact colour. In an 8 x 8
      // texture pixel (6, 2) gives 6.5 / 8 = 0.8125 and 1 - 2.5 / 8 = 0.6875.
      out[i] = {static_cast<float>((px + 0.5) / width),
                static_cast<float>(1.0 - (py + 0.5) / height)};
    }
    // Interpolation between vertices 1 and 2 also reads the fourth pixel, so it gets their
    // average.
    output_.at<cv::Vec3b>(y + 1, x + 1) =
        halfSum(output_.at<cv::Vec3b>(y, x + 1), output_.at<cv::Vec3b>(y + 1, x));
    return true;
  }

  const cv::Mat &texture() const override { return output_; }

 private:
  int64_t tileCount() const { return static_cast<int64_t>(grid_) * grid_; }
  int tileWidth() const { return grid_ == 0 ? 0 : atlas_.cols / grid_; }
  int tileHeight() const { return grid_ == 0 ? 0 : atlas_.rows / grid_; }
  // Halves are rounded down: a 5 x 7 tile holds 2 * 3 = 6 cells, and one narrower than two pixels
  // holds none.
  int64_t cellsPerTile() const {
    return static_cast<int64_t>(tileWidth() / 2) * static_cast<int64_t>(tileHeight() / 2);
  }

  // Row by row inside the first grid's block; the blocks added by each
  // growth follow in Z-order, so a tile keeps its place through growth.
  TilePosition tilePosition(int64_t tile) const {
    // c is the side of the first grid, unchanged by growth. With c = 3 and one growth, tile 14 has
    // b = 5 and d = 1, so it lies in column 2 + 3 = 5, row 1. The grid must exist, or this would
    // divide by zero.
    const int64_t c = grid_ / growthFactor_;
    const int64_t b = tile % (c * c), d = tile / (c * c);
    return {static_cast<int>(b % c + c * evenBits(d)),
            static_cast<int>(b / c + c * evenBits(d >> 1))};
  }

  cv::Rect tileRect(int64_t tile) const {
    const TilePosition p = tilePosition(tile);
    return cv::Rect(p.x * tileWidth(), p.y * tileHeight(), tileWidth(), tileHeight());
  }

  // Halving must leave tiles of at least one pixel.
  bool canGrow() const {
    return grid_ > 0 && atlas_.cols / (2 * grid_) >= 1 && atlas_.rows / (2 * grid_) >= 1;
  }

  // The first call lays out the atlas and needs an image; later calls double the grid and ignore
  // it.
  void grow(const cv::Mat *image) {
    if (grid_ == 0) {
      const int64_t side = std::max(image->cols, image->rows);
      const int64_t size = parameters_.reconstructionTextureSize;
      // Guarantees at least one tile per side.
      QUORVEX_ASSERT(side < size);
      // The larger side decides for both directions: size 2000 and a 640 x 480 image give 3 x 3
      // tiles and an atlas of 1920 x 1440.
      const int64_t grid = size / side;
      if (grid * image->cols > INT_MAX || grid * image->rows > INT_MAX) {
        util::throwError("texture size %lld is too large", static_cast<long long>(size));
      }
      grid_ = static_cast<int>(grid);
      atlas_ = cv::Mat::zeros(grid_ * image->rows, grid_ * image->cols, CV_8UC3);
      // A plain assignment would share the pixels, and painting the output would then alter the
      // stored images.
      output_ = atlas_.clone();
      return;
    }
    if (!canGrow()) util::throwError("the texture atlas has no room for more key-frame images");
    // Both double together, so their quotient stays the side of the first grid, on which
    // `tilePosition` depends.
    growthFactor_ *= 2;
    grid_ *= 2;
    // The output serves as the buffer for the shrunken atlas, and the swap makes it the atlas. Its
    // other three quarters are black, ready for new tiles; the output is left with the old atlas
    // until `beginTexture`.
    output_.setTo(0);
    cv::Mat half = output_(cv::Rect(0, 0, atlas_.cols / 2, atlas_.rows / 2));
    cv::resize(atlas_, half, half.size(), 0, 0, cv::INTER_LINEAR);
    std::swap(atlas_, output_);
    if (atlas_.size() != output_.size()) output_ = atlas_.clone();
  }

  // The top-left pixel of the next 2 x 2 cell in a tile without an image;
  // false when none is left.
  bool nextCell(int &x, int &y) {
    const int64_t cells = cellsPerTile();
    if (grid_ == 0 || cells == 0) return false;
    // After a tile's last cell the cursor moves on: with 4 cells per tile, counter 3 is followed
    // by cell 0 of the next tile.
    if (cellCounter_ + 1 == cells) {
      ++tileCursor_;
      cellCounter_ = 0;
    } else {
      ++cellCounter_;
    }
    const int64_t freeCount = static_cast<int64_t>(freeTiles_.size());
    // Returned tiles come first, then those not yet handed out. With tile 4 returned and 10 handed
    // out, cursors 0, 1 and 2 give tiles 4, 10 and 11. The tiles are only borrowed, so
    // `freeTiles_` must not change while a texture is painted.
    const int64_t tile = tileCursor_ < freeCount ? freeTiles_[static_cast<std::size_t>(tileCursor_)]
                                                 : allocated_ - freeCount + tileCursor_;
    if (tile >= tileCount()) return false;
    const TilePosition p = tilePosition(tile);
    const int columns = tileWidth() / 2;
    // With 4 columns, cell 5 is column 1 of row 1, two pixels right of and below the tile's
    // corner.
    x = p.x * tileWidth() + static_cast<int>(cellCounter_ % columns) * 2;
    y = p.y * tileHeight() + static_cast<int>(cellCounter_ / columns) * 2;
    return true;
  }

  // The pixel of atlas coordinate uv, inside the output texture.
  cv::Point2f pixelOf(int32_t keyFrameId, const Uv &uv) const {
    Uv a;
    atlasUv(a, keyFrameId, uv);
    const float width = static_cast<float>(output_.cols), height = static_cast<float>(output_.rows);
    float x = width * a[0];
    // Written as a negation so that a coordinate that is not a number also becomes 0, which keeps
    // the later conversion to int defined.
    if (!(x > 0.0f)) x = 0.0f;
    x = std::min(x, width - 1.0f);
    float y = (1.0f - a[1]) * height - 1.0f;
    if (!(y > 0.0f)) y = 0.0f;
    y = std::min(y, height - 1.0f);
    return {x, y};
  }

  const odometry::ParametersSlam &parameters_;
  int growthFactor_ = 1;
  // Tiles per side; 0 until the first image.
  int grid_ = 0;
  // Tiles with this number or a higher one have not held an image yet.
  int64_t allocated_ = 0;
  absl::flat_hash_map<int32_t, int32_t> tileOfKeyFrame_;
  std::vector<int32_t> freeTiles_;
  cv::Mat atlas_;
  // Same size as the atlas, so one coordinate addresses the same pixel in both.
  cv::Mat output_;
  int64_t tileCursor_ = 0;
  int64_t cellCounter_ = 0;
  bool warnedNoCell_ = false;
  cv::Mat converted_;
  cv::Mat patch_;
  cv::Mat warped_, accumulator_, mask_;
};

}  // namespace

TextureRenderer::~TextureRenderer() = default;

std::unique_ptr<TextureRenderer> TextureRenderer::create(
    const odometry::ParametersSlam &parameters) {
  return std::make_unique<TextureRendererImpl>(parameters);
}

}  // namespace reconstruction
