// Texture view selection over a small sample patch: which key frames are
// proposed for a face, how the mapper's choice becomes the face-view list,
// and which key-frame state is released afterwards.
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "key_frame_scenes.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/samples/point_index.hpp"
#include "reconstruction/samples/sample_octree.hpp"
#include "reconstruction/texture/view_selection.hpp"

namespace {

using namespace reconstruction;
using Eigen::Vector3f;
using key_frame_scenes::lookAt;
using key_frame_scenes::PinholeRig;
using key_frame_scenes::toMatrix;

// Passes the proposals through unless answers are set; records the calls.
class FakeMapper final : public UVMapper {
 public:
  // Leaves answers and released alone, so a scripted choice survives the clear that
  // selectTextureViews makes before it proposes views.
  void clear() override {
    added.clear();
    ++clears;
  }
  void addView(uint32_t face, const TextureView &view) override { added[face].push_back(view); }
  // Once answers holds an entry for some face, it replaces the proposals for all faces, so a face
  // missing from it gets an empty list. The output is overwritten in both cases and keeps nothing
  // from an earlier face.
  void getViews(uint32_t face, std::vector<TextureView> &out) const override {
    const auto &source = answers.empty() ? added : answers;
    const auto found = source.find(face);
    out = found == source.end() ? std::vector<TextureView>{} : found->second;
  }
  void updateWeights(const isoSurfaceOctree::Surface &) override { ++updates; }
  // Returns the scripted list whatever count is asked for. pruneCount starts at -1, so a request
  // for 0 key frames can be told from no request at all.
  void pruneKeyFrames(int maxKeyFrames, std::vector<int32_t> &out) override {
    pruneCount = maxKeyFrames;
    out = released;
  }

  std::map<uint32_t, std::vector<TextureView>> added, answers;
  std::vector<int32_t> released;
  int clears = 0, updates = 0, pruneCount = -1;
};

// Records the ids whose images are dropped, in call order; the other overrides do nothing, and the
// texture stays an empty matrix.
class FakeRenderer final : public TextureRenderer {
 public:
  void addKeyFrameImage(int32_t, const quorvex::Bitmap &) override {}
  void removeKeyFrameImage(int32_t id) override { removed.push_back(id); }
  void atlasUv(Uv &, int32_t, const Uv &) const override {}
  void beginTexture() override {}
  void reserveFlatColorCells(int) override {}
  void blendFace(int32_t, const FaceUv &, const std::vector<TextureView> &) override {}
  bool addFlatColorFace(FaceUv &, const TextureView &) override { return false; }
  const cv::Mat &texture() const override { return image; }
  std::vector<int32_t> removed;
  cv::Mat image;
};

// A 1 m square of samples on z = 0, observed by key frames 1..5 in turn, and
// one face of `half` size at its centre facing +z.
struct Patch {
  // Members are initialised in declaration order, so parameters and index must stay above octree,
  // whose initialiser uses both.
  odometry::ParametersSlam parameters;
  std::vector<PointSample> samples;
  PointIndex index;
  SampleOctree octree{parameters, index};
  isoSurfaceOctree::Surface surface;
  std::vector<VertexAttributes> attributes;
  PinholeRig rig;
  KeyFrameCameras cameras;
  WorldToCameraMatrices worldToCamera;

  explicit Patch(float half = 0.05f) {
    int n = 0;
    // The steps add up in single precision, so rounding decides whether the last row at 0.5 is
    // reached; the patch has roughly 100 by 100 samples.
    for (float x = -0.5f; x <= 0.5f; x += 0.01f) {
      for (float y = -0.5f; y <= 0.5f; y += 0.01f) {
        PointSample s;
        s.position = Vector3f(x, y, 0);
        s.normal = Vector3f(0, 0, -1);
        s.viewDirection = Vector3f(0, 0, -1);
        s.distance = 2;
        // Neighbouring samples along y get ids 1, 2, 3, 4, 5, 1 and so on, so even the small face
        // has samples of each key frame close by.
        s.keyFrameId = 1 + (n++ % 5);
        samples.push_back(s);
      }
    }
    // The octree was constructed on this index, so the samples are indexed before the tree is
    // built.
    index.build(samples, true);
    octree.buildTree();
    // Counter-clockwise seen from +z, which agrees with the vertex normals below: with half = 0.05
    // the edges (0.1, 0, 0) and (0.05, 0.1, 0) have a cross product of (0, 0, 0.01).
    surface.vertices = {{-half, -half, 0}, {half, -half, 0}, {0, half, 0}};
    surface.triangles = {{0, 1, 2}};
    VertexAttributes a;
    a.normal = Vector3f(0, 0, 1);
    // The flat fallback case expects exactly this colour at its three corners.
    a.color = {10, 20, 30};
    a.weight = 1;
    attributes.assign(3, a);
  }

  void addCamera(int32_t id, const Vector3f &position, const Vector3f &target) {
    cameras[id] = rig.camera();
    // The look-at pose is inverted because the map holds world-to-camera matrices.
    worldToCamera[id] = toMatrix(lookAt(position, target)).inverse();
  }

