// How the map optimiser turns a slice of the map into one problem: which
// variables are registered and held, which residuals exist and in which
// order, and how the gauge of the problem is fixed.
#include <optional>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer_impl.hpp"
#include "slam/residuals/key_frame_priors.hpp"
#include "slam/residuals/linear_prior.hpp"
#include "slam/residuals/pose_prior.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

using AssemblyKinds = ProblemAdapter::ResidualBlock;

// Key-frame variable types.
constexpr int32_t ZERO_VELOCITY_MARKER = 2;
// Both this type and the next count in hasPriorMarker and so change how the anchor's orientation
// is handled.
constexpr int32_t VIO_PRIOR_MARKER = 3;
constexpr int32_t INITIAL_STATE_MARKER = 4;

BlockHandle assemblyBlock(double *values) { return BlockHandle{values, nullptr}; }

// True when the key frame carries either marker. For the anchor this means that its orientation is
// left variable and, unless the map has a prior, restrained by a gauge constraint.
bool hasPriorMarker(const Map &map, int32_t keyFrameId) {
  return map.findKeyFrameVariable(keyFrameId, VIO_PRIOR_MARKER) != nullptr ||
         map.findKeyFrameVariable(keyFrameId, INITIAL_STATE_MARKER) != nullptr;
}

}  // namespace

// The entries are made while setProblem registers the cameras, so a lookup is meaningful only
// after that pass. The returned pointer stays valid until the next setProblem clears the table, as
// inserting other entries does not move this one.
const optimization::ProjectionCallback *MapOptimizerImpl::projectionCallback(
    int32_t cameraId) const {
  // A camera without an entry has fixed intrinsics.
  const auto it = projectionCallbacks_.find(cameraId);
  return it == projectionCallbacks_.end() ? nullptr : &it->second;
}

// Says nothing about the intrinsics: a camera may be variable here and still have no projection
// callback, in which case only its pose can vary.
bool MapOptimizerImpl::isVariableCamera(int32_t cameraId) const {
  return parameters_.slam.optimizeCameras &&
         !slice_.fixed.contains(VariableId(VariableId::CAMERA, cameraId));
}

