/*
 * Recovers one factor between two key frames on a private copy of the slice: VIO factors in the
 * work map are weakened, an optional optimisation moves the states, and the optimiser's marginal
 * is linearised at those states and scaled back up. The steps depend on this order, since each
 * reads what earlier ones left in the work map or the prior. The work map and the two key-frame
 * ids outlive the call, so that the debug output can show the latest recovery.
 */
#include "aft/culling/vio_factor_recoverer.hpp"

#include <vector>

#include <Eigen/Core>

#include "aft/culling/recovered_vio_factor.hpp"
#include "parameters/parameters.hpp"
#include "slam/debug/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_prior.hpp"
#include "slam/map/map_slice.hpp"
#include "util/logging.hpp"

namespace aft {
namespace mapCullingHelpers {

VioFactorRecoverer::~VioFactorRecoverer() = default;

namespace {

constexpr int32_t DEBUG_ID_OFFSET = -100000;
constexpr int DEBUG_KEY_FRAME = 256;
constexpr int DEBUG_END_KEY_FRAME = 64;
constexpr int DEBUG_MAP_POINT = 1024;

using VelocityBiasVector = Eigen::Matrix<double, 9, 1>;

// S and c take the same number, so scaling by 1/x and later by x restores both up to rounding;
// qRef and B stay as they are.
void scaleFactor(slam::VioFactorPayload &factor, double scale) {
  for (double &value : factor.S) value *= scale;
  for (double &value : factor.c) value *= scale;
}

// Reads the first nine doubles of the IMU state. A key frame without one counts as zero, so the
// linearisation still gets a defined point.
VelocityBiasVector velocityBias(const slam::Map &map, int32_t keyFrameId) {
  if (!map.hasKeyFrameImuState(keyFrameId)) return VelocityBiasVector::Zero();
  return Eigen::Map<const VelocityBiasVector>(map.keyFrameImuState(keyFrameId).data());
}

// Changes a copy, so the recovery's own iteration and time limits never reach the caller's
// parameters.
odometry::Parameters recoveryParameters(const odometry::Parameters &parameters) {
  odometry::Parameters own = parameters;
  own.slam.solverMaxIterations = parameters.slam.factorRecoveryMaxIterations;
  own.slam.solverTimeLimit = 0.0001f;
  return own;
}

class VioFactorRecovererImpl : public VioFactorRecoverer {
 public:
  VioFactorRecovererImpl(const odometry::Parameters &parameters,
                         const MapOptimizerFactory &optimizerFactory)
      : ownParameters_(recoveryParameters(parameters)),
        optimizer_(optimizerFactory(ownParameters_)) {
    // The negated comparison refuses NaN as well as 0 and negative values; recover divides by a
    // multiple of this scale.
    const float scale = ownParameters_.slam.recoveredFactorScale;
    if (!(scale > 0.0f)) {
      throw util::makeValueError(
          util::formatMessage("Invalid value for recoveredFactorScale: %g", double(scale)));
    }
  }

