/*
 * Tests the whole path from a scalar field to a triangle mesh, along with the polygon
 * triangulation it uses. A FieldTraverser supplies field values and decides where cells split,
 * Octree::build fills a Surface, and the checks then look at vertices, triangle order and reported
 * messages. Small cases compare exact output, larger shapes are judged by edge pairing, Euler
 * number and volume, and random trees mix leaves of very different depth. Triangulation is
 * measured against a brute-force search for the least area.
 */
#include "reconstruction/isosurface/extraction.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "iso_surface_fields.hpp"
#include "reconstruction/isosurface/iso_surface_octree.hpp"

namespace {

using namespace reconstruction::isoSurfaceOctree;
using iso_test::Context;
using iso_test::FieldTraverser;
using iso_test::NodeBox;

// Makes a split rule that ignores the cell. The flag is captured by value because the returned
// function outlives this call.
FieldTraverser::Split always(bool split) {
  return [split](const NodeBox &, const std::array<float, 8> &) { return split; };
}

// Root cube centred at the origin, width 2; corner 0 of the root at -1, the rest at +1.
FieldTraverser cornerZeroInside(int maxDepth, std::function<float(const Vec3 &)> field = {}) {
  Context context;
  context.width = 2.0f;
  context.maxDepth = maxDepth;
  // An empty std::function, which is the default argument, selects the standard field; a caller's
  // own field is used unchanged.
  if (!field) {
    field = [](const Vec3 &p) { return (p[0] < 0 && p[1] < 0 && p[2] < 0) ? -1.0f : 1.0f; };
  }
  return FieldTraverser(context, field, always(false));
}

// Runs one build and moves everything it prints to stderr into err. Nothing is judged here, so a
// caller that expects silence has to compare err itself.
Surface buildCapturing(FieldTraverser &traverser, std::string &err) {
  Surface surface;
  testing::internal::CaptureStderr();
  Octree<float>::build(traverser, surface);
  err = testing::internal::GetCapturedStderr();
  return surface;
}

TEST(IsoSurfaceExtraction, SingleCornerInsideThroughTableAndCoarsePaths) {
  // The tree is a single leaf both times, because the split rule always refuses. With a limit of 0
  // that leaf is at the deepest level, with 1 it is above it, and both must give the same mesh.
  for (int maxDepth : {0, 1}) {
    FieldTraverser traverser = cornerZeroInside(maxDepth);
    std::string err;
    const Surface surface = buildCapturing(traverser, err);
    EXPECT_EQ(err, "");
    // The values -1 and +1 at the ends put each vertex halfway along its edge. The order is that
    // of cube edges 0, 4 and 8, the three that meet in corner 0.
    const std::vector<Vec3> vertices = {{0, -1, -1}, {-1, 0, -1}, {-1, -1, 0}};
    EXPECT_EQ(surface.vertices, vertices) << maxDepth;
    ASSERT_EQ(surface.triangles.size(), 1u) << maxDepth;
    // Counter-clockwise seen from outside: the normal of vertices 1, 2, 0 points along (1, 1, 1),
    // away from the inside corner.
    EXPECT_EQ(surface.triangles[0], (std::array<int64_t, 3>{1, 2, 0})) << maxDepth;
  }
}

TEST(IsoSurfaceExtraction, OutsideCornerAtTheIsoValueHoldsTheVertex) {
  // Edge 0 runs from corner 0 (-1, inside) to corner 1 (exactly 0, outside).
  FieldTraverser traverser = cornerZeroInside(0, [](const Vec3 &p) {
    if (p[1] < 0 && p[2] < 0) return p[0] < 0 ? -1.0f : 0.0f;
    return 1.0f;
  });
  std::string err;
  const Surface surface = buildCapturing(traverser, err);
  ASSERT_GE(surface.vertices.size(), 1u);
  // Going from -1 at x = -1 to 0 at x = 1, the field reaches zero only at the far end, so the
  // vertex coincides with corner 1.
  EXPECT_EQ(surface.vertices[0], (Vec3{1, -1, -1}));
}

TEST(IsoSurfaceExtraction, NonFiniteVertexGivesNoTriangles) {
  // A NaN corner counts as outside, so its edge gets a vertex that is not finite.
  FieldTraverser traverser = cornerZeroInside(0, [](const Vec3 &p) {
    if (p[0] < 0 && p[1] < 0 && p[2] < 0) return -1.0f;
    if (p[0] > 0 && p[1] < 0 && p[2] < 0) return std::numeric_limits<float>::quiet_NaN();
    return 1.0f;
  });
  Surface surface;
  // Left over on purpose: the output must end up empty, so the build has to discard triangles that
  // were there before it.
  surface.triangles.push_back({7, 7, 7});
  // Messages are captured but not compared, so this test leaves open whether a non-finite vertex
  // is reported.
  testing::internal::CaptureStderr();
  Octree<float>::build(traverser, surface);
  testing::internal::GetCapturedStderr();
  // The vertex with the NaN stays in the list; only the triangle that would use it is dropped.
  EXPECT_EQ(surface.vertices.size(), 3u);
  EXPECT_TRUE(std::isnan(surface.vertices[0][0]));
  EXPECT_TRUE(surface.triangles.empty());
}

struct MeshCheck {
  // Counts the distinct vertices that triangles refer to, which is smaller than the vertex list
  // when some vertices are orphaned.
  size_t usedVertices = 0, edges = 0;
  int euler = 0;
  double signedVolume = 0;
  bool closedAndOriented = true;
};

// Every directed edge once and its reverse once: a closed, consistently oriented 2-manifold.
MeshCheck checkMesh(const Surface &surface) {
  MeshCheck check;
  std::map<std::pair<int64_t, int64_t>, int> directed;
  std::set<int64_t> used;
  for (const auto &t : surface.triangles) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_GE(t[k], 0);
      EXPECT_LT(t[k], static_cast<int64_t>(surface.vertices.size()));
      used.insert(t[k]);
      // Counts each side in the direction in which the triangle runs through it. Two neighbours
      // with the same orientation cross their common side in opposite directions.
      ++directed[{t[k], t[(k + 1) % 3]}];
    }
    // A triangle that repeats an index has no area, and its sides could still pair up, so it is
    // rejected separately.
    if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0]) check.closedAndOriented = false;
    const Vec3 &a = surface.vertices[t[0]], &b = surface.vertices[t[1]],
               &c = surface.vertices[t[2]];
    // Adds a · (b × c) / 6, the signed volume of the tetrahedron between the origin and the
    // triangle. Over a closed mesh the parts outside the solid cancel, and the sum is positive
    // when the faces point outward.
    check.signedVolume += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                           a[2] * (b[0] * c[1] - b[1] * c[0])) /
                          6.0;
  }
  for (const auto &entry : directed) {
    // Uses find and not the index operator, which would insert the missing reverse edge with a
    // count of 0.
    auto reverse = directed.find({entry.first.second, entry.first.first});
    if (entry.second != 1 || reverse == directed.end() || reverse->second != 1)
      check.closedAndOriented = false;
  }
  check.usedVertices = used.size();
  // Each undirected edge appears as two directed entries, so halving is correct only for a closed
  // mesh.
  check.edges = directed.size() / 2;
  // Vertices minus edges plus faces; a tetrahedron gives 4 - 6 + 4 = 2, as does any closed surface
  // of the sphere's type.
  check.euler = static_cast<int>(used.size()) - static_cast<int>(check.edges) +
                static_cast<int>(surface.triangles.size());
  return check;
}

