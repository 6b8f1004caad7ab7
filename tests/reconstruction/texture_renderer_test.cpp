// The texture renderer: atlas geometry and growth, key-frame images in their
// tiles, flat-colour cells and face blending, checked on uniform images whose
// pixels are known wherever they land.
#include "reconstruction/texture/texture_renderer.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <gtest/gtest.h>

namespace texture_renderer_test {

namespace {

using reconstruction::TextureRenderer;
using reconstruction::TextureView;
using Uv = TextureRenderer::Uv;
using FaceUv = TextureRenderer::FaceUv;

// An RGB (or other format) image of one colour, given in the format's own
// channel order.
std::unique_ptr<quorvex::Bitmap> uniform(int width, int height, const cv::Scalar &value,
                                         quorvex::ColorFormat format = quorvex::ColorFormat::RGB) {
  auto bitmap = quorvex::Bitmap::create(width, height, format);
  bitmap->asOpenCV(false).setTo(value);
  return bitmap;
}

struct Tile {
  int x, y, grid;
};

// Grid and tile position read back through atlasUv.
Tile tileOf(const TextureRenderer &r, int32_t id) {
  Uv low, high;
  r.atlasUv(low, id, {0.0f, 1.0f});
  r.atlasUv(high, id, {1.0f, 1.0f});
  const int grid = static_cast<int>(std::lround(1.0f / (high[0] - low[0])));
  return {static_cast<int>(std::lround(low[0] * grid)),
          static_cast<int>(std::lround((1.0f - low[1]) * grid)), grid};
}

// The atlas (as the fresh output texture) region of a tile.
cv::Mat tilePixels(TextureRenderer &r, int32_t id) {
  r.beginTexture();
  const Tile t = tileOf(r, id);
  const cv::Mat &atlas = r.texture();
  const int w = atlas.cols / t.grid, h = atlas.rows / t.grid;
  return atlas(cv::Rect(t.x * w, t.y * h, w, h)).clone();
}

bool allPixels(const cv::Mat &m, const cv::Vec3b &value) {
  for (int y = 0; y < m.rows; ++y) {
    for (int x = 0; x < m.cols; ++x) {
      if (m.at<cv::Vec3b>(y, x) != value) return false;
    }
  }
  return true;
}

void expectInternalError(const std::function<void()> &call) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error &e) {
    EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:")) << e.what();
  }
}

TEST(TextureRendererTest, FirstImageFixesTheAtlas) {
  odometry::ParametersSlam parameters;
  ASSERT_EQ(parameters.reconstructionTextureSize, 8192u);
  auto r = TextureRenderer::create(parameters);
  r->addKeyFrameImage(7, *uniform(640, 480, {10, 20, 30}));
  r->beginTexture();
  EXPECT_EQ(r->texture().cols, 7680);
  EXPECT_EQ(r->texture().rows, 5760);
  EXPECT_EQ(r->texture().type(), CV_8UC3);
  const Tile t = tileOf(*r, 7);
  EXPECT_EQ(t.grid, 12);
  EXPECT_EQ(t.x, 0);
  EXPECT_EQ(t.y, 0);
  // RGB arrives as BGR, filling exactly its 640 x 480 tile.
  const cv::Mat &atlas = r->texture();
  EXPECT_TRUE(allPixels(atlas(cv::Rect(0, 0, 640, 480)), cv::Vec3b(30, 20, 10)));
  EXPECT_TRUE(allPixels(atlas(cv::Rect(640, 0, 640, 480)), cv::Vec3b(0, 0, 0)));
  EXPECT_TRUE(allPixels(atlas(cv::Rect(0, 480, 640, 480)), cv::Vec3b(0, 0, 0)));

  r->addKeyFrameImage(8, *uniform(640, 480, {1, 2, 3}));
  Uv out;
  r->atlasUv(out, 8, {0.5f, 0.5f});
  EXPECT_NEAR(out[0], 0.125f, 1e-6f);
  EXPECT_NEAR(out[1], 0.958333f, 1e-6f);
  r->atlasUv(out, 0, {0.5f, 0.5f});
  EXPECT_EQ(out, (Uv{0.0f, 0.0f}));
  EXPECT_THROW(r->atlasUv(out, 9, {0.5f, 0.5f}), std::out_of_range);
}

