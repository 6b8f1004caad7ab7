// The Ceres cost functions of the residual kinds: each factory copies the
// record's measurement (never its block handles) into a new fixed-size cost
// function whose parameter blocks are the record's blocks in record order.
// The caller owns the result (normally it hands it to a ceres::Problem).
//
// Every Evaluate writes row-major Jacobians over the stored coordinates
// (quaternions x, y, z, w: 4 columns); the Ceres adapter attaches the
// quaternion manifold. The kinds evaluate through their own bodies; the two
// projection kinds have theirs here and fail only when their projection
// refuses a point.
#pragma once

#include "slam/residuals/residual_block.hpp"

namespace ceres {
class CostFunction;
}

namespace slam {

struct ResidualWeights;

namespace optimization {

using Kinds = ProblemAdapter::ResidualBlock;

ceres::CostFunction *makeCostFunction(const Kinds::ReprojectionError &record);
ceres::CostFunction *makeCostFunction(const Kinds::ReprojectionErrorWithDepth &record);
ceres::CostFunction *makeCostFunction(const Kinds::PoseGraphConstraint &record);
ceres::CostFunction *makeCostFunction(const Kinds::RobustPoseGraphConstraint &record);
ceres::CostFunction *makeCostFunction(const Kinds::PosePrior &record);
ceres::CostFunction *makeCostFunction(const Kinds::AbsolutePositionPrior &record);
ceres::CostFunction *makeCostFunction(const Kinds::GravityPrior &record);
ceres::CostFunction *makeCostFunction(const Kinds::VioFactor &record);
ceres::CostFunction *makeCostFunction(const ImuBlock<aft::NonLinearRecoveredImuFactor> &record);
// The weights are read at every evaluation and must outlive the result.
ceres::CostFunction *makeCostFunction(const Kinds::ImuFactor &record,
                                      const ResidualWeights *weights);
ceres::CostFunction *makeCostFunction(const Kinds::GaugeFixConstraint &record,
                                      const ResidualWeights *weights);

// intrinsicCount 3 or 4; any other count raises "unsupported number of
// intrinsics %d".
ceres::CostFunction *makeVariableCameraTerm(const Kinds::VariableCameraReprojectionError &record);
// intrinsicCount 0 (three blocks), 3 or 4 (four blocks); any other count
// raises "unsupported number of intrinsics %d".
ceres::CostFunction *makeVariableIntrinsicsDepthTerm(
    const Kinds::VariableIntrinsicsReprojectionErrorWithDepth &record);

}  // namespace optimization
}  // namespace slam
