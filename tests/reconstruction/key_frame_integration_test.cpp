// Key frames to mesh: the sample filters, the whole pipeline over synthetic
// key frames of known shapes, and textured meshes exported and read back.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "key_frame_scenes.hpp"
#include "obj_reader.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/mesh/mesh.hpp"
#include "reconstruction/samples/key_frame_samples.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "support/test_support.hpp"

namespace {

using namespace key_frame_scenes;
using reconstruction::ColorView;
using reconstruction::Mesh;
using reconstruction::PointSample;
using reconstruction::SyncReconstruction;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// --- Sample filters -------------------------------------------------------

TEST(KeyFrameSamples, FiltersAsTable) {
  const PinholeRig rig;
  const auto camera = rig.camera();
  // The primary camera at the origin looking along +z; its colour camera
  // looks the other way unless `colorSees`.
  const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
  // Negating x and z is a half turn about y. It remains a proper rotation and puts points in front
  // of the primary camera behind the colour camera.
  Eigen::Matrix4d turned = Eigen::Matrix4d::Identity();
  turned(0, 0) = -1;
  turned(2, 2) = -1;

  struct Case {
    const char *name;
    CloudPoint point;
    bool colors, texturing, dropUncolored, colorSees;
    // The expected results start here. The id and the colour are compared only for kept points, so
    // their values in dropped rows have no effect.
    bool kept;
    int32_t keyFrameId;
    bool colored;
  };
  // Black doubles as the mark for a missing colour: the checks below count a sample as coloured
  // only if some channel is above zero.
  const Rgb red{255, 0, 0}, black{0, 0, 0};
  const Vector3f n(0, 0, -1);
  // Both distance limits are inclusive: 0.5 and 4.0 are kept, 0.499 and 4.001 are not. A key frame
  // id of 7 is expected only where texturing is on and the colour camera sees the point; elsewhere
  // it is 0. Dropping uncoloured points has an effect only if the cloud carries colours at all.
  const std::vector<Case> cases = {
      {"nearest kept", {{0, 0, 0.5f}, n, red}, true, false, false, false, true, 0, true},
      {"too near", {{0, 0, 0.499f}, n, red}, true, false, false, false, false, 0, false},
      {"farthest kept", {{0, 0, 4.0f}, n, red}, true, false, false, false, true, 0, true},
      {"too far", {{0, 0, 4.001f}, n, red}, true, false, false, false, false, 0, false},
      {"distance not a number", {{NaN, 0, 1}, n, red}, true, false, false, false, true, 0, true},
      {"black kept", {{0, 0, 1}, n, black}, true, false, false, false, true, 0, false},
      {"black dropped", {{0, 0, 1}, n, black}, true, false, true, false, false, 0, false},
      {"no colours, drop on", {{0, 0, 1}, n, black}, false, false, true, false, true, 0, false},
      {"seen by colour camera", {{0, 0, 1}, n, red}, true, true, false, true, true, 7, true},
      {"unseen loses colour", {{0, 0, 1}, n, red}, true, true, false, false, true, 0, false},
      {"unseen dropped", {{0, 0, 1}, n, red}, true, true, true, false, false, 0, false},
      {"unseen, no colours", {{0, 0, 1}, n, red}, false, true, true, false, true, 0, false},
  };
  for (const Case &c : cases) {
    // Fresh parameters for each row, so a setting cannot leak from one case into the next.
    odometry::ParametersSlam parameters;
    parameters.reconstructionTexturing = c.texturing;
    parameters.reconstructionDropUncolored = c.dropUncolored;
    ColorView view;
    view.camera = camera.get();
    view.worldToCamera = c.colorSees ? identity : turned;
    view.imageWidth = rig.width;
    view.imageHeight = rig.height;
    TestPointCloud cloud({c.point}, true, c.colors);
    std::vector<PointSample> samples;
    reconstruction::appendKeyFrameSamples(cloud, identity, view, 7, parameters, samples);
    // A wrong count ends the test here, which keeps samples[0] below from reading an empty vector.
    ASSERT_EQ(samples.size(), c.kept ? 1u : 0u) << c.name;
    if (!c.kept) continue;
    EXPECT_EQ(samples[0].keyFrameId, c.keyFrameId) << c.name;
    EXPECT_EQ(samples[0].color.squaredNorm() > 0.0f, c.colored) << c.name;
  }
}

TEST(KeyFrameSamples, PoseNormalsAndViewDirections) {
  odometry::ParametersSlam parameters;
  // A camera at (1, 2, 3) turned half a turn about y: camera z is world -z.
  quorvex::Pose pose;
  pose.position = {1, 2, 3};
  // This quaternion has only its y part set, so the rotation maps (x, y, z) to (-x, y, -z).
  pose.orientation = {0, 1, 0, 0};
  const Eigen::Matrix4d m = toMatrix(pose).cast<double>();
  const std::vector<CloudPoint> points = {{{0, 0, 2}, {0, 0, -1}, {}},
                                          {{0.3f, 0, 1}, {0, 0, -1}, {}}};
  for (const bool normals : {true, false}) {
    TestPointCloud cloud(points, normals, false);
    std::vector<PointSample> samples;
    reconstruction::appendKeyFrameSamples(cloud, m, ColorView{}, 1, parameters, samples);
    ASSERT_EQ(samples.size(), 2u);
    // The camera point (0, 0, 2) turns into (0, 0, -2), and adding the position (1, 2, 3) gives
    // (1, 2, 1).
    EXPECT_TRUE(samples[0].position.isApprox(Vector3f(1, 2, 1), 1e-6f));
    EXPECT_NEAR(samples[0].distance, 2.0f, 1e-6f);
    // The view direction runs from the camera towards the point: (1, 2, 1) - (1, 2, 3), scaled to
    // length 1.
    EXPECT_TRUE(samples[0].viewDirection.isApprox(Vector3f(0, 0, -1), 1e-6f));
    // Into the surface: away from the camera.
    const Vector3f expected = normals ? Vector3f(0, 0, -1) : samples[1].viewDirection;
    EXPECT_TRUE(samples[1].normal.isApprox(expected, 1e-6f)) << normals;
    EXPECT_NEAR(samples[1].viewDirection.norm(), 1.0f, 1e-6f);
  }
}

// --- Whole pipeline -------------------------------------------------------

const Vector3f SPHERE_CENTRE(0, 0, 0);
const Vector3f BOX_CENTRE(0, 0, -1.6f), BOX_HALF(1.2f, 1.2f, 0.3f);

sample_scenes::Shape sphereAndBox() {
  return sample_scenes::scene(
      {sample_scenes::sphere(SPHERE_CENTRE, 1.0f), sample_scenes::box(BOX_CENTRE, BOX_HALF)});
}

// The distance to a union is the smaller of the two distances; this stays exact because the shapes
// do not overlap.
float trueDistance(const Vector3f &p) {
  return std::min(sample_scenes::sphereDistance(SPHERE_CENTRE, 1.0f)(p),
                  sample_scenes::boxDistance(BOX_CENTRE, BOX_HALF)(p));
}

// Quarters of the sphere in four colours, the box in a fifth.
Rgb paintQuarters(const Vector3f &p) {
  // The limit lies in the gap between the box top at -1.3 and the sphere's lowest point at -1, so
  // height alone tells the shapes apart.
  if (p.z() < -1.2f) return {230, 200, 40};
  if (p.x() >= 0) return p.y() >= 0 ? Rgb{220, 30, 30} : Rgb{30, 200, 30};
  return p.y() >= 0 ? Rgb{30, 30, 220} : Rgb{200, 40, 200};
}

std::vector<quorvex::mapping::KeyFrame> ringKeyFrames(int count, bool normals, bool color,
                                                      const Vector3f &colorOffset,
                                                      const PinholeRig &rig,
                                                      const Paint &paint = paintQuarters) {
  std::vector<quorvex::mapping::KeyFrame> keyFrames;
  const auto poses = ring(count, 2.8f, 1.2f, Vector3f(0, 0, -0.3f));
  for (std::size_t i = 0; i < poses.size(); ++i) {
    KeyFrameSpec spec;
    // Ids start at 1, which keeps them distinct from the 0 that a sample without a usable colour
    // view carries.
    spec.id = static_cast<int64_t>(i) + 1;
    spec.primary = poses[i];
    spec.normals = normals;
    spec.color = color;
    // The colour camera is placed relative to its own primary pose, so the same offset applies all
    // around the ring.
    spec.colorPose = offsetPose(poses[i], colorOffset);
    keyFrames.push_back(makeKeyFrame(sphereAndBox(), spec, rig, paint));
  }
  return keyFrames;
}

// Checks that the per-face arrays run parallel to the faces and that indices stay in range. A
// failed ASSERT leaves only this helper, not the calling test, so callers guard their own reads.
void expectConsistentFaces(const Mesh &mesh) {
  const std::size_t faces = mesh.faces.size();
  ASSERT_GT(faces, 0u);
  EXPECT_EQ(mesh.faceColors.size(), faces);
  EXPECT_EQ(mesh.faceNormals.size(), faces);
  EXPECT_EQ(mesh.faceQuality.size(), faces);
  EXPECT_EQ(mesh.normals.size(), faces);
  EXPECT_EQ(mesh.colors.size(), mesh.vertices.size());
  for (std::size_t i = 0; i < faces; ++i) {
    // Normals are one per face, so all three corners refer to entry i. Callers rely on this when
    // they read mesh.normals[i] as the normal of face i.
    const auto &m = mesh.faceNormals[i];
    EXPECT_EQ(m[0], i);
    EXPECT_EQ(m[1], i);
    EXPECT_EQ(m[2], i);
    // Fatal on purpose: getTriangle below reads through these indices.
    for (uint32_t v : mesh.faces[i]) ASSERT_LT(v, mesh.vertices.size());
    EXPECT_GE(mesh.faceQuality[i], 0.0f);
    // The same check the export makes.
    (void)mesh.getTriangle(i, true);
  }
  if (!mesh.textured()) {
    // Without a texture the colours belong to the vertices, so a face uses the same three indices
    // for both.
    EXPECT_EQ(mesh.faceColors, mesh.faces);
  }
}

Vector3f centroid(const Mesh &mesh, std::size_t face) {
  Vector3f g = Vector3f::Zero();
  for (uint32_t v : mesh.faces[face]) g += Vector3f::Map(mesh.vertices[v].data());
  return g / 3.0f;
}

TEST(KeyFrameIntegration, MeshFollowsTheShapes) {
  const PinholeRig rig{120, 90, 90.0};
  for (const bool normals : {true, false}) {
    SCOPED_TRACE(normals ? "with normals" : "without normals");
    odometry::ParametersSlam parameters;
    auto engine = SyncReconstruction::create(parameters);
    Mesh mesh;
    engine->integrate(ringKeyFrames(6, normals, false, Vector3f::Zero(), rig), mesh);
    expectConsistentFaces(mesh);

    // The tolerances below are multiples of this length, so they follow the configured resolution.
    const float cell = parameters.reconstructionCellUnit * 2.0f;
    std::size_t near = 0, outward = 0, faces = 0, colored = 0;
    for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
      const Vector3f p = Vector3f::Map(mesh.vertices[v].data());
      const float d = trueDistance(p);
      if (std::fabs(d) < 1.5f * cell) ++near;
      // Nothing in free space (box edges come out rounded); the unobserved
      // inside may hold a shell a few cells deep.
      EXPECT_LT(d, 2.0f * cell);
      EXPECT_GT(d, -3.5f * cell);
    }
    for (std::size_t i = 0; i < mesh.faces.size(); ++i) {
      const Vector3f g = centroid(mesh, i);
      // On the sphere, away from the seam with the box.
      if (std::fabs(trueDistance(g)) > cell || g.z() < -0.8f) continue;
      ++faces;
      const Vector3f N = Vector3f::Map(mesh.normals[i].data());
      // The sphere has radius 1, so g minus the centre is nearly a unit vector and the product is
      // close to the cosine of the angle. The limit 0.5 accepts normals within about 60 degrees of
      // straight outward.
      if (N.dot(g - SPHERE_CENTRE) > 0.5f) ++outward;
      const Rgb expected = paintQuarters(g);
      // Only the first corner's colour is compared with the paint at the centroid. A face
      // straddling two quarters may take its corner from the other one, which the lower share
      // required for colours leaves room for.
      const auto got = mesh.colors.getRgb(mesh.faceColors[i][0]);
      int error = 0;
      // The worst channel decides, so a large error in one channel is not averaged away by two
      // good ones.
      for (int k = 0; k < 3; ++k) error = std::max(error, std::abs(got[k] - expected[k]));
      if (error < 40) ++colored;
    }
    EXPECT_GT(near, mesh.vertices.size() * 2 / 3);
    // Without a minimum count, the shares below could be met by a handful of faces.
    ASSERT_GT(faces, 200u);
    EXPECT_GT(outward, faces * 9 / 10);
    EXPECT_GT(colored, faces * 7 / 10);
  }
}

