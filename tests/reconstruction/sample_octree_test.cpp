/*
 * Builds sample octrees over synthetic points and checks their node estimates, splits, neighbour
 * closure, distance integration, corner values and answers to the iso-surface extractor. The order
 * of calls matters: the index gets its cube and samples first, buildTree then makes the nodes from
 * the index, and distances or corner queries come after that. Expected values are mostly
 * recomputed in the tests from the inputs, so a change of a threshold, weight or offset in the
 * octree has to be repeated here.
 */
#include "reconstruction/samples/sample_octree.hpp"

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "sample_scenes.hpp"

namespace sample_octree_test {

namespace {

using namespace reconstruction;
using Eigen::Vector3f;
using sample_scenes::Pipeline;

// The view direction equals the normal, so in these tests normals point away from the camera, and
// free space lies on the side opposite to the normal.
PointSample at(const Vector3f &position, const Vector3f &normal = Vector3f(0, 0, 1)) {
  PointSample s;
  s.position = position;
  s.normal = normal;
  s.viewDirection = normal;
  s.distance = 1.0f;
  return s;
}

// Samples spread uniformly over the box [low, high].
std::vector<PointSample> uniform(size_t n, const Vector3f &low, const Vector3f &high,
                                 uint32_t seed = 1) {
  // The fixed seed repeats the same points on each run, so sample counts per cell don't vary
  // between runs.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<PointSample> samples;
  for (size_t i = 0; i < n; ++i) {
    const Vector3f t(u(random), u(random), u(random));
    // An axis where low equals high gives exactly that coordinate, which is how flat planes of
    // samples are made.
    samples.push_back(at(low + t.cwiseProduct(high - low)));
  }
  return samples;
}

// Builds the tree over samples in a fixed cube.
void buildIn(Pipeline &p, const Cube &cube) {
  // The cube is set before the build, and the false flag keeps it. Tests that pass true let the
  // index fit the cube to the samples instead.
  p.index.setCube(cube);
  p.index.build(p.samples, false);
  p.octree.buildTree();
}

const NodeData &nodeAt(const Pipeline &p, uint32_t x, uint32_t y, uint32_t z, int depth) {
  // x, y and z count cells at the given depth; the shift turns them into coordinates on the finest
  // lattice, in which node keys are written. At depth 1, cell coordinate 1 becomes half the
  // lattice's span.
  const int s = LATTICE_DEPTH - depth;
  return p.octree.nodes().at(NodeKey{mortonEncode(x << s, y << s, z << s), depth});
}

TEST(SampleOctreeTest, WithoutSamplesOnlyAnEmptyRootExists) {
  Pipeline p;
  buildIn(p, {0, 0, 0, 2});
  ASSERT_EQ(p.octree.nodes().size(), 1u);
  const NodeData &root = nodeAt(p, 0, 0, 0, 0);
  EXPECT_EQ(root.empty, 1);
  EXPECT_EQ(root.refined, 0);
  // An empty node starts at half its cell width, here 2 / 2 = 1, with a weight so small that the
  // first real distance outweighs it.
  EXPECT_EQ(root.value, 1.0f);
  EXPECT_EQ(root.weight, 1e-6f);
  // The depth reported is 1 although the only node has depth 0.
  EXPECT_EQ(p.octree.maxDepth(), 1);
  EXPECT_EQ(p.octree.corners().size(), 8u);
  for (const auto &corner : p.octree.corners()) {
    EXPECT_EQ(corner.second, 0);
    EXPECT_GT(p.octree.cornerValue(corner.first, corner.second), 0.0f);
  }
  // A corner touched by one node takes that node's value over its weight: 1 / 1e-6 = 1e6. All
  // eight corners are positive, so the extractor finds no change of sign and makes no triangle.
  EXPECT_FLOAT_EQ(p.octree.findVertex({1, -1, 1}), 1e6f);
  isoSurfaceOctree::Octree<float>::build(p.octree, p.surface);
  EXPECT_TRUE(p.surface.triangles.empty());
}

TEST(SampleOctreeTest, NodesCarryEstimatesOnlyAboveTheSampleMinimum) {
  // The minimum is exclusive: 10 samples leave the node empty, 11 give it a position and a normal.
  for (size_t count : {10u, 11u}) {
    Pipeline p;
    p.samples = uniform(count, Vector3f(-0.5f, -0.5f, -0.5f), Vector3f(0.5f, 0.5f, 0.5f));
    p.samples[0].normal = Vector3f(1, 0, 0);
    // Only samples with a colour enter the mean: (1, 0, 0) and (0, 0.5, 0) give (0.5, 0.25, 0),
    // which times 255 is cut down to 127 and 63.
    p.samples[0].color = Vector3f(1, 0, 0);
    p.samples[1].color = Vector3f(0, 0.5f, 0);
    buildIn(p, {0, 0, 0, 2});
    const NodeData &root = nodeAt(p, 0, 0, 0, 0);
    EXPECT_EQ(root.refined, 0);
    EXPECT_EQ(root.sampleCount(), count);
    // The mean colour of the coloured samples, whether or not the node is empty.
    EXPECT_EQ(root.color, (std::array<uint8_t, 3>{127, 63, 0}));
    if (count == 10) {
      EXPECT_EQ(root.empty, 1);
      EXPECT_EQ(root.normal, Vector3f::Zero());
      EXPECT_EQ(root.position, Vector3f::Zero());
    } else {
      Vector3f mean = Vector3f::Zero();
      for (const PointSample &s : p.samples) mean += s.position / 11.0f;
      EXPECT_EQ(root.empty, 0);
      EXPECT_TRUE(root.position.isApprox(mean, 1e-5f));
      // One normal along x and ten along z add up to (1, 0, 10) before normalizing.
      EXPECT_TRUE(root.normal.isApprox(Vector3f(1, 0, 10).normalized()));
      // A node with samples keeps its starting value.
      EXPECT_EQ(root.value, 1.0f);
    }
  }
}

TEST(SampleOctreeTest, SplitNeedsEnoughSamplesAndCellWidth) {
  struct Case {
    size_t samples;
    float width;
    uint32_t low, high;
    bool split;
  };
  // A split needs more samples than low, at least high samples, and children no narrower than
  // 0.05. So width 0.1 splits and 0.0999 doesn't; 55 samples pass high = 50 but fail low = 60; and
  // 10 samples fail low = 10 although they pass high = 5.
  const std::vector<Case> cases = {
      {50, 1.0f, 10, 50, true},     {49, 1.0f, 10, 50, false},  {50, 0.1f, 10, 50, true},
      {50, 0.0999f, 10, 50, false}, {55, 1.0f, 60, 50, false},  {61, 1.0f, 60, 50, true},
      {11, 1.0f, 10, 5, true},      {10, 1.0f, 10, 5, false},
  };
  for (const Case &c : cases) {
    Pipeline p;
    p.parameters.reconstructionNodeSamplesLow = c.low;
    p.parameters.reconstructionNodeSamplesHigh = c.high;
    // The factor 0.49 keeps the samples just inside the cube's faces.
    const float h = c.width * 0.49f;
    p.samples = uniform(c.samples, Vector3f(-h, -h, -h), Vector3f(h, h, h));
    buildIn(p, {0, 0, 0, c.width});
    EXPECT_EQ(nodeAt(p, 0, 0, 0, 0).refined, c.split ? 1 : 0) << c.samples << " " << c.width;
    // A split makes all eight children, also those without samples: 1 + 8 = 9 nodes.
    EXPECT_EQ(p.octree.nodes().size(), c.split ? 9u : 1u);
  }
}

// Splitting stops at the extractor's deepest level, so huge scenes still extract.
TEST(SampleOctreeTest, CellsAreNotSplitBelowTheExtractorsDepth) {
  Pipeline p;
  // The 200 points fill about a millimetre, so they stay together nearly all the way down, while
  // the two single points stretch the fitted cube to at least 1000 m.
  p.samples = uniform(200, Vector3f(500.3f, 500.3f, 500.3f), Vector3f(500.301f, 500.301f, 500.301f));
  p.samples.push_back(at(Vector3f(0, 0, 0)));
  p.samples.push_back(at(Vector3f(1000, 1000, 1000)));
  p.index.build(p.samples, true);
  p.octree.buildTree();
  // 1000 m / 2^13 is still wider than twice the 5 cm leaf size.
  EXPECT_GE(p.index.cube().width / 8192.0f, 0.1f);
  EXPECT_EQ(p.octree.maxDepth(), 13);
  for (const auto &node : p.octree.nodes()) {
    EXPECT_LE(node.first.depth, 13);
    if (node.first.depth == 13) {
      EXPECT_EQ(node.second.refined, 0);
    }
  }
  EXPECT_NO_THROW(isoSurfaceOctree::Octree<float>::build(p.octree, p.surface));
}

// Tells nodes made by splitting from those added only to complete neighbourhoods. The root always
// counts as original.
bool isOriginal(const Pipeline &p, const NodeKey &key) {
  // Nodes of the recursive growth: every ancestor qualifies for a split.
  for (NodeKey k = key; k.depth > 0;) {
    k = parentKey(k);
    const NodeData &d = p.octree.nodes().at(k);
    const double half = static_cast<double>(p.octree.cellWidth(k.depth)) * 0.5;
    // These limits must match the ones the tree is built with. The extractor's depth limit isn't
    // repeated, so the helper suits only scenes that stay above it.
    if (!(d.sampleCount() > 10 && d.sampleCount() >= 50 && half >= 0.05f)) return false;
  }
  return true;
}

TEST(SampleOctreeTest, ClosureGivesNeighboursParentsChildrenAndCorners) {
  Pipeline p;
  p.samples = sample_scenes::scan(sample_scenes::sphere({0.1f, 0.2f, 0.3f}, 0.5f),
                                  {{2, 0.2f, 0.3f}, {0.1f, 2, 0.3f}}, {0.1f, 0.2f, 0.3f}, true, 120);
  p.index.build(p.samples, true);
  p.octree.buildTree();
  const auto &nodes = p.octree.nodes();
  EXPECT_GE(p.octree.maxDepth(), 4);

  // Rebuilt from the nodes alone, as a reference for the octree's own corner map.
  std::map<uint64_t, int> deepestCorner;
  int originals = 0;
  for (const auto &entry : nodes) {
    const NodeKey &key = entry.first;
    EXPECT_LE(key.depth, p.octree.maxDepth());
    if (key.depth > 0) {
      // Each node below the root needs a parent marked as refined, or a walk down from the root
      // would never reach it.
      const auto parent = nodes.find(parentKey(key));
      ASSERT_NE(parent, nodes.end());
      EXPECT_EQ(parent->second.refined, 1);
    }
    if (entry.second.refined) {
      for (const NodeKey &child : childKeys(key)) EXPECT_TRUE(nodes.contains(child));
    }
    if (isOriginal(p, key)) {
      ++originals;
      // Two closure passes: the neighbours and their neighbours exist.
      for (const NodeKey &q : neighbourCells(key)) {
        ASSERT_TRUE(nodes.contains(q));
        for (const NodeKey &r : neighbourCells(q)) EXPECT_TRUE(nodes.contains(r));
      }
    }
    for (uint64_t corner : cellCorners(key)) {
      // A new entry starts at 0, the root's depth, so the maximum is right from the first cell on.
      int &d = deepestCorner[corner];
      d = std::max(d, static_cast<int>(key.depth));
    }
    const auto range = p.index.sampleRange(key);
    EXPECT_EQ(entry.second.lower, range.first);
    EXPECT_EQ(entry.second.upper, range.second);
  }
  // Guards against a tree so small that the neighbour checks above would hardly run.
  EXPECT_GT(originals, 100);
  // Equal sizes together with the lookups below prove that the octree has no missing and no extra
  // corners.
  ASSERT_EQ(p.octree.corners().size(), deepestCorner.size());
  for (const auto &corner : deepestCorner) EXPECT_EQ(p.octree.corners().at(corner.first), corner.second);
}

TEST(SampleOctreeTest, DistanceSamplesAreTruncatedWeightedMeans) {
  Pipeline p;
  buildIn(p, {0, 0, 0, 2});
  const Vector3f inside(0.3f, 0.3f, 0.3f);
  float value = 1.0f, weight = 1e-6f;
  // Distances are clipped to 1.3 cell widths on both sides; the root is 2 wide, so the limit is
  // 2.6.
  const float truncation = 2.0f * 1.3f;
  struct Step {
    float distance, weight, clipped;
  };
  for (const Step &s : {Step{0.0f, 1.0f, 0.0f}, Step{10.0f, 1.0f, truncation}, Step{-10.0f, 2.0f, -truncation},
                        Step{-0.5f, 0.5f, -0.5f}}) {
    p.octree.addDistanceSample(inside, s.distance, s.weight);
    // Leaving out the tiny starting weight, the mean goes 0, then 2.6 / 2 = 1.3, then (2.6 - 5.2)
    // / 4 = -0.65, then (-2.6 - 0.25) / 4.5 = -0.633.
    value = (s.clipped * s.weight + value * weight) / (weight + s.weight);
    weight += s.weight;
    EXPECT_FLOAT_EQ(nodeAt(p, 0, 0, 0, 0).value, value);
    EXPECT_FLOAT_EQ(nodeAt(p, 0, 0, 0, 0).weight, weight);
  }
  // Points outside the cube land in the boundary cells.
  p.octree.addDistanceSample(Vector3f(50, -50, 0), 1.0f, 1.0f);
  EXPECT_FLOAT_EQ(nodeAt(p, 0, 0, 0, 0).weight, weight + 1.0f);
}

TEST(SampleOctreeTest, SamplesAddCompanionsInFreeSpaceAndBehindTheSurface) {
  // A dense patch on z = 0 makes deep cells there; the probe is seen from 2 m above.
  Pipeline p;
  p.samples = uniform(4000, Vector3f(-0.5f, -0.5f, -0.01f), Vector3f(0.5f, 0.5f, 0.01f));
  // This lone point stretches the cube upwards, so the companions in free space still fall inside
  // it.
  p.samples.push_back(at(Vector3f(0, 0, 2.5f)));
  p.index.build(p.samples, true);
  p.octree.buildTree();

  PointSample probe = at(Vector3f(0.013f, -0.021f, 0.0f), Vector3f(0, 0, -1));
  probe.distance = 2.0f;
  int depth = 0;
  ASSERT_NE(p.octree.deepestNode(probe.position, depth), nullptr);
  ASSERT_GT(depth, 2);
  // The clipping distance of the probe's own cell also sets how far behind the surface its
  // companions go.
  const float h = p.octree.cellWidth(depth) * 1.3f;

  // Expected contributions, from the stated offsets.
  struct Contribution {
    Vector3f point;
    float distance, weight;
  };
  // The sample weighs 1 / distance = 0.5. The five points in free space share another 0.5, and so
  // do the two behind the surface, which makes 1.5 in all.
  std::vector<Contribution> expected = {{probe.position, 0.0f, 0.5f}};
  for (float o : {0.04f, 0.16f, 0.36f, 0.64f, 1.0f}) {
    expected.push_back({probe.position + Vector3f(0, 0, o), o, 0.1f});
  }
  for (float o : {0.25f * h, h}) expected.push_back({probe.position - Vector3f(0, 0, o), -o, 0.25f});

  // Products of value and weight simply add up, so the prediction doesn't depend on the order in
  // which contributions reach a cell.
  std::map<std::pair<uint64_t, int>, std::pair<double, double>> sums;  // value * weight, weight
  auto snapshot = [&] {
    std::map<std::pair<uint64_t, int>, std::pair<double, double>> s;
    for (const auto &e : p.octree.nodes()) {
      s[{e.first.code, e.first.depth}] = {double(e.second.value) * e.second.weight, e.second.weight};
    }
    return s;
  };
  const auto before = snapshot();
  std::map<std::pair<uint64_t, int>, std::pair<double, double>> predicted = before;
  for (const Contribution &c : expected) {
    // Each point is looked up by itself, since cells in free space may be coarser and then clip at
    // a larger distance.
    int d = 0;
    p.octree.deepestNode(c.point, d);
    const NodeKey key{cellKey(p.octree.rootCube(), c.point, d), d};
    const float t = std::min(p.octree.cellWidth(d) * 1.3f, std::fabs(c.distance));
    auto &entry = predicted[{key.code, key.depth}];
    entry.first += (c.distance < 0 ? -t : t) * c.weight;
    entry.second += c.weight;
  }
  std::mt19937 random(0);
  p.octree.integrateSample(probe, random);
  const auto after = snapshot();
  int changed = 0;
  for (const auto &e : after) {
    const auto &want = predicted.at(e.first);
    EXPECT_NEAR(e.second.second, want.second, 1e-5);
    EXPECT_NEAR(e.second.first, want.first, 1e-4 * std::max(1.0, std::fabs(want.first)));
    if (e.second.second != before.at(e.first).second) ++changed;
  }
  // Makes sure the contributions were spread over several cells rather than gathered in one.
  EXPECT_GE(changed, 4);

  // Random offsets: the same total weight, other places.
  Pipeline r;
  r.parameters.reconstructionRandomSamples = true;
  r.samples = p.samples;
  r.index.build(r.samples, true);
  r.octree.buildTree();
  double total = 0, totalBefore = 0;
  for (const auto &e : r.octree.nodes()) totalBefore += e.second.weight;
  r.octree.integrateSample(probe, random);
  for (const auto &e : r.octree.nodes()) total += e.second.weight;
  // The random places can't be predicted cell by cell, so only the sum of 0.5 + 0.5 + 0.5 is
  // checked.
  EXPECT_NEAR(total - totalBefore, 1.5, 1e-5);
}

TEST(SampleOctreeTest, SamplesInTheRootAloneGetNoCompanions) {
  Pipeline p;
  p.samples = uniform(20, Vector3f(-0.4f, -0.4f, -0.4f), Vector3f(0.4f, 0.4f, 0.4f));
  buildIn(p, {0, 0, 0, 1});
  ASSERT_EQ(p.octree.nodes().size(), 1u);
  PointSample s = p.samples[0];
  s.distance = 4.0f;
  std::mt19937 random(0);
  p.octree.integrateSample(s, random);
  // At distance 4 the sample weighs 1 / 4. Companions would have brought the sum to 0.75.
  EXPECT_FLOAT_EQ(nodeAt(p, 0, 0, 0, 0).weight, 1e-6f + 0.25f);
}

// 45 samples on z = -0.4 in the low octant and 12 on z = 0.4 in the high one:
// the root splits once, two children carry planes.
Pipeline twoPlanes(bool planeMode, uint32_t neighbours) {
  Pipeline p;
  p.parameters.reconstructionPlaneDistance = planeMode;
  p.parameters.reconstructionNeighbourCount = neighbours;
  p.samples = uniform(45, Vector3f(-0.9f, -0.9f, -0.4f), Vector3f(-0.1f, -0.1f, -0.4f), 2);
  const auto high = uniform(12, Vector3f(0.1f, 0.1f, 0.4f), Vector3f(0.9f, 0.9f, 0.4f), 3);
  p.samples.insert(p.samples.end(), high.begin(), high.end());
  // The root holds 57 samples and splits at 50; the children with 45 and 12 are over the minimum
  // of 10 for a plane but too few to split again.
  buildIn(p, {0, 0, 0, 2});
  return p;
}

TEST(SampleOctreeTest, CornerValuesComeFromNodePlanesOrALocalFit) {
  // Half the lattice's span on each axis: the centre of the cube, a corner shared by all eight
  // children.
  const uint64_t centre = mortonEncode(1u << 19, 1u << 19, 1u << 19);
  const uint64_t low = mortonEncode(0, 0, 0);
  {
    // The origin lies 0.4 past the low plane along its normal, which counts as behind the surface
    // and gives -0.4; the high plane gives +0.4.
    Pipeline p = twoPlanes(true, 50);
    ASSERT_EQ(p.octree.maxDepth(), 1);
    ASSERT_EQ(nodeAt(p, 0, 0, 0, 1).empty, 0);
    ASSERT_EQ(nodeAt(p, 1, 1, 1, 1).empty, 0);
    // Sample-weighted distance to both planes: (45 * -0.4 + 12 * 0.4) / 57.
    EXPECT_NEAR(p.octree.findVertex({0, 0, 0}), (-45 * 0.4 + 12 * 0.4) / 57.0, 1e-6);
    EXPECT_EQ(p.octree.corners().at(centre), 1);
    // One carrying node: its value over its weight, not its plane.
    EXPECT_FLOAT_EQ(p.octree.cornerValue(low, 1), 1.0f / 1e-6f);
  }
  {
    // All 57 samples within 2 cells of the centre: a Gaussian fit over them.
    Pipeline p = twoPlanes(false, 57);
    double w = 0, z = 0;
    for (const PointSample &s : p.samples) {
      // The Gaussian's sigma is 0.5, half the width of a depth-1 cell, so its square is 0.25. All
      // normals point along z, so the fitted distance at the origin is the weighted mean of z.
      const double g = std::exp(-0.5 * s.position.squaredNorm() / 0.25);
      w += g;
      z += g * s.position.z();
    }
    EXPECT_NEAR(p.octree.cornerValue(centre, 1), z / w, 1e-5);
    Vector3f position, normal;
    EXPECT_TRUE(p.octree.fitLocalPlane(Vector3f::Zero(), 1.0f, position, normal));
    EXPECT_TRUE(normal.isApprox(Vector3f(0, 0, 1)));
  }
  {
    // Too few samples for the fit: sum of values over sum of weights of the
    // eight children (two with samples keep 1.0, six empty hold half a cell).
    Pipeline p = twoPlanes(false, 58);
    Vector3f position, normal;
    EXPECT_FALSE(p.octree.fitLocalPlane(Vector3f::Zero(), 1.0f, position, normal));
    // Eigen leaves a new vector uninitialised, so the zero shows that the position is written even
    // when the fit is refused.
    EXPECT_EQ(position, Vector3f::Zero());
    // (2 + 3) / 8e-6 = 625000; the large number comes from the tiny starting weights, as no
    // distance was integrated.
    EXPECT_NEAR(p.octree.cornerValue(centre, 1), (2 * 1.0 + 6 * 0.5) / 8e-6, 1.0);
  }
}

TEST(SampleOctreeTest, TraverserAnswersSplitFlagsAndWarnsOnUnknownCells) {
  Pipeline p = twoPlanes(true, 50);
  isoSurfaceOctree::Octree<float>::NodeBox box;
  EXPECT_TRUE(p.octree.visitNode(box, {}));
  box.depth = 1;
  box.x = box.y = box.z = 1;
  // The high child exists but is a leaf, so the answer is false without a warning, unlike for the
  // unknown cell below.
  EXPECT_FALSE(p.octree.visitNode(box, {}));

  Pipeline rootOnly;
  buildIn(rootOnly, {0, 0, 0, 2});
  // One capture spans both lookups, so the text also fixes their order: first the depth-2 cell
  // that the tree lacks, then the missing vertex, which falls back to 1.
  testing::internal::CaptureStderr();
  box.depth = 2;
  EXPECT_FALSE(p.octree.visitNode(box, {}));
  // The cube centre is on the depth-1 lattice but no node's corner.
  EXPECT_EQ(rootOnly.octree.findVertex({0.1f, 0.0f, -0.1f}), 1.0f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: should not happen\nQuorvex WARN: should not happen (vertex not found)\n");
}

}  // namespace

}  // namespace sample_octree_test
