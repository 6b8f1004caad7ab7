// The non-linear least-squares problem through which the mapping side builds
// and solves its optimisations. Two implementations stand behind it: one on
// Ceres (createCeresProblemAdapter) and one on the factor-graph solver.
//
// The residual kinds it takes are its nested records, `ResidualBlock::<kind>`
// (slam/residuals/residual_block.hpp and one header per kind): plain values
// holding a measurement and, as their last fields, the parameter blocks they
// tie together. The add operations copy what they need; the caller may reuse
// a record afterwards.
//
// Parameter blocks are arrays of doubles owned by the caller (fields of the
// working map's key frames, map points and cameras): the adapter keeps their
// addresses, reads them and writes optimised values back in place, so they
// must stay where they are until `reset` or the adapter's destruction. Each
// block is registered once per problem, by a variable operation, before any
// residual names it (the robust weight of a robust pose-graph constraint is
// registered by its own add operation).
//
// Calling order: reset; variables; residual blocks; finishProblem; then solve
// (followed by evaluateAfterSolve unless it failed), residualBlockCost per
// block, or evaluateJacobian. An implementation that does not support an
// operation raises an internal consistency error. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace aft {
struct NonLinearRecoveredImuFactor;
}

namespace slam {

struct MapPrior;

namespace optimization {
template <typename Factor>
struct ImuBlock;
}  // namespace optimization

// Identifies one residual block of the current problem; meaningless after
// `reset`.
using ResidualBlockHandle = struct ResidualBlockHandleTag *;

class ProblemAdapter {
 public:
  // The residual kinds, with the kind codes of the factor-graph store
  // (aft::ResidualKind). Kind 11, the back end's recovered IMU factor, is
  // slam::optimization::ImuBlock (slam/residuals/recovered_imu_block.hpp).
  // The last two kinds exist for the Ceres adapter only
  // (slam/optimization/projection_terms.hpp).
  struct ResidualBlock {
    struct ReprojectionError;           // 0
    struct ReprojectionErrorWithDepth;  // 1
    struct PoseGraphConstraint;         // 4
    struct RobustPoseGraphConstraint;   // 5
    struct LinearPrior3;                // 6
    struct LinearPrior4;                // 7
    struct PosePrior;                   // 8
    struct AbsolutePositionPrior;       // 9
    struct ImuFactor;                   // 10
    struct VioFactor;                   // 12
    struct VelocityBiasPrior;           // 13
    struct GravityPrior;                // 14
    struct GaugeFixConstraint;          // 16
    struct VariableCameraReprojectionError;
    struct VariableIntrinsicsReprojectionErrorWithDepth;
  };

  // Solve status.
  static constexpr int SOLVE_IMPROVED = 0;
  static constexpr int SOLVE_NOT_IMPROVED = 1;
  static constexpr int SOLVE_FAILED = 2;

  // Velocity (3), gyroscope bias (3), accelerometer bias (3).
  struct VelocityBiasVariable {
    double *values = nullptr;
    bool fixed = false;
  };
  struct PointVariable {
    double *values = nullptr;
    bool fixed = false;
  };
  // Position (3) and unit quaternion x, y, z, w (4) of a key frame.
  struct PoseVariable {
    double *position = nullptr;
    double *orientation = nullptr;
    bool fixPosition = false;
    bool fixOrientation = false;
  };
  // A camera's pose relative to the body and, unless noIntrinsics, its
  // intrinsicCount intrinsics (always variable when registered).
  struct CameraVariable {
    double *position = nullptr;
    double *orientation = nullptr;
    double *intrinsics = nullptr;
    int32_t intrinsicCount = 0;
    bool fixPosition = false;
    bool fixOrientation = false;
    bool noIntrinsics = true;
  };
  // Pulls an intrinsics block towards its neutral value: the first onesCount
  // entries towards 1, the others towards 0, each with `weight`.
  struct IntrinsicsPrior {
    float weight = 0.0f;
    int32_t blockSize = 0;
    int32_t onesCount = 0;
    double *block = nullptr;
  };

  virtual ~ProblemAdapter() = default;

