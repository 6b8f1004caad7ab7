/*
 * Runs damped least-squares steps on an LMProblem, one per iterate() call. Each call evaluates the
 * current cost, solves for a step under the present damping, applies it and evaluates again; the
 * step is kept if the cost did not rise, otherwise the old state is put back and the damping
 * grows. reset() must come first, since it sizes the shared vectors and sets the starting damping.
 */
#include "aft/solver/lm_solver.hpp"

#include <cmath>

namespace aft {
namespace {

// A cost the solver can use: not negative and finite. A NaN would otherwise
// pass every comparison below as an acceptance.
bool usableCost(double cost) { return cost >= 0 && std::isfinite(cost); }

template <typename T>
class LMSolverImpl final : public LMSolver<T> {
 public:
  using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

  // Only the address is kept, so the problem must outlive the solver.
  explicit LMSolverImpl(LMProblem<T> &problem) : problem_(&problem) {}

  void reset(int64_t stateSize, int64_t stepSize) override {
    if (step_.size() != stepSize) step_.resize(stepSize);
    if (state_.size() != stateSize) state_.resize(stateSize);
    if (trialState_.size() != stateSize) trialState_.resize(stateSize);
    // This overwrites the damping, so a value given to setLambda lasts only if it is set after
    // reset.
    damping_.lambda = damping_.initialLambda;
    damping_.rejections = 0;
    damping_.status = Running;
    relinearize_ = true;
  }

  void setLambda(T value) override { damping_.lambda = static_cast<double>(value); }

  LMIterationResult iterate() override {
    if (damping_.status == Stopped) return {Stopped, false, -1, -1};
    const double cost = static_cast<double>(problem_->evaluate(state_, relinearize_));
    if (!usableCost(cost)) {
      damping_.status = Failed;
      // Usable costs are never negative, so -1 marks a cost that was not obtained.
      return {Failed, false, -1, -1};
    }
    if (cost < damping_.minCost) {
      damping_.status = Converged;
      return {Converged, true, cost, -1};
    }
    // The float solver damps with λ rounded to single precision.
    const double d = static_cast<double>(static_cast<T>(damping_.lambda));
    problem_->setDamping(d);
    const bool solved = problem_->solve(step_);
    double newCost;
    if (solved) {
      problem_->applyStep(state_, step_);
      newCost = static_cast<double>(problem_->evaluate(trialState_, false));
      if (!usableCost(newCost)) {
        damping_.status = Failed;
        restore();
        return {Failed, false, cost, -1};
      }
      if (newCost < damping_.minCost) {
        damping_.status = Converged;
        return {Converged, true, cost, newCost};
      }
    } else {
      // An unsolved system counts as a rejected step: cost is at least minCost here, so its double
      // is larger, and update() raises the damping.
      newCost = cost + cost;
    }
    if (damping_.update(cost, newCost)) {
      relinearize_ = true;
      return {damping_.status, true, cost, newCost};
    }
    // The state is back where it was linearised, so the next call can reuse that linearisation
    // with more damping.
    relinearize_ = false;
    if (solved) restore();
    // Passes the damping this step used; update() has already raised the stored one.
    problem_->onStepRejected(d);
    return {damping_.status, false, cost, newCost};
  }

 private:
  // The damping schedule and the status it drives.
  struct Damping {
    double lambdaFactor = 10;
    double maxRejections = 10;
    double initialLambda = 0.01;
    double minCost = 1e-6;
    int32_t rejections = 0;
    double lambda = 0.01;
    int32_t status = NotStarted;

    // Accepts a new cost at or below the old one.
    bool update(double cost, double newCost) {
      if (newCost > cost) {
        ++rejections;
        lambda *= lambdaFactor;
        // From 0.01, the tenth rejection in a row stops at about 1e8. A zero lambda stops at once,
        // as multiplying cannot raise it.
        if (static_cast<double>(rejections) >= maxRejections || lambda == 0) status = Stopped;
        return false;
      }
      rejections = 0;
      lambda /= lambdaFactor;
      return true;
    }
  };

  // Applies a zero step to the saved state, which undoes the trial step.
  void restore() { problem_->applyStep(state_, Vector::Zero(step_.size())); }

  LMProblem<T> *problem_;
  Damping damping_;
  bool relinearize_ = true;
  Vector step_;
  Eigen::VectorXd state_;
  // Receives the values of the trial evaluation; not otherwise read.
  Eigen::VectorXd trialState_;
};

}  // namespace

template <typename T>
std::unique_ptr<LMSolver<T>> createLMSolver(LMProblem<T> &problem) {
  return std::make_unique<LMSolverImpl<T>>(problem);
}

template std::unique_ptr<LMSolver<float>> createLMSolver(LMProblem<float> &);
template std::unique_ptr<LMSolver<double>> createLMSolver(LMProblem<double> &);

}  // namespace aft
