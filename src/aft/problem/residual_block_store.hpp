// The factor-graph problem adapter's store of residual blocks: per kind, the
// records in adding order, one index over all blocks, the one map prior, and
// the residual weights that the noise-parameter kinds read at every
// evaluation. The weights are a copy taken when the store is made, so later
// parameter changes do not reach an existing problem.
//
// Stored records are the callers' records with every block handle's
// `variable` set to the adapter's record of that address; the adapter keeps
// those records at stable addresses until it is reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "slam/map/map_prior.hpp"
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
#include "util/solver/optimization_problem.hpp"
#include "util/solver/variable_record.hpp"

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

// What a block evaluation returns.
enum class BlockCost {
  // The cost the solver minimises: ½ρ(|r|²) for the reprojection kinds, ½|r|²
  // for the others, and for an information-form map prior
  // ½(δ − δ*)ᵀH(δ − δ*) with δ* = H⁺b (see residual_block_store.cpp).
  Solver,
  // ½|r|² without the robust loss (the outlier tests of the map optimiser).
  Plain,
};

class ResidualBlockStore {
 public:
  using Blocks = slam::ProblemAdapter::ResidualBlock;
  using RecoveredImuBlock = slam::optimization::ImuBlock<NonLinearRecoveredImuFactor>;

  explicit ResidualBlockStore(const slam::ResidualWeights &weights) : weights(weights) {}

  // Appends a record whose block handles already carry their variables.
  template <typename Kind>
  void add(const Kind &record) {
    auto &records = std::get<std::vector<Kind>>(records_);
    blockIndex_.push_back({Kind::kCode, static_cast<int64_t>(records.size())});
    records.push_back(record);
  }
  // Replaces the one map prior of the problem and indexes it.
  void addMapPrior(const slam::MapPrior &prior, const std::vector<const VariableRecord *> &list);

  size_t size() const { return blockIndex_.size(); }
  const ResidualBlockRef &ref(size_t index) const { return blockIndex_.at(index); }
  size_t blockCount(ResidualKind kind) const;
  bool hasMapPrior() const { return hasMapPrior_; }

  // The block's cost at the values the state (and fixed variables' storage)
  // holds; with a callback the block is also streamed to it. An index out of
  // range raises std::out_of_range.
  template <typename T>
  T evaluateBlock(size_t index, int32_t firstRow, const double *state,
                  typename OptimizationProblem<T>::ResidualBlockCallback *callback,
                  BlockCost mode) const;

  // Forgets every block; the arrays keep their capacity.
  void clear();

  const slam::ResidualWeights weights;

 private:
  std::tuple<std::vector<Blocks::ReprojectionError>, std::vector<Blocks::ReprojectionErrorWithDepth>,
             std::vector<Blocks::PoseGraphConstraint>,
             std::vector<Blocks::RobustPoseGraphConstraint>, std::vector<Blocks::LinearPrior3>,
             std::vector<Blocks::LinearPrior4>, std::vector<Blocks::PosePrior>,
             std::vector<Blocks::AbsolutePositionPrior>, std::vector<Blocks::GravityPrior>,
             std::vector<Blocks::GaugeFixConstraint>, std::vector<Blocks::ImuFactor>,
             std::vector<RecoveredImuBlock>, std::vector<Blocks::VioFactor>,
             std::vector<Blocks::VelocityBiasPrior>>
      records_;
  bool hasMapPrior_ = false;
  slam::MapPrior mapPrior_;
  // Information form: the minimum-norm minimiser δ* = H⁺b of the prior.
  Eigen::VectorXd mapPriorMinimum_;
  std::vector<const VariableRecord *> mapPriorVariables_;
  std::vector<ResidualBlockRef> blockIndex_;
};

extern template float ResidualBlockStore::evaluateBlock<float>(
    size_t, int32_t, const double *, OptimizationProblem<float>::ResidualBlockCallback *,
    BlockCost) const;
extern template double ResidualBlockStore::evaluateBlock<double>(
    size_t, int32_t, const double *, OptimizationProblem<double>::ResidualBlockCallback *,
    BlockCost) const;

}  // namespace aft