struct ShapeCase {
  const char *name;
  FieldTraverser::Field field;
  // Gives the depth to which a cell may be split, so it can vary from place to place; maxDepth
  // remains the limit of the whole tree.
  std::function<int(const NodeBox &)> depthLimit;
  int maxDepth;
  double volume;
  // Largest allowed |field| at a vertex.
  float tolerance;
  // Allowed relative volume error.
  double volumeError;
};

TEST(IsoSurfaceExtraction, AnalyticShapesGiveClosedOutwardManifolds) {
  // None of these offsets is a multiple of the finest cell width, 2 / 64 = 0.03125, so the centre
  // does not fall on a lattice plane.
  const Vec3 centre = {0.113f, -0.071f, 0.052f};
  const double pi = 3.14159265358979;
  const float radius = 0.61f;
  const auto sphere = iso_test::sphereField(centre, radius);
  const Vec3 half = {0.52f, 0.37f, 0.44f};
  const auto box = iso_test::boxField(centre, half);
  const double sphereVolume = 4.0 / 3.0 * pi * radius * radius * radius;
  const double boxVolume = 8.0 * half[0] * half[1] * half[2];
  auto fixedDepth = [](int depth) { return [depth](const NodeBox &) { return depth; }; };
  // Depth limit 2..6 by the octant of the cell's centre; coarse cells see the
  // larger limit of the octants they overlap.
  auto octantDepth = [](const NodeBox &box) {
    int limit = 0;
    for (int c = 0; c < 8; ++c) {
      const bool hx = c & 1, hy = c & 2, hz = c & 4;
      // Skips octants that the cell does not reach: for a high side the cell must extend beyond 0,
      // for a low side it must begin below 0. The root reaches all eight and so gets the largest
      // limit.
      if ((hx && box.minCorner[0] + box.size <= 0) || (!hx && box.minCorner[0] >= 0) ||
          (hy && box.minCorner[1] + box.size <= 0) || (!hy && box.minCorner[1] >= 0) ||
          (hz && box.minCorner[2] + box.size <= 0) || (!hz && box.minCorner[2] >= 0))
        continue;
      // The limits for octants 0 to 7 come out as 2, 5, 3, 6, 4, 2, 5, 3, so octants that share a
      // face differ by up to four levels.
      limit = std::max(limit, 2 + (c * 3) % 5);
    }
    return limit;
  };
  const ShapeCase cases[] = {
      {"sphere depth 4", sphere, fixedDepth(4), 4, sphereVolume, 0.01f, 0.04},
      {"sphere depth 6", sphere, fixedDepth(6), 6, sphereVolume, 0.001f, 0.005},
      {"box depth 5", box, fixedDepth(5), 5, boxVolume, 0.03f, 0.03},
      // Coarse octants cut corners off the solid.
      {"sphere by octant", sphere, octantDepth, 6, sphereVolume, 0.06f, 0.15},
      {"box by octant", box, octantDepth, 6, boxVolume, 0.1f, 0.25},
  };
  for (const ShapeCase &shape : cases) {
    SCOPED_TRACE(shape.name);
    Context context;
    context.center = {0.0f, 0.0f, 0.0f};
    context.width = 2.0f;
    context.maxDepth = shape.maxDepth;
    FieldTraverser traverser(context, shape.field,
                             iso_test::nearSurface(shape.field, shape.depthLimit));
    std::string err;
    const Surface surface = buildCapturing(traverser, err);
    EXPECT_EQ(err.find("IsoSurfaceOctree ERROR"), std::string::npos) << err.substr(0, 500);
    // Stricter than the line before, which only singles out errors and shortens them to 500
    // characters: here any output at all fails.
    EXPECT_EQ(err, "");
    ASSERT_GT(surface.triangles.size(), 50u);
    const MeshCheck check = checkMesh(surface);
    EXPECT_TRUE(check.closedAndOriented);
    // Together with the closed check this rules out holes through the solid, and two separate
    // closed pieces of this kind would give 4.
    EXPECT_EQ(check.euler, 2);
    EXPECT_EQ(check.usedVertices, surface.vertices.size());
    // Outward faces give a positive enclosed volume close to the true one.
    EXPECT_NEAR(check.signedVolume, shape.volume, shape.volumeError * shape.volume);
    float worst = 0;
    // Measures how far the vertices are from the true surface by evaluating the field at each of
    // them; on the surface it is zero.
    for (const Vec3 &v : surface.vertices) worst = std::max(worst, std::fabs(shape.field(v)));
    EXPECT_LT(worst, shape.tolerance);
  }
}