// Registers all variables before adding any residual, because the residual passes look up
// problemVariables_ to see which key frames take part and projectionCallbacks_ to see which
// intrinsics vary. Residuals then follow in a fixed order: cameras and key frames, the map's
// prior, and map point observations. The residual records are refilled along the way for the later
// checks.
void MapOptimizerImpl::setProblem(Map &map, const MapSlice *slice, const IdSet *markedKeyFrames) {
  const odometry::ParametersSlam &p = parameters_.slam;

  slice_.assign(map, slice);
  // The old problem is dropped before projectionCallbacks_ is cleared, since its records point at
  // the entries.
  adapter_->reset();
  problemVariables_.clear();
  observationResiduals_.clear();
  landmarkResiduals_.clear();
  linkResiduals_.clear();
  projectionCallbacks_.clear();

  // With either factor-graph switch on, absolute pose priors wait until the map is globally
  // aligned; with both off, the setting alone decides.
  const bool absolutePriors =
      p.useAbsolutePosePrior &&
      (!(p.useFactorGraphBackEnd || p.useFactorGraphSolver) || map.isGloballyAligned());
  // A single key frame in the slice with an inertial state makes the whole problem inertial.
  bool inertial = false;
  for (const VariableId &item : slice_.items) {
    if (item.kind == VariableId::KEY_FRAME_POSE && map.hasKeyFrameImuState(item.id)) {
      inertial = true;
      break;
    }
  }
  const bool holdGauge = slice_.fixInertialAnchor && inertial;
  const bool hasPrior = map.hasPrior();
  const int32_t anchor = slice_.anchorKeyFrame;
  // Computed once and shared by the landmark corners and the map point observations.
  const Eigen::Matrix3f depthWeight = optimization::stereoDepthWeight(
      map, settings_.observationSigma, settings_.stereoDepthDivisor);

  // Variables.
  for (const VariableId &item : slice_.items) {
    const bool fixed = slice_.fixed.contains(item);
    // Held variables are entered too, so residuals that tie a free key frame to a fixed one are
    // still added.
    problemVariables_.insert(item);
    if (item.kind == VariableId::KEY_FRAME_POSE) {
      KeyFrame &keyFrame = map.keyFrame(item.id, true);
      const bool isAnchor = item.id == anchor;
      // The anchor's position is always held. Its orientation is held only in an inertial problem
      // with fixInertialAnchor set, and only if neither a marker on the key frame nor a prior in
      // the map constrains it. If the map has no prior, exactly one of this and the gauge
      // constraint further down applies, so the two conditions must change together.
      const bool holdOrientation =
          isAnchor && holdGauge && !hasPriorMarker(map, item.id) && !hasPrior;
      ProblemAdapter::PoseVariable pose;
      // The blocks are the map record's own fields, so the solver writes its result straight into
      // the map.
      pose.position = keyFrame.pose.translation.data();
      pose.orientation = keyFrame.pose.rotation.coeffs().data();
      pose.fixPosition = fixed || isAnchor;
      pose.fixOrientation = fixed || holdOrientation;
      adapter_->addPoseVariable(pose);
      if (map.hasKeyFrameImuState(item.id)) {
        ProblemAdapter::VelocityBiasVariable state;
        state.values = map.keyFrameImuState(item.id).data();
        // With fixedPosesOnly, a fixed key frame keeps its pose but its velocity and biases may
        // still move. An anchor with a held orientation has its state held in either case.
        state.fixed = (fixed && !slice_.fixedPosesOnly) || holdOrientation;
        adapter_->addVelocityBiasVariable(
            state, markedKeyFrames != nullptr && markedKeyFrames->contains(item.id));
      }
    } else if (item.kind == VariableId::MAP_POINT) {
      ProblemAdapter::PointVariable point;
      point.values = map.mapPoint(item.id).position.data();
      point.fixed = fixed;
      adapter_->addPointVariable(point);
    } else if (item.kind == VariableId::CAMERA) {
      Camera &camera = map.camera(item.id);
      QUORVEX_ASSERT(camera.model != nullptr);
      Camera::Model &model = *camera.model;
      // All four conditions are needed; a model without parameters would have no block to offer.
      const bool variableIntrinsics =
          p.optimizeCameras && !fixed && model.parameterCount() > 0 && p.optimizeCameraIntrinsics;
      ProblemAdapter::CameraVariable variable;
      variable.position = camera.pose.translation.data();
      variable.orientation = camera.pose.rotation.coeffs().data();
      variable.intrinsics = variableIntrinsics ? model.parameters() : nullptr;
      variable.intrinsicCount = variableIntrinsics ? model.parameterCount() : 0;
      variable.fixPosition = !p.optimizeCameraPosition || fixed;
      variable.fixOrientation = !p.optimizeCameraOrientation || fixed;
      variable.noIntrinsics = !variableIntrinsics;
      adapter_->addCameraVariable(variable);
      if (variableIntrinsics) {
        // Only variable intrinsics get an entry, which is what lets projectionCallback treat a
        // missing one as fixed.
        projectionCallbacks_[item.id] = optimization::makeProjectionCallback(model);
      }
    }
  }

  if (p.useLandmarks) {
    // Landmark corners come from the whole map, not just the slice, and enter as constants: their
    // observations can move key frames and cameras but never the corners.
    for (auto &entry : map.landmarks()) {
      for (Eigen::Vector3d &corner : entry.second.corners) {
        ProblemAdapter::PointVariable point;
        point.values = corner.data();
        point.fixed = true;
        adapter_->addPointVariable(point);
      }
    }
  }

  // Residuals of cameras and key frames.
  for (const VariableId &item : slice_.items) {
    if (item.kind == VariableId::CAMERA) {
      // Only variable intrinsics have a block to hold a prior.
      if (p.optimizeCameras && !slice_.fixed.contains(item) &&
          projectionCallback(item.id) != nullptr) {
        Camera::Model &model = *map.camera(item.id).model;
        ProblemAdapter::IntrinsicsPrior prior;
        prior.weight = weights_.slamInverseWeight;
        prior.blockSize = model.parameterCount();
        prior.onesCount = p.cameraIntrinsicsPriorLayout == 2 ? 1 : 2;
        prior.block = model.parameters();
        adapter_->addIntrinsicsPrior(prior);
      }
      continue;
    }
    if (item.kind != VariableId::KEY_FRAME_POSE) continue;

    const int32_t k = item.id;
    KeyFrame &keyFrame = map.keyFrame(k, true);
    const KeyFrameExtras *extras = optimization::findUsableKeyFrameExtras(map, k);

    if (p.useLandmarks) {
      for (const LandmarkObservation &observation : map.landmarkObservations(k)) {
        if (!observation.usable || !observation.poseEstimated) continue;
        Landmark &landmark = map.landmark(observation.landmarkId);
        // Recorded before its corners are tried, so that the loop can append to back(). If no
        // corner yields a residual, the record stays with an empty list.
        landmarkResiduals_.push_back({k, landmark.id, observation.cameraIndex, {}});
        const bool variableCamera = isVariableCamera(observation.cameraIndex);
        const optimization::ProjectionCallback *callback =
            variableCamera ? projectionCallback(observation.cameraIndex) : nullptr;
        for (std::size_t i = 0; i < observation.cornerPixels.size(); ++i) {
          // Without depth, -1 is passed as a placeholder next to a false hasDepth. The at() calls
          // throw if there are fewer depths or landmark corners than observed pixels.
          const float depth = observation.hasDepth ? observation.cornerDepths.at(i) : -1.0f;
          const ResidualBlockHandle residual = optimization::addReprojectionResidual(
              map, *adapter_, keyFrame, extras, landmark.corners.at(i).data(),
              observation.cameraIndex, observation.cornerPixels[i], observation.hasDepth, depth,
              variableCamera, settings_.observationSigma, depthWeight, callback);
          // Null means that no residual was created for this corner.
          if (residual != nullptr) landmarkResiduals_.back().residuals.push_back(residual);
        }
      }
    }

    if (!p.simplifiedFactorHandling) {
      KeyFrame *previous = keyFrame.previous;
      // A link is added while visiting its later key frame, and only if the earlier one is
      // registered. The else branch depends on there being no predecessor at all: a key frame
      // whose predecessor merely lies outside the slice gets neither a link nor the gravity prior.
      if (previous != nullptr) {
        const KeyFrameLink *link = map.findKeyFrameLink(previous->id, k);
        if (link != nullptr &&
            problemVariables_.contains(VariableId(VariableId::KEY_FRAME_POSE, previous->id))) {
          optimization::addOdometryLinkResidual(map, *adapter_, *previous, keyFrame, *link,
                                                settings_, linkResiduals_);
        }
      } else if (inertial && !hasPrior) {
        // The first key frame's tilt; gaugeWeight is the gravity prior's weight.
        optimization::addGravityPriorResidual(*adapter_, keyFrame, weights_.gaugeWeight);
      }
    }

    for (auto &entry : map.loopClosures(k)) {
      // The other end of the closure must have its blocks in this problem, so closures that lead
      // out of the slice are left out.
      if (!problemVariables_.contains(VariableId(VariableId::KEY_FRAME_POSE, entry.first))) {
        continue;
      }
      optimization::addLoopClosureResidual(*adapter_, keyFrame, map.keyFrame(entry.first, true),
                                           entry.second, settings_);
    }

    addKeyFrameVariableResiduals(map, keyFrame, absolutePriors, hasPrior);

    // Without inertial states, each key frame gets its own gravity prior, weighted by the inverse
    // of the sigma: 0.1 gives a weight of 10. A sigma of zero turns the prior off and is never
    // divided by.
    if (p.gravityPriorSigma > 0.0f && !inertial && !p.simplifiedFactorHandling) {
      optimization::addGravityPriorResidual(
          *adapter_, keyFrame, static_cast<float>(1.0 / static_cast<double>(p.gravityPriorSigma)));
    }

    // The counterpart of holdOrientation: an anchor whose orientation was left variable gets a
    // constraint instead, unless the map has a prior.
    if (k == anchor && (!holdGauge || hasPriorMarker(map, k)) && !hasPrior) {
      AssemblyKinds::GaugeFixConstraint gauge;
      // The reference is the odometry orientation, whereas the constrained block is the map pose
      // being optimised.
      gauge.reference = keyFrame.odometryPose.rotation.coeffs().cast<float>();
      gauge.blocks = {assemblyBlock(keyFrame.pose.rotation.coeffs().data())};
      adapter_->addGaugeFixConstraint(gauge);
    }
  }

  // The map's prior, when every variable it names is in the problem.
  if (hasPrior) {
    // The prior goes in whole or not at all, since its blocks must match its variables one for
    // one. With three variables of which one is missing, the blocks of the other two are collected
    // but never used.
    priorBlocks_.clear();
    bool complete = true;
    for (const VariableId &variable : map.priorVariables()) {
      if (!problemVariables_.contains(variable)) {
        complete = false;
        continue;
      }
      appendPriorBlocks(map, variable);
    }
    if (complete) {
      // The copy is a member, so the prior handed to the adapter stays in place after this method
      // returns, until a later build replaces it.
      mapPrior_ = map.prior();
      adapter_->addMapPrior(mapPrior_, priorBlocks_);
    }
  }

  // Observations of the slice's map points by the problem's key frames.
  for (const VariableId &item : slice_.items) {
    if (item.kind != VariableId::MAP_POINT) continue;
    double *point = map.mapPoint(item.id).position.data();
    const Span<const int32_t> sorted = map.observingKeyFrames(item.id);
    // Copied into a member vector, whose capacity is reused from one map point to the next.
    observers_.assign(sorted.data(), sorted.data() + sorted.size());
    for (const int32_t k : observers_) {
      // Key frames outside the slice contribute nothing, even where they observe the point.
      if (!problemVariables_.contains(VariableId(VariableId::KEY_FRAME_POSE, k))) continue;
      const MapPointObservation &observation = map.observation(k, item.id);
      KeyFrame &keyFrame = map.keyFrame(k, true);
      const KeyFrameExtras *extras = optimization::findUsableKeyFrameExtras(map, k);
      // Each key point gives its own residual and record, so one observation seen by two cameras
      // can appear twice in the checks. The depth and its flag belong to the observation and are
      // shared by its key points.
      for (const ObservationKeyPoint &keyPoint : observation.keyPoints) {
        const bool variableCamera = isVariableCamera(keyPoint.cameraId);
        const optimization::ProjectionCallback *callback =
            variableCamera ? projectionCallback(keyPoint.cameraId) : nullptr;
        const ResidualBlockHandle residual = optimization::addReprojectionResidual(
            map, *adapter_, keyFrame, extras, point, keyPoint.cameraId,
            Eigen::Vector2f(keyPoint.x, keyPoint.y), observation.flag, observation.depth,
            variableCamera, settings_.observationSigma, depthWeight, callback);
        // Only residuals that exist are recorded, so the checks never meet a null handle here.
        if (residual != nullptr) {
          observationResiduals_.push_back(
              {k, item.id, keyPoint.cameraId, observation.flag, residual});
        }
      }
    }
  }

  // Stays last, when all variables and residuals have been handed over.
  adapter_->finishProblem();
}

