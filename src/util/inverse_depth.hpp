// Projection of a rotated point to inverse-depth coordinates, shared by the
// depth-aware reprojection residuals of the SLAM map optimisation and the
// factor-graph solver.
#pragma once

#include <Eigen/Core>

namespace util {

// p = R·x and h = max(p.z, minDepth); returns (p.x/h, p.y/h, 1/h). The floor
// keeps points behind or at the camera finite. Exists for float and double.
template <typename T>
Eigen::Matrix<T, 3, 1> rotateToInverseDepth(const Eigen::Matrix<T, 3, 3> &R,
                                            const Eigen::Matrix<T, 3, 1> &x, T minDepth);

}  // namespace util

// The residual bodies know it by this name; it lives here, below both the SLAM
// and the factor-graph layers that use it.
namespace slam {
using util::rotateToInverseDepth;
}  // namespace slam
