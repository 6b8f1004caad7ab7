/*
 * Evaluates a factor between two states as r = c + S·h, where h stacks features of the states and
 * c, S, B and qRef come from the record. The features are tilt, position and velocity changes seen
 * from the first state, relative rotation and the biases. For unit quaternions, shifting both
 * states together or turning both about the world z axis, velocities included, leaves h unchanged.
 * Since c and S are constant, a Jacobian is S times the derivative of h, which is built sparsely
 * per block and then multiplied.
 */
#include "slam/residuals/vio_factor.hpp"

#include "slam/residuals/residual_math.hpp"
#include "util/quaternion_algebra.hpp"
#include "util/rotation_matrix_jacobian.hpp"

namespace slam {
namespace vio_factor {
namespace {

using namespace residual_math;
using Record = ProblemAdapter::ResidualBlock::VioFactor;
// The segments of h below cover 2 + 3 + 3 + 3 + 3 + 6 + 6 = 26 rows, and their offsets depend on
// that layout.
constexpr int kRows = Record::kResidualCount;

// Writes S·dh in row-major order for a block of N columns. S can mix rows, so features with zero
// derivative still need their zero rows in dh.
template <typename T, int N>
void writeBlock(T *out, const Eigen::Matrix<T, kRows, kRows> &S,
                const Eigen::Matrix<T, kRows, N> &dh) {
  Eigen::Map<Eigen::Matrix<T, kRows, N, Eigen::RowMajor>>{out} = S * dh;
}

template <typename T>
void evaluateVioFactor(const Record &record, const double *const *values, T *residual,
                       T *const *jacobians) {
  using V9 = Eigen::Matrix<T, 9, 1>;
  // Subtracting before the cast matters far from the origin: near 100000 the spacing of float
  // values is about 0.008.
  const Vector3<T> dp =
      (Eigen::Map<const Eigen::Vector3d>(values[3]) - Eigen::Map<const Eigen::Vector3d>(values[0]))
          .cast<T>();
  const Vector4<T> q1 = Eigen::Map<const Eigen::Vector4d>(values[1]).cast<T>();
  const Vector4<T> q2 = Eigen::Map<const Eigen::Vector4d>(values[4]).cast<T>();
  const V9 vb1 = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(values[2]).cast<T>();
  const V9 vb2 = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(values[5]).cast<T>();
  const Vector3<T> v1 = vb1.template head<3>();
  const Vector3<T> dv = vb2.template head<3>() - v1;
  const Vector4<T> qRef = Eigen::Map<const Eigen::Vector4d>(record.qRef.data()).cast<T>();
  const Eigen::Matrix<T, 2, 3> B =
      Eigen::Map<const Eigen::Matrix<double, 2, 3, Eigen::RowMajor>>(record.B.data()).cast<T>();
  // S is read column-major, unlike B above, which is row-major.
  const Eigen::Matrix<T, kRows, kRows> S =
      Eigen::Map<const Eigen::Matrix<double, kRows, kRows>>(record.S.data()).cast<T>();

  const Vector4<T> q1c = conjugate(q1);
  const Vector3<T> down(T(0), T(0), T(-1));
  const Vector4<T> dq = product(q1c, q2);
  Eigen::Matrix<T, 3, 4> JD;
  Eigen::Matrix<T, kRows, 1> h;
  // Depends on the tilt of the first state but not on its heading, as a turn about world z leaves
  // down unchanged. B reduces the direction to two components.
  h.template segment<2>(0) = B * rotate(q1c, down);
  h.template segment<3>(2) = rotate(q1c, dp);
  h.template segment<3>(5) = rotate(q1c, dv);
  h.template segment<3>(8) = rotate(q1c, v1);
  // JD, the derivative with respect to dq, is requested only when Jacobians are wanted; the early
  // return below keeps it from being read unfilled.
  h.template segment<3>(11) = util::quaternionDifferenceLog<T>(dq, qRef, jacobians ? &JD : nullptr);
  // A nine-value block holds velocity first, then six bias values.
  h.template segment<6>(14) = vb1.template tail<6>();
  h.template segment<6>(20) = vb2.template tail<6>();
  Eigen::Map<Eigen::Matrix<T, kRows, 1>>{residual} =
      Eigen::Map<const Eigen::Matrix<double, kRows, 1>>(record.c.data()).cast<T>() + S * h;
  if (!jacobians) return;

  Eigen::Matrix<T, 9, 4> D;
  // One call fills D for the q1 block and returns R(q1), whose transpose serves the position and
  // velocity blocks.
  const Matrix3<T> Rt = util::rotationMatrixQuaternionJacobian<T>(q1, D).transpose();
  if (jacobians[0]) {
    Eigen::Matrix<T, kRows, 3> dh = Eigen::Matrix<T, kRows, 3>::Zero();
    dh.template block<3, 3>(2, 0) = -Rt;
    writeBlock<T, 3>(jacobians[0], S, dh);
  }
  if (jacobians[1]) {
    Eigen::Matrix<T, kRows, 4> dh = Eigen::Matrix<T, kRows, 4>::Zero();
    for (int k = 0; k < 4; ++k) {
      // The features rotate by the transpose of R(q1), so its derivative by coefficient k is
      // transposed too.
      const Matrix3<T> Gk = rotationDerivative(D, k).transpose();
      dh.template block<2, 1>(0, k) = B * (Gk * down);
      dh.template block<3, 1>(2, k) = Gk * dp;
      dh.template block<3, 1>(5, k) = Gk * dv;
      dh.template block<3, 1>(8, k) = Gk * v1;
    }
    // The log sees q1 through its conjugate, which negates x, y and z. As dq = q1c ⊗ q2 is linear
    // in q1c, the chain is JD, right multiplication by q2, then these signs.
    const Eigen::Matrix<T, 4, 1> flip(T(-1), T(-1), T(-1), T(1));
    dh.template block<3, 4>(11, 0) =
        JD * util::quaternionRightMultiplicationMatrix<T>(q2) * flip.asDiagonal();
    writeBlock<T, 4>(jacobians[1], S, dh);
  }
  if (jacobians[2]) {
    Eigen::Matrix<T, kRows, 9> dh = Eigen::Matrix<T, kRows, 9>::Zero();
    // v1 enters twice: negatively in the velocity change (rows 5 to 7) and positively on its own
    // (rows 8 to 10).
    dh.template block<3, 3>(5, 0) = -Rt;
    dh.template block<3, 3>(8, 0) = Rt;
    dh.template block<6, 6>(14, 3).setIdentity();
    writeBlock<T, 9>(jacobians[2], S, dh);
  }
  if (jacobians[3]) {
    Eigen::Matrix<T, kRows, 3> dh = Eigen::Matrix<T, kRows, 3>::Zero();
    dh.template block<3, 3>(2, 0) = Rt;
    writeBlock<T, 3>(jacobians[3], S, dh);
  }
  if (jacobians[4]) {
    Eigen::Matrix<T, kRows, 4> dh = Eigen::Matrix<T, kRows, 4>::Zero();
    // q2 enters dq directly and linearly, so no sign change is needed here.
    dh.template block<3, 4>(11, 0) = JD * util::quaternionLeftMultiplicationMatrix<T>(q1c);
    writeBlock<T, 4>(jacobians[4], S, dh);
  }
  if (jacobians[5]) {
    Eigen::Matrix<T, kRows, 9> dh = Eigen::Matrix<T, kRows, 9>::Zero();
    dh.template block<3, 3>(5, 0) = Rt;
    // Columns 3 to 8 are the second state's biases, which h copies unchanged into rows 20 to 25.
    dh.template block<6, 6>(20, 3).setIdentity();
    writeBlock<T, 9>(jacobians[5], S, dh);
  }
}

}  // namespace
}  // namespace vio_factor

bool ProblemAdapter::ResidualBlock::VioFactor::evaluate(const VioFactor &record,
                                                        const double *const *values,
                                                        double *residual, double *const *jacobians) {
  vio_factor::evaluateVioFactor<double>(record, values, residual, jacobians);
  // The body has no failure path, so the result is true for any input values.
  return true;
}

bool ProblemAdapter::ResidualBlock::VioFactor::evaluateFloat(const VioFactor &record,
                                                             const double *const *values,
                                                             float *residual,
                                                             float *const *jacobians) {
  vio_factor::evaluateVioFactor<float>(record, values, residual, jacobians);
  return true;
}

}  // namespace slam