// Share of the surface area whose triangles face the centre of a star-shaped solid.
double inwardAreaShare(const Surface &surface, const Vec3 &centre) {
  double inward = 0, total = 0;
  for (const auto &t : surface.triangles) {
    const Vec3 &a = surface.vertices[t[0]], &b = surface.vertices[t[1]],
               &c = surface.vertices[t[2]];
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                         u[0] * v[1] - u[1] * v[0]};
    // The sign of the product of the normal and the direction from the centre to the triangle's
    // centroid tells which way it faces. This works because a star-shaped solid shows its whole
    // surface to the centre.
    double dot = 0;
    for (int k = 0; k < 3; ++k) dot += n[k] * ((a[k] + b[k] + c[k]) / 3.0 - centre[k]);
    // This is twice the triangle's area; the factor cancels in the returned ratio. A surface
    // without area would give 0 / 0, so callers need a mesh that is not empty.
    const double area = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    total += area;
    if (dot <= 0) inward += area;
  }
  return inward / total;
}

TEST(IsoSurfaceExtraction, SphereTrianglesFaceOutward) {
  const Vec3 centre = {0.213f, -0.171f, 0.052f};
  const auto sphere = iso_test::sphereField(centre, 0.47f);
  Context context;
  context.center = {0.3f, -0.2f, 0.1f};
  context.width = 1.5f;
  context.maxDepth = 5;
  // With 5 the depth limit is uniform. With 3, only cells that begin above z = 0.1 may go on to
  // depth 5, which puts coarse cells next to fine ones around the middle of the tree.
  for (int coarse : {5, 3}) {
    FieldTraverser traverser(context, sphere,
                             iso_test::nearSurface(sphere, [coarse](const NodeBox &box) {
                               return box.minCorner[2] > 0.1f ? 5 : coarse;
                             }));
    Surface surface;
    Octree<float>::build(traverser, surface);
    ASSERT_GT(surface.triangles.size(), 50u);
    EXPECT_TRUE(checkMesh(surface).closedAndOriented);
    if (coarse == 5) {
      EXPECT_EQ(inwardAreaShare(surface, centre), 0.0);
    } else {
      // A coarse polygon follows its fine neighbour's contour within the shared
      // face, where slivers may lie flat in either direction.
      EXPECT_LT(inwardAreaShare(surface, centre), 1e-3);
    }
  }
}

