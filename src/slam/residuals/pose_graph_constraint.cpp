/*
 * Compares the pose of A relative to B with a measured one and weights the six errors, translation
 * first. The plain and robust records share evaluatePlain, which fills six residual rows and the
 * first four Jacobian blocks. The robust path then rescales those buffers in place, adds a seventh
 * row for the weight penalty and fills a fifth block for the weight. That order matters, as the
 * rescaling reads what the plain step wrote.
 */
#include "slam/residuals/pose_graph_constraint.hpp"

#include "slam/residuals/residual_math.hpp"
#include "util/rotation_matrix_jacobian.hpp"

namespace slam {
namespace {

using namespace residual_math;
using PoseGraphRecord = ProblemAdapter::ResidualBlock::PoseGraphConstraint;
using RobustPoseGraphRecord = ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint;

// The plain constraint on the three measurement fields both records share.
// Jacobian blocks are 6 rows; in a 7-row row-major buffer they fill the first
// six rows. Only the first four Jacobian pointers are read.
template <typename T>
void evaluatePlain(const Eigen::Vector3d &translation, const Eigen::Quaterniond &rotation,
                   const Eigen::Matrix<float, 6, 6> &sqrtInformation, const double *const *values,
                   T *residual, T *const *jacobians) {
  using RowMajor63 = Eigen::Matrix<T, 6, 3, Eigen::RowMajor>;
  using RowMajor64 = Eigen::Matrix<T, 6, 4, Eigen::RowMajor>;
  // Subtracting in double keeps the digits of a short separation when both key frames lie far from
  // the origin; only the result is rounded to T.
  const Vector3<T> d =
      (Eigen::Map<const Eigen::Vector3d>(values[0]) - Eigen::Map<const Eigen::Vector3d>(values[2]))
          .cast<T>();
  const Vector4<T> qA = Eigen::Map<const Eigen::Vector4d>(values[1]).cast<T>();
  const Vector4<T> qB = Eigen::Map<const Eigen::Vector4d>(values[3]).cast<T>();
  const Vector3<T> tm = translation.cast<T>();
  const Vector4<T> qmConjugate = conjugate<T>(rotation.coeffs().cast<T>());
  const Vector4<T> qBConjugate = conjugate(qB);
  const Eigen::Matrix<T, 6, 6> W = sqrtInformation.cast<T>();

  const Vector3<T> a = rotate(qBConjugate, d);
  const Vector3<T> et = rotate(qmConjugate, Vector3<T>(a - tm));
  const Vector4<T> qmBConjugate = product(qmConjugate, qBConjugate);
  // Twice the vector part of this quaternion approximates the rotation vector for small errors:
  // 0.1 rad gives 2·sin(0.05) ≈ 0.09996, so the rotation columns of W act as weights per radian.
  const Vector4<T> qe = product(qmBConjugate, qA);
  Eigen::Matrix<T, 6, 1> e;
  e << et, T(2) * qe.template head<3>();
  Eigen::Map<Eigen::Matrix<T, 6, 1>>{residual} = W * e;
  if (!jacobians) return;

  // W may couple translation and rotation, so the translation error acts through its first three
  // columns and the rotation error through its last three, both over all six rows.
  const auto Wt = W.template leftCols<3>();
  const auto Wr = W.template rightCols<3>();
  const Matrix3<T> RmT = rotationMatrix(qmConjugate);
  // Only p_A − p_B enters the residual, so the two position blocks differ in sign alone and share
  // one product.
  if (jacobians[0] || jacobians[2]) {
    const Eigen::Matrix<T, 6, 3> P = Wt * (RmT * rotationMatrix(qBConjugate));
    if (jacobians[0]) Eigen::Map<RowMajor63>{jacobians[0]} = P;
    if (jacobians[2]) Eigen::Map<RowMajor63>{jacobians[2]} = -P;
  }
  if (jacobians[1]) {
    Eigen::Map<RowMajor64>{jacobians[1]} = Wr * (T(2) * leftProductVectorRows(qmBConjugate));
  }
  // q_A appears only in the rotation error, but q_B turns the separation as well, so this block
  // sums a translation and a rotation part.
  if (jacobians[3]) {
    Eigen::Matrix<T, 9, 4> D;
    util::rotationMatrixQuaternionJacobian<T>(qB, D);
    Eigen::Matrix<T, 3, 4> translationRows;
    for (int k = 0; k < 4; ++k)
      translationRows.col(k) = RmT * (rotationDerivative(D, k).transpose() * d);
    // vec(q_m* ⊗ q_B* ⊗ q_A) = xyz rows of L(q_m*)·Rm(q_A)·D·q_B with
    // D = diag(−1, −1, −1, 1).
    const Eigen::Matrix<T, 3, 4> Lm = leftProductVectorRows(qmConjugate);
    Eigen::Matrix<T, 4, 4> RmA;
    const T x = qA(0), y = qA(1), z = qA(2), w = qA(3);
    RmA << w, z, -y, x,  //
        -z, w, x, y,     //
        y, -x, w, z,     //
        -x, -y, -z, w;
    Eigen::Matrix<T, 3, 4> rotationRows = T(2) * (Lm * RmA);
    // Negating these columns applies the sign matrix of the formula above, needed because q_B
    // enters conjugated. That D is not the 9 x 4 matrix D in this scope.
    rotationRows.template leftCols<3>() = -rotationRows.template leftCols<3>();
    Eigen::Map<RowMajor64>{jacobians[3]} = Wt * translationRows + Wr * rotationRows;
  }
}

}  // namespace

bool PoseGraphRecord::evaluate(const PoseGraphRecord &record, const double *const *values,
                               double *residual, double *const *jacobians) {
  evaluatePlain<double>(record.translation, record.rotation, record.sqrtInformation, values,
                        residual, jacobians);
  return true;
}

bool PoseGraphRecord::evaluateFloat(const PoseGraphRecord &record, const double *const *values,
                                    float *residual, float *const *jacobians) {
  evaluatePlain<float>(record.translation, record.rotation, record.sqrtInformation, values,
                       residual, jacobians);
  return true;
}

namespace {

// Scales the plain constraint by w and appends the penalty. With w = 0.5, λ = 2 and r = (4, 0, 0,
// 0, 0, 0), the output is (2, 0, 0, 0, 0, 0, 1), of squared norm 5.
template <typename T>
void evaluateRobust(const RobustPoseGraphRecord &record, const double *const *values, T *residual,
                    T *const *jacobians) {
  evaluatePlain<T>(record.translation, record.rotation, record.sqrtInformation, values, residual,
                   jacobians);
  const T w = static_cast<T>(values[4][0]);
  const double lambda = record.weightPenalty;
  // The unscaled residual is kept because it is the derivative of w·r with respect to w.
  T r[6];
  for (int i = 0; i < 6; ++i) {
    r[i] = residual[i];
    residual[i] = w * r[i];
  }
  residual[6] = static_cast<T>((1.0 - static_cast<double>(w)) * lambda);
  if (!jacobians) return;
  for (int block = 0; block < 4; ++block) {
    T *J = jacobians[block];
    if (!J) continue;
    const int columns = RobustPoseGraphRecord::kBlockSizes[block];
    // Row-major storage puts the first six rows in the first 6·columns entries. For a quaternion
    // block these are entries 0-23, and 24-27 form the penalty row, which no pose affects.
    for (int i = 0; i < 6 * columns; ++i) J[i] *= w;
    for (int i = 6 * columns; i < 7 * columns; ++i) J[i] = T(0) * w;
  }
  // At w = 0 the pose blocks vanish but this column still holds r and −λ, so the weight keeps
  // responding to the residual.
  if (T *J = jacobians[4]) {
    for (int i = 0; i < 6; ++i) J[i] = r[i];
    J[6] = static_cast<T>(-lambda);
  }
}

}  // namespace

bool RobustPoseGraphRecord::evaluate(const RobustPoseGraphRecord &record,
                                     const double *const *values, double *residual,
                                     double *const *jacobians) {
  evaluateRobust<double>(record, values, residual, jacobians);
  return true;
}

bool RobustPoseGraphRecord::evaluateFloat(const RobustPoseGraphRecord &record,
                                          const double *const *values, float *residual,
                                          float *const *jacobians) {
  evaluateRobust<float>(record, values, residual, jacobians);
  return true;
}

}  // namespace slam