TEST(TextureRendererTest, FirstImageNotSmallerThanTheTextureSizeIsRefused) {
  odometry::ParametersSlam parameters;
  parameters.reconstructionTextureSize = 640;
  auto r = TextureRenderer::create(parameters);
  expectInternalError([&] { r->addKeyFrameImage(1, *uniform(640, 480, {1, 1, 1})); });
  expectInternalError([&] { r->addKeyFrameImage(1, *uniform(100, 640, {1, 1, 1})); });
  Uv out;
  EXPECT_THROW(r->atlasUv(out, 1, {0, 0}), std::out_of_range);
  r->beginTexture();
  EXPECT_TRUE(r->texture().empty());
  // Nothing was taken: the next image gets tile 0.
  parameters.reconstructionTextureSize = 641;
  r->addKeyFrameImage(2, *uniform(640, 480, {1, 1, 1}));
  const Tile t = tileOf(*r, 2);
  EXPECT_EQ(t.grid, 1);
  EXPECT_EQ(t.x + t.y, 0);
}

// Base side 2: row by row inside each 2 x 2 block, blocks in Z-order; growth
// keeps every tile's place and halves its image.
TEST(TextureRendererTest, TilesKeepTheirPlacesThroughGrowth) {
  odometry::ParametersSlam parameters;
  parameters.reconstructionTextureSize = 250;
  auto r = TextureRenderer::create(parameters);
  const std::vector<std::array<int, 3>> expected = {
      // tile x, tile y, grid after adding
      {0, 0, 2}, {1, 0, 2}, {0, 1, 2}, {1, 1, 2}, {2, 0, 4}, {3, 0, 4}, {2, 1, 4},
      {3, 1, 4}, {0, 2, 4}, {1, 2, 4}, {0, 3, 4}, {1, 3, 4}, {2, 2, 4}, {3, 2, 4},
      {2, 3, 4}, {3, 3, 4}, {4, 0, 8}, {5, 0, 8}, {4, 1, 8}};
  auto color = [](std::size_t i) {
    return cv::Vec3b(static_cast<uint8_t>(10 * i), static_cast<uint8_t>(255 - 10 * i), 77);
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const cv::Vec3b c = color(i);
    r->addKeyFrameImage(static_cast<int32_t>(i + 1),
                        *uniform(100, 80, {1.0 * c[2], 1.0 * c[1], 1.0 * c[0]}));
    for (std::size_t k = 0; k <= i; ++k) {
      const Tile t = tileOf(*r, static_cast<int32_t>(k + 1));
      EXPECT_EQ(t.x, expected[k][0]) << "tile " << k << " after " << i;
      EXPECT_EQ(t.y, expected[k][1]) << "tile " << k << " after " << i;
      EXPECT_EQ(t.grid, expected[i][2]);
    }
  }
  r->beginTexture();
  EXPECT_EQ(r->texture().cols, 200);
  EXPECT_EQ(r->texture().rows, 160);
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const cv::Mat pixels = tilePixels(*r, static_cast<int32_t>(k + 1));
    EXPECT_EQ(pixels.cols, 25);
    EXPECT_EQ(pixels.rows, 20);
    EXPECT_TRUE(allPixels(pixels, color(k))) << "tile " << k;
  }
}

// The scaled-down case of a 640 x 480 first image with texture size 8192:
// image 144 (no free tile) grows the grid from 12 to 24 and lands at (12, 0).
TEST(TextureRendererTest, TheHundredAndFortyFifthImageGrowsTheGrid) {
  odometry::ParametersSlam parameters;
  parameters.reconstructionTextureSize = 820;
  auto r = TextureRenderer::create(parameters);
  for (int32_t id = 1; id <= 145; ++id) r->addKeyFrameImage(id, *uniform(64, 48, {1, 2, 3}));
  EXPECT_EQ(tileOf(*r, 144).grid, 24);
  EXPECT_EQ(tileOf(*r, 145).x, 12);
  EXPECT_EQ(tileOf(*r, 145).y, 0);
  for (int32_t id = 1; id <= 144; ++id) {
    const Tile t = tileOf(*r, id);
    ASSERT_EQ(t.x, (id - 1) % 12);
    ASSERT_EQ(t.y, (id - 1) / 12);
  }
  r->beginTexture();
  EXPECT_EQ(r->texture().cols, 768);
  EXPECT_EQ(r->texture().rows, 576);
}