TEST(KeyFrameIntegration, EmptyInputsAndErrors) {
  const PinholeRig rig;
  odometry::ParametersSlam parameters;
  auto engine = SyncReconstruction::create(parameters);
  Mesh mesh;
  // A leftover vertex makes the next check meaningful: the mesh ends up empty only if integrate
  // clears what it was given.
  mesh.vertices.push_back({1, 2, 3});
  engine->integrate({}, mesh);
  EXPECT_TRUE(mesh.empty());

  // Every point beyond the distance range: no samples, no mesh.
  parameters.reconstructionMaxDepth = 0.6f;
  engine->integrate(ringKeyFrames(2, true, false, Vector3f::Zero(), rig), mesh);
  EXPECT_TRUE(mesh.empty());
  EXPECT_TRUE(mesh.faces.empty());
  // Restored so that the next case fails because of the missing cloud and not for want of samples.
  parameters.reconstructionMaxDepth = 4.0f;

  auto keyFrames = ringKeyFrames(2, true, false, Vector3f::Zero(), rig);
  // The first key frame stays valid, so the error must also be raised when earlier input was good.
  keyFrames[1].pointCloud = nullptr;
  EXPECT_THROW(
      try { engine->integrate(keyFrames, mesh); } catch (const std::runtime_error &e) {
        EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:")) << e.what();
        throw;
      },
      std::runtime_error);
  EXPECT_TRUE(mesh.empty());

  // Texturing without any colour image.
  parameters.reconstructionTexturing = true;
  auto texturing = SyncReconstruction::create(parameters);
  // The captured text is compared as a whole, so a second warning or other output on stderr would
  // fail the test too.
  testing::internal::CaptureStderr();
  texturing->integrate(ringKeyFrames(2, true, false, Vector3f::Zero(), rig), mesh);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: no color data for texturization\n");
  EXPECT_TRUE(mesh.empty());
}