  // Builds a new ViewSelection on each call, so a test can change the patch's parameters or
  // attributes after construction and before selecting.
  FaceViewList select(UVMapper &mapper) {
    ViewSelection selection(parameters);
    FaceViewList faceViews;
    selection.selectTextureViews(octree, index, surface, attributes,
                                 ViewSources{cameras, worldToCamera, rig.width, rig.height}, mapper,
                                 faceViews);
    return faceViews;
  }
};

TEST(ViewSelection, ProposesOnlyKeyFramesSeeingTheFaceFromTheFront) {
  struct Case {
    const char *name;
    Vector3f position, target;
    float half;
    bool proposed;
  };
  // Each rejected case fails for a different reason. The second and fourth cameras lie at negative
  // z, behind a face whose normal is +z. The third is on the front side but looks away, so the
  // face has negative depth. In the last, a corner offset of 0.45 at depth 0.3 with focal length
  // 60 lands 90 pixels from the centre of an image 80 wide.
  const std::vector<Case> cases = {
      {"above, looking down", {0.2f, 0, 2}, {0, 0, 0}, 0.05f, true},
      {"below the face", {0, 0, -2}, {0, 0, 0}, 0.05f, false},
      {"behind the camera", {0, 0, 2}, {0, 0, 4}, 0.05f, false},
      {"edge-on, just below the plane", {2, 0, -0.01f}, {0, 0, -0.01f}, 0.05f, false},
      {"corners outside the image", {0, 0, 0.3f}, {0, 0, 0}, 0.45f, false},
  };
  for (const Case &c : cases) {
    Patch patch(c.half);
    patch.addCamera(3, c.position, c.target);
    FakeMapper mapper;
    const FaceViewList views = patch.select(mapper);
    // The mapper is cleared and its weights updated once per selection, even when no view was
    // proposed.
    EXPECT_EQ(mapper.clears, 1) << c.name;
    EXPECT_EQ(mapper.updates, 1) << c.name;
    ASSERT_EQ(views.size(), c.proposed ? 1u : 0u) << c.name;
    if (!c.proposed) continue;
    const TextureView &v = views[0].view;
    EXPECT_EQ(v.keyFrameId, 3);
    // The list holds a share and not the raw score: a lone view gets all of it, however small its
    // proposal weight was.
    EXPECT_FLOAT_EQ(v.weight, 1.0f);
    EXPECT_EQ(v.flatColor, 0);
    // The proposal's score: facing the camera, weighted by distance.
    const TextureView &proposal = mapper.added.at(0).at(0);
    EXPECT_GT(proposal.weight, 0.0f);
    // The camera is about 2.01 from the face, so a score that falls as 1 / (1 + distance) is at
    // most about 0.332, just under this bound of 0.345.
    EXPECT_LT(proposal.weight, 1.0f / (1.0f + 1.9f));
    for (const auto &uv : v.uv) {
      // The open and closed ends differ between u and v because v is flipped: pixel row 0 maps to
      // v = 1, while pixel column 0 maps to u = 0.
      EXPECT_GE(uv[0], 0.0f);
      EXPECT_LT(uv[0], 1.0f);
      EXPECT_GT(uv[1], 0.0f);
      EXPECT_LE(uv[1], 1.0f);
    }
  }
}

TEST(ViewSelection, ZeroVertexNormalGivesNoViews) {
  Patch patch;
  patch.addCamera(3, {0, 0, 2}, {0, 0, 0});
  // One zero normal out of three is enough to rule the face out, and the empty proposal map shows
  // that this happens before the mapper is asked.
  patch.attributes[0].normal.setZero();
  FakeMapper mapper;
  EXPECT_TRUE(patch.select(mapper).empty());
  EXPECT_TRUE(mapper.added.empty());
}

TEST(ViewSelection, CornersInImageCoordinatesOfTheCamera) {
  // Straight above: the face's corners at pixel centre + focal * offset / 2.
  Patch patch(0.1f);
  patch.addCamera(1, {0, 0, 2}, {0, 0, 0});
  FakeMapper mapper;
  const FaceViewList views = patch.select(mapper);
  ASSERT_EQ(views.size(), 1u);
  // Projecting with the patch's own matrix keeps the expected values independent of how lookAt
  // chooses the roll when looking straight down.
  const Eigen::Matrix4f m = patch.worldToCamera.at(1);
  for (int k = 0; k < 3; ++k) {
    const auto &p = patch.surface.vertices[k];
    const Eigen::Vector4f c = m * Eigen::Vector4f(p[0], p[1], p[2], 1);
    // An offset of 0.1 at depth 2 is 60 * 0.1 / 2 = 3 pixels, so a corner at column 43 has u = 43
    // / 80 = 0.5375.
    const float px = 60.0f * c.x() / c.z() + 40.0f, py = 60.0f * c.y() / c.z() + 30.0f;
    EXPECT_NEAR(views[0].view.uv[k][0], px / 80.0f, 1e-5f);
    EXPECT_NEAR(views[0].view.uv[k][1], 1.0f - py / 60.0f, 1e-5f);
  }
}

// Corner coordinates and vertex colours stay at their defaults, since the cases using this compare
// weights and flags.
TextureView view(int32_t id, float weight, uint8_t flat = 0) {
  TextureView v;
  v.keyFrameId = id;
  v.weight = weight;
  v.flatColor = flat;
  return v;
}

TEST(ViewSelection, ChosenViewsBecomeTheFaceViewList) {
  struct Case {
    const char *name;
    std::vector<TextureView> chosen;
    bool blend, fallback;
    std::vector<float> weights;
    bool flat;
  };
  // Shares are weight over sum: 1, 1 and 2 give 0.25, 0.25 and 0.5. In the tiny case the sum is
  // 2e-11, yet 0.1 is expected and not 0.5, because the divisor is held at 1e-10 or more. Without
  // blending, or with a flat view in front, one view is left with weight 1.
  const std::vector<Case> cases = {
      {"blended shares",
       {view(1, 1), view(2, 1), view(3, 2)},
       true,
       false,
       {0.25f, 0.25f, 0.5f},
       false},
      {"tiny sum", {view(1, 1e-11f), view(2, 1e-11f)}, true, false, {0.1f, 0.1f}, false},
      {"no blending", {view(2, 3), view(1, 1)}, false, false, {1.0f}, false},
      {"flat first", {view(0, 0.5f, 1), view(1, 1)}, true, false, {1.0f}, true},
      {"no views", {}, true, false, {}, false},
      {"no views, flat fallback", {}, true, true, {1.0f}, true},
  };
  for (const Case &c : cases) {
    Patch patch;
    patch.parameters.reconstructionRenderTexture = c.blend;
    patch.parameters.reconstructionLimitSearch = c.fallback;
    FakeMapper mapper;
    // An empty answers map would switch the fake back to passing proposals through, so the cases
    // without views need an entry under some other face.
    if (!c.chosen.empty())
      mapper.answers[0] = c.chosen;
    else
      mapper.answers[1] = {view(9, 1)};  // another face: face 0 has none
    const FaceViewList list = patch.select(mapper);
    ASSERT_EQ(list.size(), c.weights.size()) << c.name;
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].face, 0u) << c.name;
      EXPECT_NEAR(list[i].view.weight, c.weights[i], 1e-6f) << c.name;
      EXPECT_EQ(list[i].view.flatColor != 0, c.flat && i == 0) << c.name;
    }
    if (c.fallback) {
      // The fallback view belongs to no key frame: its id is 0 and its colours come from the
      // vertex attributes.
      EXPECT_EQ(list[0].view.keyFrameId, 0);
      for (const auto &color : list[0].view.vertexColors) {
        EXPECT_EQ(color, (std::array<uint8_t, 3>{10, 20, 30}));
      }
    }
  }
}