  bool recover(const slam::Map &map, const slam::MapSlice &slice, int32_t first, int32_t last,
               slam::VioFactorPayload &out, util::SE3d *outPose, bool optimize) override {
    keptVariables_ = {slam::VariableId(slam::VariableId::KEY_FRAME_POSE, last),
                      slam::VariableId(slam::VariableId::KEY_FRAME_POSE, first)};
    // Noted before any step can fail, so publishDebug marks the right ends even after a recovery
    // that returned false.
    first_ = first;
    last_ = last;
    // Created by the first recovery and reused afterwards; publishDebug takes a null work map to
    // mean that there is nothing to show.
    if (!workMap_) workMap_ = slam::createMap();
    slice.extract(map, *workMap_);

    // Factors recovered earlier enter weakened, so that the result's scaling
    // below gives their information back unchanged.
    const double scale = 4.0 * static_cast<double>(ownParameters_.slam.recoveredFactorScale);
    // With recoveredFactorScale 0.5 the scale is 2: an entry 6 of S enters the marginalisation as
    // 3, and a resulting entry 3 leaves as 6. Links of other kinds keep their weight.
    for (auto &entry : workMap_->keyFrames()) {
      const slam::KeyFrame &keyFrame = entry.second;
      if (keyFrame.previous == nullptr) continue;
      slam::KeyFrameLink *link = workMap_->findKeyFrameLink(keyFrame.previous->id, keyFrame.id);
      if (link != nullptr && link->kind == slam::KeyFrameLink::VIO) {
        scaleFactor(link->vioFactor, 1.0 / scale);
      }
    }

    if (optimize) {
      // The anchor and the inertial setting change on a copy, so the marginalisation below still
      // runs on the slice as the caller gave it.
      optimizationSlice_ = slice;
      optimizationSlice_.anchorKeyFrame = first;
      optimizationSlice_.fixInertialAnchor = false;
      if (optimizer_->optimize(*workMap_, &optimizationSlice_) == slam::MapOptimizer::FAILED) {
        return false;
      }
    }
    // Read after the optional optimisation, so the factor is linearised at the optimised poses.
    // outPose is written before the steps that can still fail, so it may be set although the call
    // returns false.
    const slam::KeyFrame &firstKeyFrame = workMap_->keyFrame(first);
    const slam::KeyFrame &lastKeyFrame = workMap_->keyFrame(last);
    if (outPose != nullptr) *outPose = lastKeyFrame.pose;

    if (!optimizer_->marginalize(*workMap_, &slice, keptVariables_,
                                 ownParameters_.slam.recoveryThresholdA, prior_)) {
      return false;
    }
    slam::ProblemAdapter::ResidualBlock::VioFactor record;
    if (!linearizeRecoveredFactor(firstKeyFrame.pose, lastKeyFrame.pose,
                                  velocityBias(*workMap_, first), velocityBias(*workMap_, last),
                                  prior_.matrix, prior_.vector, record)) {
      return false;
    }
    out.qRef = record.qRef;
    out.B = record.B;
    out.S = record.S;
    out.c = record.c;
    scaleFactor(out, scale);
    return true;
  }

  void publishDebug(slam::DebugPublisher *publisher) override {
    if (publisher == nullptr || !workMap_) return;
    for (const auto &entry : workMap_->keyFrames()) {
      const slam::KeyFrame &keyFrame = entry.second;
      // Key frame 12 is shown as -99988, and the two ends carry 256 + 64 = 320 as flags. Map-point
      // ids are published unshifted.
      int flags = DEBUG_KEY_FRAME;
      if (keyFrame.id == first_ || keyFrame.id == last_) flags |= DEBUG_END_KEY_FRAME;
      publisher->publishKeyFrame(keyFrame.id + DEBUG_ID_OFFSET, keyFrame.time,
                                 keyFrame.pose.matrix(), flags);
    }
    for (const auto &entry : workMap_->mapPoints()) {
      publisher->publishMapPoint(entry.first, entry.second, DEBUG_MAP_POINT);
    }
  }

 private:
  // Declared before the optimiser, which keeps a reference to it.
  const odometry::Parameters ownParameters_;
  std::unique_ptr<slam::MapOptimizer> optimizer_;
  std::vector<slam::VariableId> keptVariables_;
  slam::MapPrior prior_;
  slam::MapSlice optimizationSlice_;
  std::unique_ptr<slam::Map> workMap_;
  int32_t first_ = -1;
  int32_t last_ = -1;
};

}  // namespace
}  // namespace mapCullingHelpers

std::unique_ptr<mapCullingHelpers::VioFactorRecoverer> createVioFactorRecoverer(
    const odometry::Parameters &parameters,
    const mapCullingHelpers::MapOptimizerFactory &optimizerFactory) {
  return std::make_unique<mapCullingHelpers::VioFactorRecovererImpl>(parameters, optimizerFactory);
}

}  // namespace aft
