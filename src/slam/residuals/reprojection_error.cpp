/*
 * Computes the whitened image error of a map point and its derivatives for five parameter blocks.
 * One template body serves both public entry points, which merely pick the scalar type. It takes
 * the point from world to key frame to camera, applies the rolling-shutter motion if there is any,
 * divides by depth and whitens. The Jacobian half applies the chain rule back from the image,
 * reusing d and b from the first half.
 */
#include "slam/residuals/reprojection_error.hpp"

#include "slam/residuals/residual_math.hpp"
#include "util/rotation_matrix_jacobian.hpp"
#include "util/skew_symmetric.hpp"

namespace slam {
namespace {

using namespace residual_math;
using ReprojectionRecord = ProblemAdapter::ResidualBlock::ReprojectionError;

template <typename T>
bool evaluateReprojection(const ReprojectionRecord &record, const double *const *values,
                          T *residual, T *const *jacobians) {
  using RowMajor23 = Eigen::Matrix<T, 2, 3, Eigen::RowMajor>;
  using RowMajor24 = Eigen::Matrix<T, 2, 4, Eigen::RowMajor>;
  // The difference in double keeps its precision far from the origin.
  const Vector3<T> d =
      (Eigen::Map<const Eigen::Vector3d>(values[2]) - Eigen::Map<const Eigen::Vector3d>(values[0]))
          .cast<T>();
  const Vector4<T> q = Eigen::Map<const Eigen::Vector4d>(values[1]).cast<T>();
  const Vector3<T> tc = Eigen::Map<const Eigen::Vector3d>(values[3]).cast<T>();
  const Vector4<T> qc = Eigen::Map<const Eigen::Vector4d>(values[4]).cast<T>();

  // q maps key frame to world, so its conjugate brings the offset into the key frame. b stays
  // separate because the qc Jacobian needs the vector before that rotation.
  const Vector3<T> b = rotate(conjugate(q), d);
  Vector3<T> c = rotate(qc, b) + tc;
  // The null test guards the reads of extras below; a nonzero time without extras gives no
  // correction.
  const bool rollingShutter = record.extras && record.rollingShutterTime != 0.0f;
  const T t = static_cast<T>(record.rollingShutterTime);
  Vector3<T> omega = Vector3<T>::Zero();
  if (rollingShutter) {
    omega = record.extras->angularVelocity.cast<T>();
    const Vector3<T> velocity = record.extras->velocity.cast<T>();
    // Both terms need the uncorrected c. With t = 0.01, ω = (0, 0, 1), v = 0 and c = (1, 0, 2) the
    // result is (1, 0.01, 2).
    const Vector3<T> corrected = c + (t * omega).cross(c) + t * velocity;
    c = corrected;
  }
  const T inverseZ = T(1) / c.z();
  const Eigen::Matrix<T, 2, 1> n(c.x() * inverseZ, c.y() * inverseZ);
  const Eigen::Matrix<T, 2, 2> W = record.sqrtInformation.cast<T>();
  const Eigen::Matrix<T, 2, 1> r = W * (n - record.measurement.cast<T>());
  residual[0] = r(0);
  residual[1] = r(1);
  if (!jacobians) return true;

  Eigen::Matrix<T, 2, 3> A;
  // Derivative of (x/z, y/z), with x/z² written as n_x/z. For c = (2, 4, 4) the rows are (0.25, 0,
  // −0.125) and (0, 0.25, −0.25).
  A << inverseZ, T(0), -n(0) * inverseZ,  //
      T(0), inverseZ, -n(1) * inverseZ;
  const Eigen::Matrix<T, 2, 3> WA = W * A;
  Eigen::Matrix<T, 2, 3> WAM = WA;
  if (rollingShutter) WAM = WA * (Matrix3<T>::Identity() + t * util::skewSymmetric<T>(omega));

  if (jacobians[0] || jacobians[1] || jacobians[2]) {
    const Eigen::Matrix<T, 2, 3> G = WAM * rotationMatrix(qc);
    if (jacobians[0] || jacobians[2]) {
      // The point and the position enter only through d = X − p, so their blocks differ just in
      // sign.
      const Eigen::Matrix<T, 2, 3> P = G * rotationMatrix(conjugate(q));
      if (jacobians[0]) Eigen::Map<RowMajor23>{jacobians[0]} = -P;
      if (jacobians[2]) Eigen::Map<RowMajor23>{jacobians[2]} = P;
    }
    if (jacobians[1]) {
      Eigen::Matrix<T, 9, 4> D;
      util::rotationMatrixQuaternionJacobian<T>(q, D);
      Eigen::Map<RowMajor24> J(jacobians[1]);
      // The transpose is needed because q acts through its conjugate; qc below acts directly and
      // takes none.
      for (int j = 0; j < 4; ++j) J.col(j) = G * (rotationDerivative(D, j).transpose() * d);
    }
  }
  if (jacobians[3]) Eigen::Map<RowMajor23>{jacobians[3]} = WA;
  if (jacobians[4]) {
    Eigen::Matrix<T, 9, 4> D;
    util::rotationMatrixQuaternionJacobian<T>(qc, D);
    Eigen::Map<RowMajor24> J(jacobians[4]);
    for (int j = 0; j < 4; ++j) J.col(j) = WA * (rotationDerivative(D, j) * b);
  }
  return true;
}

}  // namespace

bool ReprojectionRecord::evaluate(const ReprojectionRecord &record, const double *const *values,
                                  double *residual, double *const *jacobians) {
  return evaluateReprojection<double>(record, values, residual, jacobians);
}

bool ReprojectionRecord::evaluateFloat(const ReprojectionRecord &record,
                                       const double *const *values, float *residual,
                                       float *const *jacobians) {
  return evaluateReprojection<float>(record, values, residual, jacobians);
}

}  // namespace slam
