// Evaluation of one stored residual block for the factor-graph solver, in
// single precision (evaluateFactorBlock) or double (evaluateFactorBlockDouble).
//
// The record is the store's copy, whose block handles carry the variable
// records. A free variable's values are read from the state vector at its
// state offset, a fixed one's from its own storage. Without a callback only
// the residual is computed and no callback operation happens. With one, the
// block is reported as beginBlock (residual, rows, firstRow), one Jacobian
// block per free variable in the kind's block order (through
// aft::writeJacobianBlock, so quaternions arrive in tangent coordinates), and
// endBlock, also when every variable is fixed; endBlock is called as well when
// the callback throws after beginBlock, before the exception propagates.
//
// Returns |r|², the block's squared residual norm. Buffers live on the stack;
// nothing is allocated.
#pragma once

#include <cstdint>

#include "slam/residuals/imu_factor.hpp"
#include "slam/residuals/key_frame_priors.hpp"
#include "slam/residuals/pose_graph_constraint.hpp"
#include "slam/residuals/pose_prior.hpp"
#include "slam/residuals/recovered_imu_block.hpp"
#include "slam/residuals/vio_factor.hpp"
#include "util/solver/optimization_problem.hpp"

namespace aft {

class ResidualBlockStore;

using FloatBlockCallback = OptimizationProblem<float>::ResidualBlockCallback;
using DoubleBlockCallback = OptimizationProblem<double>::ResidualBlockCallback;

float evaluateFactorBlock(const slam::ProblemAdapter::ResidualBlock::PoseGraphConstraint &record,
                          int32_t firstRow, const double *state, const ResidualBlockStore &store,
                          FloatBlockCallback *callback);
double evaluateFactorBlockDouble(
    const slam::ProblemAdapter::ResidualBlock::PoseGraphConstraint &record, int32_t firstRow,
    const double *state, const ResidualBlockStore &store, DoubleBlockCallback *callback);

float evaluateFactorBlock(
    const slam::ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint &record, int32_t firstRow,
    const double *state, const ResidualBlockStore &store, FloatBlockCallback *callback);
double evaluateFactorBlockDouble(
    const slam::ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint &record, int32_t firstRow,
    const double *state, const ResidualBlockStore &store, DoubleBlockCallback *callback);

float evaluateFactorBlock(const slam::ProblemAdapter::ResidualBlock::PosePrior &record,
                          int32_t firstRow, const double *state, const ResidualBlockStore &store,
                          FloatBlockCallback *callback);
double evaluateFactorBlockDouble(const slam::ProblemAdapter::ResidualBlock::PosePrior &record,
                                 int32_t firstRow, const double *state,
                                 const ResidualBlockStore &store, DoubleBlockCallback *callback);

float evaluateFactorBlock(
    const slam::ProblemAdapter::ResidualBlock::AbsolutePositionPrior &record, int32_t firstRow,
    const double *state, const ResidualBlockStore &store, FloatBlockCallback *callback);
double evaluateFactorBlockDouble(
    const slam::ProblemAdapter::ResidualBlock::AbsolutePositionPrior &record, int32_t firstRow,
    const double *state, const ResidualBlockStore &store, DoubleBlockCallback *callback);

// Weighted by the store's copy of the residual weights.
float evaluateFactorBlock(const slam::ProblemAdapter::ResidualBlock::ImuFactor &record,
                          int32_t firstRow, const double *state, const ResidualBlockStore &store,
                          FloatBlockCallback *callback);
double evaluateFactorBlockDouble(const slam::ProblemAdapter::ResidualBlock::ImuFactor &record,
                                 int32_t firstRow, const double *state,
                                 const ResidualBlockStore &store, DoubleBlockCallback *callback);

float evaluateFactorBlock(
    const slam::optimization::ImuBlock<NonLinearRecoveredImuFactor> &record, int32_t firstRow,
    const double *state, const ResidualBlockStore &store, FloatBlockCallback *callback);
double evaluateFactorBlockDouble(
    const slam::optimization::ImuBlock<NonLinearRecoveredImuFactor> &record, int32_t firstRow,
    const double *state, const ResidualBlockStore &store, DoubleBlockCallback *callback);

float evaluateFactorBlock(const slam::ProblemAdapter::ResidualBlock::VioFactor &record,
                          int32_t firstRow, const double *state, const ResidualBlockStore &store,
                          FloatBlockCallback *callback);
double evaluateFactorBlockDouble(const slam::ProblemAdapter::ResidualBlock::VioFactor &record,
                                 int32_t firstRow, const double *state,
                                 const ResidualBlockStore &store, DoubleBlockCallback *callback);

}  // namespace aft
