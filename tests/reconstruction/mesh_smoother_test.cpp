// Surface smoothing: the adjacency, the pass schedule with its anchoring and
// clamped surface pull, checked on triangles with closed-form trajectories.
#include "reconstruction/surface/mesh_smoother.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace mesh_smoother_test {

namespace {

using Eigen::Vector3f;
using reconstruction::LocalSurface;
using reconstruction::MeshSmoother;
using reconstruction::isoSurfaceOctree::Surface;

// A fixed plane (or none) that records where it was asked.
class FakeSurface final : public LocalSurface {
 public:
  bool found = false;
  Vector3f normal = Vector3f::UnitZ();
  Vector3f point = Vector3f::Zero();
  std::vector<Vector3f> queries;

  bool localSurface(const Vector3f &p, Vector3f &n, Vector3f &c) override {
    queries.push_back(p);
    n = found ? normal : Vector3f::Zero();
    c = found ? point : Vector3f::Zero();
    return found;
  }
};

// An equilateral triangle around the origin (circumradius 1) in z = 0, and
// one vertex that belongs to no triangle.
Surface triangleAndLoneVertex() {
  Surface s;
  for (int k = 0; k < 3; ++k) {
    const float a = static_cast<float>(2.0 * M_PI * k / 3.0);
    s.vertices.push_back({std::cos(a), std::sin(a), 0.0f});
  }
  s.vertices.push_back({5.0f, 6.0f, 7.0f});
  s.triangles.push_back({0, 1, 2});
  return s;
}

Vector3f at(const Surface &s, std::size_t i) {
  return Vector3f(s.vertices[i][0], s.vertices[i][1], s.vertices[i][2]);
}

TEST(MeshSmootherTest, AdjacencyListsDistinctAscendingNeighbours) {
  Surface s;
  s.vertices.resize(5);
  // Two triangles sharing edge 1-2 (listed in both directions); vertex 4 is alone.
  s.triangles = {{0, 1, 2}, {3, 2, 1}};
  MeshSmoother smoother;
  smoother.buildVertexAdjacency(s);
  const std::vector<std::vector<uint64_t>> expected = {{1, 2}, {0, 2, 3}, {0, 1, 3}, {1, 2}, {}};
  ASSERT_EQ(smoother.adjacencyRanges().size(), 5u);
  for (std::size_t v = 0; v < expected.size(); ++v) {
    const auto range = smoother.adjacencyRanges()[v];
    const std::vector<uint64_t> got(smoother.adjacency().begin() + static_cast<long>(range.begin),
                                    smoother.adjacency().begin() + static_cast<long>(range.end));
    EXPECT_EQ(got, expected[v]) << "vertex " << v;
  }
  EXPECT_EQ(smoother.adjacencyRanges()[4].begin, 0u);
  EXPECT_EQ(smoother.adjacencyRanges()[4].end, 0u);

  for (const std::array<int64_t, 3> bad :
       {std::array<int64_t, 3>{0, 1, 5}, std::array<int64_t, 3>{-1, 1, 2}}) {
    Surface broken = s;
    broken.triangles.push_back(bad);
    try {
      smoother.buildVertexAdjacency(broken);
      ADD_FAILURE() << "an index outside the vertex list was accepted";
    } catch (const std::runtime_error &e) {
      EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:")) << e.what();
    }
  }
}

// Without a surface estimate each pass scales a triangle vertex's offset from
// the (preserved) centroid by 1 - 1.5 step; the first four passes then blend
// 5 % of the extracted offset back in.
TEST(MeshSmootherTest, FivePassesWithDecreasingStepsAndAnchoring) {
  Surface s = triangleAndLoneVertex();
  const Surface extracted = s;
  FakeSurface none;
  MeshSmoother smoother;
  smoother.smoothMesh(s, none);

  double scale = 1.0;
  const double steps[5] = {0.5, 0.25, 1.0 / 6.0, 0.125, 0.1};
  for (int i = 0; i < 5; ++i) {
    scale *= 1.0 - 1.5 * steps[i];
    if (i < 4) scale = 0.95 * scale + 0.05;
  }
  for (std::size_t v = 0; v < 3; ++v) {
    const Vector3f expected = at(extracted, v) * static_cast<float>(scale);
    EXPECT_LT((at(s, v) - expected).norm(), 1e-6f) << "vertex " << v;
  }
  // The lone vertex is never moved nor looked up; the others are looked up
  // in the four anchored passes only.
  EXPECT_EQ(at(s, 3), at(extracted, 3));
  EXPECT_EQ(none.queries.size(), 12u);
  for (const Vector3f &q : none.queries) EXPECT_LT(q.norm(), 1.01f);
}

// The surface pull is 0.75 of half the distance to the estimated plane, cut
// to twice the step first; it is asked at the position before the step.
TEST(MeshSmootherTest, SurfacePullIsClampedToTwiceTheStep) {
  // After pass 0 the in-plane offset is 0.05 + 0.95 * 0.25 = 0.2875 of the
  // extracted one, so the step was 0.7125 long.
  const float step = 0.7125f;
  struct Case {
    float planeZ;
    float expectedZ;
  };
  const Case cases[] = {
      {-100.0f, -0.75f * 2.0f * step},  // far plane: clamped
      {-0.01f, -0.75f * 0.5f * 0.01f},  // near plane: half the distance, times 0.75
      {100.0f, 0.75f * 2.0f * step},    // far plane on the other side
  };
  for (const Case &c : cases) {
    Surface s = triangleAndLoneVertex();
    const Surface extracted = s;
    FakeSurface plane;
    plane.found = true;
    plane.point = Vector3f(0, 0, c.planeZ);
    MeshSmoother smoother;
    smoother.smoothMesh(s, plane);
    ASSERT_EQ(plane.queries.size(), 12u);
    for (std::size_t v = 0; v < 3; ++v) {
      EXPECT_LT((plane.queries[v] - at(extracted, v)).norm(), 1e-6f);
      const Vector3f second = plane.queries[3 + v];
      EXPECT_NEAR(second.z(), c.expectedZ, 1e-5f) << "plane at " << c.planeZ;
      EXPECT_LT((second.head<2>() - 0.2875f * at(extracted, v).head<2>()).norm(), 1e-6f);
    }
    EXPECT_EQ(at(s, 3), at(extracted, 3));
  }
}

}  // namespace

}  // namespace mesh_smoother_test
