/*
 * Turns map contents into residual records and hands them to the problem adapter. An observation
 * goes to one of four reprojection kinds, a key-frame link to a pose-graph or inertial factor, and
 * a loop closure to a pose-graph constraint with a solvable weight. Pose covariances pass through
 * one conversion to square-root information, where an infinite variance means no pull and NaN
 * means no residual. The records hold addresses of key-frame, camera and point values, so those
 * variables must be registered first and stay in place while the problem exists.
 */
#include "slam/optimization/residual_construction.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "parameters/parameters.hpp"
#include "slam/map/loop_closure.hpp"
#include "slam/map/map.hpp"
#include "slam/residuals/imu_factor.hpp"
#include "slam/residuals/key_frame_priors.hpp"
#include "slam/residuals/pose_graph_constraint.hpp"
#include "slam/residuals/recovered_imu_block.hpp"
#include "slam/residuals/reprojection_error.hpp"
#include "slam/residuals/reprojection_error_with_depth.hpp"
#include "slam/residuals/residual_math.hpp"
#include "slam/residuals/vio_factor.hpp"
#include "util/logging.hpp"

namespace slam {
namespace optimization {
namespace {

using ConstructedKinds = ProblemAdapter::ResidualBlock;

// Smallest variance a weight is built from: a zero or denormal covariance
// would give infinite weights.
constexpr double MIN_WEIGHTED_VARIANCE = 1e-10;
// Depth floor of depth observations, as in the plain depth kind.
constexpr double MIN_OBSERVATION_DEPTH = 0.001;

// Wraps the address without copying, so the solver works on the caller's own doubles. A null
// address passes through and marks an absent block, as for fixed intrinsics below.
BlockHandle constructedBlock(double *values) { return BlockHandle{values, nullptr}; }
BlockHandle keyFramePositionBlock(KeyFrame &keyFrame) {
  return constructedBlock(keyFrame.pose.translation.data());
}
BlockHandle keyFrameOrientationBlock(KeyFrame &keyFrame) {
  return constructedBlock(keyFrame.pose.rotation.coeffs().data());
}

// (P / a²)⁻¹ split as WᵀW, W upper triangular when every axis is finite.
// Axes with an infinite variance get zero rows and columns.
bool positionSqrtInformation(const Eigen::Matrix3d &covariance, Eigen::Matrix3d &weight) {
  // Infinite axes are cut out before the eigen-decomposition, which needs finite input. With
  // uncorrelated variances 0.04, infinite and 0.25, finite holds 0 and 2, the reduced matrix is
  // diag(0.04, 0.25), and the result weighs x by 5, y by 0 and z by 2, up to sign.
  int finite[3];
  int count = 0;
  for (int i = 0; i < 3; ++i) {
    if (std::isnan(covariance(i, i))) return false;
    if (std::isfinite(covariance(i, i))) finite[count++] = i;
  }
  weight.setZero();
  // Having no finite axis is a valid outcome: the zero weight leaves the position free, while
  // false makes the caller drop the whole constraint.
  if (count == 0) return true;
  Eigen::MatrixXd sub(count, count);
  for (int r = 0; r < count; ++r) {
    for (int c = 0; c < count; ++c) sub(r, c) = covariance(finite[r], finite[c]);
  }
  // The diagonal entries are finite by now, so this catches a NaN or infinite covariance between
  // two finite axes.
  if (!sub.allFinite()) return false;
  // The eigen solver reads only one triangle; averaging makes both halves count when rounding has
  // made them differ.
  sub = 0.5 * (sub + sub.transpose());
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(sub);
  if (eigen.info() != Eigen::Success) return false;
  // The floor also lifts negative eigenvalues, which a slightly indefinite covariance can have, so
  // that the inverse and the root below exist. At 1e-10 it caps the weight along an axis at 1e5.
  const Eigen::VectorXd variances = eigen.eigenvalues().cwiseMax(MIN_WEIGHTED_VARIANCE);
  Eigen::MatrixXd subWeight;
  if (count == 3) {
    const Eigen::MatrixXd information = eigen.eigenvectors() *
                                        variances.cwiseInverse().asDiagonal() *
                                        eigen.eigenvectors().transpose();
    Eigen::LLT<Eigen::MatrixXd> llt(information);
    if (llt.info() != Eigen::Success) return false;
    subWeight = llt.matrixU();
  } else {
    // Scaling the transposed eigenvectors gives a root that need not be triangular. The squared
    // cost depends only on WᵀW, which is the inverse covariance here as in the Cholesky branch.
    subWeight =
        variances.cwiseInverse().cwiseSqrt().asDiagonal() * eigen.eigenvectors().transpose();
  }
  for (int r = 0; r < count; ++r) {
    for (int c = 0; c < count; ++c) weight(finite[r], finite[c]) = subWeight(r, c);
  }
  return weight.allFinite();
}

}  // namespace

// The scales act in opposite directions. The two covariance scales multiply a covariance, so a
// larger value weakens the constraint; the pose-graph position and orientation scales divide it by
// their square, so a larger value strengthens it.
ResidualSettings ResidualSettings::fromParameters(const odometry::ParametersSlam &parameters) {
  ResidualSettings settings;
  settings.observationSigma = parameters.residualScale;
  settings.stereoDepthDivisor = parameters.cameraBaselineScale;
  settings.poseGraphPositionScale = parameters.linkUncertaintyScale;
  settings.poseGraphOrientationScale = parameters.poseConstraintIsotropicScale;
  settings.weakerPoseGraphPosition = parameters.fixedMap;
  settings.robustLoopClosureParameter = parameters.switchPriorVariance;
  settings.linkCovarianceScale = parameters.poseConstraintScale;
  settings.loopClosureCovarianceScale = parameters.keyframeLinkScale;
  return settings;
}

ProjectionCallback makeProjectionCallback(const Camera::Model &model) {
  // Only the address is captured, so the model must outlive the callback and every copy of it. The
  // intrinsics come from the argument, which lets the solver try values other than those stored in
  // the model.
  const Camera::Model *camera = &model;
  return
      [camera](const Eigen::Vector2d &normalized, const double *intrinsics, Eigen::Vector2d &pixel,
               Eigen::Matrix2d *dPixelByNormalized, double *dPixelByIntrinsics) {
        return camera->project(normalized, pixel, intrinsics,
                               dPixelByNormalized ? dPixelByNormalized->data() : nullptr,
                               dPixelByIntrinsics);
      };
}

// Chooses the record kind from three facts: whether there is a depth, whether the intrinsics are
// optimised, and whether there are rolling-shutter extras. The extras and callback pointers are
// stored in the records, not copied, so both must outlive the problem. A null result means that no
// residual was added.
ResidualBlockHandle addReprojectionResidual(Map &map, ProblemAdapter &adapter, KeyFrame &keyFrame,
                                            const KeyFrameExtras *extras, double *point,
                                            int32_t cameraId, const Eigen::Vector2f &pixel,
                                            bool hasDepth, float depth, bool variableCamera,
                                            float sigma, const Eigen::Matrix3f &depthWeight,
                                            const ProjectionCallback *callback) {
  Camera &camera = map.camera(cameraId);
  QUORVEX_ASSERT(camera.model != nullptr);
  Camera::Model &model = *camera.model;
  // Asking for a variable camera is not enough: without a callback or with a model that has no
  // parameters, the observation falls back to a kind with fixed intrinsics.
  const bool useIntrinsics = variableCamera && callback && model.parameterCount() > 0;
  Eigen::Vector2d n;
  if (!model.unproject(pixel, n)) return nullptr;
  // Signed offset from the reference row: with reference row 240, pixel row 340 and a row time of
  // 0.00003, the result is -0.003. Without extras it is 0.
  const float rollingShutterTime =
      extras ? (extras->referenceRow - pixel.y()) * extras->rowTime : 0.0f;

  // This kind is given no motion and no intrinsics, so it serves only when neither is needed. It
  // takes depthWeight whole, direction entries included, and does not use the sigma argument.
  if (hasDepth && !useIntrinsics && !extras) {
    ConstructedKinds::ReprojectionErrorWithDepth record;
    const BearingAlignment alignment = bearingAlignment(n.cast<float>(), depth);
    record.bearingRotation = alignment.rotation;
    record.inverseDepth = alignment.inverseDepth;
    record.sqrtInformation = depthWeight;
    record.cameraPose = camera.pose;
    record.blocks = {keyFramePositionBlock(keyFrame), keyFrameOrientationBlock(keyFrame),
                     constructedBlock(point)};
    return adapter.addReprojectionErrorWithDepth(record);
  }

  const Eigen::Matrix2f scaleWeight = model.pixelScale(pixel) / sigma;
  if (hasDepth) {
    ConstructedKinds::VariableIntrinsicsReprojectionErrorWithDepth record;
    // Only the inverse-depth entry comes from depthWeight here; the direction entries come from
    // the model's scale at this pixel and from sigma.
    record.weight.setZero();
    record.weight.topLeftCorner<2, 2>() = scaleWeight;
    record.weight(2, 2) = depthWeight(2, 2);
    // The prediction is a pixel only with a projection; without one the
    // observation must be the normalised point too.
    const Eigen::Vector2f observed = useIntrinsics ? pixel : n.cast<float>();
    // Treats depth as the distance along the ray and yields the inverse of the depth along the
    // optical axis. For n = (0.75, 0) and depth 2.5, this is 1.25 / 2.5 = 0.5, a point 2 in front
    // of the camera. The floor keeps a zero or negative depth from giving an infinite or negative
    // value.
    const double inverseDepth = std::sqrt(n.squaredNorm() + 1.0) /
                                std::max(MIN_OBSERVATION_DEPTH, static_cast<double>(depth));
    record.observation =
        Eigen::Vector3f(observed.x(), observed.y(), static_cast<float>(inverseDepth));
    // The camera pose is copied as a constant, so this residual cannot move it, whereas the kinds
    // without depth pass the pose as blocks.
    record.cameraPosition = camera.pose.translation;
    record.cameraOrientation = camera.pose.rotation.coeffs();
    record.intrinsicCount = useIntrinsics ? model.parameterCount() : 0;
    record.projection = useIntrinsics ? callback : nullptr;
    record.rollingShutterTime = rollingShutterTime;
    record.cameraMotion = extras;
    record.blocks = {keyFramePositionBlock(keyFrame), keyFrameOrientationBlock(keyFrame),
                     constructedBlock(point),
                     constructedBlock(useIntrinsics ? model.parameters() : nullptr)};
    return adapter.addVariableIntrinsicsReprojectionErrorWithDepth(record);
  }

  if (useIntrinsics) {
    ConstructedKinds::VariableCameraReprojectionError record;
    record.observation = pixel;
    record.weight = scaleWeight;
    record.rollingShutterTime = rollingShutterTime;
    record.cameraMotion = extras;
    record.intrinsicCount = model.parameterCount();
    record.projection = callback;
    record.blocks = {keyFramePositionBlock(keyFrame),
                     keyFrameOrientationBlock(keyFrame),
                     constructedBlock(point),
                     constructedBlock(camera.pose.translation.data()),
                     constructedBlock(camera.pose.rotation.coeffs().data()),
                     constructedBlock(model.parameters())};
    return adapter.addVariableCameraReprojectionError(record);
  }

  // The remaining case is an observation without depth and with fixed intrinsics. It is compared
  // in normalised coordinates, so no projection is needed, and the camera pose still takes part as
  // two blocks.
  ConstructedKinds::ReprojectionError record;
  record.measurement = n.cast<float>();
  record.sqrtInformation = scaleWeight;
  record.rollingShutterTime = rollingShutterTime;
  record.extras = extras;
  record.blocks = {keyFramePositionBlock(keyFrame), keyFrameOrientationBlock(keyFrame),
                   constructedBlock(point), constructedBlock(camera.pose.translation.data()),
                   constructedBlock(camera.pose.rotation.coeffs().data())};
  return adapter.addReprojectionError(record);
}

// Adds the residual for the link from previous to keyFrame. Only odometry links are reported in
// linkResiduals, and only when a residual was really added; the handles of the inertial kinds are
// dropped.
void addOdometryLinkResidual(Map &map, ProblemAdapter &adapter, KeyFrame &previous,
                             KeyFrame &keyFrame, const KeyFrameLink &link,
                             const ResidualSettings &settings,
                             std::vector<LinkResidual> &linkResiduals) {
  if (link.kind == KeyFrameLink::ODOMETRY) {
    PoseCovariance covariance = link.covariance;
    // Scales a local copy, so the link keeps its covariance when the problem is built again. A
    // scale of 4 doubles the standard deviations and halves the weights, apart from the variance
    // floor.
    for (float &value : covariance) value *= settings.linkCovarianceScale;
    const ResidualBlockHandle residual =
        addPoseGraphResidual(adapter, previous, keyFrame, link.pose, covariance, settings, nullptr);
    if (residual) linkResiduals.push_back({previous.id, keyFrame.id, residual});
    return;
  }
  if (link.kind != KeyFrameLink::IMU && link.kind != KeyFrameLink::RECOVERED_IMU &&
      link.kind != KeyFrameLink::VIO) {
    util::throwInternalError(__LINE__);
  }
  // Built only for the three inertial kinds, so key frames joined by an odometry link are never
  // asked for an IMU state here. The order is position, orientation and IMU state of the earlier
  // key frame, then the same of the later one.
  const std::array<BlockHandle, 6> blocks = {
      keyFramePositionBlock(previous),
      keyFrameOrientationBlock(previous),
      constructedBlock(map.keyFrameImuState(previous.id).data()),
      keyFramePositionBlock(keyFrame),
      keyFrameOrientationBlock(keyFrame),
      constructedBlock(map.keyFrameImuState(keyFrame.id).data())};
  if (link.kind == KeyFrameLink::IMU) {
    ConstructedKinds::ImuFactor record;
    // The times are subtracted before the narrowing to float, which keeps a short gap between
    // large time stamps. The negated comparison below rejects NaN as well as zero and negative
    // gaps.
    record.dt = static_cast<float>(keyFrame.time - previous.time);
    // The factor divides by the time difference.
    if (!(record.dt > 0.0f)) {
      util::logWarn("IMU link between key frames %d and %d skipped: time difference %g s",
                    previous.id, keyFrame.id, static_cast<double>(record.dt));
      return;
    }
    record.gyro = Eigen::Map<const Eigen::Vector3f>(link.imuSample.gyroscope.data());
    record.acc = Eigen::Map<const Eigen::Vector3f>(link.imuSample.accelerometer.data());
    record.blocks = blocks;
    adapter.addImuFactor(record);
  } else if (link.kind == KeyFrameLink::RECOVERED_IMU) {
    ImuBlock<aft::NonLinearRecoveredImuFactor> record;
    record.factor = link.recoveredImuFactor;
    record.blocks = blocks;
    adapter.addRecoveredImuFactor(record);
  } else {
    ConstructedKinds::VioFactor record;
    record.qRef = link.vioFactor.qRef;
    record.B = link.vioFactor.B;
    record.S = link.vioFactor.S;
    record.c = link.vioFactor.c;
    record.blocks = blocks;
    adapter.addVioFactor(record);
  }
}

ResidualBlockHandle addPoseGraphResidual(ProblemAdapter &adapter, KeyFrame &a, KeyFrame &b,
                                         const util::SE3d &relativePose,
                                         const PoseCovariance &covariance,
                                         const ResidualSettings &settings, double *robustWeight) {
  // The scale enters the variance squared, so the factor 0.2 makes the position variance 25 times
  // larger and its weight five times smaller. The orientation is not affected.
  const float positionScale =
      (settings.weakerPoseGraphPosition ? 0.2f : 1.0f) * settings.poseGraphPositionScale;
  const std::optional<Eigen::Matrix<float, 6, 6>> weight =
      sqrtInformationFromCovariances(covariance, positionScale, settings.poseGraphOrientationScale);
  if (!weight) {
    util::logWarn("pose constraint between key frames %d and %d skipped: no finite weight", a.id,
                  b.id);
    return nullptr;
  }
  if (!robustWeight) {
    ConstructedKinds::PoseGraphConstraint record;
    record.translation = relativePose.translation;
    record.rotation = relativePose.rotation;
    record.sqrtInformation = *weight;
    record.blocks = {keyFramePositionBlock(a), keyFrameOrientationBlock(a),
                     keyFramePositionBlock(b), keyFrameOrientationBlock(b)};
    return adapter.addPoseGraphConstraint(record);
  }
  ConstructedKinds::RobustPoseGraphConstraint record;
  record.translation = relativePose.translation;
  record.rotation = relativePose.rotation;
  record.sqrtInformation = *weight;
  // The setting acts as a variance and must be positive: 0.25 gives a penalty of 2, and 4 gives
  // 0.5. A larger value therefore makes it cheaper for the solver to move the weight.
  record.weightPenalty =
      static_cast<float>(1.0 / static_cast<double>(std::sqrt(settings.robustLoopClosureParameter)));
  record.blocks = {keyFramePositionBlock(a), keyFrameOrientationBlock(a), keyFramePositionBlock(b),
                   keyFrameOrientationBlock(b), constructedBlock(robustWeight)};
  return adapter.addRobustPoseGraphConstraint(record);
}

// Passes the address of the loop closure's own weight, which the solver then changes in place, so
// the loop closure must not move while the problem exists. The adapter registers that weight
// itself; the caller must not do so too.
ResidualBlockHandle addLoopClosureResidual(ProblemAdapter &adapter, KeyFrame &keyFrame,
                                           KeyFrame &other, LoopClosure &loopClosure,
                                           const ResidualSettings &settings) {
  PoseCovariance covariance = loopClosure.covariance;
  for (float &value : covariance) value *= settings.loopClosureCovarianceScale;
  return addPoseGraphResidual(adapter, keyFrame, other, loopClosure.pose, covariance, settings,
                              &loopClosure.weight);
}

ResidualBlockHandle addGravityPriorResidual(ProblemAdapter &adapter, KeyFrame &keyFrame,
                                            float weight) {
  const Eigen::Vector3f up(0.0f, 0.0f, 1.0f);
  // Takes the up direction from the odometry pose, not from the pose being optimised. A turn of
  // the odometry pose about the world's up axis leaves v unchanged, so its heading does not enter
  // the prior. An identity rotation gives v = (0, 0, 1) and the directions (0, 1, 0) and (-1, 0,
  // 0).
  const Eigen::Vector4f q = keyFrame.odometryPose.rotation.coeffs().cast<float>();
  const Eigen::Vector3f v = residual_math::rotate(residual_math::conjugate(q), up);
  const std::pair<Eigen::Vector3f, Eigen::Vector3f> basis = tangentBasis(v);
  ConstructedKinds::GravityPrior record;
  record.directions = {basis.first.x(),  basis.first.y(),  basis.first.z(),
                       basis.second.x(), basis.second.y(), basis.second.z()};
  record.reference = up;
  record.weight = Eigen::Vector2f(weight, weight).asDiagonal();
  record.blocks = {keyFrameOrientationBlock(keyFrame)};
  return adapter.addGravityPrior(record);
}

// The covariance array holds nine orientation values first and nine position values after them,
// while the weight has position in its upper left block and orientation in its lower right.
// Correlation between position and orientation is not represented.
std::optional<Eigen::Matrix<float, 6, 6>> sqrtInformationFromCovariances(
    const PoseCovariance &covariance, float positionScale, float orientationScale) {
  const Eigen::Map<const Eigen::Matrix3f> O(covariance.data());
  const Eigen::Map<const Eigen::Matrix3f> P(covariance.data() + 9);
  if (O.hasNaN()) return std::nullopt;

  // The orientation reduced to one isotropic variance.
  float orientationWeight = 0.0f;
  // The Frobenius norm serves as the single variance: 0.01 on each diagonal entry gives about
  // 0.0173 and, at scale 1, a weight of about 7.6. Any infinite entry leaves the weight at 0, so
  // the orientation is then free.
  if (O.allFinite()) {
    const float variance = std::sqrt(O.squaredNorm()) / (orientationScale * orientationScale);
    orientationWeight =
        static_cast<float>(1.0 / std::sqrt(std::max<double>(variance, MIN_WEIGHTED_VARIANCE)));
  }
  const float a2 = positionScale * positionScale;
  Eigen::Matrix3d positionCovariance = (P / a2).cast<double>();
  Eigen::Matrix3d position;
  if (!positionSqrtInformation(positionCovariance, position)) return std::nullopt;

  Eigen::Matrix<float, 6, 6> weight = Eigen::Matrix<float, 6, 6>::Zero();
  weight.topLeftCorner<3, 3>() = position.cast<float>();
  weight.bottomRightCorner<3, 3>().diagonal().setConstant(orientationWeight);
  if (!weight.allFinite()) return std::nullopt;
  return weight;
}

// The depth entry grows with the distance between the two cameras, since a wider baseline measures
// depth better. A distance of 0.1 with divisor 0.05 and sigma 2 gives 0.1 / 0.05 / 2 = 1, next to
// direction entries of 0.5. Both sigma and divisor must be nonzero.
Eigen::Matrix3f stereoDepthWeight(const util::SE3d &pose0, const util::SE3d &pose1, float sigma,
                                  float divisor) {
  const double d = (pose1 * pose0.inverse()).translation.norm();
  const float inverseSigma = 1.0f / sigma;
  Eigen::Matrix3f weight = Eigen::Matrix3f::Zero();
  weight(0, 0) = inverseSigma;
  weight(1, 1) = inverseSigma;
  weight(2, 2) = static_cast<float>(d / static_cast<double>(divisor)) / sigma;
  return weight;
}

// Uses the first two cameras in the map's iteration order. With fewer than two there is no
// baseline, and the direction entries are zero as well as the depth entry.
Eigen::Matrix3f stereoDepthWeight(const Map &map, float sigma, float divisor) {
  if (map.cameraCount() < 2) return Eigen::Matrix3f::Zero();
  auto cameras = map.cameras().begin();
  const util::SE3d &pose0 = cameras->second.pose;
  ++cameras;
  return stereoDepthWeight(pose0, cameras->second.pose, sigma, divisor);
}

// Fills a temporary record so that the rotation and inverse depth come from the residual kind's
// own setObservation and cannot drift from its convention.
BearingAlignment bearingAlignment(const Eigen::Vector2f &normalized, float depth) {
  ConstructedKinds::ReprojectionErrorWithDepth record;
  record.setObservation(normalized, depth);
  return {record.bearingRotation, record.inverseDepth};
}

// Crosses v with the coordinate axis it is least aligned with, which keeps the product well away
// from zero. Ties favour x, then y: v = (0, 0, 1) picks x and gives (0, 1, 0) and (-1, 0, 0).
std::pair<Eigen::Vector3f, Eigen::Vector3f> tangentBasis(const Eigen::Vector3f &v) {
  const double ax = std::abs(static_cast<double>(v.x()));
  const double ay = std::abs(static_cast<double>(v.y()));
  const double az = std::abs(static_cast<double>(v.z()));
  Eigen::Vector3f axis = Eigen::Vector3f::UnitZ();
  if (ay >= ax && az >= ax) {
    axis = Eigen::Vector3f::UnitX();
  } else if (ax >= ay && az >= ay) {
    axis = Eigen::Vector3f::UnitY();
  }
  // Only u is normalised, so the second vector has the length of v and the pair is orthonormal
  // only for a unit v. A zero v skips the division and returns two zero vectors.
  Eigen::Vector3f u = v.cross(axis);
  if (u.squaredNorm() > 0.0f) u /= u.norm();
  return {u, v.cross(u)};
}

// Extras with a zero row time would give every pixel a zero time offset, so they count as absent.
// That also lets depth observations with fixed intrinsics use the plain depth kind.
const KeyFrameExtras *findUsableKeyFrameExtras(const Map &map, int32_t keyFrameId) {
  if (!map.hasKeyFrameExtras(keyFrameId)) return nullptr;
  const KeyFrameExtras &extras = map.keyFrameExtras(keyFrameId);
  return extras.rowTime != 0.0f ? &extras : nullptr;
}

}  // namespace optimization
}  // namespace slam
