// The Ceres side of the synthetic bundle adjustment, in a unit of its own to
// keep the automatic differentiation out of the solver-side unit.
#include "synthetic/bundle_adjustment.hpp"

#include <ceres/ceres.h>

#include <Eigen/Geometry>

namespace synthetic {
namespace {

// Maps a world point into a frame's camera and returns the projection minus the measured pixel (u,
// v). With fx = 500, cx = 320 and a camera-frame point with x = 0.2 and z = 2, the predicted
// column is 500 * 0.2 / 2 + 320 = 370.
struct Reprojection {
  double fx, fy, cx, cy, u, v;

  template <typename S>
  bool operator()(const S *position, const S *orientation, const S *point, S *residual) const {
    // Eigen's constructor takes w first while the stored order is (x, y, z, w), hence index 3 in
    // front.
    const Eigen::Quaternion<S> q(orientation[3], orientation[0], orientation[1], orientation[2]);
    const Eigen::Matrix<S, 3, 1> d(point[0] - position[0], point[1] - position[1],
                                   point[2] - position[2]);
    // The conjugate inverts the camera-to-world rotation only for a unit quaternion, which the
    // manifold set in solveWithCeres preserves during the steps.
    const Eigen::Matrix<S, 3, 1> c = q.conjugate() * d;
    residual[0] = fx * c.x() / c.z() + cx - u;
    residual[1] = fy * c.y() / c.z() + cy - v;
    return true;
  }
};

}  // namespace

// Ceres works directly on the vectors' storage, so `variables` must not be resized while the
// problem exists, and the solution ends up there without a copy back.
CeresBundleResult solveWithCeres(const BundleScene &scene, BundleVariables &variables,
                                 int maxIterations) {
  // The threshold applies to the residual norm, not its square. At 2 pixels, a residual of norm 5
  // costs (2 * 2 * 5 - 4) / 2 = 8 instead of 12.5.
  ceres::HuberLoss loss(scene.huber);
  ceres::EigenQuaternionManifold manifold;
  ceres::Problem::Options problemOptions;
  // One loss and one manifold on the stack serve all blocks. By default the problem would delete
  // them; declared before it, they also outlive it. The cost functions allocated below do pass to
  // the problem.
  problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  problemOptions.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problemOptions);
  for (const BundleObservation &o : scene.observations) {
    // The sizes after the type are residual 2, position 3, orientation 4 and point 3, in the order
    // of the functor's arguments and of the pointers below.
    auto *cost = new ceres::AutoDiffCostFunction<Reprojection, 2, 3, 4, 3>(
        new Reprojection{scene.fx, scene.fy, scene.cx, scene.cy, o.pixel.x(), o.pixel.y()});
    problem.AddResidualBlock(cost, &loss, variables.positions[o.frame].data(),
                             variables.orientations[o.frame].data(),
                             variables.points[o.point].data());
  }
  // The lower group is eliminated first. Points may share group 0 because no residual involves two
  // of them, as the Schur elimination requires.
  auto ordering = std::make_shared<ceres::ParameterBlockOrdering>();
  for (size_t k = 0; k < variables.positions.size(); ++k) {
    double *position = variables.positions[k].data();
    double *orientation = variables.orientations[k].data();
    // A frame without observations was never added, and setting its manifold would abort. Position
    // and orientation enter together, so testing one is enough.
    if (!problem.HasParameterBlock(position)) continue;
    problem.SetManifold(orientation, &manifold);
    // The first pose fixes rotation and translation of the whole scene, the distance to the second
    // position its scale.
    if (k < 2) problem.SetParameterBlockConstant(position);
    if (k < 1) problem.SetParameterBlockConstant(orientation);
    ordering->AddElementToGroup(position, 1);
    ordering->AddElementToGroup(orientation, 1);
  }
  for (Eigen::Vector3d &point : variables.points)
    if (problem.HasParameterBlock(point.data())) ordering->AddElementToGroup(point.data(), 0);

  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_SCHUR;
  options.minimizer_type = ceres::TRUST_REGION;
  options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  options.linear_solver_ordering = ordering;
  options.max_num_iterations = maxIterations;
  // Far below Ceres's defaults, so that the solve ends close to the minimum and its cost can serve
  // for comparison.
  options.function_tolerance = 1e-12;
  options.gradient_tolerance = 1e-14;
  options.parameter_tolerance = 1e-12;
  options.num_threads = 1;
  options.logging_type = ceres::SILENT;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  CeresBundleResult result;
  result.initialCost = summary.initial_cost;
  result.finalCost = summary.final_cost;
  // Rejected Levenberg-Marquardt steps count too, since each costs a linear solve.
  result.iterations = summary.num_successful_steps + summary.num_unsuccessful_steps;
  result.usable = summary.IsSolutionUsable();
  result.solverSeconds = summary.total_time_in_seconds;
  return result;
}

}  // namespace synthetic
