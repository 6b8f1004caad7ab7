// How the map optimisations turn one measurement of the SLAM map (an
// observation, an odometry link, a loop closure, a gravity direction) into one
// residual record and add it to a problem: the measurement's representation,
// its square-root information weight and the variant of the residual kind.
// Weights are float matrices, column-major; every residual is whitened, so a
// cost of ½ is one standard deviation in one component.
//
// The records point at blocks inside the map (key-frame poses, map points,
// cameras, inertial states, loop-closure weights) and at the caller's
// projection callbacks: none of them may move while the problem exists.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "slam/camera/camera.hpp"
#include "slam/map/key_frame_link.hpp"
#include "slam/optimization/problem_adapter.hpp"
#include "slam/optimization/projection_terms.hpp"
#include "util/se3.hpp"

namespace odometry {
struct ParametersSlam;
}

namespace slam {

class Map;
struct KeyFrame;
struct LoopClosure;

namespace optimization {

// The SLAM settings read here.
struct ResidualSettings {
  // σ of an observation, in the units of the pixel-scale matrix (residualScale).
  float observationSigma = 0.012f;
  // The camera baseline is divided by it in the stereo depth weight
  // (cameraBaselineScale).
  float stereoDepthDivisor = 1.0f;
  // Pose-graph constraints: position covariance / scale², orientation
  // covariance norm / scale² (linkUncertaintyScale, poseConstraintIsotropicScale).
  float poseGraphPositionScale = 0.25f;
  float poseGraphOrientationScale = 0.1f;
  // Position scale × 0.2 (fixedMap).
  bool weakerPoseGraphPosition = false;
  // Variance of a loop closure's robust weight (switchPriorVariance).
  float robustLoopClosureParameter = 0.001f;
  // Covariance multipliers of odometry links and loop closures
  // (poseConstraintScale, keyframeLinkScale).
  float linkCovarianceScale = 1.0f;
  float loopClosureCovarianceScale = 1.0f;

  static ResidualSettings fromParameters(const odometry::ParametersSlam &parameters);
};

// An odometry link's pose-graph residual, for the link consistency check.
struct LinkResidual {
  int32_t fromKeyFrameId = 0;
  int32_t toKeyFrameId = 0;
  ResidualBlockHandle residual = nullptr;
};

// The projection of `model` with explicitly given intrinsics. The model must
// outlive the callback.
ProjectionCallback makeProjectionCallback(const Camera::Model &model);

// Adds the residual of one observation of `point` (3 doubles) at `pixel` (the
// camera model's coordinates) in camera `cameraId` of `keyFrame`:
//   with depth, plain             ReprojectionErrorWithDepth (weight G)
//   with depth, intrinsics or     VariableIntrinsicsReprojectionErrorWithDepth
//     rolling shutter
//   no depth, intrinsics          VariableCameraReprojectionError
//   no depth                      ReprojectionError (normalised point)
// The intrinsics are optimised when variableCamera is set, a callback is
// given and the model has intrinsics. `extras` are the key frame's usable
// extras or null. Null when the model cannot unproject the pixel. A camera id
// the map lacks raises the map's lookup error.
ResidualBlockHandle addReprojectionResidual(Map &map, ProblemAdapter &adapter, KeyFrame &keyFrame,
                                            const KeyFrameExtras *extras, double *point,
                                            int32_t cameraId, const Eigen::Vector2f &pixel,
                                            bool hasDepth, float depth, bool variableCamera,
                                            float sigma, const Eigen::Matrix3f &depthWeight,
                                            const ProjectionCallback *callback);

// The residual of the link between `previous` and `keyFrame` by its kind:
// relative pose (appended to linkResiduals), IMU sample, recovered IMU factor
// or VIO factor; the last three need both key frames' inertial states (the
// map's lookup error otherwise). An IMU link over a time difference that is
// not positive is skipped with a warning. Another kind is an internal error.
void addOdometryLinkResidual(Map &map, ProblemAdapter &adapter, KeyFrame &previous,
                             KeyFrame &keyFrame, const KeyFrameLink &link,
                             const ResidualSettings &settings,
                             std::vector<LinkResidual> &linkResiduals);

// A relative-pose constraint between A and B (`relativePose`: A in B's
// frame), robust when a weight block is given. `covariance` is already
// scaled. Null, with a warning, when the covariance gives no finite weight.
ResidualBlockHandle addPoseGraphResidual(ProblemAdapter &adapter, KeyFrame &a, KeyFrame &b,
                                         const util::SE3d &relativePose,
                                         const PoseCovariance &covariance,
                                         const ResidualSettings &settings, double *robustWeight);

// The robust constraint of a loop closure from `keyFrame` to `other`.
ResidualBlockHandle addLoopClosureResidual(ProblemAdapter &adapter, KeyFrame &keyFrame,
                                           KeyFrame &other, LoopClosure &loopClosure,
                                           const ResidualSettings &settings);

// Keeps the key frame's up direction where its odometry orientation has it,
// with weight `weight` per tangent direction.
ResidualBlockHandle addGravityPriorResidual(ProblemAdapter &adapter, KeyFrame &keyFrame,
                                            float weight);

// The 6 x 6 weight of a covariance pair (orientation block, then position
// block): rows 0-2 the upper-triangular square root of (P / a²)⁻¹, rows 3-5
// the orientation reduced to one isotropic value ‖O‖_F / b². An infinite
// variance gets zero weight, variances below 1e-10 count as 1e-10; nullopt
// when the pair gives no finite weight (a NaN, an infinite covariance between
// finite axes).
std::optional<Eigen::Matrix<float, 6, 6>> sqrtInformationFromCovariances(
    const PoseCovariance &covariance, float positionScale, float orientationScale);

// diag(1/σ, 1/σ, (d / divisor)/σ) with d the distance between the two camera
// poses (key frame to camera).
Eigen::Matrix3f stereoDepthWeight(const util::SE3d &pose0, const util::SE3d &pose1, float sigma,
                                  float divisor);
// The same for the map's two cameras with the smallest ids; zero with fewer
// than two cameras.
Eigen::Matrix3f stereoDepthWeight(const Map &map, float sigma, float divisor);

// The rotation carrying the unit bearing of normalised point n onto
// (0, 0, 1), and 1 / max(0.001, depth).
struct BearingAlignment {
  Eigen::Matrix3f rotation = Eigen::Matrix3f::Identity();
  float inverseDepth = 0.0f;
};
BearingAlignment bearingAlignment(const Eigen::Vector2f &normalized, float depth);

// Two vectors perpendicular to v (and to each other when v has unit length):
// u = v × e normalised, e the coordinate axis along which v is smallest, and
// w = v × u.
std::pair<Eigen::Vector3f, Eigen::Vector3f> tangentBasis(const Eigen::Vector3f &v);

// The key frame's extras when present with a row time other than 0, else null.
const KeyFrameExtras *findUsableKeyFrameExtras(const Map &map, int32_t keyFrameId);

}  // namespace optimization
}  // namespace slam
