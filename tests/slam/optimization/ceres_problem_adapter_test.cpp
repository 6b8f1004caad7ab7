/*
 * Runs the Ceres-backed problem adapter on small problems whose answers can be worked out by hand,
 * and checks costs, Jacobians, solve statuses and the choice of linear solver. A typical test
 * registers variables as raw pointers to its own locals, adds residuals that name the same
 * pointers, then solves or evaluates. Solved values are read back from those locals, so the locals
 * are both the starting point and the result. Tests that reuse one adapter for several problems
 * reset it before registering new locals.
 */
#include "slam/optimization/ceres_problem_adapter.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map_prior.hpp"
#include "slam/optimization/projection_terms.hpp"
#include "slam/residuals/linear_prior.hpp"
#include "slam/residuals/pose_graph_constraint.hpp"
#include "slam/residuals/reprojection_error.hpp"
#include "slam/residuals/residual_weights.hpp"

namespace ceres_problem_adapter_test {
namespace {

using Kinds = slam::ProblemAdapter::ResidualBlock;
using slam::ProblemAdapter;

// The second field stays null, so the address of the values is the only thing that ties a residual
// to a registered variable.
slam::BlockHandle block(double *values) { return slam::BlockHandle{values, nullptr}; }

// Gives the residual weight * (x - mean), hence a cost of 0.5 * weight² * |x - mean|². With weight
// 1 and a distance of 1e6 that is 5e11.
Kinds::LinearPrior3 prior3(double *values, const Eigen::Vector3d &mean, float weight = 1.0f) {
  Kinds::LinearPrior3 record;
  record.value = mean;
  record.matrix = weight * Eigen::Matrix3f::Identity();
  record.blocks = {block(values)};
  return record;
}

// A tiny bundle: two key frames (the first fixed), one fixed camera at the
// body origin and points seen by both.
struct Bundle {
  Eigen::Vector3d p[2] = {Eigen::Vector3d::Zero(), Eigen::Vector3d(0.5, 0, 0)};
  // Quaternions are stored with the scalar part last, so (0, 0, 0, 1) is the identity.
  Eigen::Vector4d q[2] = {Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector4d(0, 0, 0, 1)};
  Eigen::Vector3d cameraPosition = Eigen::Vector3d::Zero();
  Eigen::Vector4d cameraOrientation = Eigen::Vector4d(0, 0, 0, 1);
  // Starting values handed to the adapter; a solve with free points overwrites them. The
  // measurements come from truePoints instead.
  std::vector<Eigen::Vector3d> points;
  std::vector<Eigen::Vector3d> truePoints;

  Bundle() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int i = 0; i < 12; ++i) {
      // Depth lies between 3 and 5, so the points stay in front of both key frames and the
      // division by z in build() is well conditioned.
      truePoints.emplace_back(u(rng), u(rng), 4 + u(rng));
      points.push_back(truePoints.back() + 0.05 * Eigen::Vector3d(u(rng), u(rng), u(rng)));
    }
  }

  // Resets first, so it also works on an adapter that already holds a problem. Variables are
  // registered before the residuals that refer to them. The adapter receives the addresses of the
  // vector elements, so points must not grow or be reallocated while the problem is in use.
  void build(ProblemAdapter &adapter, bool pointsFixed) {
    adapter.reset();
    for (int k = 0; k < 2; ++k) {
      // The two flags fix position and orientation separately; holding the first key frame fixed
      // removes the freedom to move the whole scene.
      adapter.addPoseVariable({p[k].data(), q[k].data(), k == 0, k == 0});
    }
    adapter.addCameraVariable(
        {cameraPosition.data(), cameraOrientation.data(), nullptr, 0, true, true, true});
    for (Eigen::Vector3d &X : points) adapter.addPointVariable({X.data(), pointsFixed});
    for (std::size_t i = 0; i < points.size(); ++i) {
      for (int k = 0; k < 2; ++k) {
        Kinds::ReprojectionError record;
        // Uses the true offset of frame k rather than p[k], so a test may displace p[1] before
        // building and the measurements still describe the true scene. A point at (0.2, 0, 4) is
        // measured at x = 0.05 in frame 0 and x = -0.075 in frame 1.
        const Eigen::Vector3d c = truePoints[i] - Eigen::Vector3d(k * 0.5, 0, 0);
        record.measurement = (c.head<2>() / c.z()).cast<float>();
        // An error of 0.01 on the normalised image plane becomes a residual of 1.
        record.sqrtInformation = 100.0f * Eigen::Matrix2f::Identity();
        record.blocks = {block(p[k].data()), block(q[k].data()), block(points[i].data()),
                         block(cameraPosition.data()), block(cameraOrientation.data())};
        adapter.addReprojectionError(record);
      }
    }
    adapter.finishProblem();
  }
};

