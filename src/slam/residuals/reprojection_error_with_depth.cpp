/*
 * Measures a map point against an observed ray and inverse depth, with derivatives for the
 * key-frame pose and the point. setObservation must run before evaluation to turn the observation
 * into the rotation K and the inverse depth that the shared template body reads. That body moves
 * the point into the camera, turns it by K so that the measured ray becomes the z axis, and
 * compares there. A point exactly on the ray thus has zero in the first two components.
 */
#include "slam/residuals/reprojection_error_with_depth.hpp"

#include <algorithm>
#include <cmath>

#include "slam/residuals/residual_math.hpp"
#include "util/rotation_matrix_jacobian.hpp"
#include "util/skew_symmetric.hpp"

namespace slam {
namespace {

using namespace residual_math;
using DepthRecord = ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth;

template <typename T>
bool evaluateDepthReprojection(const DepthRecord &record, const double *const *values, T *residual,
                               T *const *jacobians) {
  using RowMajor33 = Eigen::Matrix<T, 3, 3, Eigen::RowMajor>;
  using RowMajor34 = Eigen::Matrix<T, 3, 4, Eigen::RowMajor>;
  const Vector3<T> d =
      (Eigen::Map<const Eigen::Vector3d>(values[2]) - Eigen::Map<const Eigen::Vector3d>(values[0]))
          .cast<T>();
  const Vector4<T> q = Eigen::Map<const Eigen::Vector4d>(values[1]).cast<T>();
  const Vector3<T> tc = record.cameraPose.translation.cast<T>();
  const Vector4<T> qc = record.cameraPose.rotation.coeffs().cast<T>();
  const Matrix3<T> K = record.bearingRotation.cast<T>();
  const Matrix3<T> S = record.sqrtInformation.cast<T>();

  const Vector3<T> b = rotate(conjugate(q), d);
  const Vector3<T> c = rotate(qc, b) + tc;
  const Vector3<T> k = K * c;
  // The comparison is false for a NaN k_z, which then takes the floor too.
  const T minDepth = static_cast<T>(DepthRecord::kMinDepth);
  // The floor keeps the divisions finite when the point is at or behind the camera. With k = (0.1,
  // 0, 4) and a measured depth of 2, e is (0.025, 0, 0.25 − 0.5 = −0.25).
  const T h = k.z() > minDepth ? k.z() : minDepth;
  const Vector3<T> e(k.x() / h, k.y() / h, T(1) / h - static_cast<T>(record.inverseDepth));
  Eigen::Map<Vector3<T>>{residual} = S * e;
  // Also leaves when all three pointers are null, which saves the matrix products below.
  if (!jacobians || !(jacobians[0] || jacobians[1] || jacobians[2])) return true;

  const T inverseZ = T(1) / k.z();
  Matrix3<T> projection;
  // The third row differentiates 1/z, giving −1/z². For k = (0.1, 0, 4) the last column is
  // (−0.00625, 0, −0.0625).
  projection << inverseZ, T(0), -k.x() * inverseZ * inverseZ,  //
      T(0), inverseZ, -k.y() * inverseZ * inverseZ,            //
      T(0), T(0), -inverseZ * inverseZ;
  // G is the derivative with respect to b, the point in key-frame axes; all three blocks build on
  // it.
  const Matrix3<T> G = S * projection * K * rotationMatrix(qc);
  if (jacobians[0] || jacobians[2]) {
    const Matrix3<T> P = G * rotationMatrix(conjugate(q));
    if (jacobians[0]) Eigen::Map<RowMajor33>{jacobians[0]} = -P;
    if (jacobians[2]) Eigen::Map<RowMajor33>{jacobians[2]} = P;
  }
  if (jacobians[1]) {
    Eigen::Matrix<T, 9, 4> D;
    util::rotationMatrixQuaternionJacobian<T>(q, D);
    Eigen::Map<RowMajor34> J(jacobians[1]);
    for (int j = 0; j < 4; ++j) J.col(j) = G * (rotationDerivative(D, j).transpose() * d);
  }
  return true;
}

}  // namespace

void DepthRecord::setObservation(const Eigen::Vector2f &point, float depth) {
  // The z component is positive before and after scaling, so the angle to the z axis is below 90°
  // and asin recovers it without ambiguity.
  const Eigen::Vector3f n = Eigen::Vector3f(point.x(), point.y(), 1.0f).normalized();
  const Eigen::Vector3f a(-n.y(), n.x(), 0.0f);
  const float sine = a.norm();
  const float theta = std::asin(sine);
  // Replaces the rotation of an earlier call, and stays in force near the image centre, where sine
  // can be 0 and the axis below would be undefined.
  bearingRotation.setIdentity();
  if (std::abs(theta) > 0.001f) {
    // Rodrigues for the angle −θ about â.
    const Eigen::Vector3f axis = a / sine;
    const float cosine = std::cos(theta);
    // For the point (0.75, 0), n = (0.6, 0, 0.8) and the axis is (0, 1, 0); K has rows (0.8, 0,
    // −0.6), (0, 1, 0), (0.6, 0, 0.8) and takes n to (0, 0, 1).
    bearingRotation = cosine * Eigen::Matrix3f::Identity() +
                      (1.0f - cosine) * axis * axis.transpose() -
                      std::sin(theta) * util::skewSymmetric<float>(axis);
  }
  // A depth of 0 gives 1000 and a depth of 4 gives 0.25.
  inverseDepth = static_cast<float>(1.0 / std::max(static_cast<double>(depth), 0.001));
}

bool DepthRecord::evaluate(const DepthRecord &record, const double *const *values, double *residual,
                           double *const *jacobians) {
  return evaluateDepthReprojection<double>(record, values, residual, jacobians);
}

bool DepthRecord::evaluateFloat(const DepthRecord &record, const double *const *values,
                                float *residual, float *const *jacobians) {
  return evaluateDepthReprojection<float>(record, values, residual, jacobians);
}

}  // namespace slam
