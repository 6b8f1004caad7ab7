// The sample octree with the iso-surface extractor over scans of analytic shapes.
#include <map>

#include <gtest/gtest.h>

#include "sample_scenes.hpp"

namespace {

using namespace sample_scenes;
using reconstruction::isoSurfaceOctree::Surface;

// Every undirected edge shared by exactly two triangles.
bool isClosed(const Surface &surface) {
  std::map<std::pair<int64_t, int64_t>, int> edges;
  for (const auto &t : surface.triangles) {
    for (int k = 0; k < 3; ++k) {
      const int64_t a = t[k], b = t[(k + 1) % 3];
      ++edges[{std::min(a, b), std::max(a, b)}];
    }
  }
  for (const auto &e : edges) {
    if (e.second != 2) return false;
  }
  return !edges.empty();
}

Vector3f vec(const std::array<float, 3> &v) { return Vector3f(v[0], v[1], v[2]); }

// Runs the pipeline and checks the field and the surface near the object
// (within `reach` of `centre`; a room around it is left out).
void checkScene(Pipeline &p, const Distance &truth, const Vector3f &centre, float reach,
                bool expectClosed) {
  testing::internal::CaptureStderr();
  p.run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const float cell = p.octree.cellWidth(p.octree.maxDepth());
  ASSERT_LT(cell, 0.1f);
  // Positive on the camera side, negative just behind the surface.
  int outside = 0, behind = 0;
  for (const auto &corner : p.octree.corners()) {
    const Vector3f x = reconstruction::cornerPosition(p.octree.rootCube(), corner.first);
    if ((x - centre).norm() > reach) continue;
    const float d = truth(x);
    const float value = p.octree.cornerValue(corner.first, corner.second);
    if (d > cell) {
      EXPECT_GT(value, 0.0f) << "outside corner at distance " << d;
      ++outside;
    } else if (d < -0.3f * cell && d > -cell) {
      EXPECT_LT(value, 0.0f) << "corner behind the surface at distance " << d;
      ++behind;
    }
  }
  EXPECT_GT(outside, 100);
  EXPECT_GT(behind, 50);

  // Vertices: none in free space farther than a cell from the surface; the
  // unobserved interior may add a shell a few cells inside.
  Surface near;
  size_t onSurface = 0;
  for (const auto &t : p.surface.triangles) {
    bool inside = true;
    for (int k = 0; k < 3; ++k) inside = inside && (vec(p.surface.vertices[t[k]]) - centre).norm() < reach;
    if (inside) near.triangles.push_back(t);
  }
  std::vector<Vector3f> vertices;
  for (const auto &v : p.surface.vertices) {
    const Vector3f x = vec(v);
    if ((x - centre).norm() > reach) continue;
    vertices.push_back(x);
    const float d = truth(x);
    // Sharp box edges come out slightly rounded.
    EXPECT_LT(d, 1.25f * cell);
    EXPECT_GT(d, -3.0f * cell);
    if (std::fabs(d) < 0.5f * cell) ++onSurface;
  }
  ASSERT_FALSE(vertices.empty());
  EXPECT_GT(onSurface, vertices.size() / 2);
  if (expectClosed) {
    EXPECT_TRUE(isClosed(near));
  }

  // The whole observed object is found: every sample on it has a vertex within a cell.
  for (size_t i = 0; i < p.samples.size(); i += 97) {
    const Vector3f s = p.samples[i].position;
    if ((s - centre).norm() > reach) continue;
    float best = 1e9f;
    for (const Vector3f &v : vertices) best = std::min(best, (v - s).squaredNorm());
    EXPECT_LT(std::sqrt(best), cell) << "no vertex near sample " << i;
  }
}

std::vector<Vector3f> around(const Vector3f &centre, float distance) {
  std::vector<Vector3f> cameras;
  for (int a = 0; a < 3; ++a) {
    for (float sign : {-1.0f, 1.0f}) {
      Vector3f c = centre;
      c[a] += sign * distance;
      c[(a + 1) % 3] += 0.1f;
      cameras.push_back(c);
    }
  }
  return cameras;
}

const Vector3f ROOM_HALF(1.8f, 1.7f, 1.5f);

TEST(SampleOctreeSurfaceTest, SphereInARoomSeenWithNormals) {
  Pipeline p;
  const Vector3f centre(0, 0, 0);
  p.samples = scan(scene({sphere(centre, 0.4f), room({0.1f, 0, 0}, ROOM_HALF)}),
                   around(centre, 1.2f), centre, true, 160, 0.9f);
  checkScene(p, sphereDistance(centre, 0.4f), centre, 1.0f, true);
}

TEST(SampleOctreeSurfaceTest, BoxInARoomSeenWithoutNormals) {
  Pipeline p;
  const Vector3f centre(0, 0, 0), half(0.3f, 0.25f, 0.35f);
  p.samples = scan(scene({box(centre, half), room({0.1f, 0, 0}, ROOM_HALF)}), around(centre, 1.2f),
                   centre, false, 160, 0.9f);
  checkScene(p, boxDistance(centre, half), centre, 1.0f, true);
}

// The bounding cube hugs a lone object, so its surface may leave the cube.
TEST(SampleOctreeSurfaceTest, LoneObjectsWithAndWithoutNormals) {
  const Vector3f centre(0, 0, 0), half(0.4f, 0.3f, 0.5f);
  for (bool normals : {true, false}) {
    Pipeline sphereScan;
    sphereScan.samples = scan(sphere(centre, 0.5f), around(centre, 1.6f), centre, normals, 160);
    checkScene(sphereScan, sphereDistance(centre, 0.5f), centre, 1.0f, false);
    Pipeline boxScan;
    boxScan.samples = scan(box(centre, half), around(centre, 1.6f), centre, normals, 160);
    checkScene(boxScan, boxDistance(centre, half), centre, 1.0f, false);
  }
}

// World positions far from the origin are coarser than the finest lattice
// step; lattice corners must still be found.
TEST(SampleOctreeSurfaceTest, SceneFarFromTheOrigin) {
  const Vector3f centre(3000.0f, -2000.0f, 1000.0f);
  Pipeline p;
  p.samples = scan(sphere(centre, 0.5f), around(centre, 1.6f), centre, true, 160);
  checkScene(p, sphereDistance(centre, 0.5f), centre, 1.0f, false);
}

// Points without depth or with a zero distance are dropped, not spread as NaN.
TEST(SampleOctreeSurfaceTest, BadSamplesLeaveTheSurfaceUnchanged) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Vector3f centre(0, 0, 0);
  Pipeline clean;
  clean.samples = scan(sphere(centre, 0.5f), around(centre, 1.6f), centre, true, 60);
  clean.run();
  ASSERT_FALSE(clean.surface.triangles.empty());