std::unique_ptr<slam::CeresProblemAdapter> makeAdapter(bool holdHeight = false) {
  odometry::Parameters parameters;
  parameters.slam.holdKeyframeHeight = holdHeight;
  return slam::createCeresProblemAdapter(parameters);
}

// Starts from a displaced second pose and disturbed points and expects the true scene back. The
// measurements are exact up to float rounding, which is why the final cost can be required to be
// almost zero.
TEST(CeresProblemAdapter, BundleConvergesWithDenseSchur) {
  auto adapter = makeAdapter();
  Bundle bundle;
  bundle.p[1] += Eigen::Vector3d(0.02, -0.01, 0.03);
  bundle.build(*adapter, false);
  // The second pose is free: the scale stays open, so pin it with a prior.
  adapter->addVector3Prior(prior3(bundle.p[1].data(), Eigen::Vector3d(0.5, 0, 0), 1000.0f));
  EXPECT_EQ(adapter->solve(50, 1e-4), ProblemAdapter::SOLVE_IMPROVED);
  adapter->evaluateAfterSolve();
  const slam::CeresProblemAdapter::SolveReport &report = adapter->lastSolveReport();
  EXPECT_TRUE(report.denseSchur);
  EXPECT_LT(report.finalCost, 1e-8);
  EXPECT_LT((bundle.p[1] - Eigen::Vector3d(0.5, 0, 0)).norm(), 1e-5);
  for (std::size_t i = 0; i < bundle.points.size(); ++i) {
    EXPECT_LT((bundle.points[i] - bundle.truePoints[i]).norm(), 1e-4) << i;
  }
  EXPECT_NEAR(bundle.q[1].norm(), 1.0, 1e-12);
}

TEST(CeresProblemAdapter, LinearSolverFollowsTheStructure) {
  struct Case {
    bool pointsFixed;
    bool variableVelocityBias;
    bool denseSchur;
  };
  // Dense Schur is expected only when the points are variable and the velocity and bias block is
  // fixed. One adapter runs the three cases in turn, so the choice must follow the current problem
  // and not the previous one.
  const Case cases[] = {{false, false, true}, {true, false, false}, {false, true, false}};
  auto adapter = makeAdapter();
  for (const Case &c : cases) {
    Bundle bundle;
    Eigen::Matrix<double, 9, 1> velocityBias = Eigen::Matrix<double, 9, 1>::Zero();
    bundle.build(*adapter, c.pointsFixed);
    adapter->addVelocityBiasVariable({velocityBias.data(), !c.variableVelocityBias}, false);
    Kinds::VelocityBiasPrior prior;
    prior.blocks = {block(velocityBias.data())};
    adapter->addVelocityBiasPrior(prior);
    // Two iterations are enough, since only the solver choice in the report is checked.
    adapter->solve(2, 0.0);
    EXPECT_EQ(adapter->lastSolveReport().denseSchur, c.denseSchur)
        << c.pointsFixed << c.variableVelocityBias;
  }
}

