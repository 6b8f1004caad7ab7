/*
 * Builds a least-squares problem from a map slice through setProblem, hands it to the adapter to
 * be solved, marginalised or linearised, and classifies its residuals by cost. The optimize,
 * marginalize and computeJacobian paths each rebuild the problem first. The checks and the debug
 * walk build nothing: they go through the residual handles recorded by the last build, so one of
 * those calls has to come before them. The factories at the end choose the adapter and the mode
 * number that the optimiser reports.
 */
#include "slam/optimization/map_optimizer.hpp"

#include <utility>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/ceres_problem_adapter.hpp"
#include "slam/optimization/map_optimizer_impl.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

// Set once at load time by the factor-graph layer; constant-initialised, so
// it is null before any registration runs.
FactorGraphProblemAdapterFactory factorGraphAdapterFactory = nullptr;

// Reported by mode() for a Ceres optimiser, whether it was requested as mode 1 or reached through
// mode 0.
constexpr int32_t CERES_MODE = 1;

}  // namespace

// A plain overwrite: the last registration wins, and registering null brings back the "not
// available" error for the factor-graph modes.
void registerFactorGraphProblemAdapter(FactorGraphProblemAdapterFactory factory) {
  factorGraphAdapterFactory = factory;
}

// The residual settings are derived once here, while the solver limits, thresholds and switches
// are read through the parameters_ reference at each use. A later change to the parameter block
// therefore reaches only the latter.
MapOptimizerImpl::MapOptimizerImpl(const odometry::Parameters &parameters,
                                   std::unique_ptr<ProblemAdapter> adapter, int32_t resolvedMode)
    : parameters_(parameters),
      weights_(parameters),
      settings_(optimization::ResidualSettings::fromParameters(parameters.slam)),
      adapter_(std::move(adapter)),
      resolvedMode_(resolvedMode) {
  QUORVEX_ASSERT(adapter_ != nullptr);
  const odometry::ParametersSlam &slam = parameters.slam;
  // Only the warning is issued here. The prior is actually left out in
  // addKeyFrameVariableResiduals, which tests the same settings again, so the two conditions have
  // to be changed together.
  if (slam.useVioAbsolutePrior && (slam.useAbsolutePosePrior || slam.useLandmarks)) {
    util::logWarn(
        "Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, -useLandmarks");
  }
}

// The containers go before the adapter, whose problem they describe.
MapOptimizerImpl::~MapOptimizerImpl() {
  observationResiduals_.clear();
  landmarkResiduals_.clear();
  linkResiduals_.clear();
  priorBlocks_.clear();
  projectionCallbacks_.clear();
}

int MapOptimizerImpl::optimize(Map &map, const MapSlice *slice) {
  setProblem(map, slice, nullptr);
  const int status = adapter_->solve(static_cast<int>(parameters_.slam.solverMaxIterations),
                                     static_cast<double>(parameters_.slam.solverTimeLimit));
  // A failed solve returns before the post-solve evaluation. A status other than the three known
  // ones is evaluated but still reported as FAILED.
  if (status == ProblemAdapter::SOLVE_FAILED) return FAILED;
  adapter_->evaluateAfterSolve();
  if (status == ProblemAdapter::SOLVE_IMPROVED) return IMPROVED;
  if (status == ProblemAdapter::SOLVE_NOT_IMPROVED) return NOT_IMPROVED;
  return FAILED;
}

// Works in three steps: collect the listed key frames, build the problem with them marked, then
// list their blocks for the adapter. A variable of another kind is skipped by the first loop and
// raises the internal error only in the last step, after the problem has been built.
bool MapOptimizerImpl::marginalize(Map &map, const MapSlice *slice,
                                   const std::vector<VariableId> &variables, float bound,
                                   MapPrior &prior) {
  priorKeyFrames_.clear();
  for (const VariableId &variable : variables) {
    if (variable.kind == VariableId::KEY_FRAME_POSE) priorKeyFrames_.insert(variable.id);
  }
  setProblem(map, slice, &priorKeyFrames_);
  // setProblem uses the same vector for the blocks of the map's existing prior, so it is emptied
  // again after the build and before the blocks of the new prior go in.
  priorBlocks_.clear();
  for (const VariableId &variable : variables) appendPriorBlocks(map, variable);
  return adapter_->marginalize(priorBlocks_, static_cast<double>(bound), prior);
}