// Unions of spheres on trees refined to a random depth per cell, so that
// neighbouring leaves differ by several levels: every directed edge is matched
// by as many reversed ones (no cracks) and nothing is reported.
TEST(IsoSurfaceExtraction, UnbalancedTreesStayWatertight) {
  for (int trial = 0; trial < 80; ++trial) {
    SCOPED_TRACE(trial);
    // Seeding with the trial number makes a failing trial repeatable on its own.
    std::mt19937 rng(trial);
    std::uniform_real_distribution<float> position(-0.6f, 0.6f), radius(0.1f, 0.4f);
    std::vector<std::pair<Vec3, float>> blobs;
    // One to four spheres. Centres stay within 0.6 of the origin per axis and radii below 0.4, so
    // the solids fit inside the root cube from -1 to 1.
    for (int k = 0; k <= trial % 4; ++k) {
      const Vec3 centre = {position(rng), position(rng), position(rng)};
      blobs.emplace_back(centre, radius(rng));
    }
    const auto field = [blobs](const Vec3 &p) {
      // The smallest value over the spheres is negative wherever at least one of them is, which
      // makes it the field of their union.
      float value = std::numeric_limits<float>::max();
      for (const auto &blob : blobs)
        value = std::min(value, iso_test::sphereField(blob.first, blob.second)(p));
      return value;
    };
    const int maxDepth = 3 + trial % 5;
    const uint64_t seed = rng();
    // The depth is a hash of the cell and the trial's seed, and not a draw from rng, so a cell
    // gets the same answer however often and in whatever order it is asked.
    const auto randomDepth = [seed, maxDepth](const NodeBox &box) {
      uint64_t h = seed ^ (box.x * 73856093ull) ^ (box.y * 19349663ull) ^ (box.z * 83492791ull) ^
                   (box.depth * 2654435761ull);
      h ^= h >> 13;
      h *= 0x9E3779B97F4A7C15ull;
      h ^= h >> 29;
      // The result ranges from 1 to maxDepth, so the root may always be split near the surface.
      return 1 + static_cast<int>(h % maxDepth);
    };
    Context context;
    context.width = 2.0f;
    context.maxDepth = maxDepth;
    FieldTraverser traverser(context, field, iso_test::nearSurface(field, randomDepth));
    std::string err;
    const Surface surface = buildCapturing(traverser, err);
    EXPECT_EQ(err, "");
    // Counts above one are allowed here, unlike in checkMesh: an edge where the surface touches
    // itself may be used by more than two triangles, provided both directions occur equally often.
    std::map<std::pair<int64_t, int64_t>, int> directed;
    for (const auto &t : surface.triangles) {
      for (int k = 0; k < 3; ++k) {
        ASSERT_GE(t[k], 0);
        ASSERT_LT(t[k], static_cast<int64_t>(surface.vertices.size()));
        ++directed[{t[k], t[(k + 1) % 3]}];
      }
    }
    for (const auto &entry : directed) {
      auto reverse = directed.find({entry.first.second, entry.first.first});
      // Has to be an assertion that stops the test, because the next line dereferences the
      // iterator.
      ASSERT_NE(reverse, directed.end());
      EXPECT_EQ(reverse->second, entry.second);
    }
  }
}