TEST(KeyFrameIntegration, MinimumQualityDropsFaces) {
  const PinholeRig rig;
  odometry::ParametersSlam parameters;
  // Both runs share these key frames, which leaves the quality limit as the only difference
  // between the two meshes.
  const auto keyFrames = ringKeyFrames(4, true, false, Vector3f::Zero(), rig);
  Mesh all, good;
  SyncReconstruction::create(parameters)->integrate(keyFrames, all);
  parameters.reconstructionMinConfidence = 0.5f;
  SyncReconstruction::create(parameters)->integrate(keyFrames, good);
  ASSERT_GT(all.faces.size(), 0u);
  EXPECT_LT(good.faces.size(), all.faces.size());
  // The filter removes faces but leaves the vertices in place, so a filtered mesh may hold
  // vertices that no face uses.
  EXPECT_EQ(good.vertices.size(), all.vertices.size());
  for (float q : good.faceQuality) EXPECT_GT(q, 0.5f);
  std::size_t above = 0;
  for (float q : all.faceQuality) above += q > 0.5f ? 1 : 0;
  // The unfiltered mesh predicts the count exactly, which shows that the limit is strict and that
  // nothing else was dropped.
  EXPECT_EQ(above, good.faces.size());
}

// --- Texturing ------------------------------------------------------------

