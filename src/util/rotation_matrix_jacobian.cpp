/*
 * Expands a quaternion into its rotation matrix and, by differentiating each quadratic entry, into
 * a 9 x 4 jacobian. The scalar-first function does the work; the scalar-last one reorders its
 * input, calls it and moves the derivative columns to match.
 */
#include "util/rotation_matrix_jacobian.hpp"

namespace util {

template <typename T>
Eigen::Matrix<T, 3, 3> rotationMatrixQuaternionJacobianWxyz(const Eigen::Matrix<T, 4, 1> &wxyz,
                                                            Eigen::Matrix<T, 9, 4> &jacobian) {
  const T w = wxyz(0), x = wxyz(1), y = wxyz(2), z = wxyz(3);
  Eigen::Matrix<T, 3, 3> R;
  // The diagonal uses all four squares rather than 1 - 2(y² + z²), which keeps each entry purely
  // quadratic: (2, 0, 0, 0) gives 4 times the identity.
  R << w * w + x * x - y * y - z * z, T(2) * (x * y - w * z), T(2) * (x * z + w * y),  //
      T(2) * (x * y + w * z), w * w - x * x + y * y - z * z, T(2) * (y * z - w * x),   //
      T(2) * (x * z - w * y), T(2) * (y * z + w * x), w * w - x * x - y * y + z * z;
  // The matrix above is filled row by row, but the jacobian rows run down its columns. The second
  // row therefore belongs to R10 = 2(xy + wz), whose derivatives are 2z, 2y, 2x, 2w. Reordering
  // one side without the other would mismatch them.
  const T w2 = T(2) * w, x2 = T(2) * x, y2 = T(2) * y, z2 = T(2) * z;
  // Rows R00, R10, R20, R01, R11, R21, R02, R12, R22; columns w, x, y, z.
  jacobian << w2, x2, -y2, -z2,  //
      z2, y2, x2, w2,            //
      -y2, z2, -w2, x2,          //
      -z2, y2, x2, -w2,          //
      w2, -x2, y2, -z2,          //
      x2, w2, z2, y2,            //
      y2, z2, w2, x2,            //
      -x2, -w2, z2, y2,          //
      w2, -x2, -y2, z2;
  return R;
}

template <typename T>
Eigen::Matrix<T, 3, 3> rotationMatrixQuaternionJacobian(const Eigen::Matrix<T, 4, 1> &q,
                                                        Eigen::Matrix<T, 9, 4> &jacobian) {
  const Eigen::Matrix<T, 4, 1> wxyz(q(3), q(0), q(1), q(2));
  Eigen::Matrix<T, 9, 4> wFirst;
  const Eigen::Matrix<T, 3, 3> R = rotationMatrixQuaternionJacobianWxyz(wxyz, wFirst);
  // Moving the scalar from first to last place permutes the derivative columns in the same way;
  // the values themselves do not change.
  jacobian.template leftCols<3>() = wFirst.template rightCols<3>();
  jacobian.col(3) = wFirst.col(0);
  return R;
}

#define QUORVEX_INSTANTIATE(T)                                                                     \
  template Eigen::Matrix<T, 3, 3> rotationMatrixQuaternionJacobianWxyz(                            \
      const Eigen::Matrix<T, 4, 1> &, Eigen::Matrix<T, 9, 4> &);                                   \
  template Eigen::Matrix<T, 3, 3> rotationMatrixQuaternionJacobian(const Eigen::Matrix<T, 4, 1> &, \
                                                                   Eigen::Matrix<T, 9, 4> &);

QUORVEX_INSTANTIATE(float)
QUORVEX_INSTANTIATE(double)

}  // namespace util

#undef QUORVEX_INSTANTIATE