  Pipeline dirty;
  dirty.samples = clean.samples;
  PointSample bad = dirty.samples[7];
  const std::vector<std::function<void(PointSample &)>> faults = {
      [&](PointSample &s) { s.position.x() = nan; },
      [&](PointSample &s) { s.position.y() = inf; },
      [&](PointSample &s) { s.normal = Vector3f::Constant(nan); },
      [&](PointSample &s) { s.viewDirection.z() = nan; },
      [&](PointSample &s) { s.distance = 0.0f; },
      [&](PointSample &s) { s.distance = nan; },
  };
  for (const auto &fault : faults) {
    PointSample s = bad;
    fault(s);
    dirty.samples.push_back(s);
  }
  dirty.run();
  // The last three keep their geometry in the index but add no distances.
  EXPECT_EQ(dirty.index.size(), clean.samples.size() + 3);
  ASSERT_NEAR(static_cast<double>(dirty.surface.vertices.size()),
              static_cast<double>(clean.surface.vertices.size()), 20.0);
  for (const auto &v : dirty.surface.vertices) {
    ASSERT_TRUE(vec(v).allFinite());
    float best = 1e9f;
    for (const auto &w : clean.surface.vertices) best = std::min(best, (vec(v) - vec(w)).norm());
    EXPECT_LT(best, 0.01f);
  }
}

}  // namespace
