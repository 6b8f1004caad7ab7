/*
 * Forwards the solver's evaluate and applyStep calls to the bound problem and offers a dense
 * debugging view of it. The debugging path zeroes the requested outputs, lets the derived engine
 * export its reduced system, then evaluates the problem once more with a sink that copies residual
 * and Jacobian blocks into place. Everything except the default export needs a problem bound
 * beforehand.
 */
#include "aft/solver/optimizer_base.hpp"

#include "util/logging.hpp"

namespace aft {

template <typename T>
typename OptimizerBase<T>::Problem &OptimizerBase<T>::requireProblem() const {
  QUORVEX_ASSERT(problem != nullptr);
  return *problem;
}

template <typename T>
T OptimizerBase<T>::evaluate(Eigen::VectorXd &state, bool buildSystem) {
  return evaluateProblem(requireProblem(), state, buildSystem);
}

template <typename T>
bool OptimizerBase<T>::applyStep(const Eigen::VectorXd &state, const Vector &step) {
  return requireProblem().applyStep(state, step);
}

template <typename T>
bool OptimizerBase<T>::exportLinearSystem(Eigen::VectorXd &, Eigen::VectorXd &, Problem &,
                                          Eigen::MatrixXd *) {
  return false;
}

namespace {

// Copies each residual block and its Jacobian blocks into the dense outputs.
template <typename T>
class DebugEvaluator final : public OptimizationProblem<T>::ResidualBlockCallback {
 public:
  DebugEvaluator(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals)
      : jacobian_(jacobian), residuals_(residuals) {}

  void beginBlock(const ResidualView<T> &residual) override {
    values_ = residual.values;
    dimension_ = residual.dimension;
    // Kept for the Jacobian blocks that follow, which carry no row of their own; it is therefore
    // set before the early return for absent residuals.
    rowOffset_ = residual.firstRow;
    if (!residuals_) return;
    QUORVEX_ASSERT(rowOffset_ >= 0 && rowOffset_ + dimension_ <= residuals_->size());
    for (int64_t i = 0; i < dimension_; ++i)
      (*residuals_)(rowOffset_ + i) = static_cast<double>(values_[i]);
  }

  void addJacobianBlock(const JacobianBlock<T> &block) override {
    if (!jacobian_) return;
    QUORVEX_ASSERT(rowOffset_ >= 0 && block.tangentOffset >= 0 &&
                   rowOffset_ + block.rows <= jacobian_->rows() &&
                   block.tangentOffset + block.cols <= jacobian_->cols());
    // Block data is read row by row: in a 2 x 3 block, element (1, 2) is data[5]. Values are
    // assigned, not summed, so a later block at the same place replaces the earlier one.
    for (int64_t i = 0; i < block.rows; ++i)
      for (int64_t j = 0; j < block.cols; ++j)
        (*jacobian_)(rowOffset_ + i, block.tangentOffset + j) =
            static_cast<double>(block.data[i * block.cols + j]);
  }

  void endBlock() override {}
  // Hessian and gradient contributions have no place in the dense Jacobian or residuals, so they
  // are dropped.
  void addHessianBlock(int32_t, int32_t, const T *, int64_t, int64_t) override {}
  void addGradientBlock(int32_t, const T *, int64_t) override {}

 private:
  Eigen::MatrixXd *jacobian_;
  Eigen::VectorXd *residuals_;
  const T *values_ = nullptr;
  int64_t dimension_ = 0;
  int32_t rowOffset_ = -1;
};

}  // namespace

template <typename T>
double OptimizerBase<T>::debugEvaluate(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
                                       Eigen::MatrixXd *reducedMatrix,
                                       Eigen::VectorXd *rightHandSide) {
  Problem &bound = requireProblem();
  const int32_t n = bound.stateDimension();
  const int32_t m = bound.tangentDimension();
  const int32_t k = bound.residualDimension();
  Eigen::VectorXd state = Eigen::VectorXd::Zero(n);
  // Zeroing also sizes the outputs, and entries that no block writes stay zero.
  if (rightHandSide) rightHandSide->setZero(m);
  if (residuals) residuals->setZero(k);
  if (jacobian) jacobian->setZero(k, m);
  if (reducedMatrix || rightHandSide) {
    Eigen::VectorXd scratch;
    if (!rightHandSide) scratch.setZero(m);
    // The result is ignored: with an engine that exports nothing, the right-hand side stays at m
    // zeros and the reduced matrix keeps its previous contents.
    exportLinearSystem(state, rightHandSide ? *rightHandSide : scratch, bound, reducedMatrix);
  }
  DebugEvaluator<T> sink(jacobian, residuals);
  return static_cast<double>(bound.evaluate(state, &sink));
}

template class OptimizerBase<float>;
template class OptimizerBase<double>;

}  // namespace aft