TEST(TextureRendererTest, ImageFormatsSizesAndTileReuse) {
  odometry::ParametersSlam parameters;
  parameters.reconstructionTextureSize = 100;
  auto r = TextureRenderer::create(parameters);
  r->addKeyFrameImage(1, *uniform(16, 12, {10, 20, 30}));
  r->addKeyFrameImage(2, *uniform(16, 12, {40}, quorvex::ColorFormat::GRAY));
  r->addKeyFrameImage(3, *uniform(16, 12, {50, 60, 70, 0}, quorvex::ColorFormat::RGBA));
  // Another size than the first: resized to the tile.
  r->addKeyFrameImage(5, *uniform(33, 7, {5, 6, 7}));
  const std::vector<std::pair<int32_t, cv::Vec3b>> expected = {
      {1, {30, 20, 10}}, {2, {40, 40, 40}}, {3, {70, 60, 50}}, {5, {7, 6, 5}}};
  for (const auto &e : expected) {
    const cv::Mat pixels = tilePixels(*r, e.first);
    EXPECT_EQ(pixels.size(), cv::Size(16, 12));
    EXPECT_TRUE(allPixels(pixels, e.second)) << "key frame " << e.first;
  }

  // A removed key frame's tile goes to the next new one.
  const Tile two = tileOf(*r, 2);
  r->removeKeyFrameImage(2);
  r->removeKeyFrameImage(2);
  Uv out;
  EXPECT_THROW(r->atlasUv(out, 2, {0, 0}), std::out_of_range);
  r->addKeyFrameImage(6, *uniform(16, 12, {1, 2, 3}));
  EXPECT_EQ(tileOf(*r, 6).x, two.x);
  EXPECT_EQ(tileOf(*r, 6).y, two.y);
  EXPECT_TRUE(allPixels(tilePixels(*r, 6), cv::Vec3b(3, 2, 1)));

  // Two channels per pixel, or 16 bits: refused; the id keeps its tile and
  // the tile keeps its pixels.
  r->removeKeyFrameImage(6);
  for (auto format : {quorvex::ColorFormat::YUYV, quorvex::ColorFormat::GRAY16}) {
    try {
      r->addKeyFrameImage(8, *uniform(16, 12, {9, 9}, format));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "Quorvex error: invalid channels");
    }
    EXPECT_EQ(tileOf(*r, 8).x, two.x);
    EXPECT_EQ(tileOf(*r, 8).y, two.y);
    EXPECT_TRUE(allPixels(tilePixels(*r, 8), cv::Vec3b(3, 2, 1)));
    r->removeKeyFrameImage(8);
  }

  auto empty = quorvex::Bitmap::create(0, 0, quorvex::ColorFormat::RGB);
  EXPECT_THROW(r->addKeyFrameImage(9, *empty), std::runtime_error);
}

TextureView flatView(const std::array<uint8_t, 3> &a, const std::array<uint8_t, 3> &b,
                     const std::array<uint8_t, 3> &c) {
  TextureView v;
  v.flatColor = 1;
  v.weight = 1.0f;
  v.vertexColors = {a, b, c};
  return v;
}

