// The UV mapper over grid meshes whose vertex rings are known in closed form.
#include "reconstruction/texture/uv_mapper.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

namespace uv_mapper_test {

namespace {

using reconstruction::TextureView;
using reconstruction::UVMapper;
using reconstruction::isoSurfaceOctree::Surface;

// n x n vertices (i, j) -> i + n j; every square split along its (i, j) -
// (i + 1, j + 1) diagonal, so a step changes i and j by at most one each.
struct Grid {
  int n;
  Surface surface;
  // Column and row of each face's square.
  std::vector<std::array<int, 2>> square;

  explicit Grid(int size) : n(size) {
    surface.vertices.resize(static_cast<std::size_t>(n * n));
    for (int j = 0; j + 1 < n; ++j) {
      for (int i = 0; i + 1 < n; ++i) {
        surface.triangles.push_back({v(i, j), v(i + 1, j), v(i + 1, j + 1)});
        surface.triangles.push_back({v(i, j), v(i + 1, j + 1), v(i, j + 1)});
        square.push_back({i, j});
        square.push_back({i, j});
      }
    }
  }
  int64_t v(int i, int j) const { return i + static_cast<int64_t>(n) * j; }
  std::array<int, 2> ij(int64_t vertex) const {
    return {static_cast<int>(vertex % n), static_cast<int>(vertex / n)};
  }
  uint32_t faces() const { return static_cast<uint32_t>(surface.triangles.size()); }
};

TextureView view(int32_t keyFrameId, float weight) {
  TextureView v;
  v.keyFrameId = keyFrameId;
  v.weight = weight;
  v.uv = {{{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}}};
  v.vertexColors[1] = {1, 2, 3};
  return v;
}

std::vector<TextureView> viewsOf(const UVMapper &mapper, uint32_t face) {
  std::vector<TextureView> out = {view(99, 1.0f)};
  mapper.getViews(face, out);
  return out;
}

// Expected weight of a face's only view from its corners' values.
float meanOver(const Grid &g, uint32_t face, const std::function<float(int, int)> &value) {
  float mean = 0.0f;
  for (int k = 0; k < 3; ++k) {
    const auto c = g.ij(g.surface.triangles[face][k]);
    mean += value(c[0], c[1]) / 3.0f;
  }
  return mean;
}

TEST(UVMapperTest, ViewsArePassedThroughAndAFaceWithoutViewsIsEmpty) {
  Grid g(2);
  g.surface.triangles.resize(1);
  auto mapper = UVMapper::create();
  mapper->addView(0, view(1, 0.7f));
  EXPECT_EQ(viewsOf(*mapper, 0).size(), 1u);
  EXPECT_TRUE(viewsOf(*mapper, 5).empty());
  mapper->updateWeights(g.surface);
  const auto views = viewsOf(*mapper, 0);
  ASSERT_EQ(views.size(), 1u);
  // A key frame covering a whole mesh has no border and wins everywhere.
  EXPECT_EQ(views[0].weight, 0.7f);
  EXPECT_EQ(views[0].uv, view(1, 0).uv);
  EXPECT_EQ(views[0].vertexColors, view(1, 0).vertexColors);
  mapper->clear();
  EXPECT_TRUE(viewsOf(*mapper, 0).empty());
}

// Each case: which faces each key frame sees with which weight, and the
// weights expected after `updateWeights` (0: the view is gone).
TEST(UVMapperTest, BorderFeatheringAndWinnerDilation) {
  struct Case {
    const char *name;
    int n;
    // Weight of key frame k's view of a face in square (i, j); <= 0: no view.
    std::function<float(int k, int i, int j, uint32_t face)> proposed;
    std::function<float(int k, const Grid &, uint32_t face)> expected;
  };
  const std::vector<Case> cases = {
      {"closed region: the whole mesh, unchanged", 6,
       [](int k, int, int, uint32_t) { return k == 1 ? 0.5f : 0.0f; },
       [](int k, const Grid &, uint32_t) { return k == 1 ? 0.5f : 0.0f; }},
      {"single face inside a larger mesh: removed", 6,
       [](int k, int, int, uint32_t face) { return k == 1 && face == 12 ? 1.0f : 0.0f; },
       [](int, const Grid &, uint32_t) { return 0.0f; }},
      // Region: squares 1..13 of a 16 x 16 grid; vertex ring = distance to
      // the region's border lines i = 1, i = 14, j = 1, j = 14.
      {"rings of a square region", 16,
       [](int k, int i, int j, uint32_t) {
         return k == 1 && i >= 1 && i <= 13 && j >= 1 && j <= 13 ? 2.0f : 0.0f;
       },
       [](int k, const Grid &g, uint32_t face) {
         const auto &s = g.square[face];
         if (k != 1 || s[0] < 1 || s[0] > 13 || s[1] < 1 || s[1] > 13) return 0.0f;
         return 2.0f * meanOver(g, face, [](int i, int j) {
                  const int ring = std::min({i - 1, 14 - i, j - 1, 14 - j});
                  return ring >= 5 ? 1.0f : static_cast<float>(ring) / 5.0f;
                });
       }},
      // Both key frames see everything; 1 is best left of column 5, 2 right
      // of it. Each keeps its views one ring beyond where it wins.
      {"winners dilated by one ring", 12,
       [](int k, int i, int, uint32_t) {
         const bool left = i < 5;
         return (k == 1) == left ? 2.0f : 1.0f;
       },
       [](int k, const Grid &g, uint32_t face) {
         const auto &s = g.square[face];
         const bool wins = (k == 1) == (s[0] < 5);
         if (wins) return 2.0f;
         return meanOver(g, face, [k](int i, int) {
           const int column = k == 1 ? i : 10 - i;  // mirrored for key frame 2
           return column <= 5 ? 1.0f : column == 6 ? 0.5f : 0.0f;
         });
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Grid g(c.n);
    auto mapper = UVMapper::create();
    mapper->clear();
    for (uint32_t f = 0; f < g.faces(); ++f) {
      for (int k : {1, 2}) {
        const float w = c.proposed(k, g.square[f][0], g.square[f][1], f);
        if (w > 0.0f) mapper->addView(f, view(k, w));
      }
    }
    mapper->updateWeights(g.surface);
    for (uint32_t f = 0; f < g.faces(); ++f) {
      const auto views = viewsOf(*mapper, f);
      for (std::size_t a = 1; a < views.size(); ++a) {
        EXPECT_GE(views[a - 1].weight, views[a].weight) << "face " << f;
      }
      for (int k : {1, 2}) {
        const auto found = std::find_if(views.begin(), views.end(),
                                        [k](const TextureView &v) { return v.keyFrameId == k; });
        const float got = found == views.end() ? 0.0f : found->weight;
        EXPECT_NEAR(got, c.expected(k, g, f), 1e-5f) << "face " << f << " key frame " << k;
      }
    }
  }
  // The face of the ring region whose corners all lie on ring 2 gets 0.4:
  // square (3, 11), upper triangle, corners (3, 11), (4, 12), (3, 12).
  Grid g(16);
  auto mapper = UVMapper::create();
  uint32_t ringTwo = 0;
  for (uint32_t f = 0; f < g.faces(); ++f) {
    const auto &s = g.square[f];
    if (s[0] >= 1 && s[0] <= 13 && s[1] >= 1 && s[1] <= 13) mapper->addView(f, view(1, 1.0f));
    if (s[0] == 3 && s[1] == 11 && g.surface.triangles[f][2] == g.v(3, 12)) ringTwo = f;
  }
  mapper->updateWeights(g.surface);
  ASSERT_EQ(viewsOf(*mapper, ringTwo).size(), 1u);
  EXPECT_NEAR(viewsOf(*mapper, ringTwo)[0].weight, 0.4f, 1e-6f);
}

// Separate triangles, face f seen only by key frame ids[f]: every face keeps
// its one view, and a key frame's wins are its faces.
Surface separateTriangles(std::size_t count) {
  Surface s;
  for (std::size_t f = 0; f < count; ++f) {
    const int64_t b = static_cast<int64_t>(3 * f);
    s.triangles.push_back({b, b + 1, b + 2});
  }
  s.vertices.resize(3 * count);
  return s;
}

TEST(UVMapperTest, PruneKeyFramesDropsTheLeastUsedInnerKeyFrame) {
  struct Case {
    const char *name;
    std::vector<int32_t> faceKeyFrames;
    int maxKeyFrames;
    std::vector<int32_t> pruned;
  };
  const std::vector<Case> cases = {
      {"middle has fewest wins", {1, 1, 2, 3, 3}, 2, {2}},
      {"oldest has fewest wins", {1, 2, 2, 3, 3}, 2, {}},
      {"newest has fewest wins", {1, 1, 2, 2, 3}, 2, {}},
      {"tie goes to the lowest id, here the oldest", {1, 2, 3}, 2, {}},
      {"max at the count", {1, 1, 2, 3, 3}, 3, {}},
      {"max above the count", {1, 1, 2, 3, 3}, 7, {}},
      {"id 0 is never selected", {0, 1, 1, 1, 2, 3, 3, 3}, 3, {2}},
      {"repeated until few enough", {1, 1, 1, 2, 3, 3, 4, 4, 4, 5, 5, 5}, 2, {2, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Surface s = separateTriangles(c.faceKeyFrames.size());
    auto mapper = UVMapper::create();
    for (uint32_t f = 0; f < c.faceKeyFrames.size(); ++f) {
      mapper->addView(f, view(c.faceKeyFrames[f], 1.0f));
    }
    mapper->updateWeights(s);
    std::vector<int32_t> out = {42};
    mapper->pruneKeyFrames(c.maxKeyFrames, out);
    EXPECT_EQ(out, c.pruned);
    for (uint32_t f = 0; f < c.faceKeyFrames.size(); ++f) {
      const auto views = viewsOf(*mapper, f);
      const bool gone =
          std::find(c.pruned.begin(), c.pruned.end(), c.faceKeyFrames[f]) != c.pruned.end();
      EXPECT_EQ(views.size(), gone ? 0u : 1u) << "face " << f;
    }
  }
}

TEST(UVMapperTest, AFaceWithoutTriangleIsAnInternalError) {
  const Surface s = separateTriangles(2);
  auto mapper = UVMapper::create();
  mapper->addView(2, view(1, 1.0f));
  try {
    mapper->updateWeights(s);
    FAIL() << "a face outside the surface was accepted";
  } catch (const std::runtime_error &e) {
    EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:")) << e.what();
  }
}

}  // namespace

}  // namespace uv_mapper_test