// Horizontal bands of 0.25 m on the sphere: a texture drawn from the wrong
// camera pose shows the neighbouring band.
Rgb paintBands(const Vector3f &p) {
  static const Rgb colors[4] = {{220, 30, 30}, {30, 200, 30}, {30, 30, 220}, {220, 220, 40}};
  // Height 0.1 gives 2.1 / 0.25 = 8.4, hence band 8 and colour 0; height -0.1 gives 7.6, hence
  // band 7 and colour 3.
  const int band = static_cast<int>(std::floor((p.z() + 2.0f) / 0.25f));
  // In C++ the remainder of a negative number is negative or zero, so 4 is added before the second
  // remainder. Band -1 becomes -1 + 4 = 3 and the index stays within 0 to 3.
  return colors[((band % 4) + 4) % 4];
}

float distanceToBandEdge(const Vector3f &p) {
  const float t = (p.z() + 2.0f) / 0.25f;
  // The fraction to the nearest whole band is turned back into metres. Height 0.1 has t = 8.4 and
  // lies 0.4 * 0.25 = 0.1 from an edge; the largest possible result is 0.125.
  return std::fabs(t - std::round(t)) * 0.25f;
}

// Both counts stay zero when the export cannot be read, so the caller's minimum number of faces
// then fails.
struct TextureCheck {
  std::size_t faces = 0, matching = 0;
};

