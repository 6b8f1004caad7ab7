// Operations on several poses at once: the pose-list updates, rigid
// re-anchoring of the whole estimate, and initialisation from a known pose.
#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "odometry/ekf_implementation.hpp"
#include "parameters/parameters.hpp"

namespace odometry {
namespace {

// Variance factor of the initial orientation along the quaternion itself
// (its norm), which a rotation does not change.
constexpr double NORM_DIRECTION_VARIANCE_FACTOR = 1e-6;

// Hamilton product a * b of (w, x, y, z) quaternions.
Eigen::Vector4d multiply(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
  return Eigen::Vector4d(a(0) * b(0) - a(1) * b(1) - a(2) * b(2) - a(3) * b(3),
                         a(0) * b(1) + a(1) * b(0) + a(2) * b(3) - a(3) * b(2),
                         a(0) * b(2) - a(1) * b(3) + a(2) * b(0) + a(3) * b(1),
                         a(0) * b(3) + a(1) * b(2) - a(2) * b(1) + a(3) * b(0));
}

Eigen::Vector4d conjugate(const Eigen::Vector4d &q) {
  return Eigen::Vector4d(q(0), -q(1), -q(2), -q(3));
}

// Rotation matrix of a unit quaternion.
Eigen::Matrix3d unitRotation(const Eigen::Vector4d &q) {
  const double w = q(0), x = q(1), y = q(2), z = q(3);
  Eigen::Matrix3d M;
  M << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),  //
      2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),   //
      2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
  return M;
}

// The matrix of r -> r * q.
Eigen::Matrix4d rightMultiplication(const Eigen::Vector4d &q) {
  const double w = q(0), x = q(1), y = q(2), z = q(3);
  Eigen::Matrix4d Q;
  Q << w, -x, -y, -z,  //
      x, w, z, -y,     //
      y, -z, w, x,     //
      z, y, -x, w;
  return Q;
}

// The matrix of r -> q * r; its columns are q, q * i, q * j, q * k.
Eigen::Matrix4d leftMultiplication(const Eigen::Vector4d &q) {
  const double w = q(0), x = q(1), y = q(2), z = q(3);
  Eigen::Matrix4d L;
  L << w, -x, -y, -z,  //
      x, w, -z, y,     //
      y, z, w, -x,     //
      z, -y, x, w;
  return L;
}

}  // namespace

Eigen::Vector4d EKFImplementation::nearerSign(const Eigen::Vector4d &q, int k) const {
  const Eigen::Vector4d estimate = trailOrientation(k);
  if ((q + estimate).squaredNorm() > (estimate - q).squaredNorm()) return q;
  return -q;
}

void EKFImplementation::poseMeasurementUpdate(double variance) {
  const Eigen::Index d = measurementJacobian_.rows();
  measurementNoise_.setZero(d, d);
  measurementNoise_.diagonal().setConstant(s2_ * variance);
  linearUpdate(measurement_, measurementJacobian_, measurementNoise_);
  normalizeQuaternions(false);
  symmetrizeCovariance();
}

void EKFImplementation::poseListUpdate(const std::vector<PoseRecord> &poses, double variance,
                                       bool useOrientation) {
  if (poses.empty()) return;
  // Only as many columns as reach the last pose value measured.
  int columns = 0;
  for (const PoseRecord &pose : poses) {
    checkTrailIndex(pose.trailIndex);
    if (!acceptValues("poseListUpdate", pose.position) ||
        (useOrientation && !acceptValues("poseListUpdate", pose.orientation))) {
      return;
    }
    columns = std::max(columns, layout_.posePositionIndex(pose.trailIndex) + 3);
    if (useOrientation) {
      columns = std::max(columns, layout_.poseOrientationIndex(pose.trailIndex) + 4);
    }
  }
  if (!acceptVariance("poseListUpdate", variance)) return;

  const int d = 7 * static_cast<int>(poses.size());
  measurementJacobian_.setZero(d, columns);
  measurement_.setZero(d);
  for (int j = 0; j < static_cast<int>(poses.size()); ++j) {
    const PoseRecord &pose = poses[j];
    const int row = 7 * j;
    measurementJacobian_.block<3, 3>(row, layout_.posePositionIndex(pose.trailIndex)).setIdentity();
    measurement_.segment<3>(row) = pose.position;
    // Without orientations these rows stay zero and carry nothing.
    if (useOrientation) {
      measurementJacobian_.block<4, 4>(row + 3, layout_.poseOrientationIndex(pose.trailIndex))
          .setIdentity();
      measurement_.segment<4>(row + 3) = nearerSign(pose.orientation, pose.trailIndex);
    }
  }
  poseMeasurementUpdate(variance);
}

