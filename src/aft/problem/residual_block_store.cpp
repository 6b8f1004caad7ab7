#include "aft/problem/residual_block_store.hpp"

#include <limits>
#include <type_traits>

#include <Eigen/Eigenvalues>

#include "aft/problem/factor_block_evaluation.hpp"
#include "aft/problem/standard_factor_block.hpp"
#include "util/logging.hpp"
#include "util/quaternion_algebra.hpp"
#include "util/solver/robust_loss.hpp"

namespace aft {
namespace residual_block_store {
namespace {

using Blocks = slam::ProblemAdapter::ResidualBlock;
template <typename T>
using Callback = typename OptimizationProblem<T>::ResidualBlockCallback;

// The reprojection kinds under the robust loss: the solver sees the rescaled
// residual and the corrected Jacobian blocks.
template <typename T, typename Kind, size_t... I>
T evaluateRobust(const Kind &record, int32_t firstRow, const double *state, float threshold,
                 Callback<T> *callback, BlockCost mode, std::index_sequence<I...>) {
  constexpr int kRows = Kind::kResidualCount;
  constexpr int kBlocks = Kind::kBlockCount;
  ResolvedVariable variables[kBlocks];
  const double *values[kBlocks];
  detail::resolveBlockVariables(record, state, variables, values);
  T residual[kRows];
  T storage[detail::jacobianValueCount<Kind>(std::make_index_sequence<kBlocks>{})];
  T *jacobians[kBlocks];
  detail::assignJacobianStorage<Kind>(variables, storage, jacobians);
  if constexpr (std::is_same_v<T, float>) {
    Kind::evaluateFloat(record, values, residual, callback ? jacobians : nullptr);
  } else {
    Kind::evaluate(record, values, residual, callback ? jacobians : nullptr);
  }
  T s = 0;
  for (int k = 0; k < kRows; ++k) s += residual[k] * residual[k];
  if (mode == BlockCost::Plain) return s / 2;

  const RobustLossFactors<T> factors =
      robustLoss<T>(s, callback != nullptr, static_cast<T>(threshold));
  if (!callback) return factors.cost;
  RobustResidualBlockScope<T, kRows> scope;
  scope.callback = callback;
  scope.factors = &factors;
  T scaled[kRows];
  for (int k = 0; k < kRows; ++k) {
    scope.residual[k] = residual[k];
    scaled[k] = factors.residualScale * residual[k];
  }
  callback->beginBlock({scaled, kRows, firstRow});
  try {
    (writeRobustJacobianBlock<T, kRows, Kind::kBlockSizes[I]>(scope, variables[I], jacobians[I]),
     ...);
  } catch (...) {
    callback->endBlock();
    throw;
  }
  callback->endBlock();
  return factors.cost;
}

template <typename T>
T evaluateKind(const Blocks::ReprojectionError &record, int32_t row, const double *state,
               const slam::ResidualWeights &weights, Callback<T> *callback, BlockCost mode) {
  return evaluateRobust<T>(record, row, state, weights.huberThreshold, callback, mode,
                           std::make_index_sequence<Blocks::ReprojectionError::kBlockCount>{});
}

template <typename T>
T evaluateKind(const Blocks::ReprojectionErrorWithDepth &record, int32_t row, const double *state,
               const slam::ResidualWeights &weights, Callback<T> *callback, BlockCost mode) {
  return evaluateRobust<T>(
      record, row, state, weights.huberThreshold, callback, mode,
      std::make_index_sequence<Blocks::ReprojectionErrorWithDepth::kBlockCount>{});
}

// A prior on one variable is not reported at all when the variable is fixed.
template <typename T, typename Kind>
Callback<T> *unlessFixed(const Kind &record, Callback<T> *callback) {
  const VariableRecord *variable = record.blocks[0].variable;
  QUORVEX_ASSERT(variable != nullptr);
  return variable->fixedValue ? nullptr : callback;
}

template <typename T>
T evaluateKind(const Blocks::LinearPrior3 &record, int32_t row, const double *state,
               const slam::ResidualWeights &, Callback<T> *callback, BlockCost) {
  return detail::evaluateStandardBlock<T>(record, row, state, unlessFixed<T>(record, callback)) / 2;
}

template <typename T>
T evaluateKind(const Blocks::LinearPrior4 &record, int32_t row, const double *state,
               const slam::ResidualWeights &, Callback<T> *callback, BlockCost) {
  return detail::evaluateStandardBlock<T>(record, row, state, unlessFixed<T>(record, callback)) / 2;
}

template <typename T>
T evaluateKind(const Blocks::VelocityBiasPrior &record, int32_t row, const double *state,
               const slam::ResidualWeights &weights, Callback<T> *callback, BlockCost) {
  return detail::evaluateWeightedBlock<T>(record, row, state, weights,
                                          unlessFixed<T>(record, callback)) /
         2;
}

template <typename T>
T evaluateKind(const Blocks::GravityPrior &record, int32_t row, const double *state,
               const slam::ResidualWeights &, Callback<T> *callback, BlockCost) {
  return detail::evaluateStandardBlock<T>(record, row, state, callback) / 2;
}

template <typename T>
T evaluateKind(const Blocks::GaugeFixConstraint &record, int32_t row, const double *state,
               const slam::ResidualWeights &weights, Callback<T> *callback, BlockCost) {
  return detail::evaluateWeightedBlock<T>(record, row, state, weights, callback) / 2;
}

// The kinds with their own factor-graph wrapper (factor_block_evaluation.hpp).
template <typename T, typename Kind>
T evaluateKind(const Kind &record, int32_t row, const double *state,
               const ResidualBlockStore &store, Callback<T> *callback) {
  if constexpr (std::is_same_v<T, float>) {
    return evaluateFactorBlock(record, row, state, store, callback) / 2;
  } else {
    return evaluateFactorBlockDouble(record, row, state, store, callback) / 2;
  }
}

// The values of a variable of the map prior.
const double *resolve(const VariableRecord &variable, const double *state) {
  return variable.fixedValue ? variable.fixedValue : state + variable.stateOffset;
}

// The local differences δ of the prior's variables at the current values and,
// per variable, the derivative A of its δ with respect to its tangent
// coordinates (identity for vectors, ≈ identity for quaternions near the
// linearisation point).
struct PriorDifferences {
  Eigen::VectorXd delta;
  std::vector<Eigen::Matrix3d> rotationDerivatives;
};

PriorDifferences priorDifferences(const slam::MapPrior &prior,
                                  const std::vector<const VariableRecord *> &variables,
                                  const double *state, bool wantDerivatives) {
  PriorDifferences out;
  out.delta.resize(prior.matrix.cols());
  out.rotationDerivatives.resize(variables.size());
  Eigen::Index t = 0;
  Eigen::Index o = 0;
  for (size_t k = 0; k < variables.size(); ++k) {
    const VariableRecord &variable = *variables[k];
    const double *x = resolve(variable, state);
    if (variable.dimension == 4 && variable.tangentDimension == 3) {
      const Eigen::Vector4d q = Eigen::Map<const Eigen::Vector4d>(x);
      const Eigen::Vector4d q0 = prior.linearizationPoint.segment<4>(o);
      Eigen::Matrix<double, 3, 4> D;
      out.delta.segment<3>(t) =
          util::quaternionDifferenceLog<double>(q, q0, wantDerivatives ? &D : nullptr);
      if (wantDerivatives && !variable.fixedValue) {
        // The basis is refreshed by every evaluation with a callback.
        QUORVEX_ASSERT(variable.tangentBasis && variable.tangentBasis->rows() == 4);
        out.rotationDerivatives[k] = D * *variable.tangentBasis;
      }
    } else {
      for (int j = 0; j < variable.dimension; ++j) {
        out.delta(t + j) = x[j] - prior.linearizationPoint(o + j);
      }
    }
    t += variable.tangentDimension;
    o += variable.dimension;
  }
  return out;
}

// The map prior (kind 17). Square-root form: one residual row per matrix row,
// r = vector + M·δ, cost ½|r|².
//
// Information form (H·δ = b the prior's normal equations): handed over as
// ready blocks AᵀHA and Aᵀ(b − Hδ), A the derivative of δ by the tangent
// step. Any cost with that gradient is ½δᵀHδ − bᵀδ plus a constant. Without
// the constant (0 at the linearisation point) it goes negative as soon as the
// variables move towards the prior's minimum, while the solver refuses a
// negative cost and tests convergence and failure on the absolute cost. The
// constant is that of the square-root form of the same prior, ½|Rδ + r|² with
// RᵀR = H and Rᵀr = −b, namely ½bᵀH⁺b, which makes the cost
// ½(δ − δ*)ᵀH(δ − δ*) with δ* = H⁺b: never negative for a positive
// semi-definite H, 0 at the prior's minimum and ½bᵀH⁺b at the linearisation
// point, with the same gradient and curvature. It is formed around δ* rather
// than by adding the constant, which near the minimum would cancel to
// rounding noise of either sign. A component of b outside H's range (a prior
// without a minimum, which marginalisation does not produce) acts through the
// gradient only.
template <typename T>
T evaluateMapPrior(const slam::MapPrior &prior, const Eigen::VectorXd &minimum,
                   const std::vector<const VariableRecord *> &variables, int32_t firstRow,
                   const double *state, Callback<T> *callback) {
  if (prior.form != slam::MapPrior::INFORMATION_FORM &&
      prior.form != slam::MapPrior::SQUARE_ROOT_FORM) {
    util::throwInternalError(878);
  }
  const PriorDifferences d = priorDifferences(prior, variables, state, callback != nullptr);
  const bool squareRoot = prior.form == slam::MapPrior::SQUARE_ROOT_FORM;

  // Tangent columns of the prior's matrix and the derivative of δ_k.
  auto derivative = [&](size_t k) -> Eigen::MatrixXd {
    const VariableRecord &variable = *variables[k];
    if (variable.dimension == 4 && variable.tangentDimension == 3) return d.rotationDerivatives[k];
    return Eigen::MatrixXd::Identity(variable.tangentDimension, variable.tangentDimension);
  };

  if (squareRoot) {
    const Eigen::VectorXd r = prior.vector + prior.matrix * d.delta;
    if (callback) {
      for (Eigen::Index i = 0; i < r.size(); ++i) {
        const T value = static_cast<T>(r(i));
        callback->beginBlock({&value, 1, static_cast<int32_t>(firstRow + i)});
        try {
          Eigen::Index t = 0;
          for (size_t k = 0; k < variables.size(); ++k) {
            const VariableRecord &variable = *variables[k];
            const int width = variable.tangentDimension;
            if (!variable.fixedValue) {
              const Eigen::Matrix<T, 1, Eigen::Dynamic, Eigen::RowMajor, 1, 9> row =
                  (prior.matrix.block(i, t, 1, width) * derivative(k)).template cast<T>();
              callback->addJacobianBlock({row.data(), 1, width, variable.tangentOffset});
            }
            t += width;
          }
        } catch (...) {
          callback->endBlock();
          throw;
        }
        callback->endBlock();
      }
    }
    return static_cast<T>(r.squaredNorm() / 2);
  }

  if (callback) {
    const Eigen::VectorXd Hdelta = prior.matrix * d.delta;
    Eigen::Index ta = 0;
    for (size_t a = 0; a < variables.size(); ++a) {
      const VariableRecord &va = *variables[a];
      const int na = va.tangentDimension;
      if (!va.fixedValue) {
        const Eigen::MatrixXd Aa = derivative(a);
        const Eigen::Matrix<T, Eigen::Dynamic, 1> g =
            (Aa.transpose() * (prior.vector.segment(ta, na) - Hdelta.segment(ta, na)))
                .template cast<T>();
        callback->addGradientBlock(va.tangentOffset, g.data(), na);
        Eigen::Index tb = 0;
        for (size_t b = 0; b < variables.size(); ++b) {
          const VariableRecord &vb = *variables[b];
          const int nb = vb.tangentDimension;
          if (!vb.fixedValue) {
            const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> block =
                (Aa.transpose() * prior.matrix.block(ta, tb, na, nb) * derivative(b))
                    .template cast<T>();
            callback->addHessianBlock(va.tangentOffset, vb.tangentOffset, block.data(), na, nb);
          }
          tb += nb;
        }
      }
      ta += na;
    }
  }
  // Clamped against rounding below zero; a NaN passes through.
  const Eigen::VectorXd x = d.delta - minimum;
  const double quadratic = x.dot(prior.matrix * x);
  return static_cast<T>(quadratic < 0 ? 0.0 : quadratic / 2);
}

// δ* = H⁺b, the minimum-norm minimiser of an information-form prior, from the
// eigen-decomposition of H (lower triangle); eigenvalues below the usual rank
// tolerance count as 0. Non-finite input gives a non-finite δ*, so the cost
// reports it.
Eigen::VectorXd informationPriorMinimum(const slam::MapPrior &prior) {
  const Eigen::Index n = prior.matrix.rows();
  const Eigen::VectorXd invalid =
      Eigen::VectorXd::Constant(n, std::numeric_limits<double>::quiet_NaN());
  if (n == 0) return Eigen::VectorXd();
  if (!prior.matrix.allFinite() || !prior.vector.allFinite()) return invalid;
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(prior.matrix);
  if (eigen.info() != Eigen::Success) return invalid;
  const Eigen::VectorXd &lambda = eigen.eigenvalues();
  const double tolerance = static_cast<double>(n) * std::numeric_limits<double>::epsilon() *
                           lambda.cwiseAbs().maxCoeff();
  Eigen::VectorXd c = eigen.eigenvectors().transpose() * prior.vector;
  for (Eigen::Index i = 0; i < n; ++i) c(i) = lambda(i) > tolerance ? c(i) / lambda(i) : 0.0;
  return eigen.eigenvectors() * c;
}

}  // namespace
}  // namespace residual_block_store

void ResidualBlockStore::addMapPrior(const slam::MapPrior &prior,
                                     const std::vector<const VariableRecord *> &list) {
  hasMapPrior_ = true;
  mapPrior_ = prior;
  mapPriorMinimum_ = prior.form == slam::MapPrior::INFORMATION_FORM
                         ? residual_block_store::informationPriorMinimum(prior)
                         : Eigen::VectorXd();
  mapPriorVariables_ = list;
  blockIndex_.push_back({static_cast<int32_t>(ResidualKind::MapPrior), 0});
}

size_t ResidualBlockStore::blockCount(ResidualKind kind) const {
  size_t count = 0;
  std::apply(
      [&](const auto &...arrays) {
        ((count += std::decay_t<decltype(arrays)>::value_type::kCode == static_cast<int>(kind)
                       ? arrays.size()
                       : 0),
         ...);
      },
      records_);
  if (kind == ResidualKind::MapPrior) count = hasMapPrior_ ? 1 : 0;
  return count;
}

void ResidualBlockStore::clear() {
  std::apply([](auto &...arrays) { (arrays.clear(), ...); }, records_);
  blockIndex_.clear();
  hasMapPrior_ = false;
}

template <typename T>
T ResidualBlockStore::evaluateBlock(size_t index, int32_t firstRow, const double *state,
                                    typename OptimizationProblem<T>::ResidualBlockCallback *callback,
                                    BlockCost mode) const {
  using namespace residual_block_store;
  const ResidualBlockRef &entry = blockIndex_.at(index);
  const auto position = static_cast<size_t>(entry.position);
  switch (entry.kind) {
    case Blocks::ReprojectionError::kCode:
      return evaluateKind<T>(std::get<std::vector<Blocks::ReprojectionError>>(records_).at(position),
                             firstRow, state, weights, callback, mode);
    case Blocks::ReprojectionErrorWithDepth::kCode:
      return evaluateKind<T>(
          std::get<std::vector<Blocks::ReprojectionErrorWithDepth>>(records_).at(position),
          firstRow, state, weights, callback, mode);
    case Blocks::LinearPrior3::kCode:
      return evaluateKind<T>(std::get<std::vector<Blocks::LinearPrior3>>(records_).at(position),
                             firstRow, state, weights, callback, mode);
    case Blocks::LinearPrior4::kCode:
      return evaluateKind<T>(std::get<std::vector<Blocks::LinearPrior4>>(records_).at(position),
                             firstRow, state, weights, callback, mode);
    case Blocks::VelocityBiasPrior::kCode:
      return evaluateKind<T>(
          std::get<std::vector<Blocks::VelocityBiasPrior>>(records_).at(position), firstRow,
          state, weights, callback, mode);
    case Blocks::GravityPrior::kCode:
      return evaluateKind<T>(std::get<std::vector<Blocks::GravityPrior>>(records_).at(position),
                             firstRow, state, weights, callback, mode);
    case Blocks::GaugeFixConstraint::kCode:
      return evaluateKind<T>(
          std::get<std::vector<Blocks::GaugeFixConstraint>>(records_).at(position), firstRow,
          state, weights, callback, mode);
    case Blocks::PoseGraphConstraint::kCode:
      return evaluateKind<T>(
          std::get<std::vector<Blocks::PoseGraphConstraint>>(records_).at(position), firstRow,
          state, *this, callback);
    case Blocks::RobustPoseGraphConstraint::kCode:
      return evaluateKind<T>(
          std::get<std::vector<Blocks::RobustPoseGraphConstraint>>(records_).at(position),
          firstRow, state, *this, callback);
    case Blocks::PosePrior::kCode:
      return evaluateKind<T>(std::get<std::vector<Blocks::PosePrior>>(records_).at(position),
                             firstRow, state, *this, callback);
    case Blocks::AbsolutePositionPrior::kCode:
      return evaluateKind<T>(
          std::get<std::vector<Blocks::AbsolutePositionPrior>>(records_).at(position), firstRow,
          state, *this, callback);
    case Blocks::ImuFactor::kCode:
      return evaluateKind<T>(std::get<std::vector<Blocks::ImuFactor>>(records_).at(position),
                             firstRow, state, *this, callback);
    case RecoveredImuBlock::kCode:
      return evaluateKind<T>(std::get<std::vector<RecoveredImuBlock>>(records_).at(position),
                             firstRow, state, *this, callback);
    case Blocks::VioFactor::kCode:
      return evaluateKind<T>(std::get<std::vector<Blocks::VioFactor>>(records_).at(position),
                             firstRow, state, *this, callback);
    case static_cast<int32_t>(ResidualKind::MapPrior):
      return evaluateMapPrior<T>(mapPrior_, mapPriorMinimum_, mapPriorVariables_, firstRow, state, callback);
    default:
      util::throwInternalError(85);
  }
}

template float ResidualBlockStore::evaluateBlock<float>(
    size_t, int32_t, const double *, OptimizationProblem<float>::ResidualBlockCallback *,
    BlockCost) const;
template double ResidualBlockStore::evaluateBlock<double>(
    size_t, int32_t, const double *, OptimizationProblem<double>::ResidualBlockCallback *,
    BlockCost) const;

}  // namespace aft