TEST(CeresProblemAdapter, InitialDampingSetsTheTrustRegion) {
  auto adapter = makeAdapter();
  // Pairs of damping and expected radius. The radius is the reciprocal of the damping, so 0.5
  // gives 2. Zero and 1e-30 would exceed the limit and give 1e16, and a negative damping selects
  // 1e4, the Ceres default.
  const std::pair<double, double> cases[] = {{0.5, 2.0}, {0.0, 1e16}, {-1.0, 1e4}, {1e-30, 1e16}};
  for (const auto &c : cases) {
    Eigen::Vector3d x(1, 2, 3);
    adapter->reset();
    adapter->addPointVariable({x.data(), false});
    adapter->addVector3Prior(prior3(x.data(), Eigen::Vector3d::Zero()));
    EXPECT_NE(adapter->solve(3, c.first), ProblemAdapter::SOLVE_FAILED) << c.first;
    EXPECT_EQ(adapter->lastSolveReport().initialTrustRegionRadius, c.second) << c.first;
    // This is the limit passed to solve(), not the number of iterations used.
    EXPECT_EQ(adapter->lastSolveReport().maxIterations, 3);
  }
}

TEST(CeresProblemAdapter, SolveStatus) {
  auto adapter = makeAdapter();
  // Already at the optimum: the cost cannot improve.
  Eigen::Vector3d x(1, 2, 3);
  adapter->addPointVariable({x.data(), false});
  adapter->addVector3Prior(prior3(x.data(), x));
  EXPECT_EQ(adapter->solve(10, 0.0), ProblemAdapter::SOLVE_NOT_IMPROVED);

  // A cost above 1e10 that no variable can lower.
  adapter->reset();
  Eigen::Vector3d fixed(0, 0, 0), free(1, 1, 1);
  adapter->addPointVariable({fixed.data(), true});
  adapter->addPointVariable({free.data(), false});
  // The residual of 1e6 on a fixed point leaves a constant cost of 5e11, far above the threshold.
  adapter->addVector3Prior(prior3(fixed.data(), Eigen::Vector3d(1e6, 0, 0), 1.0f));
  // The free point can still lower its own cost from 1.5 to 0, so the failure must come from the
  // size of the final cost and not from a lack of progress.
  adapter->addVector3Prior(prior3(free.data(), Eigen::Vector3d::Zero()));
  EXPECT_EQ(adapter->solve(10, 0.0), ProblemAdapter::SOLVE_FAILED);

  // A quaternion far off the unit sphere fails even when the solver
  // converges; one of moderate norm is normalised.
  for (const double scale : {1e-4, 2.0}) {
    adapter->reset();
    Eigen::Vector3d p(0, 0, 0);
    // No residual uses q, so the cost gives no reason to change its length; the outcome depends on
    // how the adapter treats a norm of 1e-4 or 2.
    Eigen::Vector4d q = scale * Eigen::Vector4d(0, 0, 0, 1);
    adapter->addPoseVariable({p.data(), q.data(), false, false});
    adapter->addVector3Prior(prior3(p.data(), Eigen::Vector3d(1, 0, 0)));
    const int status = adapter->solve(10, 0.0);
    if (scale < 1) {
      EXPECT_EQ(status, ProblemAdapter::SOLVE_FAILED);
    } else {
      EXPECT_EQ(status, ProblemAdapter::SOLVE_IMPROVED);
      EXPECT_NEAR(q.norm(), 1.0, 1e-12);
    }
  }
}

// Both calls must throw, and ADD_FAILURE catches a normal return. The message is compared in full,
// so a change to its text has to be made here too.
TEST(CeresProblemAdapter, UnsupportedOperationsAreInternalErrors) {
  auto adapter = makeAdapter();
  slam::MapPrior prior;
  try {
    adapter->addMapPrior(prior, {});
    ADD_FAILURE();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Quorvex error: x:354");
  }
  try {
    adapter->marginalize({nullptr}, 1.0, prior);
    ADD_FAILURE();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Quorvex error: x:414");
  }
}