void EKFImplementation::posePairsUpdate(const std::vector<PoseRecord> &poses, double variance,
                                        bool useOrientation) {
  if (poses.size() < 2) return;
  int columns = 0;
  for (const PoseRecord &pose : poses) {
    checkTrailIndex(pose.trailIndex);
    if (!acceptValues("posePairsUpdate", pose.position) ||
        (useOrientation && !acceptValues("posePairsUpdate", pose.orientation))) {
      return;
    }
    columns = std::max(columns, layout_.posePositionIndex(pose.trailIndex) + 3);
    if (useOrientation) {
      columns = std::max(columns, layout_.poseOrientationIndex(pose.trailIndex) + 4);
    }
  }
  if (!acceptVariance("posePairsUpdate", variance)) return;

  const int d = 7 * (static_cast<int>(poses.size()) - 1);
  measurementJacobian_.setZero(d, columns);
  measurement_.setZero(d);
  for (int j = 1; j < static_cast<int>(poses.size()); ++j) {
    const int row = 7 * (j - 1);
    // A pair naming one pose twice has no difference in the state to
    // measure: its rows stay zero.
    if (poses[j - 1].trailIndex == poses[j].trailIndex) continue;
    // (pose j) - (pose j - 1) against (record j) - (record j - 1).
    for (const auto &[pose, weight] : {std::pair<const PoseRecord &, double>(poses[j - 1], -1.0),
                                       std::pair<const PoseRecord &, double>(poses[j], 1.0)}) {
      measurementJacobian_.block<3, 3>(row, layout_.posePositionIndex(pose.trailIndex)) =
          weight * Eigen::Matrix3d::Identity();
      measurement_.segment<3>(row) += weight * pose.position;
      if (useOrientation) {
        measurementJacobian_.block<4, 4>(row + 3, layout_.poseOrientationIndex(pose.trailIndex)) =
            weight * Eigen::Matrix4d::Identity();
        measurement_.segment<4>(row + 3) += weight * nearerSign(pose.orientation, pose.trailIndex);
      }
    }
  }
  poseMeasurementUpdate(variance);
}

void EKFImplementation::shiftPosition(const Eigen::Vector3d &p) {
  const int pos = offset(EkfVariable::POS);
  const Eigen::Vector3d delta = p - mean_.segment<3>(pos);
  mean_.segment<3>(pos) += delta;
  for (int k = 0; k < poseCount_; ++k) mean_.segment<3>(layout_.posePositionIndex(k)) += delta;
}