// Turns the variables attached to one key frame into priors on its pose or velocity-bias state. A
// break leaves only the switch, so a skipped variable does not stop the ones after it.
void MapOptimizerImpl::addKeyFrameVariableResiduals(Map &map, KeyFrame &keyFrame,
                                                    bool absolutePriors, bool hasPrior) {
  const odometry::ParametersSlam &p = parameters_.slam;
  const int32_t k = keyFrame.id;
  double *position = keyFrame.pose.translation.data();
  double *orientation = keyFrame.pose.rotation.coeffs().data();
  for (const KeyFrameVariable &variable : map.keyFrameVariables(k)) {
    switch (variable.type) {
      case KeyFrameVariable::ABSOLUTE_POSE: {
        if (!absolutePriors) break;
        const AbsolutePoseSample &sample = variable.sample;
        PoseCovariance covariance;
        // The first nine floats hold the orientation covariance and the next nine the position
        // covariance. The scales multiply covariances, not sigmas: a scale of 4 doubles the
        // standard deviation and so halves the weight.
        Eigen::Map<Eigen::Matrix3f>(covariance.data()) =
            (sample.orientationCovariance * static_cast<double>(p.absolutePoseOrientationScale))
                .cast<float>();
        Eigen::Map<Eigen::Matrix3f>(covariance.data() + 9) =
            (sample.positionCovariance * static_cast<double>(p.absolutePosePositionScale))
                .cast<float>();
        const std::optional<Eigen::Matrix<float, 6, 6>> weight =
            optimization::sqrtInformationFromCovariances(covariance, 1.0f, 1.0f);
        // No usable weight means no prior for this sample; the build goes on with the next
        // variable.
        if (!weight) {
          util::logWarn("absolute pose prior of key frame %d skipped: no finite weight", k);
          break;
        }
        AssemblyKinds::PosePrior prior;
        prior.position = sample.position;
        prior.orientation = sample.orientation;
        prior.sqrtInformation = *weight;
        // Done after the weight has been computed, so the third weighted component is zero
        // whatever the height error, while the other five rows keep their values.
        if (p.absolutePosePriorNoHeight) prior.sqrtInformation.row(2).setZero();
        prior.blocks = {assemblyBlock(position), assemblyBlock(orientation)};
        adapter_->addPosePrior(prior);
        break;
      }
      case ZERO_VELOCITY_MARKER: {
        // Without an inertial state there is no velocity to constrain, so the marker has no
        // effect.
        if (!map.hasKeyFrameImuState(k)) break;
        AssemblyKinds::VelocityBiasPrior prior;
        prior.velocityOnly = 1;
        prior.blocks = {assemblyBlock(map.keyFrameImuState(k).data())};
        adapter_->addVelocityBiasPrior(prior);
        break;
      }
      case VIO_PRIOR_MARKER: {
        // The first three settings are those the constructor warns about; simplifiedFactorHandling
        // also leaves this prior out, but without a warning.
        if (!p.useVioAbsolutePrior || p.useAbsolutePosePrior || p.useLandmarks ||
            p.simplifiedFactorHandling) {
          break;
        }
        AssemblyKinds::PosePrior prior;
        // The target is the key frame's odometry pose, so the prior pulls the map pose towards it.
        prior.position = keyFrame.odometryPose.translation;
        prior.orientation = keyFrame.odometryPose.rotation;
        prior.sqrtInformation.setZero();
        const float positionWeight =
            static_cast<float>(1.0 / static_cast<double>(p.vioAbsolutePriorPositionSigma));
        const float orientationWeight =
            static_cast<float>(1.0 / static_cast<double>(p.vioAbsolutePriorOrientationSigma));
        // Rows 0 to 2 weight position and rows 3 to 5 orientation, with no coupling between them.
        // Each weight is an inverse sigma, for example 0.5 gives 2, so the sigmas must be positive
        // for finite weights.
        for (int i = 0; i < 3; ++i) {
          prior.sqrtInformation(i, i) = positionWeight;
          prior.sqrtInformation(3 + i, 3 + i) = orientationWeight;
        }
        prior.blocks = {assemblyBlock(position), assemblyBlock(orientation)};
        adapter_->addPosePrior(prior);
        break;
      }
      case INITIAL_STATE_MARKER: {
        // This prior is added only while the map has no prior of its own.
        if (hasPrior) break;
        AssemblyKinds::VelocityBiasPrior prior;
        // Covers the whole velocity-bias state, where the zero-velocity case above restricts
        // itself to the velocity.
        prior.velocityOnly = 0;
        prior.blocks = {assemblyBlock(map.keyFrameImuState(k).data())};
        adapter_->addVelocityBiasPrior(prior);
        break;
      }
      default:
        // A new variable type needs a case above, even if it adds no residual; otherwise the build
        // is abandoned here, before finishProblem.
        util::throwError("unsupported %d", variable.type);
    }
  }
}

}  // namespace slam
