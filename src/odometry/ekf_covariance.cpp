// Covariance maintenance, the chi-square gate and the landmark slots.
#include <algorithm>
#include <cmath>

#include "odometry/ekf_implementation.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "parameters/parameters.hpp"
#include "util/eigen_diagnostics.hpp"
#include "util/static_tables.hpp"

namespace odometry {

int EKFImplementation::outlierTest(const Eigen::VectorXd &y, const Eigen::MatrixXd &H,
                                   const Eigen::MatrixXd &R) {
  const int r = static_cast<int>(H.rows());
  const int m = static_cast<int>(H.cols());
  // std::out_of_range beyond the table, before any work.
  const double threshold = util::chiSquared95At(static_cast<std::size_t>(r));
  if (m > n_ || R.rows() != r || R.cols() != r || (y.size() != 0 && y.size() != r)) {
    util::throwError(
        "outlierTest: residual of %d, Jacobian %d x %d and noise %d x %d do not fit a state of %d",
        static_cast<int>(y.size()), r, m, static_cast<int>(R.rows()), static_cast<int>(R.cols()),
        n_);
  }
  if (y.size() == 0) return 0;
  multiplyLeadingRows(H, false);
  multiplyInnovationCovariance(H);
  innovationCovariance_.triangularView<Eigen::Lower>() += R;
  // The factorisation would treat a non-finite pivot as zero and let the
  // measurement through.
  if (!innovationCovariance_.allFinite()) return 3;
  // The pivoted LDLT: its distance is exact at the quantile for one row.
  factorLowerTriangle(false);
  const double distance = s2_ * innovationDistance(y);
  // A distance that cannot be evaluated never passes the gate.
  if (!std::isfinite(distance)) return 3;
  return distance > threshold ? 3 : 0;
}

namespace {

// f(i, j) for every i > j of an n x n matrix, in square tiles: the transposed
// reads and writes of a tile stay within a few cache lines instead of
// striding over the whole matrix.
template <typename Pair>
void forEachBelowDiagonal(Eigen::Index n, Pair f) {
  constexpr Eigen::Index TILE = 16;
  for (Eigen::Index jb = 0; jb < n; jb += TILE) {
    const Eigen::Index jEnd = std::min(jb + TILE, n);
    for (Eigen::Index ib = jb; ib < n; ib += TILE) {
      const Eigen::Index iEnd = std::min(ib + TILE, n);
      for (Eigen::Index j = jb; j < jEnd; ++j) {
        for (Eigen::Index i = std::max(ib, j + 1); i < iEnd; ++i) f(i, j);
      }
    }
  }
}

}  // namespace

void copyLowerToUpper(Eigen::Ref<Eigen::MatrixXd> matrix) {
  // In 4 x 4 blocks below the diagonal, which transpose in registers; the
  // diagonal blocks and a remainder of rows element by element.
  constexpr Eigen::Index B = 4;
  const Eigen::Index n = matrix.rows();
  const Eigen::Index whole = n / B * B;
  for (Eigen::Index jb = 0; jb < whole; jb += B) {
    for (Eigen::Index j = jb; j < jb + B; ++j) {
      for (Eigen::Index i = j + 1; i < jb + B; ++i) matrix(j, i) = matrix(i, j);
    }
    for (Eigen::Index ib = jb + B; ib < whole; ib += B) {
      matrix.block<B, B>(jb, ib) = matrix.block<B, B>(ib, jb).transpose();
    }
  }
  for (Eigen::Index i = whole; i < n; ++i) {
    for (Eigen::Index j = 0; j < i; ++j) matrix(j, i) = matrix(i, j);
  }
}

void EKFImplementation::symmetrizeCovariance() {
  ++covarianceVersion_;
  forEachBelowDiagonal(n_, [&](Eigen::Index i, Eigen::Index j) {
    const double average = 0.5 * (P_(i, j) + P_(j, i));
    P_(i, j) = average;
    P_(j, i) = average;
  });
}

bool EKFImplementation::isPositiveSemiDefinite() {
  // Non-finite entries make any eigenvalue verdict meaningless.
  if (!P_.allFinite()) return false;
  eigenSolver_.compute(P_, Eigen::EigenvaluesOnly);
  if (eigenSolver_.info() != Eigen::Success) {
    util::logWarn("isPositiveSemiDefinite(): EigenSolver failed.");
    return false;
  }
  return (eigenSolver_.eigenvalues().array() >= 0).all();
}

void EKFImplementation::normalizeQuaternionAt(int start) {
  auto q = mean_.segment<4>(start);
  const double squaredNorm = q.squaredNorm();
  if (squaredNorm > 0) q /= std::sqrt(squaredNorm);
}

void EKFImplementation::normalizeQuaternions(bool currentOnly) {
  normalizeQuaternionAt(offset(EkfVariable::ORI));
  if (currentOnly) return;
  for (int k = 0; k < poseCount_; ++k) normalizeQuaternionAt(layout_.poseOrientationIndex(k));
}

void EKFImplementation::clearBiasCovariances() {
  ++covarianceVersion_;
  for (EkfVariable variable : {EkfVariable::BGA, EkfVariable::BAA, EkfVariable::BAT}) {
    const int start = offset(variable);
    if (start == -1) continue;
    P_.middleRows(start, 3).setZero();
    P_.middleCols(start, 3).setZero();
  }
}

int EKFImplementation::landmarkIndex(int k) const {
  if (k == -1) return -1;
  checkLandmarkSlot(k);
  return n_ - landmarkWidth_ + 3 * k;
}

Eigen::Vector3d EKFImplementation::landmarkPosition(int k) const {
  checkLandmarkSlot(k);
  return mean_.segment<3>(landmarkIndex(k));
}

void EKFImplementation::initializeLandmark(int k, const Eigen::Vector3d &position) {
  checkLandmarkSlot(k);
  const int i = landmarkIndex(k);
  ++covarianceVersion_;
  P_.middleRows(i, 3).setZero();
  P_.middleCols(i, 3).setZero();
  const double variance = parameters_.odometry.landmarkInitVarianceScale *
                          parameters_.odometry.landmarkInitVarianceScale;
  P_.block<3, 3>(i, i).diagonal().setConstant(variance * s2_);
  mean_.segment<3>(i) = position;
}

QUORVEX_SMALL_EIGEN_ASSIGNMENTS_BEGIN
bool horizontalDirection(const Eigen::Vector3d &v, const Eigen::Vector4d &q,
                         Eigen::Vector2d &direction, int a, Eigen::MatrixXd *J, int b) {
  RotationDerivatives<double> dR;
  const Eigen::Matrix3d R = rotationMatrixWithDerivatives(q, dR);
  const Eigen::Vector2d u = (R.transpose() * v).head<2>();
  const double h = u.norm();
  if (h < 0.01) return false;
  direction = u / h;
  if (!J) return true;
  QUORVEX_ASSERT(a >= 0);
  const int cols = std::max(a + 4, b + 3);
  if (J->rows() != 2 || J->cols() != cols) J->resize(2, cols);
  J->setZero();
  const Eigen::Matrix2d K = (Eigen::Matrix2d::Identity() - direction * direction.transpose()) / h;
  for (int i = 0; i < 4; ++i) {
    J->col(a + i) = K * (dR[i].transpose() * v).head<2>();
  }
  if (b >= 0) J->middleCols<3>(b) = -K * R.transpose().topRows<2>();
  return true;
}
QUORVEX_SMALL_EIGEN_ASSIGNMENTS_END

}  // namespace odometry
