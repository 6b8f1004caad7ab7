/*
 * Builds a ceres::Problem directly on the caller's memory, solves it in place and reports the
 * outcome. The add calls register variables with their sizes, manifolds and constancy, and note
 * whether points or velocity and bias blocks vary; solve chooses its linear solver from those
 * notes, then rescales the quaternions and classifies the result. residualBlockCost and
 * evaluateJacobian work on whatever values the blocks hold when they are called. reset drops the
 * problem together with the notes about it, so that one adapter can serve many problems. Map
 * priors and marginalisation are not supported and raise internal errors.
 */
#include "slam/optimization/ceres_problem_adapter.hpp"

#include <algorithm>
#include <limits>

#include <ceres/loss_function.h>
#include <ceres/manifold.h>
#include <ceres/normal_prior.h>
#include <ceres/problem.h>
#include <ceres/solver.h>

#include "parameters/parameters.hpp"
#include "slam/optimization/ceres_cost_functions.hpp"
#include "slam/optimization/projection_terms.hpp"
#include "slam/residuals/imu_factor.hpp"
#include "slam/residuals/key_frame_priors.hpp"
#include "slam/residuals/linear_prior.hpp"
#include "slam/residuals/pose_graph_constraint.hpp"
#include "slam/residuals/pose_prior.hpp"
#include "slam/residuals/recovered_imu_block.hpp"
#include "slam/residuals/reprojection_error.hpp"
#include "slam/residuals/reprojection_error_with_depth.hpp"
#include "slam/residuals/residual_weights.hpp"
#include "slam/residuals/vio_factor.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

// Beyond these bounds the solver's result is treated as a failure.
constexpr double MAX_SOLVED_COST = 1e10;
// Limits on the squared norm, so a quaternion may have a length between 0.001 and 1000 before it
// is rescaled.
constexpr double MIN_QUATERNION_SQUARED_NORM = 1e-6;
constexpr double MAX_QUATERNION_SQUARED_NORM = 1e6;

// Each cost function is allocated for one term and deleted by the problem. The loss and the
// manifolds are members of the adapter shared by many blocks, so the problem must not delete them.
// Fast removal is not needed because blocks are never removed singly; reset replaces the whole
// problem.
ceres::Problem::Options problemOptions() {
  ceres::Problem::Options options;
  options.cost_function_ownership = ceres::TAKE_OWNERSHIP;
  options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  options.enable_fast_removal = false;
  options.disable_all_safety_checks = false;
  return options;
}

// The handle is the Ceres block pointer in disguise. It stays valid only until reset destroys the
// problem.
ResidualBlockHandle toHandle(ceres::ResidualBlockId id) {
  return reinterpret_cast<ResidualBlockHandle>(id);
}

// A count below N leaves out trailing blocks: four handles with count 3 give the first three
// pointers. The count must not exceed N.
template <std::size_t N>
std::vector<double *> blockValues(const std::array<BlockHandle, N> &blocks, std::size_t count = N) {
  std::vector<double *> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = blocks[i].values;
  return values;
}

class CeresProblemAdapterImpl final : public CeresProblemAdapter {
 public:
  // huberLoss_ reads weights_, so weights_ has to stay declared before it. The height manifold is
  // for blocks of three values and holds the one at index 2 constant.
  explicit CeresProblemAdapterImpl(const odometry::Parameters &parameters)
      : weights_(parameters),
        heightManifold_(3, {2}),
        huberLoss_(static_cast<double>(weights_.huberThreshold)),
        holdHeight_(parameters.slam.holdKeyframeHeight),
        problem_(std::make_unique<ceres::Problem>(problemOptions())) {}

  void addVelocityBiasVariable(const VelocityBiasVariable &variable, bool) override {
    registerBlock(variable.values, 9);
    if (variable.fixed) {
      problem_->SetParameterBlockConstant(variable.values);
    } else {
      // One variable block is enough to keep solve from choosing the dense Schur solver.
      hasVariableVelocityBias_ = true;
    }
  }

