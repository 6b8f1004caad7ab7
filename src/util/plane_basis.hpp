// A basis of the plane orthogonal to a direction, chosen deterministically so
// that factors linearised at the same direction agree on their coordinates.
#pragma once

#include <Eigen/Core>

namespace util {

// Columns b1 = (n × e)/|n × e| and b2 = n × b1, where e is the coordinate axis
// of n's component of smallest magnitude (ties go to x, then y). b1 is left
// unnormalised when |n × e| is zero, so n = 0 gives two zero columns. For a
// unit n the columns are orthonormal and orthogonal to n.
Eigen::Matrix<double, 3, 2> orthonormalBasisOfPlane(const Eigen::Vector3d &n);

}  // namespace util
