/*
 * Grows a hash-mapped octree over the indexed samples, blends signed distances into its cells and
 * answers the corner queries of the iso-surface extraction. buildTree takes its cube from the
 * index, so the index must be built first; it splits recursively from the root, then balanceTree
 * adds cells that do not split by themselves. Creating a cell also registers its corners, which
 * findVertex later looks up. Distances go into the deepest cell holding a point, and cornerValue
 * falls back on them when it gets no plane.
 */
#include "reconstruction/samples/sample_octree.hpp"

#include <algorithm>
#include <cmath>

#include "util/logging.hpp"

namespace reconstruction {
namespace {

// The negated comparison also sends NaN to 0, because casting NaN to an integer is undefined. The
// fraction is cut, not rounded: 0.5 scales to 127.5 and gives 127.
uint8_t colorByte(double value) {
  const double scaled = value * 255.0;
  if (!(scaled > 0.0)) return 0;
  if (scaled >= 255.0) return 255;
  return static_cast<uint8_t>(scaled);
}

const NodeKey ROOT{0, 0};

}  // namespace

SampleOctree::SampleOctree(const odometry::ParametersSlam &parameters, PointIndex &index)
    : parameters_(parameters), index_(index) {}

// Besides returning the data, this registers the cell's corners, so it must run only for cells
// that go into the tree.
NodeData SampleOctree::computeNodeData(const NodeKey &key) {
  NodeData data;
  const auto range = index_.sampleRange(key);
  data.lower = range.first;
  data.upper = range.second;
  data.position = cellPoint(rootCube_, key.code, key.depth, 0.5f);

  // The deepest depth wins whatever the order of creation: a corner shared by cells of depth 5 and
  // 7 ends with 7, so cornerValue looks at the finest cells around it.
  for (uint64_t corner : cellCorners(key)) {
    auto inserted = corners_.try_emplace(corner, key.depth);
    if (!inserted.second) inserted.first->second = std::max(inserted.first->second, key.depth);
  }

  // A cell without samples starts half its width on the camera side. The default weight of 1e-6
  // lets the first real distance all but replace that value.
  if (data.lower == data.upper) {
    data.value = static_cast<float>(static_cast<double>(cellWidth(key.depth)) * 0.5);
    return data;
  }

  Eigen::Vector3d positionSum = Eigen::Vector3d::Zero();
  Eigen::Vector3d normalSum = Eigen::Vector3d::Zero();
  Eigen::Vector3d colorSum = Eigen::Vector3d::Zero();
  uint64_t colored = 0;
  const std::vector<uint64_t> &order = index_.order();
  for (uint64_t o = data.lower; o < data.upper; ++o) {
    const PointSample &s = index_.sample(order[o]);
    positionSum += s.position.cast<double>();
    normalSum += s.normal.cast<double>();
    if (s.color.squaredNorm() > 0.0f) {
      colorSum += s.color.cast<double>();
      ++colored;
    }
  }
  const double n = static_cast<double>(data.sampleCount());
  // A node with exactly reconstructionNodeSamplesLow samples still counts as empty and keeps the
  // cell centre and a zero normal; its colour is averaged all the same.
  if (data.sampleCount() > parameters_.reconstructionNodeSamplesLow) {
    data.position = (positionSum / n).cast<float>();
    Eigen::Vector3f normal = normalSum.cast<float>();
    if (normal.squaredNorm() > 0.0f) normal.normalize();
    data.normal = normal;
    data.empty = 0;
  }
  // Uncoloured samples are not counted, so they do not darken the mean; the divisor 1 avoids 0/0
  // when no sample has colour.
  const double m = colored == 0 ? 1.0 : static_cast<double>(colored);
  for (int a = 0; a < 3; ++a) data.color[a] = colorByte(colorSum[a] / m);
  return data;
}

// A cell is a leaf when its children would be narrower than the cell unit. With a unit of 0.1, a
// cell 0.3 wide may split into children of 0.15, but those may not split again.
bool SampleOctree::shouldRefine(const NodeKey &key, const NodeData &data) const {
  const double half = static_cast<double>(cellWidth(key.depth)) * 0.5;
  // Deeper cells would collide in the extractor's corner keys, so very large
  // scenes stop splitting at its limit instead of failing the extraction.
  const bool leaf = static_cast<double>(parameters_.reconstructionCellUnit) > half ||
                    key.depth >= MAX_SPLIT_DEPTH;
  const uint64_t n = data.sampleCount();
  return n > parameters_.reconstructionNodeSamplesLow &&
         n >= parameters_.reconstructionNodeSamplesHigh && !leaf;
}

// Overwrites whatever the key held, including accumulated distances, so balanceTree calls it only
// for missing cells. The node is stored before its children, and no reference into the map is held
// across the recursion, since inserting can move the entries.
void SampleOctree::refineNode(const NodeKey &key, bool recurse) {
  NodeData data = computeNodeData(key);
  const bool split = recurse && shouldRefine(key, data);
  data.refined = split ? 1 : 0;
  nodes_[key] = data;
  if (!split) return;
  for (const NodeKey &child : childKeys(key)) refineNode(child, true);
}

// balanceTree walks this copy because inserting into the map while iterating over it would
// invalidate the iterators.
void SampleOctree::snapshotNodeList() {
  nodeList_.clear();
  nodeList_.reserve(nodes_.size());
  for (const auto &entry : nodes_) nodeList_.push_back(entry.first);
}

void SampleOctree::buildTree() {
  nodes_.clear();
  corners_.clear();
  rootCube_ = index_.cube();
  context_.center = {rootCube_.cx, rootCube_.cy, rootCube_.cz};
  context_.width = rootCube_.width;
  context_.maxDepth = 1;

  refineNode(ROOT, true);
  snapshotNodeList();
  int deepest = 1;
  for (const NodeKey &key : nodeList_) deepest = std::max(deepest, static_cast<int>(key.depth));
  // Balancing adds same-depth neighbours, their ancestors and children of split nodes, none of
  // them deeper than this, so the value stays right afterwards.
  context_.maxDepth = deepest;
  balanceTree();
}

// The second pass works on the new snapshot and so also gives neighbours to the cells added by the
// first; cells added by the second get none of their own.
void SampleOctree::balanceTree() {
  for (int pass = 0; pass < 2; ++pass) {
    for (const NodeKey &key : nodeList_) {
      for (const NodeKey &neighbour : neighbourCells(key)) {
        if (nodes_.contains(neighbour)) continue;
        refineNode(neighbour, false);
        NodeKey current = neighbour;
        // Climbs until an existing ancestor is met, so that no node lacks a parent. For a new cell
        // at depth 6 whose nearest ancestor is at depth 3, it creates depths 5 and 4 and marks 5,
        // 4 and 3 as split.
        while (current.depth > 0) {
          const NodeKey parent = parentKey(current);
          auto found = nodes_.find(parent);
          if (found != nodes_.end()) {
            found->second.refined = 1;
            break;
          }
          refineNode(parent, false);
          nodes_[parent].refined = 1;
          current = parent;
        }
      }
    }
    snapshotNodeList();
  }
  // The climb may mark a node as split when only one child exists. Its missing siblings are added
  // here, as unsplit cells, so that visitNode never sends the extractor into a gap.
  for (const NodeKey &key : nodeList_) {
    if (!nodes_.at(key).refined) continue;
    for (const NodeKey &child : childKeys(key)) {
      if (!nodes_.contains(child)) refineNode(child, false);
    }
  }
}

// Costs one lookup per depth. The pointer leads into the map and holds only until the next
// insertion.
NodeData *SampleOctree::deepestNodeMutable(const Eigen::Vector3f &p, int &depth) {
  for (int d = context_.maxDepth; d >= 0; --d) {
    auto found = nodes_.find(NodeKey{cellKey(rootCube_, p, d), d});
    if (found != nodes_.end()) {
      depth = d;
      return &found->second;
    }
  }
  depth = -1;
  return nullptr;
}

const NodeData *SampleOctree::deepestNode(const Eigen::Vector3f &p, int &depth) const {
  return const_cast<SampleOctree *>(this)->deepestNodeMutable(p, depth);
}

void SampleOctree::addDistanceSample(const Eigen::Vector3f &p, float distance, float weight) {
  int depth = 0;
  NodeData *node = deepestNodeMutable(p, depth);
  if (node == nullptr) return;
  // The limit follows the width of the cell that is hit, so coarse cells accept larger distances.
  // The update is a running weighted mean: value 0.2 with weight 1, blended with distance 0.5 cut
  // to 0.3 at weight 1, gives 0.25 with weight 2.
  const float truncation = cellWidth(depth) * parameters_.reconstructionBehindDistanceFactor;
  const float t = std::min(truncation, std::fabs(distance));
  const float sign = distance < 0.0f ? -1.0f : 1.0f;
  node->value = (t * sign * weight + node->value * node->weight) / (node->weight + weight);
  node->weight += weight;
}

void SampleOctree::integrateSample(const PointSample &sample, std::mt19937 &random) {
  // A zero distance makes this infinite and a negative one makes it negative; both end at the
  // return below.
  const float weight = static_cast<float>(1.0 / static_cast<double>(sample.distance));
  // Such a sample would turn its cells' values into NaN.
  if (!hasFiniteGeometry(sample) || !sample.viewDirection.allFinite() || !(weight > 0.0f) ||
      !std::isfinite(weight)) {
    return;
  }
  addDistanceSample(sample.position, 0.0f, weight);

  int depth = 0;
  if (deepestNode(sample.position, depth) == nullptr || depth <= 0) return;

  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  auto squaredFraction = [&](uint32_t i, uint32_t count) {
    const float fraction = parameters_.reconstructionRandomSamples
                               ? static_cast<float>(uniform(random))
                               : static_cast<float>(i) / static_cast<float>(count);
    const double f = fraction;
    // Squaring crowds the offsets towards the surface: four evenly spaced companions get 1/16,
    // 1/4, 9/16 and 1 of the range.
    return f * f;
  };

  const uint32_t inFront = parameters_.reconstructionSamplesInFront;
  // Keeps the companions away from the camera: with a fraction of 0.25 and a distance of 4 m they
  // reach at most 3 m from the point. Each takes an equal share of the weight, so together they
  // count as much as the sample.
  const double reach =
      (1.0 - static_cast<double>(parameters_.reconstructionInFrontFraction)) * sample.distance;
  for (uint32_t i = 1; i <= inFront; ++i) {
    const float offset = static_cast<float>(squaredFraction(i, inFront) * reach);
    addDistanceSample(sample.position - offset * sample.viewDirection, offset,
                      weight / static_cast<float>(inFront));
  }

  const uint32_t behind = parameters_.reconstructionSamplesBehind;
  // The range comes from the sample's own cell, but addDistanceSample truncates again by the cell
  // in which the companion lands, which may have another depth.
  const float truncation = cellWidth(depth) * parameters_.reconstructionBehindDistanceFactor;
  for (uint32_t i = 1; i <= behind; ++i) {
    const float offset = static_cast<float>(squaredFraction(i, behind) * truncation);
    addDistanceSample(sample.position + offset * sample.normal, -offset,
                      weight / static_cast<float>(behind));
  }
}

bool SampleOctree::fitLocalPlane(const Eigen::Vector3f &p, float s, Eigen::Vector3f &meanPosition,
                                 Eigen::Vector3f &meanNormal) {
  meanPosition.setZero();
  meanNormal.setZero();
  // With sigma at half the cell size, a sample at distance s weighs exp(-2), about 0.14, and one
  // at the search limit 2 s only exp(-8).
  const float sigma = static_cast<float>(static_cast<double>(s) * 0.5);
  const size_t k = parameters_.reconstructionNeighbourCount;
  const PointIndex::GaussianSums sums =
      index_.gaussianSums(p, k, 2.0f * s, 0.25f * s, sigma * sigma);
  if (!(sums.weight > 0.0f) || sums.count < k) return false;
  meanPosition = sums.position / sums.weight;
  meanNormal = sums.normal / sums.weight;
  return true;
}

float SampleOctree::cornerValue(uint64_t corner, int depth) {
  const Eigen::Vector3f p = cornerPosition(rootCube_, corner);
  const KeyList<8> cells = cellsAroundCorner(corner, depth);
  if (cells.size() == 0) return 0.5f;

  const bool planeMode = parameters_.reconstructionPlaneDistance;
  float size = 1.0f, valueSum = 0.0f, weightSum = 0.0f, planeSum = 0.0f, countSum = 0.0f;
  int nonEmpty = 0;
  for (const NodeKey &cell : cells) {
    auto found = nodes_.find(cell);
    if (found == nodes_.end()) continue;
    const NodeData &node = found->second;
    size = cellWidth(cell.depth);
    valueSum += node.value;
    weightSum += node.weight;
    if (node.empty) continue;
    ++nonEmpty;
    if (planeMode) {
      const float c = static_cast<float>(node.sampleCount());
      countSum += c;
      // Node normals point into the surface, so the subtraction makes points on the camera side
      // positive: 0.1 in front of a plane adds 0.1 times the sample count.
      planeSum -= (p - node.position).dot(node.normal) * c;
    }
  }

  if (nonEmpty > 0) {
    // One plane alone is not used; the corner then falls through to the accumulated values.
    if (planeMode && nonEmpty >= 2) return planeSum / countSum;
    if (!planeMode) {
      Eigen::Vector3f meanPosition, meanNormal;
      if (fitLocalPlane(p, size, meanPosition, meanNormal)) {
        return -(p - meanPosition).dot(meanNormal);
      }
    }
  }
  if (weightSum > 0.0f) return valueSum / weightSum;
  return size * 0.5f;
}

bool SampleOctree::visitNode(const NodeBox &box, const std::array<float, 8> &) {
  // Node codes are built from coordinates on the finest lattice, so the box's own are shifted up:
  // two levels above it they are multiplied by 4. The corner values play no part, as the split was
  // fixed by buildTree.
  const int shift = LATTICE_DEPTH - box.depth;
  const NodeKey key{mortonEncode(static_cast<uint32_t>(box.x) << shift,
                                 static_cast<uint32_t>(box.y) << shift,
                                 static_cast<uint32_t>(box.z) << shift),
                    box.depth};
  auto found = nodes_.find(key);
  if (found == nodes_.end()) {
    util::logWarn("should not happen");
    return false;
  }
  return found->second.refined != 0;
}

float SampleOctree::findVertex(const isoSurfaceOctree::Vec3 &position) {
  // Every registered corner lies on the maxDepth lattice; rounding there
  // rather than at depth 20 keeps far-from-origin scenes, whose float
  // positions are coarser than the finest lattice step, on their corners.
  const uint64_t corner =
      cornerKey(rootCube_, Eigen::Vector3f(position[0], position[1], position[2]),
                context_.maxDepth);
  auto found = corners_.find(corner);
  if (found == corners_.end()) {
    util::logWarn("should not happen (vertex not found)");
    return 1.0f;
  }
  return cornerValue(corner, found->second);
}

}  // namespace reconstruction
