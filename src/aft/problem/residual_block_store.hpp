// The factor-graph problem adapter's store of residual blocks: per kind, the
// records in adding order, one index over all blocks, and the residual weights
// that the noise-parameter kinds read at every evaluation. The weights are a
// copy taken when the store is made, so later parameter changes do not reach
// an existing problem.
#pragma once

#include <cstdint>

#include "slam/residuals/residual_weights.hpp"

namespace aft {

// Kind codes of the stored blocks. 2, 3 and 15 are not used (the Ceres-only
// kinds and a retired code).
enum class ResidualKind : int32_t {
  ReprojectionError = 0,
  ReprojectionErrorWithDepth = 1,
  PoseGraphConstraint = 4,
  RobustPoseGraphConstraint = 5,
  Vector3Prior = 6,
  QuaternionPrior = 7,
  PosePrior = 8,
  AbsolutePositionPrior = 9,
  ImuFactor = 10,
  RecoveredImuFactor = 11,
  VioFactor = 12,
  VelocityBiasPrior = 13,
  GravityPrior = 14,
  GaugeFixConstraint = 16,
  MapPrior = 17,
};

// One entry of the block index: the kind and the block's place in that kind's
// records (0 for the map prior).
struct ResidualBlockRef {
  int32_t kind = 0;
  int64_t position = 0;
};

class ResidualBlockStore {
 public:
  explicit ResidualBlockStore(const slam::ResidualWeights &weights) : weights(weights) {}

  const slam::ResidualWeights weights;
};

}  // namespace aft