TEST(IsoSurfaceExtraction, ConcurrentBuildsAgree) {
  const auto sphere = iso_test::sphereField({0.01f, 0.02f, 0.03f}, 0.5f);
  Context context;
  context.width = 2.0f;
  context.maxDepth = 5;
  // Each thread builds its own traverser and writes to its own surface; only the context and the
  // sphere field are shared. Any difference between the results would therefore point to state
  // shared inside the build.
  auto run = [&](Surface &surface) {
    FieldTraverser traverser(context, sphere,
                             iso_test::nearSurface(sphere, [](const NodeBox &) { return 5; }));
    Octree<float>::build(traverser, surface);
  };
  Surface surfaces[4];
  std::vector<std::thread> threads;
  // std::thread copies its arguments, so std::ref is needed for the results to land in the array.
  for (Surface &surface : surfaces) threads.emplace_back(run, std::ref(surface));
  for (std::thread &thread : threads) thread.join();
  ASSERT_FALSE(surfaces[0].triangles.empty());
  // Compared exactly and in order, so neither the numbering of vertices nor the sequence of
  // triangles may depend on timing.
  for (const Surface &surface : surfaces) {
    EXPECT_EQ(surface.triangles, surfaces[0].triangles);
    EXPECT_EQ(surface.vertices, surfaces[0].vertices);
  }
}

// Brute force: the least total cost over every triangulation of the polygon.
double bestCost(const std::vector<Vec3> &p, int i, int j) {
  // Sub-polygon j, j + 1, ..., i closed by the chord (i, j), with j < i.
  if (i - j < 2) return 0;
  double best = std::numeric_limits<double>::max();
  // Tries each vertex between the ends as the tip of the triangle on the chord, then solves the
  // two remaining parts by recursion. The effort grows exponentially, which is acceptable for the
  // polygons of up to eight corners used below.
  for (int m = j + 1; m < i; ++m) {
    const double u[3] = {p[m][0] - p[i][0], p[m][1] - p[i][1], p[m][2] - p[i][2]};
    const double v[3] = {p[j][0] - p[i][0], p[j][1] - p[i][1], p[j][2] - p[i][2]};
    const double x = u[1] * v[2] - u[2] * v[1], y = u[2] * v[0] - u[0] * v[2],
                 z = u[0] * v[1] - u[1] * v[0];
    // The length of the cross product is twice the area, so every cost here is in doubled units.
    best = std::min(best, std::sqrt(x * x + y * y + z * z) + bestCost(p, i, m) + bestCost(p, m, j));
  }
  return best;
}

