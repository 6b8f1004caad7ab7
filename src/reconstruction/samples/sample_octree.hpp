// The adaptive sample octree and its truncated signed-distance field.
//
// Over the samples of one reconstruction the tree splits cells where samples
// are dense (never below the iso-surface extractor's deepest level), is closed
// so that cells have their same-depth neighbours and every split cell all its
// children, and accumulates in every cell a truncated signed distance:
// positive on the camera side, negative behind the observed surface. It is the
// traverser through which the iso-surface octree asks for the root cube, the
// split flags and the implicit function at lattice corners.
//
// The tree is a hash map from cell key to node data, rebuilt from scratch by
// every `buildTree`; parents, children, neighbours and corner cells are found
// by computing keys. The parameter group and the point index are borrowed and
// must outlive the tree; the index must be built before `buildTree`. Not
// synchronised: one reconstruction thread uses it.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "reconstruction/isosurface/iso_surface_octree.hpp"
#include "reconstruction/samples/lattice.hpp"
#include "reconstruction/samples/point_index.hpp"
#include "reconstruction/samples/point_sample.hpp"

namespace reconstruction {

struct NodeData {
  // The node's samples are positions lower .. upper - 1 of the index order.
  uint64_t lower = 0;
  uint64_t upper = 0;
  // 1 when all 8 children exist.
  uint8_t refined = 0;
  // 1 until the node holds enough samples for a surface estimate.
  uint8_t empty = 1;
  // Accumulated signed distance, metres, and its weight.
  float value = 1.0f;
  float weight = 1e-6f;
  // Normalised mean sample normal (into the surface); 0 while empty.
  Eigen::Vector3f normal = Eigen::Vector3f::Zero();
  // Mean sample position, or the cell centre while empty.
  Eigen::Vector3f position = Eigen::Vector3f::Zero();
  // Mean colour of the coloured samples; 0 when none.
  std::array<uint8_t, 3> color{};

  uint64_t sampleCount() const { return upper - lower; }
};

class SampleOctree final : public isoSurfaceOctree::Octree<float>::Traverser {
 public:
  using Context = isoSurfaceOctree::Octree<float>::Context;
  using NodeBox = isoSurfaceOctree::Octree<float>::NodeBox;
  using NodeMap = absl::flat_hash_map<NodeKey, NodeData>;
  // Lattice corner code -> the deepest depth of a node having it as a corner.
  using CornerMap = absl::flat_hash_map<uint64_t, int32_t>;

  // Cells are not split below this depth, the extractor's limit.
  static constexpr int MAX_SPLIT_DEPTH = isoSurfaceOctree::Octree<float>::MAX_DEPTH;

  SampleOctree(const odometry::ParametersSlam &parameters, PointIndex &index);

  // Grows the tree over the index's samples, closes it and registers every
  // node's corners. Replaces the previous tree.
  void buildTree();

  // Blends the signed distance `distance`, truncated to the cell's truncation
  // distance, with weight `weight` into the deepest node holding p.
  void addDistanceSample(const Eigen::Vector3f &p, float distance, float weight);

  // Adds the sample itself (distance 0, weight 1 / its distance) and its
  // free-space companions towards the camera and interior companions behind
  // the surface. `random` draws the companion offsets when they are random.
  // A sample with a non-finite vector, or a distance that gives no finite
  // positive weight, adds nothing.
  void integrateSample(const PointSample &sample, std::mt19937 &random);

  // The implicit function at a registered lattice corner whose deepest node
  // depth is `depth`.
  float cornerValue(uint64_t corner, int depth);

  // Gaussian-weighted mean position and normal of the samples near p for
  // cells of size s; false when fewer than the configured neighbour count lie
  // within 2 s.
  bool fitLocalPlane(const Eigen::Vector3f &p, float s, Eigen::Vector3f &meanPosition,
                     Eigen::Vector3f &meanNormal);

  // The deepest existing node holding p and its depth; null when none.
  const NodeData *deepestNode(const Eigen::Vector3f &p, int &depth) const;

  // Traverser operations.
  const Context &context() override { return context_; }
  bool visitNode(const NodeBox &box, const std::array<float, 8> &cornerValues) override;
  float findVertex(const isoSurfaceOctree::Vec3 &position) override;

  const NodeMap &nodes() const { return nodes_; }
  const CornerMap &corners() const { return corners_; }
  const std::vector<NodeKey> &nodeList() const { return nodeList_; }
  const Cube &rootCube() const { return rootCube_; }
  int maxDepth() const { return context_.maxDepth; }
  float cellWidth(int depth) const { return reconstruction::cellWidth(rootCube_, depth); }

 private:
  NodeData computeNodeData(const NodeKey &key);
  bool shouldRefine(const NodeKey &key, const NodeData &data) const;
  void refineNode(const NodeKey &key, bool recurse);
  void balanceTree();
  void snapshotNodeList();
  NodeData *deepestNodeMutable(const Eigen::Vector3f &p, int &depth);

  const odometry::ParametersSlam &parameters_;
  PointIndex &index_;
  NodeMap nodes_;
  CornerMap corners_;
  std::vector<NodeKey> nodeList_;
  Cube rootCube_;
  Context context_;
};

}  // namespace reconstruction