TEST(TextureRendererTest, FlatColourCellsFillFreeTilesAndThenRunOut) {
  odometry::ParametersSlam parameters;
  parameters.reconstructionTextureSize = 20;
  auto r = TextureRenderer::create(parameters);
  // Grid 2 of 8 x 8 tiles (16 cells each); key frame 1 holds tile 0.
  r->addKeyFrameImage(1, *uniform(8, 8, {200, 100, 50}));
  r->reserveFlatColorCells(47);
  ASSERT_EQ(tileOf(*r, 1).grid, 2);
  r->beginTexture();
  const cv::Mat atlas = r->texture().clone();

  const TextureView first = flatView({2, 4, 6}, {255, 100, 20}, {255, 60, 8});
  FaceUv uv;
  ASSERT_TRUE(r->addFlatColorFace(uv, first));
  // Cell 1 of tile 1: two pixels right of the tile's corner (8, 0).
  const cv::Mat &t = r->texture();
  EXPECT_EQ(t.at<cv::Vec3b>(0, 10), cv::Vec3b(6, 4, 2));
  EXPECT_EQ(t.at<cv::Vec3b>(0, 11), cv::Vec3b(20, 100, 255));
  EXPECT_EQ(t.at<cv::Vec3b>(1, 10), cv::Vec3b(8, 60, 255));
  // Rounded halves, summed with saturation: 10 + 4, 50 + 30, 128 + 128.
  EXPECT_EQ(t.at<cv::Vec3b>(1, 11), cv::Vec3b(14, 80, 255));
  const FaceUv expectedUv = {
      {{10.5f / 16, 1 - 0.5f / 16}, {11.5f / 16, 1 - 0.5f / 16}, {10.5f / 16, 1 - 1.5f / 16}}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(uv[i][0], expectedUv[i][0]);
    EXPECT_FLOAT_EQ(uv[i][1], expectedUv[i][1]);
  }

  // 15 + 16 + 16 cells in tiles 1 to 3, all distinct, none in tile 0.
  std::set<std::pair<int, int>> cells = {{10, 0}};
  for (int i = 1; i < 47; ++i) {
    ASSERT_TRUE(r->addFlatColorFace(uv, first)) << "cell " << i;
    const int x = static_cast<int>(uv[0][0] * 16), y = static_cast<int>((1 - uv[0][1]) * 16);
    EXPECT_FALSE(x < 8 && y < 8);
    EXPECT_EQ(x % 2 + y % 2, 0);
    cells.insert({x, y});
  }
  EXPECT_EQ(cells.size(), 47u);

  testing::internal::CaptureStderr();
  const FaceUv untouched = {{{7, 7}, {7, 7}, {7, 7}}};
  uv = untouched;
  EXPECT_FALSE(r->addFlatColorFace(uv, first));
  EXPECT_FALSE(r->addFlatColorFace(uv, first));
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_THAT(warnings, testing::StartsWith("Quorvex WARN: "));
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);
  EXPECT_EQ(uv, untouched);
  EXPECT_EQ(cv::norm(r->texture()(cv::Rect(0, 0, 8, 8)), atlas(cv::Rect(0, 0, 8, 8)), cv::NORM_INF),
            0.0);

  // The next texture starts over, with its own warning.
  r->beginTexture();
  EXPECT_TRUE(r->addFlatColorFace(uv, first));
  EXPECT_FLOAT_EQ(uv[0][0], 10.5f / 16);
}

// Tiles of 8 x 4 pixels hold 4 x 2 cells.
TEST(TextureRendererTest, ReservingFlatColourCellsCountsTileRowsAndColumns) {
  odometry::ParametersSlam parameters;
  parameters.reconstructionTextureSize = 20;
  struct Case {
    int count;
    int grid;
  };
  for (const Case c : {Case{0, 2}, Case{24, 2}, Case{25, 4}, Case{100000, 4}}) {
    auto r = TextureRenderer::create(parameters);
    r->reserveFlatColorCells(5);  // no atlas yet: nothing to do
    r->addKeyFrameImage(1, *uniform(8, 4, {1, 2, 3}));
    r->reserveFlatColorCells(c.count);
    EXPECT_EQ(tileOf(*r, 1).grid, c.grid) << c.count;
    EXPECT_EQ(tileOf(*r, 1).x + tileOf(*r, 1).y, 0);
  }
}

// A 2 x 1 grid of 20 x 20 tiles in uniform colours; the face is the lower
// left half of tile 0.
struct BlendScene {
  odometry::ParametersSlam parameters;
  std::unique_ptr<TextureRenderer> r;
  const FaceUv face = {{{0.1f, 0.1f}, {0.9f, 0.1f}, {0.1f, 0.9f}}};

  BlendScene(const cv::Scalar &one, const cv::Scalar &two) {
    parameters.reconstructionTextureSize = 50;
    r = TextureRenderer::create(parameters);
    r->addKeyFrameImage(1, *uniform(20, 20, one));
    r->addKeyFrameImage(2, *uniform(20, 20, two));
    r->beginTexture();
  }

  TextureView imageView(int32_t id, float weight) const {
    TextureView v;
    v.keyFrameId = id;
    v.uv = face;
    v.weight = weight;
    return v;
  }

