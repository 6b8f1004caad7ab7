// Triangulation of one feature seen by two cameras with a known rigid
// transform between them, in the inverse-depth form the visual update keeps.
#pragma once

#include <Eigen/Core>

namespace odometry {

// d (alpha, beta, rho) / d (x1, y1, x2, y2).
using TwoRayJacobian = Eigen::Matrix<double, 3, 4>;

// `first` and `second` are normalised image coordinates (X/Z, Y/Z) of the
// observation in the first and the second camera; `secondToFirst` takes
// second-camera coordinates into first-camera coordinates (its bottom row is
// not read). On success `point` is (X/Z, Y/Z, 1/Z) of the point in the first
// camera's frame.
//
// Returns false without writing anything when the baseline is shorter than
// 1e-3, the rays are parallel (up to rounding) or the rays meet behind either camera.
// Returns false after writing when a written value is not finite; the caller
// then discards the outputs. With `covariance` (J J^T, the point's covariance
// for unit image noise) or `jacobian` given, the derivatives are computed and
// written to whichever of them is given.
bool triangulateTwoRays(const Eigen::Vector2d &first, const Eigen::Vector2d &second,
                        const Eigen::Matrix4d &secondToFirst, Eigen::Vector3d &point,
                        Eigen::Matrix3d *covariance = nullptr, TwoRayJacobian *jacobian = nullptr);

}  // namespace odometry
