/*
 * Reads a normal, a nearby surface point, a colour and a weight for a position out of the sample
 * octree. Both walks go from the deepest level towards the root, skip levels where the closest
 * lattice corner has no cell that deep, and stop at the first with a positive weight sum. Normal
 * and colour are searched separately, so they may come from different depths.
 */
#include "reconstruction/surface/vertex_attributes.hpp"

#include <algorithm>
#include <cmath>

namespace reconstruction {
namespace {

// 1 at c, falling to 0 at `reach` along the worst axis.
float tent(const Eigen::Vector3f &p, const Eigen::Vector3f &c, float reach) {
  // An offset of 0.05 on the worst axis with a reach of 0.2 gives 0.75. Beyond the reach the
  // result is negative, and the callers skip it.
  return 1.0f - (p - c).cwiseAbs().maxCoeff() / reach;
}

uint8_t colorByte(float channel) {
  const float scaled = channel * 255.0f;
  if (!(scaled > 0.0f)) return 0;
  if (scaled >= 255.0f) return 255;
  return static_cast<uint8_t>(scaled);
}

}  // namespace

SurfaceProbe::SurfaceProbe(const odometry::ParametersSlam &parameters, const PointIndex &index,
                           SampleOctree &octree)
    : parameters_(parameters), index_(index), octree_(octree) {}

bool SurfaceProbe::localSurface(const Eigen::Vector3f &p, Eigen::Vector3f &normal,
                                Eigen::Vector3f &point) {
  const Cube &cube = octree_.rootCube();
  const auto &nodes = octree_.nodes();
  const auto &corners = octree_.corners();
  float sum = 0.0f;
  int taken = -1;
  for (int d = octree_.maxDepth(); d >= 0; --d) {
    const uint64_t corner = cornerKey(cube, p, d);
    const auto registered = corners.find(corner);
    // A smaller registered depth means that the cells touching this corner are all coarser than d.
    if (registered == corners.end() || registered->second < d) continue;
    // The caller may pass uninitialised vectors, so they are cleared before summing.
    normal.setZero();
    point.setZero();
    sum = 0.0f;
    const float width = octree_.cellWidth(d);
    for (const NodeKey &cell : cellsAroundCorner(corner, d)) {
      const auto found = nodes.find(cell);
      if (found == nodes.end() || found->second.empty) continue;
      const NodeData &node = found->second;
      const float t = tent(p, cellPoint(cube, cell.code, cell.depth, 0.5f), width);
      if (t <= 0.0f) continue;
      // Well-filled cells count for more: 30 samples at a tent of 0.5 weigh 15.
      const float omega = static_cast<float>(node.sampleCount()) * t;
      sum += omega;
      normal -= omega * node.normal;
      point += omega * node.position;
    }
    if (sum > 0.0f) {
      taken = d;
      break;
    }
  }
  if (taken < 0) {
    normal.setZero();
    point.setZero();
    return false;
  }

  // The fit needs the depth found above for its size and replaces the node sums; with too few
  // samples near p, those sums are used after all.
  if (!parameters_.reconstructionPlaneDistance) {
    Eigen::Vector3f meanPosition, meanNormal;
    if (octree_.fitLocalPlane(p, octree_.cellWidth(taken), meanPosition, meanNormal)) {
      point = meanPosition;
      normal = -meanNormal;
      if (normal.squaredNorm() > 0.0f) normal.normalize();
      return true;
    }
  }
  point /= sum;
  if (normal.squaredNorm() > 0.0f) normal.normalize();
  return true;
}

VertexAttributes SurfaceProbe::computeVertexAttributes(const Eigen::Vector3f &p) {
  VertexAttributes attributes;
  Eigen::Vector3f point;
  // The result can be ignored: without an estimate the normal is zero, and the point is not used
  // here.
  localSurface(p, attributes.normal, point);

  const Cube &cube = octree_.rootCube();
  const auto &nodes = octree_.nodes();
  const auto &corners = octree_.corners();
  const std::vector<uint64_t> &order = index_.order();
  const float voxel = parameters_.reconstructionCellUnit;
  for (int d = octree_.maxDepth(); d >= 0; --d) {
    const uint64_t corner = cornerKey(cube, p, d);
    const auto registered = corners.find(corner);
    if (registered == corners.end() || registered->second < d) continue;
    const float width = octree_.cellWidth(d);
    // The same width test that makes a cell a leaf in the octree: with a voxel of 0.1, cells 0.15
    // wide read raw samples and cells 0.3 wide read node colours.
    const bool fine = voxel > width * 0.5f;
    float sum = 0.0f;
    Eigen::Vector3f color = Eigen::Vector3f::Zero();
    for (const NodeKey &cell : cellsAroundCorner(corner, d)) {
      const auto found = nodes.find(cell);
      if (found == nodes.end()) continue;
      const NodeData &node = found->second;
      if (fine) {
        // Raw samples: a tent of half a cell, favouring close views.
        for (uint64_t o = node.lower; o < node.upper; ++o) {
          const PointSample &s = index_.sample(order[o]);
          if (!(s.color.squaredNorm() > 0.0f)) continue;
          float t = tent(p, s.position, width * 0.5f);
          if (t <= 0.0f) continue;
          // A sample seen from 1 m counts twice as much as one seen from 2 m.
          t /= s.distance;
          sum += t;
          color += t * s.color;
        }
      } else {
        const Eigen::Vector3f c =
            Eigen::Vector3f(node.color[0], node.color[1], node.color[2]) / 255.0f;
        if (!(c.squaredNorm() > 0.0f)) continue;
        float t = tent(p, cellPoint(cube, cell.code, cell.depth, 0.5f), width);
        if (t <= 0.0f) continue;
        t *= node.weight;
        sum += t;
        color += t * c;
      }
    }
    // A level without usable colour passes the search on to the next coarser one; if none has any,
    // colour and weight stay 0.
    if (sum > 0.0f) {
      color /= sum;
      // With a voxel of 0.1, cells 0.5 wide give 0.5, and cells up to 0.25 wide give the full 1.
      attributes.weight = std::min(1.0f, voxel / width * 2.5f);
      for (int a = 0; a < 3; ++a) attributes.color[a] = colorByte(color[a]);
      break;
    }
  }
  return attributes;
}

}  // namespace reconstruction