TEST(CeresProblemAdapter, ResetLeavesAnEmptyProblem) {
  auto adapter = makeAdapter();
  Bundle bundle;
  bundle.build(*adapter, false);
  adapter->reset();
  // The second call checks that resetting an already empty problem is harmless.
  adapter->reset();
  Eigen::MatrixXd jacobian;
  Eigen::VectorXd residuals;
  EXPECT_EQ(adapter->evaluateJacobian(&jacobian, &residuals, nullptr, nullptr), 0.0);
  EXPECT_EQ(jacobian.size(), 0);
  EXPECT_EQ(residuals.size(), 0);
  // The same blocks can be registered again.
  bundle.build(*adapter, false);
  // Null outputs are allowed when only the cost is wanted. It is positive here because the
  // starting points are off their true positions.
  EXPECT_GT(adapter->evaluateJacobian(nullptr, nullptr, nullptr, nullptr), 0.0);
}

TEST(CeresProblemAdapter, EvaluateJacobianOverTheVariableBlocks) {
  auto adapter = makeAdapter();
  Eigen::Vector3d fixed(1, 1, 1), x(1, 2, 3);
  Eigen::Vector4d q(0, 0, 0, 1);
  Eigen::Vector3d p(0, 0, 0);
  adapter->addPointVariable({fixed.data(), true});
  adapter->addPointVariable({x.data(), false});
  adapter->addPoseVariable({p.data(), q.data(), true, false});
  // A non-symmetric matrix shows the row-major fill.
  Kinds::LinearPrior3 record = prior3(x.data(), Eigen::Vector3d(0.5, 0, 0));
  // With x - value = (0.5, 2, 3) the residual is (4.5, 6, 12). A transposed matrix would give
  // different numbers and move the 2 in the Jacobian.
  record.matrix << 1, 2, 0, 0, 3, 0, 0, 0, 4;
  adapter->addVector3Prior(record);
  // A prior on a fixed point still adds three rows and its cost, but no columns.
  adapter->addVector3Prior(prior3(fixed.data(), Eigen::Vector3d::Zero()));
  Kinds::LinearPrior4 orientation;
  orientation.value = Eigen::Vector4d(0, 0, 0, 1);
  orientation.matrix = 2.0f * Eigen::Matrix4f::Identity();
  orientation.blocks = {block(q.data())};
  adapter->addVector4Prior(orientation);

  Eigen::MatrixXd J, JtJ;
  Eigen::VectorXd r, g;
  const double cost = adapter->evaluateJacobian(&J, &r, &JtJ, &g);
  const Eigen::Vector3d rx = record.matrix.cast<double>() * (x - record.value);
  // Rows follow the order in which the residuals were added: 3 for x, 3 for the fixed point and 4
  // for the quaternion. The quaternion is at its mean, so the cost is 0.5 * (200.25 + 3) =
  // 101.625.
  ASSERT_EQ(r.size(), 10);
  EXPECT_TRUE(r.head<3>().isApprox(rx));
  EXPECT_TRUE(r.segment<3>(3).isApprox(fixed));
  EXPECT_NEAR(cost, 0.5 * r.squaredNorm(), 1e-12);
  // Columns: x (3), then q's tangent (3); the fixed point and position have
  // none.
  ASSERT_EQ(J.rows(), 10);
  ASSERT_EQ(J.cols(), 6);
  const Eigen::Matrix3d Jx = J.topLeftCorner(3, 3);
  EXPECT_TRUE(Jx.isApprox(record.matrix.cast<double>()));
  EXPECT_TRUE(J.block(3, 0, 6, 3).isZero());
  EXPECT_TRUE(JtJ.isApprox(J.transpose() * J));
  // The vector is the negative gradient, the right-hand side of the normal equations JtJ * dx = g.
  EXPECT_TRUE(g.isApprox(-J.transpose() * r));
}