TEST(IsoSurfaceTriangulation, MinimalAreaAgainstBruteForce) {
  std::mt19937 rng(71);
  std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
  for (int trial = 0; trial < 40; ++trial) {
    const int n = 5 + trial % 4;
    std::vector<Vec3> polygon;
    for (int k = 0; k < n; ++k) {
      // Corners follow a circle with the angle moved by up to 0.15, the radius scaled by 0.7 to
      // 1.3 and the height moved by up to 0.3, so the polygons are neither flat nor necessarily
      // convex.
      const float angle = 6.2831853f * k / n + noise(rng) * 0.5f;
      polygon.push_back(
          {std::cos(angle) * (1 + noise(rng)), std::sin(angle) * (1 + noise(rng)), noise(rng)});
    }
    const std::vector<Triangle> triangles = triangulatePolygon(polygon);
    ASSERT_EQ(triangles.size(), static_cast<size_t>(n - 2));
    // A triangulation that keeps the orientation: every boundary edge once in
    // polygon direction, every chord once in each direction.
    std::map<std::pair<int, int>, int> directed;
    double total = 0;
    for (const Triangle &t : triangles) {
      for (int k = 0; k < 3; ++k) ++directed[{t[k], t[(k + 1) % 3]}];
      // For three points the brute force has a single choice, which makes it return this
      // triangle's doubled area, in the same units as the total it is compared with.
      total += bestCost({polygon[t[0]], polygon[t[1]], polygon[t[2]]}, 2, 0);
    }
    for (int k = 0; k < n; ++k) EXPECT_EQ((directed[{k, (k + 1) % n}]), 1);
    for (const auto &entry : directed) {
      // The remainder makes the closing edge from n - 1 back to 0 count as boundary too.
      const bool boundary = (entry.first.first + 1) % n == entry.first.second;
      if (!boundary) {
        // A missing reverse is inserted with 0 and fails the comparison. Inserting during the loop
        // is allowed, because std::map keeps its iterators valid.
        EXPECT_EQ((directed[{entry.first.second, entry.first.first}]), 1);
      }
    }
    // Compares costs and not triangles, since two different triangulations may be equally good.
    EXPECT_NEAR(total, bestCost(polygon, n - 1, 0), 1e-4) << trial;
  }
}

// Results are compared index by index, so the starting corner of each triangle and their order are
// fixed as well. For the quad with the reflex corner, splitting along 1-3 gives areas 0.5 + 0.5 =
// 1, while 0-2 would give 1 + 2 = 3.
TEST(IsoSurfaceTriangulation, SmallAndDegeneratePolygons) {
  using Triangles = std::vector<Triangle>;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(triangulatePolygon({}), Triangles{});
  EXPECT_EQ(triangulatePolygon({{0, 0, 0}, {1, 0, 0}}), Triangles{});
  EXPECT_EQ(triangulatePolygon({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}), (Triangles{{0, 1, 2}}));
  // Equal diagonals: the first split wins.
  EXPECT_EQ(triangulatePolygon({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}),
            (Triangles{{0, 1, 2}, {2, 3, 0}}));
  // A quad with its reflex corner at 1 is cheaper split along 1-3.
  EXPECT_EQ(triangulatePolygon({{2, 0, 0}, {0.5f, 0.5f, 0}, {0, 2, 0}, {0, 0, 0}}),
            (Triangles{{0, 1, 3}, {3, 1, 2}}));
  EXPECT_EQ(triangulatePolygon({{0, 0, 0}, {1, 0, 0}, {nan, 1, 0}}), Triangles{});
  // The first three corners are finite, yet nothing is returned for them. Every triangulation uses
  // each corner at least once, so a single bad one spoils all the splits.
  EXPECT_EQ(triangulatePolygon({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, inf, 0}}), Triangles{});
  EXPECT_EQ(triangulatePolygon({{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {1, 2, nan}, {0, 1, 0}}),
            Triangles{});
  // Finite positions whose areas overflow a float find no split either.
  const float big = 3e38f;
  // The value 3e38 itself fits in a float, whose range ends near 3.4e38, but the products in the
  // areas reach 9e76.
  EXPECT_EQ(
      triangulatePolygon({{0, 0, 0}, {big, 0, 0}, {big, big, 0}, {0, big, big}, {-big, 0, 0}}),
      Triangles{});
}

}  // namespace
