/*
 * Rotates a point and divides it by its floored depth.
 */
#include "util/inverse_depth.hpp"

#include <algorithm>

namespace util {

template <typename T>
Eigen::Matrix<T, 3, 1> rotateToInverseDepth(const Eigen::Matrix<T, 3, 3> &R,
                                            const Eigen::Matrix<T, 3, 1> &x, T minDepth) {
  const Eigen::Matrix<T, 3, 1> p = R * x;
  // minDepth must be positive to rule out division by zero. With p = (1, 2, 0.01) and a floor of
  // 0.1 the result is (10, 20, 10).
  const T h = std::max(p.z(), minDepth);
  return Eigen::Matrix<T, 3, 1>(p.x() / h, p.y() / h, T(1) / h);
}

// The template body is visible only here, so another scalar type needs its own instantiation.
template Eigen::Matrix<float, 3, 1> rotateToInverseDepth(const Eigen::Matrix<float, 3, 3> &,
                                                         const Eigen::Matrix<float, 3, 1> &, float);
template Eigen::Matrix<double, 3, 1> rotateToInverseDepth(const Eigen::Matrix<double, 3, 3> &,
                                                          const Eigen::Matrix<double, 3, 1> &,
                                                          double);

}  // namespace util