  void addPointVariable(const PointVariable &variable) override {
    registerBlock(variable.values, 3);
    if (variable.fixed) {
      problem_->SetParameterBlockConstant(variable.values);
    } else {
      hasVariablePoint_ = true;
    }
  }

  void addPoseVariable(const PoseVariable &variable) override {
    addPose(variable.position, variable.orientation, variable.fixPosition, variable.fixOrientation);
    // Has to follow addPose, because Ceres sets a manifold only on a block it already knows. Steps
    // then have two components: (dx, dy) moves (x, y, z) to (x + dx, y + dy, z). Camera positions,
    // added below, do not get this manifold.
    if (holdHeight_) problem_->SetManifold(variable.position, &heightManifold_);
  }

  void addCameraVariable(const CameraVariable &variable) override {
    addPose(variable.position, variable.orientation, variable.fixPosition, variable.fixOrientation);
    if (!variable.noIntrinsics) registerBlock(variable.intrinsics, variable.intrinsicCount);
  }

  // Raises whatever the prior holds, as marginalize does, so neither call gives the caller a
  // result.
  ResidualBlockHandle addMapPrior(const MapPrior &, const std::vector<double *> &) override {
    util::throwInternalError(354);
  }

  ResidualBlockHandle addIntrinsicsPrior(const IntrinsicsPrior &prior) override {
    QUORVEX_ASSERT(prior.blockSize > 0 && prior.block != nullptr);
    // The residual is A·(x − b), with b one in the first onesCount places and zero after them. For
    // weight 10, size 4, onesCount 2 and a block (1.1, 0.9, 0, 0.01) it is (1, −1, 0, 0.1). A
    // onesCount above the block size is cut to it.
    const ceres::Matrix A = static_cast<double>(prior.weight) *
                            ceres::Matrix::Identity(prior.blockSize, prior.blockSize);
    ceres::Vector b = ceres::Vector::Zero(prior.blockSize);
    for (int i = 0; i < std::min(prior.onesCount, prior.blockSize); ++i) b(i) = 1.0;
    return add(new ceres::NormalPrior(A, b), nullptr, {prior.block});
  }

  // Pulls all nine values towards zero. The matrix is computed once, in this call, whereas the IMU
  // and gauge terms read weights_ at every evaluation.
  ResidualBlockHandle addVelocityBiasPrior(const ResidualBlock::VelocityBiasPrior &prior) override {
    return add(
        new ceres::NormalPrior(toCeres(ResidualBlock::VelocityBiasPrior::matrix(prior, weights_)),
                               ceres::Vector::Zero(9)),
        nullptr, blockValues(prior.blocks));
  }

  // A null loss leaves the squared cost as it is. Only the four reprojection kinds further down
  // get the Huber loss, which limits the pull of outlier observations.
  ResidualBlockHandle addVioFactor(const ResidualBlock::VioFactor &record) override {
    return add(optimization::makeCostFunction(record), nullptr, blockValues(record.blocks));
  }

  ResidualBlockHandle addRecoveredImuFactor(
      const optimization::ImuBlock<aft::NonLinearRecoveredImuFactor> &record) override {
    return add(optimization::makeCostFunction(record), nullptr, blockValues(record.blocks));
  }

  ResidualBlockHandle addImuFactor(const ResidualBlock::ImuFactor &record) override {
    return add(optimization::makeCostFunction(record, &weights_), nullptr,
               blockValues(record.blocks));
  }

  ResidualBlockHandle addGaugeFixConstraint(
      const ResidualBlock::GaugeFixConstraint &record) override {
    return add(optimization::makeCostFunction(record, &weights_), nullptr,
               blockValues(record.blocks));
  }

  ResidualBlockHandle addGravityPrior(const ResidualBlock::GravityPrior &record) override {
    return add(optimization::makeCostFunction(record), nullptr, blockValues(record.blocks));
  }

  ResidualBlockHandle addAbsolutePositionPrior(
      const ResidualBlock::AbsolutePositionPrior &record) override {
    return add(optimization::makeCostFunction(record), nullptr, blockValues(record.blocks));
  }

