// Traversers over analytic scalar fields for the iso-surface octree tests.
#pragma once

#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "reconstruction/isosurface/iso_surface_octree.hpp"

namespace iso_test {

using reconstruction::isoSurfaceOctree::Octree;
using reconstruction::isoSurfaceOctree::Surface;
using reconstruction::isoSurfaceOctree::Vec3;
using Context = Octree<float>::Context;
using NodeBox = Octree<float>::NodeBox;

// Answers from two functions and records every call.
class FieldTraverser : public Octree<float>::Traverser {
 public:
  using Field = std::function<float(const Vec3 &)>;
  using Split = std::function<bool(const NodeBox &, const std::array<float, 8> &)>;

  // The context is copied in, so the reference handed out by context() stays valid as long as the
  // traverser lives, even if the caller passed a temporary.
  FieldTraverser(const Context &context, Field field, Split split)
      : context_(context), field_(std::move(field)), split_(std::move(split)) {}

  const Context &context() override { return context_; }
  bool visitNode(const NodeBox &box, const std::array<float, 8> &values) override {
    // Recorded before the decision, so a cell that is refused still counts as a visit and the
    // vector keeps the order of the calls.
    boxes.push_back(box);
    return split_(box, values);
  }
  float findVertex(const Vec3 &position) override {
    positions.push_back(position);
    return field_(position);
  }

  std::vector<NodeBox> boxes;
  std::vector<Vec3> positions;

 private:
  Context context_;
  Field field_;
  Split split_;
};

inline Vec3 boxCentre(const NodeBox &box) {
  const float h = box.size * 0.5f;
  return {box.minCorner[0] + h, box.minCorner[1] + h, box.minCorner[2] + h};
}

// Splits every cell the zero level of a 1-Lipschitz field may cross, down to
// `depthLimit(box)` (at most the context's maxDepth).
inline FieldTraverser::Split nearSurface(const FieldTraverser::Field &field,
                                         std::function<int(const NodeBox &)> depthLimit) {
  return [field, depthLimit](const NodeBox &box, const std::array<float, 8> &) {
    if (box.depth >= depthLimit(box)) return false;
    // Half a cube's diagonal is size * sqrt(3) / 2, about 0.86603 * size. A 1-Lipschitz field
    // whose centre value exceeds that cannot reach zero inside the cell. The factor is rounded up
    // so that a surface just touching a corner still splits. With size 1, a centre value of 0.9
    // leaves the cell whole and 0.8 splits it.
    return std::fabs(field(boxCentre(box))) <= box.size * 0.8661f;
  };
}

inline FieldTraverser::Field sphereField(const Vec3 &centre, float radius) {
  return [centre, radius](const Vec3 &p) {
    const double dx = p[0] - centre[0], dy = p[1] - centre[1], dz = p[2] - centre[2];
    // Computed in double and narrowed once at the end, which keeps rounding noise near the surface
    // small.
    return static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz) - radius);
  };
}

// Signed distance of an axis-aligned box.
inline FieldTraverser::Field boxField(const Vec3 &centre, const Vec3 &half) {
  return [centre, half](const Vec3 &p) {
    double outside = 0.0, inside = -1e30;
    for (int a = 0; a < 3; ++a) {
      const double d = std::fabs(p[a] - centre[a]) - half[a];
      // Only axes on which the point lies beyond the face add to the outside distance. For a half
      // size of 1 about the origin, (2, 2, 0) gives 1 + 1 and so sqrt(2), while (0.5, 0, 0) has no
      // positive axis and returns the largest d, -0.5.
      if (d > 0) outside += d * d;
      inside = std::max(inside, d);
    }
    return static_cast<float>(outside > 0 ? std::sqrt(outside) : inside);
  };
}

}  // namespace iso_test