  // The marginalised flag marks a key frame the caller is about to
  // marginalise.
  virtual void addVelocityBiasVariable(const VelocityBiasVariable &variable, bool marginalised) = 0;
  virtual void addPointVariable(const PointVariable &variable) = 0;
  // The orientation moves on the unit-quaternion manifold.
  virtual void addPoseVariable(const PoseVariable &variable) = 0;
  virtual void addCameraVariable(const CameraVariable &variable) = 0;

  // A dense prior over several variables, `blocks` in the prior's variable
  // order.
  virtual ResidualBlockHandle addMapPrior(const MapPrior &prior,
                                          const std::vector<double *> &blocks) = 0;
  virtual ResidualBlockHandle addIntrinsicsPrior(const IntrinsicsPrior &prior) = 0;
  // Towards zero; with velocityOnly set only the velocity is weighted.
  virtual ResidualBlockHandle addVelocityBiasPrior(
      const ResidualBlock::VelocityBiasPrior &prior) = 0;
  virtual ResidualBlockHandle addVioFactor(const ResidualBlock::VioFactor &record) = 0;
  virtual ResidualBlockHandle addRecoveredImuFactor(
      const optimization::ImuBlock<aft::NonLinearRecoveredImuFactor> &record) = 0;
  virtual ResidualBlockHandle addImuFactor(const ResidualBlock::ImuFactor &record) = 0;
  virtual ResidualBlockHandle addGaugeFixConstraint(
      const ResidualBlock::GaugeFixConstraint &record) = 0;
  virtual ResidualBlockHandle addGravityPrior(const ResidualBlock::GravityPrior &record) = 0;
  virtual ResidualBlockHandle addAbsolutePositionPrior(
      const ResidualBlock::AbsolutePositionPrior &record) = 0;
  virtual ResidualBlockHandle addPosePrior(const ResidualBlock::PosePrior &record) = 0;
  virtual ResidualBlockHandle addVector4Prior(const ResidualBlock::LinearPrior4 &record) = 0;
  virtual ResidualBlockHandle addVector3Prior(const ResidualBlock::LinearPrior3 &record) = 0;
  // Registers the record's weight block (kept in [0, 1]) itself.
  virtual ResidualBlockHandle addRobustPoseGraphConstraint(
      const ResidualBlock::RobustPoseGraphConstraint &record) = 0;
  virtual ResidualBlockHandle addPoseGraphConstraint(
      const ResidualBlock::PoseGraphConstraint &record) = 0;
  virtual ResidualBlockHandle addVariableIntrinsicsReprojectionErrorWithDepth(
      const ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth &record) = 0;
  virtual ResidualBlockHandle addVariableCameraReprojectionError(
      const ResidualBlock::VariableCameraReprojectionError &record) = 0;
  virtual ResidualBlockHandle addReprojectionErrorWithDepth(
      const ResidualBlock::ReprojectionErrorWithDepth &record) = 0;
  virtual ResidualBlockHandle addReprojectionError(
      const ResidualBlock::ReprojectionError &record) = 0;

  // Called once after the last residual block of a problem.
  virtual void finishProblem() = 0;
  // ½‖r‖² of one block at the current values, without any robust loss (the
  // outlier thresholds of the callers assume that). +∞ when the block cannot
  // be evaluated.
  virtual double residualBlockCost(ResidualBlockHandle handle) = 0;
  // Optimises every non-constant block in place; SOLVE_* status.
  // initialDamping > 0 sets the initial step bound to its reciprocal.
  virtual int solve(int maxIterations, double initialDamping) = 0;
  // Called after every solve whose status is not SOLVE_FAILED.
  virtual void evaluateAfterSolve() = 0;
  // Marginalises the listed blocks into `prior`; false on failure.
  virtual bool marginalize(std::vector<double *> blocks, double bound, MapPrior &prior) = 0;
  // The whole problem at the current values (with robust losses): each output
  // is optional. Columns are the tangent coordinates of the non-constant
  // blocks in registration order, rows the residuals in adding order. Returns
  // the total cost, +∞ when the problem cannot be evaluated.
  virtual double evaluateJacobian(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
                                  Eigen::MatrixXd *jtj, Eigen::VectorXd *negativeGradient) = 0;
  // Forgets every variable and residual block.
  virtual void reset() = 0;
};

}  // namespace slam