  ResidualBlockHandle addPosePrior(const ResidualBlock::PosePrior &record) override {
    return add(optimization::makeCostFunction(record), nullptr, blockValues(record.blocks));
  }

  ResidualBlockHandle addVector4Prior(const ResidualBlock::LinearPrior4 &record) override {
    return add(new ceres::NormalPrior(toCeres(record.matrix), record.value), nullptr,
               blockValues(record.blocks));
  }

  ResidualBlockHandle addVector3Prior(const ResidualBlock::LinearPrior3 &record) override {
    return add(new ceres::NormalPrior(toCeres(record.matrix), record.value), nullptr,
               blockValues(record.blocks));
  }

  ResidualBlockHandle addRobustPoseGraphConstraint(
      const ResidualBlock::RobustPoseGraphConstraint &record) override {
    double *weight = record.blocks[4].values;
    // The block must be registered before bounds can be set on it. Its starting value has to lie
    // within 0 to 1, as Ceres refuses to solve from an infeasible point.
    registerBlock(weight, 1);
    problem_->SetParameterLowerBound(weight, 0, 0.0);
    problem_->SetParameterUpperBound(weight, 0, 1.0);
    return add(optimization::makeCostFunction(record), nullptr, blockValues(record.blocks));
  }

  ResidualBlockHandle addPoseGraphConstraint(
      const ResidualBlock::PoseGraphConstraint &record) override {
    return add(optimization::makeCostFunction(record), nullptr, blockValues(record.blocks));
  }

  ResidualBlockHandle addVariableIntrinsicsReprojectionErrorWithDepth(
      const ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth &record) override {
    ceres::CostFunction *cost = optimization::makeVariableIntrinsicsDepthTerm(record);
    // Without intrinsics the fourth handle is left out, to match the three-block cost function
    // made for that count.
    return add(cost, &huberLoss_, blockValues(record.blocks, record.intrinsicCount == 0 ? 3 : 4));
  }

  ResidualBlockHandle addVariableCameraReprojectionError(
      const ResidualBlock::VariableCameraReprojectionError &record) override {
    return add(optimization::makeVariableCameraTerm(record), &huberLoss_,
               blockValues(record.blocks));
  }

  ResidualBlockHandle addReprojectionErrorWithDepth(
      const ResidualBlock::ReprojectionErrorWithDepth &record) override {
    return add(optimization::makeCostFunction(record), &huberLoss_, blockValues(record.blocks));
  }

  ResidualBlockHandle addReprojectionError(
      const ResidualBlock::ReprojectionError &record) override {
    return add(optimization::makeCostFunction(record), &huberLoss_, blockValues(record.blocks));
  }

  // Nothing is left to do, since each add call has already placed its block in problem_.
  void finishProblem() override {}

  double residualBlockCost(ResidualBlockHandle handle) override {
    QUORVEX_ASSERT(handle != nullptr);
    double cost = 0.0;
    // The false argument leaves out the loss, so the result is half the squared weighted residual:
    // (3, 4) gives 12.5 even for a term with a Huber loss. A term that cannot be evaluated, such
    // as a refused projection, counts as infinite.
    const bool ok = problem_->EvaluateResidualBlock(
        reinterpret_cast<ceres::ResidualBlockId>(handle), false, &cost, nullptr, nullptr);
    return ok ? cost : std::numeric_limits<double>::infinity();
  }