void EKFImplementation::setPose(const Eigen::Vector3d &p, const Eigen::Vector4d &q, int k) {
  checkTrailIndex(k);
  if (!p.allFinite() || !q.allFinite()) {
    util::logWarn("setPose: the pose is not finite, ignored");
    return;
  }
  const Eigen::Vector4d poseOrientation = trailOrientation(k);
  const Eigen::Vector3d posePosition = trailPosition(k);
  const Eigen::Vector4d delta = multiply(conjugate(poseOrientation), q);
  // Positions and the velocity rotate by C, orientations r become r * delta.
  const Eigen::Matrix3d C = unitRotation(delta).transpose();
  const Eigen::Matrix4d Q = rightMultiplication(delta);

  // x <- T x and P <- T P T^T for the block-diagonal T, block by block: the
  // blocks are disjoint, so rows and then columns can be transformed in
  // place.
  const int n = n_;
  ++covarianceVersion_;
  poseRows_.resize(4, n);
  auto transform = [&](int start, const auto &B) {
    constexpr int w = std::decay_t<decltype(B)>::RowsAtCompileTime;
    mean_.segment<w>(start) = (B * mean_.segment<w>(start)).eval();
    poseRows_.topRows<w>().noalias() = B * P_.middleRows<w>(start);
    P_.middleRows<w>(start) = poseRows_.topRows<w>();
  };
  auto transformColumns = [&](int start, const auto &B) {
    constexpr int w = std::decay_t<decltype(B)>::RowsAtCompileTime;
    poseRows_.topRows<w>().noalias() = B * P_.middleCols<w>(start).transpose();
    P_.middleCols<w>(start) = poseRows_.topRows<w>().transpose();
  };
  auto forEachBlock = [&](auto &&apply) {
    apply(offset(EkfVariable::POS), C);
    apply(offset(EkfVariable::VEL), C);
    apply(offset(EkfVariable::ORI), Q);
    for (int slot = 0; slot < poseCount_; ++slot) {
      apply(layout_.posePositionIndex(slot), C);
      apply(layout_.poseOrientationIndex(slot), Q);
    }
  };
  forEachBlock(transform);
  forEachBlock(transformColumns);

  shiftPosition(p - C * posePosition + mean_.segment<3>(offset(EkfVariable::POS)));
}

void EKFImplementation::setOrientation(const Eigen::Vector4d &q, bool isotropic) {
  const int ori = offset(EkfVariable::ORI);
  mean_.segment<4>(ori) = q;
  for (int k = 0; k < poseCount_; ++k) mean_.segment<4>(layout_.poseOrientationIndex(k)) = q;
  // Tight along q itself and about the world z axis (q * k), unless isotropic.
  const ParametersOdometry &p = parameters_.odometry;
  const Eigen::Vector4d factors = isotropic ? Eigen::Vector4d::Ones()
                                            : Eigen::Vector4d(NORM_DIRECTION_VARIANCE_FACTOR, 1, 1,
                                                              p.initialZRotationVarianceFactor);
  const Eigen::Matrix4d L = leftMultiplication(q);
  ++covarianceVersion_;
  P_.block<4, 4>(ori, ori) = (L * factors.asDiagonal() * L.transpose()) *
                             (p.initialOrientationStd * p.initialOrientationStd * s2_);
}

void EKFImplementation::initialize(const Eigen::Vector3d &position,
                                   const Eigen::Vector4d &orientation,
                                   const Eigen::Vector3d &velocity, bool isotropicOrientation,
                                   double velocityStd) {
  if (!position.allFinite() || !orientation.allFinite() || !velocity.allFinite()) {
    util::logWarn("initialize: the pose or velocity is not finite, ignored");
    return;
  }
  setOrientation(orientation, isotropicOrientation);
  setPose(position, orientation, -1);
  const int vel = offset(EkfVariable::VEL);
  mean_.segment<3>(vel) = velocity;
  // Stored as given, without the variance scale.
  if (velocityStd > 0) {
    ++covarianceVersion_;
    P_.block<3, 3>(vel, vel) = (velocityStd * velocityStd) * Eigen::Matrix3d::Identity();
  }
}

void EKFImplementation::initializePose(const Eigen::Vector3d &position,
                                       const Eigen::Vector4d &orientation,
                                       bool isotropicOrientation) {
  initialize(position, orientation, Eigen::Vector3d::Zero(), isotropicOrientation, -1);
}

}  // namespace odometry
