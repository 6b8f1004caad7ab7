/*
 * Subtracts in double before narrowing to float, so that a small difference between two large
 * values is not lost to rounding.
 */
#include "util/solver/weighted_difference.hpp"

namespace aft {

Eigen::Matrix<float, 9, 1> weightedDifference9(
    const Eigen::Matrix<float, 9, 9> &W, const Eigen::Ref<const Eigen::Matrix<double, 9, 1>> &x,
    const Eigen::Ref<const Eigen::Matrix<double, 9, 1>> &x0) {
  const Eigen::Matrix<float, 9, 1> d = (x - x0).cast<float>();
  return W * d;
}

}  // namespace aft