TEST(CeresProblemAdapter, ResidualBlockCostIgnoresTheLossAndReportsFailures) {
  auto adapter = makeAdapter();
  odometry::Parameters parameters;
  const double huber = slam::ResidualWeights(parameters).huberThreshold;
  Bundle bundle;
  bundle.build(*adapter, false);
  Kinds::ReprojectionError record;
  record.measurement = Eigen::Vector2f(5.0f, 0.0f);  // far off
  record.sqrtInformation = 100.0f * Eigen::Matrix2f::Identity();
  record.blocks = {block(bundle.p[0].data()), block(bundle.q[0].data()),
                   block(bundle.points[0].data()), block(bundle.cameraPosition.data()),
                   block(bundle.cameraOrientation.data())};
  const slam::ResidualBlockHandle handle = adapter->addReprojectionError(record);
  const Eigen::Vector3d &X = bundle.points[0];
  // The first key frame and the camera both sit at the origin with identity rotation, so the
  // point's own coordinates are already camera coordinates.
  const Eigen::Vector2d r = 100.0 * (X.head<2>() / X.z() - Eigen::Vector2d(5, 0));
  // Makes sure a Huber loss would be visible. At ten times the threshold h it would give 9.5h²
  // instead of the plain 50h².
  ASSERT_GT(r.norm(), 10 * huber);
  EXPECT_NEAR(adapter->residualBlockCost(handle), 0.5 * r.squaredNorm(), 1e-9 * r.squaredNorm());

  // A projection that refuses: +∞.
  const slam::optimization::ProjectionCallback refusing =
      [](const Eigen::Vector2d &, const double *, Eigen::Vector2d &, Eigen::Matrix2d *, double *) {
        return false;
      };
  Eigen::Vector3d intrinsics(1, 0, 0);
  // Registers the same camera pose addresses again, this time with three variable intrinsics.
  adapter->addCameraVariable({bundle.cameraPosition.data(), bundle.cameraOrientation.data(),
                              intrinsics.data(), 3, true, true, false});
  Kinds::VariableCameraReprojectionError camera;
  camera.intrinsicCount = 3;
  // The record keeps a pointer to the callback, so the callback has to outlive every evaluation
  // that uses the record.
  camera.projection = &refusing;
  camera.blocks = {block(bundle.p[0].data()),
                   block(bundle.q[0].data()),
                   block(bundle.points[0].data()),
                   block(bundle.cameraPosition.data()),
                   block(bundle.cameraOrientation.data()),
                   block(intrinsics.data())};
  EXPECT_EQ(adapter->residualBlockCost(adapter->addVariableCameraReprojectionError(camera)),
            std::numeric_limits<double>::infinity());
  // One block that cannot be evaluated makes the total cost infinite, although the other residuals
  // are finite.
  EXPECT_EQ(adapter->evaluateJacobian(nullptr, nullptr, nullptr, nullptr),
            std::numeric_limits<double>::infinity());
}

TEST(CeresProblemAdapter, HeldHeightsKeepZ) {
  auto adapter = makeAdapter(true);
  Eigen::Vector3d p(0, 0, 2), cameraPosition(0, 0, 0.5);
  Eigen::Vector4d q(0, 0, 0, 1), cameraOrientation(0, 0, 0, 1);
  adapter->addPoseVariable({p.data(), q.data(), false, true});
  adapter->addCameraVariable(
      {cameraPosition.data(), cameraOrientation.data(), nullptr, 0, false, true, true});
  adapter->addVector3Prior(prior3(p.data(), Eigen::Vector3d(1, 1, 5)));
  adapter->addVector3Prior(prior3(cameraPosition.data(), Eigen::Vector3d(0, 0, 1)));
  Eigen::MatrixXd J;
  adapter->evaluateJacobian(&J, nullptr, nullptr, nullptr);
  // The key frame position loses its z column, while the camera position keeps three columns
  // because the height setting does not apply to it.
  EXPECT_EQ(J.cols(), 2 + 3);
  EXPECT_EQ(adapter->solve(20, 0.0), ProblemAdapter::SOLVE_IMPROVED);
  EXPECT_NEAR(p.x(), 1.0, 1e-6);
  EXPECT_NEAR(p.y(), 1.0, 1e-6);
  // The prior pulls z towards 5, yet the value must stay exactly 2, hence the comparison without
  // tolerance. The cost still falls, from 5.625 to 4.5, so the solve counts as improved.
  EXPECT_EQ(p.z(), 2.0);
  EXPECT_NEAR(cameraPosition.z(), 1.0, 1e-6);
}