TEST(ViewSelection, ReleasesKeyFramesGoneOrPruned) {
  KeyFrameCameras cameras;
  WorldToCameraMatrices matrices;
  for (int32_t id = 1; id <= 9; ++id) {
    // Null cameras will do, because the test follows ids and not calibrations.
    cameras[id] = nullptr;
    matrices[id] = Eigen::Matrix4f::Identity();
  }
  FakeMapper mapper;
  mapper.released = {2, 4};
  FakeRenderer renderer;
  std::vector<int32_t> scratch;
  // Seven key frames with half kept: the mapper is asked for 3.
  releaseKeyFrames({1, 2, 3, 4, 5, 6, 7}, 0.5f, &mapper, &renderer, cameras, matrices, scratch);
  // Half of seven is 3.5, and the fraction is dropped.
  EXPECT_EQ(mapper.pruneCount, 3);
  std::vector<int32_t> kept;
  for (const auto &entry : cameras) kept.push_back(entry.first);
  EXPECT_EQ(kept, (std::vector<int32_t>{1, 3, 5, 6, 7}));
  // Ids 2 and 4 were pruned by the mapper, 8 and 9 are missing from the list of existing key
  // frames; the comparison also fixes the order of removal.
  EXPECT_EQ(renderer.removed, (std::vector<int32_t>{2, 4, 8, 9}));
  // Matrices of pruned key frames stay while the key frames exist.
  EXPECT_EQ(matrices.size(), 7u);
  EXPECT_EQ(matrices.count(8), 0u);

  // Without texturing nothing is pruned; gone key frames still go.
  releaseKeyFrames({1}, 0.5f, nullptr, nullptr, cameras, matrices, scratch);
  // Continues from the state left above: cameras 3, 5, 6 and 7 and matrices 2 to 7 go, because
  // only key frame 1 still exists.
  EXPECT_EQ(cameras.size(), 1u);
  EXPECT_EQ(matrices.size(), 1u);
}

}  // namespace
