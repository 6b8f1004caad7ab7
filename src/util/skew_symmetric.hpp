// The cross-product matrix of a 3-vector, for float and double.
#pragma once

#include <Eigen/Core>

namespace util {

// [v]× = [[0, −v_z, v_y], [v_z, 0, −v_x], [−v_y, v_x, 0]], so [v]×·a = v × a.
template <typename T>
inline Eigen::Matrix<T, 3, 3> skewSymmetric(const Eigen::Matrix<T, 3, 1> &v) {
  Eigen::Matrix<T, 3, 3> S;
  S << T(0), -v(2), v(1),  //
      v(2), T(0), -v(0),   //
      -v(1), v(0), T(0);
  return S;
}

}  // namespace util