// Exports the mesh, reads OBJ, MTL and PNG back and compares each sphere
// face's texture at its atlas centroid with the paint at its centroid.
TextureCheck exportAndCompare(const Mesh &mesh, const std::string &name) {
  TextureCheck check;
  const std::string folder = quorvex_test::makeTempDir("quorvex-key-frame-texture");
  // The nested folder is not created here, so saveObj has to create it.
  const std::string path = folder + "/nested/" + name + ".obj";
  mesh.saveObj(path);
  const obj_reader::ObjFile obj = obj_reader::readObj(path);
  EXPECT_TRUE(obj.ok);
  // The library is named without its folder, so the exported files can be moved together.
  EXPECT_EQ(obj.materialLibrary, name + ".mtl");
  std::ifstream material(folder + "/nested/" + name + ".mtl");
  std::stringstream materialText;
  materialText << material.rdbuf();
  EXPECT_NE(materialText.str().find("map_Kd " + name + ".png"), std::string::npos);
  const cv::Mat png = cv::imread(folder + "/nested/" + name + ".png", cv::IMREAD_COLOR);
  EXPECT_FALSE(png.empty());
  EXPECT_EQ(obj.faceVertices.size(), mesh.faces.size());
  // The checks above do not stop the function, and fatal ones cannot be used in a function that
  // returns a value. This return protects the pixel and face reads below.
  if (png.empty() || obj.faceVertices.size() != mesh.faces.size()) return check;
  for (std::size_t i = 0; i < obj.faceVertices.size(); ++i) {
    Vector3f g = Vector3f::Zero();
    float u = 0, v = 0;
    for (int k = 0; k < 3; ++k) {
      g += Vector3f::Map(obj.vertices.at(obj.faceVertices[i][k]).data()) / 3.0f;
      const auto &t = obj.texCoords.at(obj.faceTexCoords[i][k]);
      u += t[0] / 3.0f;
      v += t[1] / 3.0f;
    }
    // Faces are left out if they lie off the surface, near the box, or within 0.05 of a band edge,
    // where neighbouring colours mix. That leaves the middle 0.15 of each 0.25 band.
    if (std::fabs(trueDistance(g)) > 0.1f || g.z() < -0.8f || distanceToBandEdge(g) < 0.05f) {
      continue;
    }
    ++check.faces;
    // A coordinate of exactly 1 would give column png.cols, one past the end, so the result is
    // clamped to the image.
    const int x = std::min(png.cols - 1, std::max(0, static_cast<int>(u * png.cols)));
    // Texture v grows upwards from the bottom of the image while rows count down from the top,
    // hence 1 - v.
    const int y = std::min(png.rows - 1, std::max(0, static_cast<int>((1.0f - v) * png.rows)));
    const cv::Vec3b bgr = png.at<cv::Vec3b>(y, x);
    const Rgb expected = paintBands(g);
    int error = 0;
    // OpenCV stores pixels as blue, green, red, so channel k of the paint is at index 2 - k.
    for (int k = 0; k < 3; ++k) error = std::max(error, std::abs(bgr[2 - k] - expected[k]));
    if (error < 60) ++check.matching;
  }
  return check;
}

