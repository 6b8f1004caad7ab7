// Vertex normals, weights and colours from the sample octree, and smoothing
// against the octree's own surface estimate, on scenes of known geometry.
#include "reconstruction/surface/vertex_attributes.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "reconstruction/surface/mesh_smoother.hpp"
#include "sample_scenes.hpp"

namespace vertex_attributes_test {

namespace {

using namespace reconstruction;
using Eigen::Vector3f;
using sample_scenes::Pipeline;

PointSample coloredSample(const Vector3f &position, const Vector3f &color, float distance) {
  PointSample s;
  s.position = position;
  s.normal = Vector3f(0, 0, 1);
  s.viewDirection = Vector3f(0, 0, 1);
  s.color = color;
  s.distance = distance;
  return s;
}

void buildIn(Pipeline &p, const Cube &cube) {
  p.index.setCube(cube);
  p.index.build(p.samples, false);
  p.octree.buildTree();
}

// Too few samples for a surface estimate: the colour comes from the root's
// mean colour, weighted by how coarse the root is.
TEST(VertexAttributesTest, CoarseColourWeightFollowsTheCellWidth) {
  struct Case {
    float width;
    Vector3f color;
    float weight;
    std::array<uint8_t, 3> expected;
  };
  const Case cases[] = {
      {0.1f, {0.5f, 0.25f, 1.0f}, 1.0f, {127, 63, 255}},
      {0.2f, {0.5f, 0.25f, 1.0f}, 0.625f, {127, 63, 255}},
      {0.4f, {0.5f, 0.25f, 1.0f}, 0.3125f, {127, 63, 255}},
      // A node whose mean colour is black gives no colour.
      {0.4f, {0.0f, 0.0f, 0.0f}, 0.0f, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    Pipeline p;
    ASSERT_EQ(p.parameters.reconstructionCellUnit, 0.05f);
    for (int i = 0; i < 10; ++i) {
      p.samples.push_back(
          coloredSample(Vector3f(0.01f * i - 0.05f, 0, 0) * c.width, c.color, 1.0f));
    }
    buildIn(p, {0, 0, 0, c.width});
    SurfaceProbe probe(p.parameters, p.index, p.octree);
    const Vector3f query(0.1f * c.width, 0.05f * c.width, -0.2f * c.width);
    Vector3f normal, point;
    EXPECT_FALSE(probe.localSurface(query, normal, point));
    EXPECT_EQ(normal, Vector3f::Zero());
    EXPECT_EQ(point, Vector3f::Zero());
    const VertexAttributes a = probe.computeVertexAttributes(query);
    EXPECT_EQ(a.normal, Vector3f::Zero());
    EXPECT_NEAR(a.weight, c.weight, 1e-5f) << "width " << c.width;
    EXPECT_EQ(a.color, c.expected) << "width " << c.width;
  }
}

// At the finest level the raw coloured samples count, by a tent of half a
// cell and by their inverse viewing distance; uncoloured ones do not.
TEST(VertexAttributesTest, FineColourFromCloseColouredSamples) {
  Pipeline p;
  const Vector3f query(-0.03f, -0.03f, -0.03f);
  p.samples = {
      coloredSample(query, {1, 0, 0}, 1.0f),
      coloredSample(query, {0, 1, 0}, 3.0f),
      coloredSample(query, {0, 0, 0}, 0.5f),
      // Half a tent away, at distance 1: weight 0.5.
      coloredSample(query + Vector3f(0.02f, 0.01f, 0.0f), {0, 0, 1}, 1.0f),
      // Outside the half-cell tent.
      coloredSample(query + Vector3f(0.0f, 0.0f, 0.05f), {1, 1, 1}, 1.0f),
  };
  buildIn(p, {0, 0, 0, 0.08f});
  SurfaceProbe probe(p.parameters, p.index, p.octree);
  const VertexAttributes a = probe.computeVertexAttributes(query);
  // Weights 1, 1/3 and 0.5 on red, green and blue.
  const float total = 1.0f + 1.0f / 3.0f + 0.5f;
  const std::array<uint8_t, 3> expected = {static_cast<uint8_t>(255.0f / total),
                                           static_cast<uint8_t>(255.0f / 3.0f / total),
                                           static_cast<uint8_t>(127.5f / total)};
  EXPECT_EQ(a.color, expected);
  EXPECT_EQ(a.weight, 1.0f);
}

// A wall 1.8 m in front of three cameras, coloured red left of x = 0 and
// green right of it.
Pipeline wall() {
  Pipeline p;
  const auto wall = sample_scenes::box(Vector3f(0, 0, 2.0f), Vector3f(2.0f, 2.0f, 0.2f));
  std::vector<Vector3f> cameras = {{0, 0, 0}, {0.2f, 0.1f, 0}, {-0.2f, -0.1f, 0}};
  p.samples = sample_scenes::scan(wall, cameras, Vector3f(0, 0, 2), true, 140, 0.5f);
  for (PointSample &s : p.samples) {
    s.color = s.position.x() < 0 ? Vector3f(1, 0, 0) : Vector3f(0, 1, 0);
  }
  return p;
}

bool onWallPatch(const Vector3f &v) {
  return std::fabs(v.x()) < 0.6f && std::fabs(v.y()) < 0.6f && std::fabs(v.z() - 1.8f) < 0.1f;
}

Vector3f position(const isoSurfaceOctree::Surface &surface, std::size_t i) {
  return Vector3f(surface.vertices[i][0], surface.vertices[i][1], surface.vertices[i][2]);
}

float rmsFromWall(const isoSurfaceOctree::Surface &surface,
                  const std::vector<std::size_t> &chosen) {
  double sum = 0.0;
  for (std::size_t i : chosen) sum += std::pow(position(surface, i).z() - 1.8, 2.0);
  return static_cast<float>(std::sqrt(sum / static_cast<double>(chosen.size())));
}

TEST(VertexAttributesTest, NoisyWallIsSmoothedTowardsItsPlaneAndFacesTheCameras) {
  for (bool nodePlanes : {true, false}) {
    SCOPED_TRACE(nodePlanes ? "node planes" : "local plane fits");
    Pipeline p = wall();
    p.parameters.reconstructionPlaneDistance = nodePlanes;
    p.run();
    // The extracted wall (the unobserved inside may add a shell behind it).
    std::vector<std::size_t> front;
    for (std::size_t i = 0; i < p.surface.vertices.size(); ++i) {
      const Vector3f x = position(p.surface, i);
      if (onWallPatch(x) && std::fabs(x.z() - 1.8f) < 0.01f) front.push_back(i);
    }
    ASSERT_GT(front.size(), 200u);
    // Vertex noise of a third of a cell.
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (auto &v : p.surface.vertices) {
      for (float &x : v) x += noise(random);
    }
    SurfaceProbe probe(p.parameters, p.index, p.octree);
    const float before = rmsFromWall(p.surface, front);
    MeshSmoother smoother;
    smoother.smoothMesh(p.surface, probe);
    const float after = rmsFromWall(p.surface, front);
    EXPECT_LT(after, 0.3f * before) << "before " << before << " after " << after;

    for (std::size_t i : front) {
      const Vector3f x = position(p.surface, i);
      const VertexAttributes a = probe.computeVertexAttributes(x);
      // Outward: towards the cameras at z = 0.
      EXPECT_GT(a.normal.dot(Vector3f(0, 0, -1)), 0.9f);
      EXPECT_NEAR(a.normal.norm(), 1.0f, 1e-4f);
      EXPECT_EQ(a.weight, 1.0f);
      if (x.x() < -0.1f) {
        EXPECT_EQ(a.color, (std::array<uint8_t, 3>{255, 0, 0}));
      } else if (x.x() > 0.1f) {
        EXPECT_EQ(a.color, (std::array<uint8_t, 3>{0, 255, 0}));
      } else {
        EXPECT_EQ(a.color[2], 0);
        EXPECT_GE(a.color[0] + a.color[1], 253);
      }
      Vector3f normal, point;
      ASSERT_TRUE(probe.localSurface(x, normal, point));
      EXPECT_NEAR(point.z(), 1.8f, 0.02f);
    }
  }
}

}  // namespace

}  // namespace vertex_attributes_test
