// Per-vertex normal, confidence weight and colour read from the sample octree.
//
// After smoothing, every vertex of the surface asks the octree around it for
// the local surface (an outward normal and a point, from the node planes or a
// fit of the nearby samples) and for a colour: at the finest level from the
// raw coloured samples, above it from the node colours. The weight says how
// fine the cells were that gave the colour. The faces' quality and the choice
// of texture views are built on these.
//
// The probe borrows the parameter group, the point index and the sample
// octree; all must outlive it, and the tree must be built. Not synchronised.
#pragma once

#include <array>
#include <cstdint>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "reconstruction/samples/point_index.hpp"
#include "reconstruction/samples/sample_octree.hpp"
#include "reconstruction/surface/mesh_smoother.hpp"

namespace reconstruction {

struct VertexAttributes {
  // Unit outward normal (towards the observing cameras), or zero when no
  // surface estimate was found.
  Eigen::Vector3f normal = Eigen::Vector3f::Zero();
  // In [0, 1]: min(1, 2.5 voxel size / w) for colour taken from cells w wide;
  // 0 without a colour source.
  float weight = 0.0f;
  // Red, green, blue.
  std::array<uint8_t, 3> color{};
};

class SurfaceProbe final : public LocalSurface {
 public:
  SurfaceProbe(const odometry::ParametersSlam &parameters, const PointIndex &index,
               SampleOctree &octree);

  // Node normals point into the surface; the result is negated to face the
  // cameras. From the deepest depth whose cells around P carry an estimate.
  bool localSurface(const Eigen::Vector3f &p, Eigen::Vector3f &normal,
                    Eigen::Vector3f &point) override;

  VertexAttributes computeVertexAttributes(const Eigen::Vector3f &p);

 private:
  const odometry::ParametersSlam &parameters_;
  const PointIndex &index_;
  SampleOctree &octree_;
};

}  // namespace reconstruction