// Block order is position, orientation, then the velocity-bias state if there is one. Two key
// frames of which only the first has such a state give 3 + 2 = 5 pointers. marginalize and
// setProblem both list blocks through this method, so a prior is attached in the same per-variable
// order in which it was made.
void MapOptimizerImpl::appendPriorBlocks(Map &map, const VariableId &variable) {
  if (variable.kind != VariableId::KEY_FRAME_POSE) util::throwInternalError(__LINE__);
  KeyFrame &keyFrame = map.keyFrame(variable.id, true);
  priorBlocks_.push_back(keyFrame.pose.translation.data());
  priorBlocks_.push_back(keyFrame.pose.rotation.coeffs().data());
  if (map.hasKeyFrameImuState(variable.id)) {
    priorBlocks_.push_back(map.keyFrameImuState(variable.id).data());
  }
}

double MapOptimizerImpl::outlierCostBound() const {
  return static_cast<double>(parameters_.slam.outlierResidualThreshold *
                             parameters_.slam.outlierResidualThreshold);
}

void MapOptimizerImpl::checkObservations(const Map &map, const ObservationCallback &callback) {
  const double threshold = outlierCostBound();
  for (const ObservationResidual &record : observationResiduals_) {
    // The map may have dropped observations since the problem was built; their records are passed
    // over.
    if (!map.hasObservation(record.keyFrameId, record.mapPointId)) continue;
    const double cost = adapter_->residualBlockCost(record.residual);
    // The cost is half the squared residual norm, hence the factor 2 below. With a threshold of 3
    // the bound is 9: a cost of 12 gives 24 / 2 = 12 and an outlier without depth, but 24 / 3 = 8
    // and an inlier with depth.
    const double components = record.hasDepth ? 3.0 : 2.0;
    callback(record.keyFrameId, record.mapPointId, record.cameraId,
             2.0 * cost / components > threshold);
  }
}

// The map is not consulted, so a link is reported even if the map has changed since the build.
void MapOptimizerImpl::checkKeyFrameLinks(const Map &, const LinkCallback &callback) {
  const double bound = static_cast<double>(parameters_.slam.constraintInlierThreshold);
  for (const optimization::LinkResidual &record : linkResiduals_) {
    const double cost = adapter_->residualBlockCost(record.residual);
    // Unlike the observation test, the bound is used unsquared and the squared norm is not divided
    // by its component count. With a bound of 10, a cost of 5 is still consistent. A NaN cost
    // compares false and counts as inconsistent.
    callback(record.fromKeyFrameId, record.toKeyFrameId, bound >= 2.0 * cost);
  }
}

void MapOptimizerImpl::forEachDebugObservation(const Map &map,
                                               const DebugObservationCallback &callback) {
  const double threshold = outlierCostBound();
  // One object is reused for all calls, so a callback that keeps the data must copy it.
  DebugObservation debug;
  for (const ObservationResidual &record : observationResiduals_) {
    const MapPointObservation *observation =
        map.findObservation(record.keyFrameId, record.mapPointId);
    const KeyFrame *keyFrame = map.findKeyFrame(record.keyFrameId, true);
    if (observation == nullptr || keyFrame == nullptr || !map.hasCamera(record.cameraId)) {
      continue;
    }
    const Camera &camera = map.camera(record.cameraId);
    // The camera pose maps key-frame coordinates to camera coordinates, so its inverse followed by
    // the key-frame pose leads from the camera to the map.
    const util::SE3d cameraToWorld = keyFrame->pose * camera.pose.inverse();
    debug.cameraCentre = cameraToWorld.translation;
    debug.mapPoint = map.mapPoint(record.mapPointId).position;
    debug.measuredPoint = debug.mapPoint;
    for (const ObservationKeyPoint &keyPoint : observation->keyPoints) {
      Eigen::Vector3d bearing;
      if (keyPoint.cameraId != record.cameraId || camera.model == nullptr ||
          !camera.model->unprojectToBearing(Eigen::Vector2f(keyPoint.x, keyPoint.y), bearing)) {
        // Moves on to the next key point, not the next record; if none fits, measuredPoint stays
        // at the map point.
        continue;
      }
      const double distance = (debug.mapPoint - debug.cameraCentre).norm();
      // Placing the measurement at the map point's own distance leaves only the angular error
      // visible: at distance 5, a ray 0.01 rad off puts the two points about 0.05 apart.
      debug.measuredPoint =
          debug.cameraCentre + cameraToWorld.rotationMatrix() * bearing.normalized() * distance;
      break;
    }
    debug.cost = adapter_->residualBlockCost(record.residual);
    debug.cameraId = record.cameraId;
    // Has to stay the same formula as in checkObservations, so that pictures and classification
    // agree.
    debug.outlier = 2.0 * debug.cost / (record.hasDepth ? 3.0 : 2.0) > threshold;
    callback(debug);
  }
}