  int solve(int maxIterations, double initialDamping) override {
    ceres::Solver::Options options;
    options.logging_type = ceres::SILENT;
    options.num_threads = 1;
    report_ = SolveReport();
    // Dense Schur eliminates the map points first and then solves a small dense system for the
    // poses. With no variable point, or with a variable velocity and bias block, the Ceres default
    // solver stays in place.
    report_.denseSchur = hasVariablePoint_ && !hasVariableVelocityBias_;
    if (report_.denseSchur) options.linear_solver_type = ceres::DENSE_SCHUR;
    options.max_num_iterations = maxIterations;
    // Damping is the inverse of the trust-region radius: 1e-4 gives 1e4. Zero stands for no
    // damping and takes the largest radius, while a negative value keeps the Ceres default.
    if (initialDamping > 0.0) {
      // A radius above the maximum would make the options invalid.
      options.initial_trust_region_radius =
          std::min(1.0 / initialDamping, options.max_trust_region_radius);
    } else if (initialDamping == 0.0) {
      options.initial_trust_region_radius = options.max_trust_region_radius;
    }
    report_.maxIterations = options.max_num_iterations;
    report_.initialTrustRegionRadius = options.initial_trust_region_radius;

    ceres::Solve(options, problem_.get(), &summary_);
    report_.initialCost = summary_.initial_cost;
    report_.finalCost = summary_.final_cost;
    // Must run after Solve, as it reads summary_; it also writes normalised quaternions back to
    // the caller's blocks.
    report_.status = solveStatus();
    return report_.status;
  }

  void evaluateAfterSolve() override {}

  bool marginalize(std::vector<double *> blocks, double, MapPrior &) override {
    blocks.clear();
    blocks.shrink_to_fit();
    util::throwInternalError(414);
  }

  double evaluateJacobian(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
                          Eigen::MatrixXd *jtj, Eigen::VectorXd *negativeGradient) override {
    ceres::Problem::EvaluateOptions options;
    // Cost, residuals and derivatives all include the Huber loss here, unlike in
    // residualBlockCost.
    options.apply_loss_function = true;
    options.num_threads = 1;
    // Columns follow the order of registration, skip constant blocks and count tangent dimensions.
    // A variable position and orientation give 3 + 3 = 6 columns, or 2 + 3 = 5 when the height is
    // held.
    for (double *block : registeredBlocks_) {
      if (!problem_->IsParameterBlockConstant(block)) options.parameter_blocks.push_back(block);
    }
    // Ceres reads an empty list as "every block".
    const bool noColumns = options.parameter_blocks.empty();
    const bool wantJacobian = !noColumns && (jacobian || jtj);
    const bool wantGradient = !noColumns && negativeGradient;

    double cost = 0.0;
    std::vector<double> residualValues;
    std::vector<double> gradient;
    ceres::CRSMatrix crs;
    const bool ok =
        problem_->Evaluate(options, &cost, residuals ? &residualValues : nullptr,
                           wantGradient ? &gradient : nullptr, wantJacobian ? &crs : nullptr);
    if (!ok) return std::numeric_limits<double>::infinity();

    if (residuals)
      residuals->operator=(Eigen::Map<const Eigen::VectorXd>(
          residualValues.data(), static_cast<Eigen::Index>(residualValues.size())));
    if (negativeGradient) {
      *negativeGradient = -Eigen::Map<const Eigen::VectorXd>(
          gradient.data(), static_cast<Eigen::Index>(gradient.size()));
    }
    if (jacobian || jtj) {
      Eigen::MatrixXd dense;
      if (noColumns) {
        dense.setZero(problem_->NumResiduals(), 0);
      } else {
        dense.setZero(crs.num_rows, crs.num_cols);
        // Expands the compressed rows: rows {0, 2, 3}, cols {0, 2, 1} and values {5, 6, 7} become
        // (5, 0, 6) and (0, 7, 0).
        for (int row = 0; row < crs.num_rows; ++row) {
          for (int k = crs.rows[row]; k < crs.rows[row + 1]; ++k) {
            dense(row, crs.cols[k]) = crs.values[k];
          }
        }
      }
      // Has to come before the next line, which moves dense away.
      if (jtj) *jtj = dense.transpose() * dense;
      if (jacobian) *jacobian = std::move(dense);
    }
    return cost;
  }

  // Destroying the old problem deletes its cost functions and invalidates every handle given out.
  // Both lists must be emptied with it, or later calls would use blocks of the old problem. The
  // last solve report is kept.
  void reset() override {
    problem_ = std::make_unique<ceres::Problem>(problemOptions());
    hasVariablePoint_ = false;
    hasVariableVelocityBias_ = false;
    quaternionBlocks_.clear();
    registeredBlocks_.clear();
  }

