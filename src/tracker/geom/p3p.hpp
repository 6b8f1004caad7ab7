// Minimal absolute pose from three point correspondences.
#pragma once

#include <array>
#include <vector>

#include <Eigen/Core>

namespace geom {

// Camera poses under which the world points are seen along the rays (x, y, 1) of
// the normalised image points; image point k belongs to world point k. A world
// point X has camera coordinates R X + t. The lists are resized to the number
// of candidates (four for a quartic, complex root pairs giving two candidates
// from one real part) and overwritten; returns true when there is at least one.
// Collinear world points (|(X1 - X0) x (X2 - X0)|^2 < 1e-6) give false and leave
// both lists untouched. Degenerate rays are not detected: their candidates may
// hold values that are not finite.
bool solveP3p(const std::array<Eigen::Vector2d, 3> &imagePoints,
              const std::array<Eigen::Vector3d, 3> &worldPoints,
              std::vector<Eigen::Matrix3d> *rotations, std::vector<Eigen::Vector3d> *translations);

}  // namespace geom