void MapOptimizerImpl::checkLandmarkObservations(const Map &map, const LandmarkCallback &callback) {
  const double threshold = outlierCostBound();
  for (const LandmarkResidual &record : landmarkResiduals_) {
    if (!map.hasLandmarkObservation(record.keyFrameId, record.landmarkId, record.cameraId)) {
      continue;
    }
    // Stays false for a record without corner residuals, which is thus reported as an inlier.
    bool outlier = false;
    for (const ResidualBlockHandle residual : record.residuals) {
      // The raw cost is compared here, without the factor 2 or the component count: with a
      // threshold of 3, a corner is an outlier above cost 9, a squared norm of 18.
      if (adapter_->residualBlockCost(residual) > threshold) {
        outlier = true;
        break;
      }
    }
    callback(record.keyFrameId, record.landmarkId, record.cameraId, outlier);
  }
}

double MapOptimizerImpl::computeJacobian(Map &map, const MapSlice *slice, Eigen::MatrixXd *jacobian,
                                         Eigen::VectorXd *residuals, Eigen::MatrixXd *jtj,
                                         Eigen::VectorXd *negativeGradient) {
  // No solve follows, so the evaluation takes place at the values the map holds now.
  setProblem(map, slice, nullptr);
  return adapter_->evaluateJacobian(jacobian, residuals, jtj, negativeGradient);
}

std::unique_ptr<MapOptimizer> createMapOptimizer(const odometry::Parameters &parameters,
                                                 int32_t mode) {
  if (mode < 0 || mode > 4) util::throwError("built without support %d", mode);
  if (mode == 1 || (mode == 0 && !parameters.slam.useFactorGraphSolver)) {
    return std::make_unique<MapOptimizerImpl>(parameters, createCeresProblemAdapter(parameters),
                                              CERES_MODE);
  }
  // Modes 0 (with the factor-graph switch) and 2 ask the solver for its
  // default kind.
  const int32_t solverKind = mode == 3 ? 1 : mode == 4 ? 2 : 0;
  // Tested only once a factor-graph mode is wanted, so Ceres optimisers can be created without a
  // registered factory.
  if (factorGraphAdapterFactory == nullptr) {
    util::throwError("the factor-graph solver is not available yet");
  }
  int32_t problemType = 0;
  std::unique_ptr<ProblemAdapter> adapter =
      factorGraphAdapterFactory(parameters, solverKind, problemType);
  // The reported mode follows the problem type the factory returns, not the requested mode: a
  // request for mode 2 that yields type 2 reports 4. A factory that leaves the type at 0 ends in
  // the error below.
  int32_t resolvedMode = 0;
  if (problemType == 1) {
    resolvedMode = 3;
  } else if (problemType == 2) {
    resolvedMode = 4;
  } else {
    util::throwError("unexpected");
  }
  return std::make_unique<MapOptimizerImpl>(parameters, std::move(adapter), resolvedMode);
}

// Takes over the adapter, which must not be null, and reports resolvedMode without checking it.
std::unique_ptr<MapOptimizer> createMapOptimizer(const odometry::Parameters &parameters,
                                                 std::unique_ptr<ProblemAdapter> adapter,
                                                 int32_t resolvedMode) {
  return std::make_unique<MapOptimizerImpl>(parameters, std::move(adapter), resolvedMode);
}

}  // namespace slam