  const SolveReport &lastSolveReport() const override { return report_; }

 private:
  // Variables should enter through here: Ceres silently adds unknown blocks named by a residual,
  // but evaluateJacobian would then give them no columns.
  void registerBlock(double *values, int size, ceres::Manifold *manifold = nullptr) {
    problem_->AddParameterBlock(values, size, manifold);
    registeredBlocks_.push_back(values);
  }

  void addPose(double *position, double *orientation, bool fixPosition, bool fixOrientation) {
    registerBlock(position, 3);
    registerBlock(orientation, 4, &quaternionManifold_);
    // Fixed orientations are listed too, so solveStatus checks and normalises them as well.
    quaternionBlocks_.push_back(orientation);
    if (fixPosition) problem_->SetParameterBlockConstant(position);
    if (fixOrientation) problem_->SetParameterBlockConstant(orientation);
  }

  ResidualBlockHandle add(ceres::CostFunction *cost, ceres::LossFunction *loss,
                          const std::vector<double *> &blocks) {
    return toHandle(problem_->AddResidualBlock(cost, loss, blocks));
  }

  // Element by element: the records are column-major, Ceres' matrix row-major.
  template <typename Derived>
  static ceres::Matrix toCeres(const Eigen::MatrixBase<Derived> &matrix) {
    ceres::Matrix result(matrix.rows(), matrix.cols());
    for (Eigen::Index r = 0; r < matrix.rows(); ++r) {
      for (Eigen::Index c = 0; c < matrix.cols(); ++c) result(r, c) = matrix(r, c);
    }
    return result;
  }

  int solveStatus() {
    for (double *q : quaternionBlocks_) {
      Eigen::Map<Eigen::Vector4d> values(q);
      const double squaredNorm = values.squaredNorm();
      // Written as a negation so that a NaN norm also fails. A failure returns at once, leaving
      // quaternions earlier in the list already normalised. Otherwise (0, 0, 0, 2), with squared
      // norm 4, becomes (0, 0, 0, 1).
      if (!(squaredNorm >= MIN_QUATERNION_SQUARED_NORM &&
            squaredNorm <= MAX_QUATERNION_SQUARED_NORM)) {
        return SOLVE_FAILED;
      }
      values /= std::sqrt(squaredNorm);
    }
    // NO_CONVERGENCE means that the iteration limit was reached, and such a result is still used.
    // The negated cost test also catches NaN, and an unchanged cost counts as not improved.
    const bool finished = summary_.termination_type == ceres::CONVERGENCE ||
                          summary_.termination_type == ceres::NO_CONVERGENCE;
    if (!finished || !(summary_.final_cost <= MAX_SOLVED_COST)) return SOLVE_FAILED;
    return summary_.final_cost < summary_.initial_cost ? SOLVE_IMPROVED : SOLVE_NOT_IMPROVED;
  }

  ResidualWeights weights_;
  ceres::EigenQuaternionManifold quaternionManifold_;
  ceres::SubsetManifold heightManifold_;
  ceres::HuberLoss huberLoss_;
  bool holdHeight_;
  // Declared after the loss and the manifolds it points at, so destroyed
  // first.
  std::unique_ptr<ceres::Problem> problem_;
  ceres::Solver::Summary summary_;
  SolveReport report_;
  bool hasVariablePoint_ = false;
  bool hasVariableVelocityBias_ = false;
  // Borrowed pointers into the caller's storage, which must stay alive until reset or the end of
  // the adapter.
  std::vector<double *> quaternionBlocks_;
  std::vector<double *> registeredBlocks_;
};

}  // namespace

std::unique_ptr<CeresProblemAdapter> createCeresProblemAdapter(
    const odometry::Parameters &parameters) {
  return std::make_unique<CeresProblemAdapterImpl>(parameters);
}

}  // namespace slam