TEST(CeresProblemAdapter, RobustWeightStaysInItsBounds) {
  auto adapter = makeAdapter();
  Eigen::Vector3d pa(0, 0, 0), pb(3, 0, 0);
  Eigen::Vector4d qa(0, 0, 0, 1), qb(0, 0, 0, 1);
  // |r|² = 4: the cost 4w² + (1 − w)²λ² is least at w = λ²/(4 + λ²); with a
  // matching constraint (r = 0) at the upper bound.
  const std::pair<Eigen::Vector3d, float> cases[] = {{Eigen::Vector3d(-1, 0, 0), 0.5f},
                                                     {Eigen::Vector3d(-1, 0, 0), 1000.0f},
                                                     {Eigen::Vector3d(-3, 0, 0), 10.0f}};
  // Both poses are fixed, so the weight is the only unknown. The relative translation is pa - pb =
  // (-3, 0, 0), which makes the third case match exactly. For a penalty of 0.5 the expected weight
  // is 0.25 / 4.25, about 0.059.
  for (const auto &c : cases) {
    double weight = 0.5;
    adapter->reset();
    adapter->addPoseVariable({pa.data(), qa.data(), true, true});
    adapter->addPoseVariable({pb.data(), qb.data(), true, true});
    Kinds::RobustPoseGraphConstraint record;
    record.translation = c.first;
    record.weightPenalty = c.second;
    record.blocks = {block(pa.data()), block(qa.data()), block(pb.data()), block(qb.data()),
                     block(&weight)};
    adapter->addRobustPoseGraphConstraint(record);
    adapter->solve(50, 0.0);
    const double l2 = double(c.second) * c.second;
    const double expected = c.first.x() == -3 ? 1.0 : l2 / (4 + l2);
    EXPECT_NEAR(weight, expected, 1e-6) << c.second;
    EXPECT_GE(weight, 0.0);
    EXPECT_LE(weight, 1.0);
  }
}

TEST(CeresProblemAdapter, IntrinsicsAndVelocityBiasPriors) {
  auto adapter = makeAdapter();
  odometry::Parameters parameters;
  const slam::ResidualWeights weights(parameters);
  Eigen::Vector4d intrinsics(2, 3, 4, 5);
  Eigen::Matrix<double, 9, 1> velocityBias;
  velocityBias << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  Eigen::Vector3d cameraPosition(0, 0, 0);
  Eigen::Vector4d cameraOrientation(0, 0, 0, 1);
  adapter->addCameraVariable(
      {cameraPosition.data(), cameraOrientation.data(), intrinsics.data(), 4, true, true, false});
  adapter->addVelocityBiasVariable({velocityBias.data(), false}, false);
  // The third value is the number of leading intrinsics whose prior mean is 1; the rest have mean
  // 0. So (2, 3, 4, 5) with weight 0.5 gives the residual (0.5, 1, 2, 2.5).
  adapter->addIntrinsicsPrior({0.5f, 4, 2, intrinsics.data()});
  Kinds::VelocityBiasPrior prior;
  // Only the first three entries are then penalised. The other six still take up rows, with
  // residual zero, so the block keeps its nine rows.
  prior.velocityOnly = 1;
  prior.blocks = {block(velocityBias.data())};
  adapter->addVelocityBiasPrior(prior);
  Eigen::VectorXd r;
  adapter->evaluateJacobian(nullptr, &r, nullptr, nullptr);
  ASSERT_EQ(r.size(), 4 + 9);
  EXPECT_TRUE(r.head<4>().isApprox(0.5 * Eigen::Vector4d(1, 2, 4, 5)));
  Eigen::Matrix<double, 9, 1> expected = Eigen::Matrix<double, 9, 1>::Zero();
  expected.head<3>() = double(weights.velocityOnlyWeight) * velocityBias.head<3>();
  EXPECT_TRUE(r.tail<9>().isApprox(expected));
}

}  // namespace
}  // namespace ceres_problem_adapter_test