  // Pixels of tile 0 inside and well outside the face.
  cv::Vec3b inside() const { return r->texture().at<cv::Vec3b>(13, 5); }
  cv::Vec3b outside() const { return r->texture().at<cv::Vec3b>(3, 16); }
};

TEST(TextureRendererTest, BlendedFacesAreWeightedSumsOfTheirViews) {
  {
    BlendScene s({100, 50, 201}, {30, 10, 100});
    s.r->blendFace(1, s.face, {s.imageView(1, 0.5f), s.imageView(2, 0.5f)});
    const cv::Vec3b average(150, 30, 65), got = s.inside();
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], average[c], 1) << c;
    EXPECT_EQ(s.outside(), cv::Vec3b(201, 50, 100));
    // Views come from the atlas, never from faces drawn before.
    s.r->blendFace(1, s.face, {s.imageView(1, 1.0f)});
    EXPECT_EQ(s.inside(), cv::Vec3b(201, 50, 100));
  }
  {
    BlendScene s({100, 50, 201}, {30, 10, 100});
    s.r->blendFace(1, s.face, {s.imageView(1, 1.0f), s.imageView(2, 1.0f)});
    EXPECT_EQ(s.inside(), cv::Vec3b(255, 60, 130));
  }
  {
    BlendScene s({100, 50, 201}, {30, 10, 100});
    TextureView flat = flatView({9, 19, 29}, {9, 19, 29}, {9, 19, 29});
    s.r->blendFace(1, s.face, {flat});
    EXPECT_EQ(s.inside(), cv::Vec3b(29, 19, 9));
    EXPECT_EQ(s.outside(), cv::Vec3b(201, 50, 100));
  }
  {
    // A face of key frame 2 drawn from key frame 1's image.
    BlendScene s({100, 50, 201}, {30, 10, 100});
    s.r->blendFace(2, s.face, {s.imageView(1, 1.0f)});
    EXPECT_EQ(s.r->texture().at<cv::Vec3b>(13, 25), cv::Vec3b(201, 50, 100));
    EXPECT_EQ(s.r->texture().at<cv::Vec3b>(3, 36), cv::Vec3b(100, 10, 30));
    EXPECT_EQ(s.inside(), cv::Vec3b(201, 50, 100));
  }
}

// Faces squeezed to a line or a point still draw inside their one-pixel
// rectangle; a view of a key frame without a tile is an out-of-range error.
TEST(TextureRendererTest, DegenerateFacesAndUnknownViews) {
  BlendScene s({100, 50, 201}, {30, 10, 100});
  const cv::Mat before = s.r->texture().clone();
  const FaceUv point = {{{0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.5f}}};
  const FaceUv line = {{{0.1f, 0.5f}, {0.5f, 0.5f}, {0.9f, 0.5f}}};
  for (const FaceUv &face : {point, line}) {
    TextureView v = s.imageView(2, 1.0f);
    v.uv = face;
    s.r->blendFace(1, face, {v});
    v.uv = s.face;
    s.r->blendFace(1, face, {v});
  }
  // Only the row of the line and the point (pixel row 9) may have changed.
  cv::Mat changed;
  cv::compare(s.r->texture(), before, changed, cv::CMP_NE);
  cv::Mat any;
  cv::reduce(changed.reshape(1, changed.rows), any, 1, cv::REDUCE_MAX);
  for (int y = 0; y < any.rows; ++y) {
    if (y != 9) {
      EXPECT_EQ(any.at<uint8_t>(y), 0) << "row " << y;
    }
  }
  EXPECT_THROW(s.r->blendFace(1, s.face, {s.imageView(3, 1.0f)}), std::out_of_range);
  EXPECT_THROW(s.r->blendFace(3, s.face, {s.imageView(1, 1.0f)}), std::out_of_range);
}

TEST(TextureRendererTest, NothingToDrawBeforeTheFirstImage) {
  odometry::ParametersSlam parameters;
  auto r = TextureRenderer::create(parameters);
  r->beginTexture();
  r->blendFace(0, {}, {});
  FaceUv uv{};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(r->addFlatColorFace(uv, flatView({1, 1, 1}, {1, 1, 1}, {1, 1, 1})));
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(r->texture().empty());
}

}  // namespace

}  // namespace texture_renderer_test