TEST(KeyFrameIntegration, TexturedMeshRoundTripsThroughObjAndPng) {
  const PinholeRig rig{160, 120, 120.0};
  odometry::ParametersSlam parameters;
  parameters.reconstructionTexturing = true;
  parameters.reconstructionTextureSize = 2048;
  // The colour camera 0.3 m beside and 0.2 m above the primary one: lookups
  // through the primary pose would land a band or more away.
  const Vector3f offset(0.3f, -0.2f, 0.0f);
  for (const bool blend : {true, false}) {
    SCOPED_TRACE(blend ? "blended" : "single view");
    parameters.reconstructionRenderTexture = blend;
    auto engine = SyncReconstruction::create(parameters);
    Mesh mesh;
    engine->integrate(ringKeyFrames(5, true, true, offset, rig, paintBands), mesh);
    expectConsistentFaces(mesh);
    // Fatal, because the texture arrays and the export compared below make sense only for a
    // textured mesh.
    ASSERT_TRUE(mesh.textured());
    EXPECT_EQ(mesh.faceTexCoords.size(), mesh.faces.size());
    EXPECT_EQ(mesh.faceTextured.size(), mesh.faces.size());
    const TextureCheck check = exportAndCompare(mesh, blend ? "blended" : "single");
    // The share of matching faces says something only if enough faces passed the filters.
    ASSERT_GT(check.faces, 100u);
    EXPECT_GT(check.matching, check.faces * 85 / 100)
        << check.matching << " of " << check.faces << " faces";
  }
}

TEST(KeyFrameIntegration, FlatColourFallbackPaintsFacesWithoutViews) {
  const PinholeRig rig;
  odometry::ParametersSlam parameters;
  parameters.reconstructionTexturing = true;
  parameters.reconstructionTextureSize = 1024;
  parameters.reconstructionLimitSearch = true;
  // Views only from the finest cells: most faces fall back to flat colour.
  parameters.reconstructionSearchLimitFactor = 0.1f;
  auto engine = SyncReconstruction::create(parameters);
  Mesh mesh;
  // With no offset the colour camera shares the primary pose, so missing views come from the
  // search limit and not from a shifted camera.
  engine->integrate(ringKeyFrames(3, true, true, Vector3f::Zero(), rig), mesh);
  expectConsistentFaces(mesh);
  ASSERT_TRUE(mesh.textured());
  // Every extracted face with quality above -1 is written.
  std::size_t textured = 0;
  for (bool t : mesh.faceTextured) textured += t ? 1 : 0;
  // Few faces get a view under this limit, so more than half can be reached only if faces painted
  // with a flat colour count as textured too.
  EXPECT_GT(textured, mesh.faces.size() / 2);
}

}  // namespace
