// The pose trail: augmentation, removal of the newest pose and release of the
// oldest one.
//
// Moving poses through the trail is a selection of state rows: row i of the
// new state is row src(i) of the old one (or zero). Applied to the covariance
// as A P A^T it moves whole columns and then, within every column, the same
// rows. Both moves are done in place on the column-major storage, so no
// n x n product and no allocation happens per call; the results equal the
// products with the selection matrices exactly.
#include <cstring>
#include <stdexcept>

#include "odometry/ekf_implementation.hpp"
#include "parameters/parameters.hpp"

namespace odometry {
namespace {

// Added to the variances of a pose copied into the trail.
constexpr double AUGMENTATION_VARIANCE = 1e-12;

}  // namespace

void EKFImplementation::augmentTrail(int k) {
  if (k == -1) k = poseCount_ - 1;
  checkTrailIndex(k);
  // Before anything changes, so that a failed call leaves the state as it was.
  double t = 0;
  QUORVEX_ASSERT(currentTime(t));

  const int cam = offset(EkfVariable::CAM);
  const int pos = offset(EkfVariable::POS);
  const int ori = offset(EkfVariable::ORI);
  const int source[7] = {pos, pos + 1, pos + 2, ori, ori + 1, ori + 2, ori + 3};
  // Slots 0 to k - 1 move one slot older; slot k is overwritten.
  const std::size_t moved = 7 * static_cast<std::size_t>(k);
  const std::size_t n = n_;

  double *x = mean_.data();
  std::memmove(x + cam + 7, x + cam, moved * sizeof(double));
  for (int i = 0; i < 7; ++i) x[cam + i] = x[source[i]];

  ++covarianceVersion_;
  double *p = P_.data();
  std::memmove(p + (cam + 7) * n, p + cam * n, moved * n * sizeof(double));
  for (int i = 0; i < 7; ++i) {
    std::memcpy(p + (cam + i) * n, p + source[i] * n, n * sizeof(double));
  }
  for (std::size_t j = 0; j < n; ++j) {
    double *column = p + j * n;
    std::memmove(column + cam + 7, column + cam, moved * sizeof(double));
    for (int i = 0; i < 7; ++i) column[cam + i] = column[source[i]];
  }
  for (int i = 0; i < 7; ++i) P_(cam + i, cam + i) += AUGMENTATION_VARIANCE * s2_;

  if (k < static_cast<int>(trailTimeStamps_.size())) {
    trailTimeStamps_.erase(trailTimeStamps_.begin() + k);
  }
  trailTimeStamps_.insert(trailTimeStamps_.begin(), t);
}

void EKFImplementation::removeNewestTrailPose() {
  if (trailTimeStamps_.empty()) util::throwError("removeNewestTrailPose: the trail is empty");
  const int cam = offset(EkfVariable::CAM);
  // Slots 1 to M - 1 move to 0 to M - 2; the oldest slot becomes zero.
  const std::size_t moved = 7 * static_cast<std::size_t>(poseCount_ - 1);
  const std::size_t last = cam + moved;
  const std::size_t n = n_;

  double *x = mean_.data();
  std::memmove(x + cam, x + cam + 7, moved * sizeof(double));
  std::memset(x + last, 0, 7 * sizeof(double));

  ++covarianceVersion_;
  double *p = P_.data();
  std::memmove(p + cam * n, p + (cam + 7) * n, moved * n * sizeof(double));
  std::memset(p + last * n, 0, 7 * n * sizeof(double));
  for (std::size_t j = 0; j < n; ++j) {
    double *column = p + j * n;
    std::memmove(column + cam, column + cam + 7, moved * sizeof(double));
    std::memset(column + last, 0, 7 * sizeof(double));
  }
  trailTimeStamps_.erase(trailTimeStamps_.begin());
}

void EKFImplementation::conditionOnLastPose() {
  if (static_cast<int>(trailTimeStamps_.size()) < poseCount_) {
    util::logWarn("trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose");
    return;
  }
  trailTimeStamps_.pop_back();
  ++covarianceVersion_;
  // First index of the oldest slot; everything before it is conditioned on
  // that pose with the Schur complement P_aa - P_ab P_bb^-1 P_ba. Landmarks
  // (from b + 7 on) are left as they are.
  const int b = n_ - landmarkWidth_ - 7;
  poseLdlt_.compute(P_.block<7, 7>(b, b));
  poseCross_ = P_.block(0, b, b, 7);
  poseSolved_ = P_.block(b, 0, 7, b);
  poseLdlt_.solveInPlace(poseSolved_);
  // The product is symmetric: form its lower half only (half the work), then
  // mirror the lower half so that P stays exactly symmetric.
  auto conditioned = P_.topLeftCorner(b, b);
  conditioned.triangularView<Eigen::Lower>() -= poseCross_ * poseSolved_;
  copyLowerToUpper(conditioned);
  P_.block(0, b, b, 7).setZero();
  P_.block(b, 0, 7, b).setZero();
  const double poseStd = parameters_.odometry.conditioningPoseValue;
  P_.block<7, 7>(b, b) = (poseStd * poseStd * s2_) * Eigen::Matrix<double, 7, 7>::Identity();
}

Eigen::MatrixXd EKFImplementation::trailShiftMatrix() const {
  const int cam = offset(EkfVariable::CAM);
  const int pos = offset(EkfVariable::POS);
  const int ori = offset(EkfVariable::ORI);
  const int k = poseCount_ - 1;
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n_, n_);
  for (int i = 0; i < inertialSize_; ++i) A(i, i) = 1;
  for (int i = 0; i < 3; ++i) A(cam + i, pos + i) = 1;
  for (int i = 0; i < 4; ++i) A(cam + 3 + i, ori + i) = 1;
  for (int j = 0; j < 7 * k; ++j) A(cam + 7 + j, cam + j) = 1;
  for (int i = cam + 7 * k + 7; i < n_; ++i) A(i, i) = 1;
  return A;
}

}  // namespace odometry
