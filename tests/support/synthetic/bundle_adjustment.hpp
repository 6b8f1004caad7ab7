// A synthetic bundle adjustment for the factor-graph solver's tests and
// benchmarks: pinhole key frames (position and orientation, the first key
// frame and the second one's position held fixed against the gauge freedom)
// looking at a cloud of points, pixel noise, a few gross outliers and a Huber
// loss. The problem keeps the poses and eliminates the points, and is solved
// either by the solver (BundleAdjustmentProblem) or by Ceres on the same
// residuals (solveWithCeres). Costs use the ½·Σρ(|r|²) convention of both.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "util/solver/optimization_problem.hpp"
#include "util/solver/variable_record.hpp"

namespace synthetic {

struct BundleObservation {
  int frame = 0;
  int point = 0;
  Eigen::Vector2d pixel = Eigen::Vector2d::Zero();
};

// Variable values, stored like a caller's map slice.
struct BundleVariables {
  std::vector<Eigen::Vector3d> positions;
  // Camera-to-world orientations, (x, y, z, w).
  std::vector<Eigen::Vector4d> orientations;
  std::vector<Eigen::Vector3d> points;
};

struct BundleScene {
  double fx = 500, fy = 500, cx = 320, cy = 240;
  // Huber threshold in pixels.
  double huber = 2;
  std::vector<BundleObservation> observations;
  BundleVariables truth;
  // The truth perturbed: the starting point of a solve.
  BundleVariables start;
};

struct BundleSceneOptions {
  int frames = 10;
  int points = 300;
  double noisePixels = 1;
  // Share of observations moved by 20 to 40 pixels.
  double outlierFraction = 0.02;
  unsigned seed = 7;
};

BundleScene makeBundleScene(const BundleSceneOptions &options = {});

// The unweighted residual of one observation: projection minus pixel.
Eigen::Vector2d bundleResidual(const BundleScene &scene, const BundleObservation &observation,
                               const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                               const Eigen::Vector3d &point);

// The scene's problem over `variables` (not owned; they are optimised in
// place). Residual rows are 2 per observation in observation order; each goes
// through the robust Jacobian sinks.
template <typename T>
class BundleAdjustmentProblem final : public aft::OptimizationProblem<T> {
 public:
  using Vector = typename aft::OptimizationProblem<T>::Vector;

  BundleAdjustmentProblem(const BundleScene &scene, BundleVariables &variables);

  int32_t residualDimension() const override;
  int32_t stateDimension() const override { return stateDimension_; }
  int32_t tangentDimension() const override { return tangentDimension_; }
  T evaluate(Eigen::VectorXd &state,
             typename aft::OptimizationProblem<T>::ResidualBlockCallback *callback) override;
  bool applyStep(const Eigen::VectorXd &state, const Vector &step) override;
  const aft::VariableLayout &variableLayout() const override { return layout_; }

  // Records of the variables, for the finite-difference checks.
  const aft::VariableRecord &positionRecord(int frame) const { return positions_[frame]; }
  const aft::VariableRecord &orientationRecord(int frame) const { return orientations_[frame]; }
  const aft::VariableRecord &pointRecord(int point) const { return points_[point]; }

 private:
  const BundleScene &scene_;
  BundleVariables &variables_;
  std::vector<aft::VariableRecord> positions_, orientations_, points_;
  aft::VariableLayout layout_;
  int32_t stateDimension_ = 0;
  int32_t tangentDimension_ = 0;
  std::vector<Eigen::Matrix3d> worldToCamera_;
};

extern template class BundleAdjustmentProblem<float>;
extern template class BundleAdjustmentProblem<double>;

struct CeresBundleResult {
  double initialCost = 0;
  double finalCost = 0;
  int iterations = 0;
  bool usable = false;
  // Ceres's own time for the solve, without building its problem.
  double solverSeconds = 0;
};

// Solves the same residuals with Ceres (Levenberg-Marquardt, DENSE_SCHUR,
// points eliminated first, quaternion manifold, the same Huber loss, one
// thread), in place on `variables`.
CeresBundleResult solveWithCeres(const BundleScene &scene, BundleVariables &variables,
                                 int maxIterations = 100);

}  // namespace synthetic
