// The factor-graph problem adapter: variable layout and block bookkeeping,
// every residual kind's Jacobian by finite differences, agreement with the
// Ceres adapter, solving, and marginalisation against a dense Schur
// complement.
#include "aft/problem/problem_adapter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include "aft/solver/marginal_prior.hpp"
#include "parameters/parameters.hpp"
#include "slam/optimization/ceres_problem_adapter.hpp"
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
#include "util/quaternion_algebra.hpp"

namespace problem_adapter_test {
namespace {

using Blocks = slam::ProblemAdapter::ResidualBlock;
using slam::ProblemAdapter;
using slam::ResidualBlockHandle;
using Vector9 = Eigen::Matrix<double, 9, 1>;

odometry::Parameters parametersFor(bool useFloat) {
  odometry::Parameters parameters;
  parameters.slam.singlePrecisionSolver = useFloat;
  return parameters;
}

void expectInternalError(const std::function<void()> &f) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error &e) {
    EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:")) << e.what();
  }
}

Eigen::Vector4d unitQuaternion(double x, double y, double z, double w) {
  return Eigen::Vector4d(x, y, z, w).normalized();
}

// Two key frames, a map point, a camera and a robust weight, stored where a
// map slice would keep them.
struct Scene {
  Eigen::Vector3d p1{0.1, -0.2, 0.3}, p2{0.6, 0.1, 0.2};
  Eigen::Vector4d q1 = unitQuaternion(0.05, -0.02, 0.1, 1);
  Eigen::Vector4d q2 = unitQuaternion(-0.03, 0.08, 0.2, 1);
  Vector9 vb1 = (Vector9() << 0.5, 0.1, -0.1, 0.01, -0.02, 0.01, 0.05, 0.02, -0.03).finished();
  Vector9 vb2 = (Vector9() << 0.45, 0.15, -0.05, 0.015, -0.01, 0.0, 0.04, 0.03, -0.02).finished();
  Eigen::Vector3d point{0.4, -0.3, 5.0};
  Eigen::Vector3d cameraPosition{0.02, -0.01, 0.03};
  Eigen::Vector4d cameraOrientation = unitQuaternion(0.01, 0.02, -0.01, 1);
  double robustWeight = 0.8;

  // Registration as the map optimiser does it; the camera's pose is free so
  // its Jacobians are checked too.
  void registerAll(ProblemAdapter &adapter, bool fixSecondOrientation = false) {
    adapter.addPoseVariable({p1.data(), q1.data(), false, false});
    adapter.addPoseVariable({p2.data(), q2.data(), false, fixSecondOrientation});
    adapter.addVelocityBiasVariable({vb1.data(), false}, false);
    adapter.addVelocityBiasVariable({vb2.data(), false}, false);
    adapter.addCameraVariable(
        {cameraPosition.data(), cameraOrientation.data(), nullptr, 0, false, false, true});
    adapter.addPointVariable({point.data(), false});
  }

  // Free variables in tangent-layout order with their tangent offsets, for
  // the finite differences.
  std::vector<std::pair<double *, bool>> variablesInLayoutOrder() {
    return {{p1.data(), false},          {q1.data(), true},
            {p2.data(), false},          {q2.data(), true},
            {cameraPosition.data(), false}, {cameraOrientation.data(), true},
            {vb1.data(), false},         {vb2.data(), false},
            {point.data(), false}};
  }
};

template <typename Kind>
void setBlocks(Kind &record, std::initializer_list<double *> values) {
  size_t i = 0;
  for (double *v : values) record.blocks[i++].values = v;
}

using AddBlock = std::function<ResidualBlockHandle(ProblemAdapter &, Scene &)>;

struct KindCase {
  const char *name;
  int code;
  AddBlock add;
};

slam::MapPrior squareRootPrior(const Scene &s) {
  // Over p2, q2, vb1, linearised near the scene's values.
  slam::MapPrior prior;
  prior.form = slam::MapPrior::SQUARE_ROOT_FORM;
  static const Eigen::MatrixXd R = Eigen::MatrixXd::Random(10, 15);
  static const Eigen::VectorXd r = Eigen::VectorXd::Random(10);
  prior.matrix = R;
  prior.vector = r;
  prior.linearizationPoint.resize(16);
  prior.linearizationPoint << s.p2 + Eigen::Vector3d(0.01, 0.02, -0.01),
      util::quaternionPlus<double>(Eigen::Vector3d(0.01, -0.02, 0.01), s.q2),
      s.vb1 + Vector9::Constant(0.01);
  return prior;
}

std::vector<KindCase> kindCases() {
  return {
      {"ReprojectionError", 0,
       [](ProblemAdapter &a, Scene &s) {
         Blocks::ReprojectionError r;
         r.measurement = Eigen::Vector2f(0.08, -0.07);
         r.sqrtInformation << 1.0f, 0.1f, 0.0f, 0.9f;
         setBlocks(r, {s.p1.data(), s.q1.data(), s.point.data(), s.cameraPosition.data(),
                       s.cameraOrientation.data()});
         return a.addReprojectionError(r);
       }},
      {"ReprojectionErrorWithDepth", 1,
       [](ProblemAdapter &a, Scene &s) {
         Blocks::ReprojectionErrorWithDepth r;
         r.inverseDepth = 0.2f;
         r.sqrtInformation = Eigen::Matrix3f::Identity() * 0.5f;
         r.cameraPose.translation = Eigen::Vector3d(0.01, 0.0, 0.02);
         setBlocks(r, {s.p2.data(), s.q2.data(), s.point.data()});
         return a.addReprojectionErrorWithDepth(r);
       }},
      {"PoseGraphConstraint", 4,
       [](ProblemAdapter &a, Scene &s) {
         Blocks::PoseGraphConstraint r;
         r.translation = Eigen::Vector3d(0.4, 0.2, -0.1);
         r.rotation = Eigen::Quaterniond(0.99, 0.02, 0.05, 0.1).normalized();
         r.sqrtInformation.diagonal() << 1, 2, 3, 4, 5, 6;
         setBlocks(r, {s.p1.data(), s.q1.data(), s.p2.data(), s.q2.data()});
         return a.addPoseGraphConstraint(r);
       }},
      {"RobustPoseGraphConstraint", 5,
       [](ProblemAdapter &a, Scene &s) {
         Blocks::RobustPoseGraphConstraint r;
         r.translation = Eigen::Vector3d(0.4, 0.2, -0.1);
         r.weightPenalty = 2.0f;
         setBlocks(r, {s.p1.data(), s.q1.data(), s.p2.data(), s.q2.data(), &s.robustWeight});
         return a.addRobustPoseGraphConstraint(r);
       }},
      {"Vector3Prior", 6,
       [](ProblemAdapter &a, Scene &s) {
         Blocks::LinearPrior3 r;
         r.value = s.point + Eigen::Vector3d(0.1, -0.2, 0.05);
         r.matrix << 2, 0.1f, 0, 0, 3, 0.2f, 0, 0, 1;
         setBlocks(r, {s.point.data()});
         return a.addVector3Prior(r);
       }},
      {"QuaternionPrior", 7,
       [](ProblemAdapter &a, Scene &s) {
         Blocks::LinearPrior4 r;
         r.value = unitQuaternion(0, 0, 0.1, 1);
         r.matrix = Eigen::Matrix4f::Identity() * 3.0f;
         setBlocks(r, {s.q1.data()});
         return a.addVector4Prior(r);
       }},
      {"PosePrior", 8,
       [](ProblemAdapter &a, Scene &s) {
         Blocks::PosePrior r;
         r.position = Eigen::Vector3d(0.2, -0.1, 0.25);
         r.orientation = Eigen::Quaterniond(1, 0.02, 0, 0.05).normalized();
         r.sqrtInformation.diagonal() << 3, 2, 1, 4, 5, 6;
         setBlocks(r, {s.p1.data(), s.q1.data()});
         return a.addPosePrior(r);
       }},
      {"AbsolutePositionPrior", 9,
       [](ProblemAdapter &a, Scene &s) {
         Blocks::AbsolutePositionPrior r;
         r.position = Eigen::Vector3d(0.7, 0.2, 0.1);
         r.offset = Eigen::Vector3f(0.1f, 0.2f, -0.3f);
         r.weight = Eigen::Matrix3f::Identity() * 2.0f;
         setBlocks(r, {s.p2.data(), s.q2.data()});
         return a.addAbsolutePositionPrior(r);
       }},
      {"ImuFactor", 10,
       [](ProblemAdapter &a, Scene &s) {
         Blocks::ImuFactor r;
         r.dt = 0.1f;
         r.gyro = Eigen::Vector3f(0.1f, -0.2f, 0.3f);
         r.acc = Eigen::Vector3f(0.2f, 0.1f, 9.7f);
         setBlocks(r, {s.p1.data(), s.q1.data(), s.vb1.data(), s.p2.data(), s.q2.data(),
                       s.vb2.data()});
         return a.addImuFactor(r);
       }},
      {"RecoveredImuFactor", 11,
       [](ProblemAdapter &a, Scene &s) {
         slam::optimization::ImuBlock<aft::NonLinearRecoveredImuFactor> r;
         r.factor.deltaRotation = {0.01, 0.0, 0.05, 1.0};
         r.factor.gravityBasis = {1, 0, 0, 0, 1, 0};
         // The same values for both adapters.
         static const Eigen::Matrix<double, 15, 23> M = Eigen::Matrix<double, 15, 23>::Random();
         Eigen::Map<Eigen::Matrix<double, 15, 23>>(r.factor.featureMatrix.data()) = M;
         r.factor.featureOffset.fill(0.1);
         r.factor.deltaTime = 0.2f;
         setBlocks(r, {s.p1.data(), s.q1.data(), s.vb1.data(), s.p2.data(), s.q2.data(),
                       s.vb2.data()});
         return a.addRecoveredImuFactor(r);
       }},
      {"VioFactor", 12,
       [](ProblemAdapter &a, Scene &s) {
         Blocks::VioFactor r;
         r.qRef = {0.0, 0.01, 0.1, 1.0};
         r.B = {1, 0, 0, 0, 1, 0};
         static const Eigen::Matrix<double, 26, 26> S =
             Eigen::Matrix<double, 26, 26>::Random().triangularView<Eigen::Upper>();
         Eigen::Map<Eigen::Matrix<double, 26, 26>>(r.S.data()) = S;
         r.c.fill(0.05);
         setBlocks(r, {s.p1.data(), s.q1.data(), s.vb1.data(), s.p2.data(), s.q2.data(),
                       s.vb2.data()});
         return a.addVioFactor(r);
       }},
      {"VelocityBiasPrior", 13,
       [](ProblemAdapter &a, Scene &s) {
         Blocks::VelocityBiasPrior r;
         setBlocks(r, {s.vb2.data()});
         return a.addVelocityBiasPrior(r);
       }},
      {"GravityPrior", 14,
       [](ProblemAdapter &a, Scene &s) {
         Blocks::GravityPrior r;
         r.directions = {1, 0, 0, 0, 1, 0};
         r.reference = Eigen::Vector3f(0, 0, 1);
         r.weight = Eigen::Matrix2f::Identity() * 2.0f;
         setBlocks(r, {s.q2.data()});
         return a.addGravityPrior(r);
       }},
      {"GaugeFixConstraint", 16,
       [](ProblemAdapter &a, Scene &s) {
         Blocks::GaugeFixConstraint r;
         r.reference = Eigen::Vector4f(0, 0, 0.05f, 1).normalized();
         setBlocks(r, {s.q1.data()});
         return a.addGaugeFixConstraint(r);
       }},
      {"MapPrior", 17,
       [](ProblemAdapter &a, Scene &s) {
         return a.addMapPrior(squareRootPrior(s), {s.p2.data(), s.q2.data(), s.vb1.data()});
       }},
  };
}

// ---- layout and bookkeeping ----

TEST(ProblemAdapterLayout, OffsetsFollowTheLayoutOrder) {
  auto adapter = aft::createProblemAdapter(parametersFor(false));
  EXPECT_EQ(adapter->getType(), 1);
  double pose[7] = {0, 0, 0, 0, 0, 0, 1}, fixedPose[7] = {0, 0, 0, 0, 0, 0, 1};
  double keptVb[9] = {}, vb[9] = {}, point[3] = {}, camera[7] = {0, 0, 0, 0, 0, 0, 1};
  double camera2[7] = {0, 0, 0, 0, 0, 0, 1}, intrinsics[4] = {1, 1, 0, 0};
  adapter->addPointVariable({point, false});
  adapter->addPoseVariable({pose, pose + 3, false, false});
  adapter->addVelocityBiasVariable({vb, false}, false);
  adapter->addPoseVariable({fixedPose, fixedPose + 3, true, true});
  adapter->addVelocityBiasVariable({keptVb, false}, true);
  adapter->addCameraVariable({camera, camera + 3, nullptr, 0, false, true, true});
  adapter->addCameraVariable({camera2, camera2 + 3, intrinsics, 4, true, true, false});
  EXPECT_EQ(adapter->layout().keptBegin, -1);
  // Free: point, pose, two velocity-bias blocks, a camera position and
  // intrinsics.
  EXPECT_EQ(adapter->stateSize(), 35);
  EXPECT_EQ(adapter->tangentSize(), 34);

  adapter->finishProblem();
  adapter->finishProblem();
  const aft::VariableLayout &layout = adapter->layout();
  EXPECT_EQ(layout.keptBegin, 0);
  // Pose (6), kept velocity-bias (9), camera position (3), intrinsics (4).
  EXPECT_EQ(layout.keptSize, 22);
  ASSERT_EQ(layout.groups.size(), 2u);
  EXPECT_EQ(layout.groups[1].start, 22);
  EXPECT_EQ(layout.groups[1].size, 9);
  EXPECT_EQ(layout.groups[1].kind, 1);

  struct Row {
    const double *address;
    int stateOffset, tangentOffset, tangentDimension;
  };
  for (const Row &row : std::vector<Row>{{pose, 0, 0, 3},
                                         {pose + 3, 3, 3, 3},
                                         {keptVb, 7, 6, 9},
                                         {camera, 16, 15, 3},
                                         {intrinsics, 19, 18, 4},
                                         {vb, 23, 22, 9},
                                         {point, 32, 31, 3},
                                         {fixedPose, -1, -1, 3},
                                         {camera + 3, -1, -1, 3}}) {
    const aft::VariableRecord *record = adapter->findVariable(row.address);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->stateOffset, row.stateOffset);
    EXPECT_EQ(record->tangentOffset, row.tangentOffset);
    EXPECT_EQ(record->tangentDimension, row.tangentDimension);
  }
  EXPECT_EQ(adapter->findVariable(fixedPose)->fixedValue, fixedPose);
  EXPECT_TRUE(adapter->findVariable(pose + 3)->tangentBasis.has_value());
  EXPECT_EQ(adapter->findVariable(camera2 + 3)->fixedValue, camera2 + 3);

  adapter->reset();
  EXPECT_EQ(adapter->layout().keptBegin, -1);
  EXPECT_TRUE(adapter->layout().groups.empty());
  EXPECT_EQ(adapter->stateSize() + adapter->tangentSize() + adapter->residualRows(), 0);
  EXPECT_EQ(adapter->findVariable(pose), nullptr);
  adapter->finishProblem();
  EXPECT_EQ(adapter->layout().keptBegin, 0);
  EXPECT_EQ(adapter->layout().keptSize, 0);
}

TEST(ProblemAdapterLayout, BlockIdsRowsAndErrors) {
  auto adapter = aft::createProblemAdapter(parametersFor(false));
  Scene s;
  expectInternalError([&] { adapter->addIntrinsicsPrior({}); });
  s.registerAll(*adapter);
  expectInternalError([&] { adapter->addVariableCameraReprojectionError({}); });
  expectInternalError([&] { adapter->addVariableIntrinsicsReprojectionErrorWithDepth({}); });
  // A block naming an unregistered address changes nothing.
  double stray[9] = {};
  Blocks::VelocityBiasPrior strayPrior;
  strayPrior.blocks[0].values = stray;
  expectInternalError([&] { adapter->addVelocityBiasPrior(strayPrior); });
  EXPECT_EQ(adapter->residualRows(), 0);
  EXPECT_EQ(adapter->layout().keptBegin, -1);

  const std::vector<KindCase> cases = kindCases();
  const ResidualBlockHandle a = cases[0].add(*adapter, s);
  const ResidualBlockHandle b = cases[11].add(*adapter, s);
  slam::MapPrior information;
  information.matrix = Eigen::MatrixXd::Identity(3, 3);
  information.vector = Eigen::VectorXd::Zero(3);
  information.linearizationPoint = s.point;
  const ResidualBlockHandle c = adapter->addMapPrior(information, {s.point.data()});
  const ResidualBlockHandle d = cases[0].add(*adapter, s);
  EXPECT_EQ(aft::blockId(a), 1u);
  EXPECT_EQ(aft::blockId(d), 4u);
  EXPECT_EQ(adapter->firstResidualRow(a), 0);
  EXPECT_EQ(adapter->firstResidualRow(b), 2);
  EXPECT_EQ(adapter->firstResidualRow(c), 11);
  EXPECT_EQ(adapter->firstResidualRow(d), 11);
  EXPECT_EQ(adapter->residualRows(), 13);
  EXPECT_EQ(adapter->blockRef(b).kind, 13);
  EXPECT_EQ(adapter->blockRef(d).position, 1);

  // Registration after the layout exists, or of one address twice.
  double late[3] = {};
  expectInternalError([&] { adapter->addPointVariable({late, false}); });
  expectInternalError([&] { adapter->addPointVariable({s.point.data(), false}); });
  // Single block costs without a solve: at the current values, as Ceres.
  const double before = adapter->residualBlockCost(a);
  EXPECT_GT(before, 0.0);
  adapter->evaluateAfterSolve();
  EXPECT_EQ(adapter->residualBlockCost(a), before);
  EXPECT_THROW(adapter->residualBlockCost(nullptr), std::out_of_range);
  EXPECT_THROW(adapter->residualBlockCost(reinterpret_cast<ResidualBlockHandle>(5)),
               std::out_of_range);
  EXPECT_GT(adapter->residualBlockCost(a), 0.0);
  EXPECT_EQ(adapter->residualBlockCost(c), 0.0);
}

// ---- Jacobians and costs per kind ----

struct Evaluation {
  Eigen::MatrixXd jacobian;
  Eigen::VectorXd residuals;
  double cost = 0;
};

Evaluation evaluateAll(ProblemAdapter &adapter) {
  Evaluation e;
  e.cost = adapter.evaluateJacobian(&e.jacobian, &e.residuals, nullptr, nullptr);
  return e;
}

void checkKind(const KindCase &kind, bool useFloat) {
  SCOPED_TRACE(std::string(kind.name) + (useFloat ? " float" : " double"));
  const odometry::Parameters parameters = parametersFor(useFloat);
  auto adapter = aft::createProblemAdapter(parameters);
  auto ceres = slam::createCeresProblemAdapter(parameters);
  Scene s;
  s.registerAll(*adapter);
  const ResidualBlockHandle handle = kind.add(*adapter, s);
  adapter->finishProblem();
  EXPECT_EQ(adapter->blockRef(handle).kind, kind.code);

  const Evaluation base = evaluateAll(*adapter);
  ASSERT_EQ(base.jacobian.cols(), adapter->tangentSize());
  ASSERT_EQ(base.residuals.size(), adapter->residualRows());
  EXPECT_NEAR(base.cost, 0.5 * base.residuals.squaredNorm(), 1e-5 * (1 + base.cost));

  // The same block through Ceres costs the same (not for the map prior, which
  // Ceres does not take).
  if (kind.code != 17) {
    Scene sc = s;
    sc.registerAll(*ceres);
    const ResidualBlockHandle ch = kind.add(*ceres, sc);
    const double ceresCost = ceres->evaluateJacobian(nullptr, nullptr, nullptr, nullptr);
    EXPECT_NEAR(base.cost, ceresCost, (useFloat ? 1e-4 : 1e-9) * (1 + ceresCost));
    adapter->evaluateAfterSolve();
    EXPECT_NEAR(adapter->residualBlockCost(handle), ceres->residualBlockCost(ch),
                (useFloat ? 1e-4 : 1e-9) * (1 + ceresCost));
  }

  // Central differences over every tangent coordinate.
  const double step = useFloat ? 1e-3 : 1e-6;
  const double tolerance = useFloat ? 2e-2 : 1e-5;
  int column = 0;
  for (auto [values, quaternion] : s.variablesInLayoutOrder()) {
    const int width = quaternion ? 3 : adapter->findVariable(values)->dimension;
    ASSERT_EQ(adapter->findVariable(values)->tangentOffset, column);
    for (int j = 0; j < width; ++j) {
      Eigen::VectorXd sides[2];
      for (int side = 0; side < 2; ++side) {
        const double h = side == 0 ? step : -step;
        Eigen::Map<Eigen::VectorXd> v(values, quaternion ? 4 : width);
        const Eigen::VectorXd saved = v;
        if (quaternion) {
          v = util::quaternionPlus<double>(Eigen::Vector3d::Unit(j) * h, Eigen::Vector4d(saved));
        } else {
          v(j) += h;
        }
        sides[side] = evaluateAll(*adapter).residuals;
        v = saved;
      }
      const Eigen::VectorXd numeric = (sides[0] - sides[1]) / (2 * step);
      const Eigen::VectorXd analytic = base.jacobian.col(column + j);
      const double scale = 1 + std::max(analytic.cwiseAbs().maxCoeff(), 0.0);
      EXPECT_LE((numeric - analytic).cwiseAbs().maxCoeff(), tolerance * scale)
          << "column " << column + j;
    }
    column += width;
  }
}

TEST(ProblemAdapterKinds, JacobiansByFiniteDifferencesAndCostsAsCeres) {
  for (const KindCase &kind : kindCases()) {
    checkKind(kind, false);
    checkKind(kind, true);
  }
}

TEST(ProblemAdapterKinds, FixedVariablesAndPriorsWithoutRows) {
  auto adapter = aft::createProblemAdapter(parametersFor(false));
  Scene s;
  // The second key frame's orientation fixed: its columns are gone, and a
  // gravity prior on it still reports its rows.
  s.registerAll(*adapter, true);
  const std::vector<KindCase> cases = kindCases();
  cases[12].add(*adapter, s);  // gravity prior on q2
  cases[4].add(*adapter, s);   // vector prior on the point
  adapter->finishProblem();
  const Evaluation e = evaluateAll(*adapter);
  EXPECT_EQ(e.jacobian.cols(), adapter->tangentSize());
  EXPECT_EQ(e.residuals.size(), 5);
  EXPECT_EQ(adapter->findVariable(s.q2.data())->tangentOffset, -1);
}

// An information-form prior over a pose. It costs what its square-root form
// costs (½|Rδ + r|², RᵀR = H, Rᵀr = −b): never negative, ½bᵀH⁺b at the
// linearisation point and 0 at its minimum H·δ = b. Its gradient, which the
// evaluation hands to the solver as −∇ in the right-hand side, matches the
// cost's finite differences, and the solver walks to the minimum.
struct InformationPriorCase {
  const char *name;
  Eigen::Matrix<double, 6, 6> H;
  Eigen::Matrix<double, 6, 1> b;
};

std::vector<InformationPriorCase> informationPriorCases() {
  std::srand(11);
  const Eigen::Matrix<double, 6, 6> A = Eigen::Matrix<double, 6, 6>::Random();
  const Eigen::Matrix<double, 6, 4> C = Eigen::Matrix<double, 6, 4>::Random();
  InformationPriorCase regular{"regular", A * A.transpose() + Eigen::Matrix<double, 6, 6>::Identity(),
                               Eigen::Matrix<double, 6, 1>::Random() * 0.3};
  // Rank 4, with b in H's range as marginalisation leaves it.
  InformationPriorCase singular{"singular", 4 * C * C.transpose(), {}};
  singular.b = singular.H * Eigen::Matrix<double, 6, 1>::Random() * 0.05;
  return {regular, singular};
}

// A map prior of neither form is accepted when added (its sizes fit the
// information form) and refused as an internal error when evaluated, in both
// precisions, with and without derivatives.
TEST(ProblemAdapterKinds, MapPriorOfAnUnknownFormIsAnInternalError) {
  for (const bool useFloat : {false, true}) {
    SCOPED_TRACE(useFloat ? "float" : "double");
    Eigen::Vector3d position(1, 2, 3);
    slam::MapPrior prior;
    prior.form = 2;
    prior.matrix = Eigen::MatrixXd::Identity(3, 3);
    prior.vector = Eigen::VectorXd::Zero(3);
    prior.linearizationPoint = position;
    auto adapter = aft::createProblemAdapter(parametersFor(useFloat));
    adapter->addPointVariable({position.data(), false});
    adapter->addMapPrior(prior, {position.data()});
    adapter->finishProblem();
    expectInternalError([&] { adapter->evaluateJacobian(nullptr, nullptr, nullptr, nullptr); });
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd residuals;
    expectInternalError(
        [&] { adapter->evaluateJacobian(&jacobian, &residuals, nullptr, nullptr); });
  }
}

TEST(ProblemAdapterKinds, InformationFormPriorCostGradientAndSolve) {
  for (const InformationPriorCase &c : informationPriorCases()) {
    for (bool useFloat : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (useFloat ? " float" : " double"));
      Eigen::Vector3d position(1, 2, 3);
      Eigen::Vector4d orientation = unitQuaternion(0.1, 0.0, 0.2, 1);
      slam::MapPrior prior;
      prior.matrix = c.H;
      prior.vector = c.b;
      prior.linearizationPoint.resize(7);
      prior.linearizationPoint << position, orientation;
      const Eigen::Vector3d p0 = position;
      const Eigen::Vector4d q0 = orientation;

      auto adapter = aft::createProblemAdapter(parametersFor(useFloat));
      adapter->addPoseVariable({position.data(), orientation.data(), false, false});
      adapter->addMapPrior(prior, {position.data(), orientation.data()});
      adapter->finishProblem();
      EXPECT_EQ(adapter->residualRows(), 0);

      // The same prior in square-root form, on a copy of the variables.
      Eigen::Vector3d position2 = position;
      Eigen::Vector4d orientation2 = orientation;
      slam::MapPrior squareRoot = prior;
      const Eigen::Matrix<double, 6, 6> regularised =
          c.H + 1e-12 * Eigen::Matrix<double, 6, 6>::Identity();
      squareRoot.matrix = regularised;
      ASSERT_TRUE(aft::computeMarginalPrior(squareRoot));
      auto reference = aft::createProblemAdapter(parametersFor(false));
      reference->addPoseVariable({position2.data(), orientation2.data(), false, false});
      reference->addMapPrior(squareRoot, {position2.data(), orientation2.data()});
      reference->finishProblem();

      const Eigen::Matrix<double, 6, 1> minimum =
          c.H.completeOrthogonalDecomposition().pseudoInverse() * c.b;
      const double relative = useFloat ? 1e-5 : 1e-9;
      const double atLinearisation = adapter->evaluateJacobian(nullptr, nullptr, nullptr, nullptr);
      EXPECT_NEAR(atLinearisation, 0.5 * c.b.dot(minimum), relative * atLinearisation);
      EXPECT_GT(atLinearisation, 0.0);

      std::srand(5);
      auto moveTo = [&](const Eigen::Matrix<double, 6, 1> &delta) {
        position = p0 + delta.head<3>();
        orientation = util::quaternionPlus<double>(delta.tail<3>(), q0);
        position2 = position;
        orientation2 = orientation;
      };
      for (int trial = 0; trial < 6; ++trial) {
        // Random points, the prior's minimum, and beyond it along b.
        const Eigen::Matrix<double, 6, 1> delta =
            trial == 0 ? minimum
                       : trial == 1 ? (2 * minimum).eval()
                                    : (Eigen::Matrix<double, 6, 1>::Random() * 0.2).eval();
        moveTo(delta);
        const double cost = adapter->evaluateJacobian(nullptr, nullptr, nullptr, nullptr);
        EXPECT_GE(cost, 0.0) << "trial " << trial;
        if (trial == 0) {
          EXPECT_LT(cost, useFloat ? 1e-7 : 1e-14);
        }
        const double expected = reference->evaluateJacobian(nullptr, nullptr, nullptr, nullptr);
        EXPECT_NEAR(cost, expected, relative * (1 + expected) + 1e-9) << "trial " << trial;
      }

      // −gradient against central differences of the cost, away from both
      // the linearisation point and the minimum.
      const Eigen::Matrix<double, 6, 1> at = Eigen::Matrix<double, 6, 1>::Random() * 0.1;
      moveTo(at);
      Eigen::VectorXd negativeGradient;
      adapter->evaluateJacobian(nullptr, nullptr, nullptr, &negativeGradient);
      ASSERT_EQ(negativeGradient.size(), 6);
      const double h = useFloat ? 1e-3 : 1e-6;
      Eigen::Matrix<double, 6, 1> numeric;
      for (int j = 0; j < 6; ++j) {
        double sides[2];
        for (int side = 0; side < 2; ++side) {
          // A step in the tangent coordinates of the current values.
          position = p0 + at.head<3>();
          orientation = util::quaternionPlus<double>(at.tail<3>(), q0);
          const double step = side == 0 ? h : -h;
          if (j < 3) {
            position(j) += step;
          } else {
            orientation = util::quaternionPlus<double>(Eigen::Vector3d::Unit(j - 3) * step,
                                                       Eigen::Vector4d(orientation));
          }
          sides[side] = adapter->evaluateJacobian(nullptr, nullptr, nullptr, nullptr);
        }
        numeric(j) = (sides[0] - sides[1]) / (2 * h);
      }
      moveTo(at);
      EXPECT_LT((numeric + negativeGradient).cwiseAbs().maxCoeff(),
                (useFloat ? 2e-3 : 1e-7) * (1 + numeric.cwiseAbs().maxCoeff()));

      // From the linearisation point the solver accepts steps down to the
      // minimum.
      moveTo(Eigen::Matrix<double, 6, 1>::Zero());
      EXPECT_EQ(adapter->solve(20, -1), ProblemAdapter::SOLVE_IMPROVED);
      const aft::OptimizerResult &result = adapter->lastResult();
      EXPECT_GT(result.iterations - result.rejectedIterations, 0);
      EXPECT_GE(result.finalCost, 0.0);
      EXPECT_LT(result.finalCost, 1e-6);
      Eigen::Matrix<double, 6, 1> reached;
      reached << position - p0, util::quaternionDifferenceLog<double>(orientation, q0);
      // Near the minimum's set H·δ = b (the solver stops once the cost is
      // below 1e-6).
      EXPECT_LT((c.H * reached - c.b).norm(), 0.05 * c.b.norm());
    }
  }
}

// ---- solving: the same problem through both adapters ----

// Eight key frames on a winding path, 40 points seen by all, pixel noise and two
// outliers under the Huber loss, IMU factors with noisy samples between
// consecutive key frames, a velocity-and-bias prior per key frame, and the
// gauge held by the first key frame's position and a yaw constraint on its
// orientation. Well posed: one isolated minimum with a non-zero cost.
//
// With holdTilt the first key frame's orientation is held instead: the tilt
// of the whole scene can then no longer be traded for a constant
// accelerometer bias, the valley that single precision cannot follow (see
// the test).
struct SolveScene {
  static constexpr int kFrames = 8;
  static constexpr int kPoints = 40;
  Eigen::Vector3d positions[kFrames];
  Eigen::Vector4d orientations[kFrames];
  Vector9 velocityBiases[kFrames];
  std::vector<Eigen::Vector3d> points;
  Eigen::Vector3d cameraPosition = Eigen::Vector3d::Zero();
  Eigen::Vector4d cameraOrientation = Eigen::Vector4d(0, 0, 0, 1);
  std::vector<Blocks::ReprojectionError> observations;
  std::vector<Blocks::ImuFactor> imuFactors;
  Eigen::Vector4d gaugeReference;

  bool holdTilt = false;

  SolveScene(const slam::ResidualWeights &weights, bool holdTilt) : holdTilt(holdTilt) {
    std::mt19937 random(23);
    std::normal_distribution<double> normal(0.0, 1.0);
    // One draw after the other: the order in which a constructor's arguments
    // are evaluated is the compiler's (GCC and clang differ), and with it
    // the scene.
    auto draw = [&](auto &distribution) -> Eigen::Vector3d {
      const double x = distribution(random);
      const double y = distribution(random);
      const double z = distribution(random);
      return Eigen::Vector3d(x, y, z);
    };
    auto noise3 = [&](double sigma) -> Eigen::Vector3d { return draw(normal) * sigma; };
    const double dt = 0.4;
    // Accelerations and turns that change from key frame to key frame, so
    // that the scale is not traded for a constant accelerometer bias.
    for (int k = 0; k < kFrames; ++k) {
      positions[k] = Eigen::Vector3d(0.3 * k + 0.3 * std::sin(1.3 * k), 0.5 * std::sin(0.9 * k),
                                     0.3 * std::cos(1.1 * k) - 0.3);
      orientations[k] =
          unitQuaternion(0.15 * std::sin(1.7 * k), 0.15 * std::cos(1.2 * k) - 0.15, 0.08 * k, 1);
    }
    // Velocities as the factor's position rows (nearly hard constraints) have
    // them.
    auto setVelocities = [&] {
      for (int k = 0; k < kFrames; ++k) {
        velocityBiases[k].setZero();
        const int j = std::min(k, kFrames - 2);
        velocityBiases[k].head<3>() = (positions[j + 1] - positions[j]) / dt;
      }
    };
    setVelocities();
    gaugeReference = orientations[0];
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int i = 0; i < kPoints; ++i) {
      const Eigen::Vector3d u = draw(uniform);
      points.emplace_back(0.75 + 2.0 * u.x(), 2.0 * u.y(), 5.0 + u.z());
    }
    for (int k = 0; k < kFrames; ++k) {
      for (int i = 0; i < kPoints; ++i) {
        Blocks::ReprojectionError r;
        const Eigen::Vector3d c = util::quaternionRotateVector<double>(
            util::quaternionConjugate<double>(orientations[k]), points[i] - positions[k]);
        Eigen::Vector2d measured = c.head<2>() / c.z();
        const double du = normal(random);
        const double dv = normal(random);
        measured += Eigen::Vector2d(du, dv) * 0.002;
        if ((k == 1 && i == 3) || (k == 4 && i == 17)) measured += Eigen::Vector2d(0.03, -0.02);
        r.measurement = measured.cast<float>();
        r.sqrtInformation = Eigen::Matrix2f::Identity() * 500.0f;
        setBlocks(r, {positions[k].data(), orientations[k].data(), points[i].data(),
                      cameraPosition.data(), cameraOrientation.data()});
        observations.push_back(r);
      }
    }
    for (int k = 0; k + 1 < kFrames; ++k) {
      Blocks::ImuFactor f;
      f.dt = static_cast<float>(dt);
      const Eigen::Vector4d dq = util::quaternionProduct<double>(
          util::quaternionConjugate<double>(orientations[k]), orientations[k + 1]);
      f.gyro = (util::quaternionLog<double>(dq) / dt + noise3(0.002)).cast<float>();
      const Eigen::Vector3d acceleration =
          (velocityBiases[k + 1].head<3>() - velocityBiases[k].head<3>()) / dt;
      f.acc = (util::quaternionRotateVector<double>(
                   util::quaternionConjugate<double>(orientations[k + 1]),
                   acceleration + Eigen::Vector3d(0, 0, weights.gravity)) +
               noise3(0.02))
                  .cast<float>();
      setBlocks(f, {positions[k].data(), orientations[k].data(), velocityBiases[k].data(),
                    positions[k + 1].data(), orientations[k + 1].data(),
                    velocityBiases[k + 1].data()});
      imuFactors.push_back(f);
    }
    // The start: everything but the held position moved.
    for (int k = 0; k < kFrames; ++k) {
      if (k > 0) positions[k] += noise3(0.03);
      orientations[k] = util::quaternionPlus<double>(noise3(0.004), orientations[k]);
    }
    setVelocities();
    for (Eigen::Vector3d &p : points) p += noise3(0.05);
  }

  void build(ProblemAdapter &adapter) {
    for (int k = 0; k < kFrames; ++k) {
      adapter.addPoseVariable(
          {positions[k].data(), orientations[k].data(), k == 0, holdTilt && k == 0});
    }
    for (int k = 0; k < kFrames; ++k) {
      adapter.addVelocityBiasVariable({velocityBiases[k].data(), false}, false);
    }
    adapter.addCameraVariable(
        {cameraPosition.data(), cameraOrientation.data(), nullptr, 0, true, true, true});
    for (Eigen::Vector3d &p : points) adapter.addPointVariable({p.data(), false});
    for (const auto &r : observations) adapter.addReprojectionError(r);
    for (const auto &f : imuFactors) adapter.addImuFactor(f);
    for (int k = 0; k < kFrames; ++k) {
      Blocks::VelocityBiasPrior prior;
      prior.blocks[0].values = velocityBiases[k].data();
      adapter.addVelocityBiasPrior(prior);
    }
    if (!holdTilt) {
      Blocks::GaugeFixConstraint gauge;
      gauge.reference = gaugeReference.cast<float>();
      gauge.blocks[0].values = orientations[0].data();
      adapter.addGaugeFixConstraint(gauge);
    }
    adapter.finishProblem();
  }

  // The largest difference of the values to another scene's: positions,
  // points and velocity-and-biases, and orientation angles (radians).
  double maxDifference(const SolveScene &other) const {
    double d = 0;
    for (int k = 0; k < kFrames; ++k) {
      d = std::max(d, (positions[k] - other.positions[k]).cwiseAbs().maxCoeff());
      d = std::max(d, (velocityBiases[k] - other.velocityBiases[k]).cwiseAbs().maxCoeff());
      d = std::max(d, 2 * util::quaternionDifferenceLog<double>(orientations[k],
                                                                other.orientations[k])
                              .norm());
    }
    for (int i = 0; i < kPoints; ++i) {
      d = std::max(d, (points[i] - other.points[i]).cwiseAbs().maxCoeff());
    }
    return d;
  }
};

// The gyroscope noise raised to the accelerometer's: with the default the
// factors' position rows weigh ~10⁶ times the pixel rows, beyond what a
// single-precision Schur complement resolves. The float scene's accelerometer
// bias (none in its samples) is held by a tight prior.
odometry::Parameters solveParameters(bool useFloat) {
  odometry::Parameters parameters = parametersFor(useFloat);
  parameters.odometry.imuNoiseStdB = 0.003;
  if (useFloat) parameters.odometry.initialAccelerometerBiasStd = 1e-8;
  return parameters;
}

// Single precision cannot follow the full scene's valley, the scene's tilt
// traded for a constant accelerometer bias: 0.2 m/s² of bias along it change
// the cost by 0.18 of 279 (its Jacobi-scaled curvature is 6e-10 of the
// largest, which the factors' position rows make 1e10; float resolves 6e-8),
// so the float solver stops somewhere along it, where depending on the
// build's rounding. The float case therefore solves the scene with the tilt
// held and the bias pinned by its prior: there it reaches the minimum to
// 3e-6 of the cost and 5e-3 of the values.
TEST(ProblemAdapterSolve, ReachesTheCeresAdapterMinimum) {
  for (bool useFloat : {false, true}) {
    SCOPED_TRACE(useFloat ? "float" : "double");
    odometry::Parameters ceresParameters = solveParameters(useFloat);
    ceresParameters.slam.singlePrecisionSolver = false;
    const slam::ResidualWeights weights(ceresParameters);
    SolveScene ceresScene(weights, useFloat);
    auto ceres = slam::createCeresProblemAdapter(ceresParameters);
    ceresScene.build(*ceres);
    const double ceresStart = ceres->evaluateJacobian(nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(ceres->solve(100, -1), ProblemAdapter::SOLVE_IMPROVED);
    const double ceresCost = ceres->evaluateJacobian(nullptr, nullptr, nullptr, nullptr);
    // A real minimum: far below the start, but not zero.
    ASSERT_LT(ceresCost, 0.1 * ceresStart);
    ASSERT_GT(ceresCost, 10.0);

    SolveScene scene(weights, useFloat);
    auto adapter = aft::createProblemAdapter(solveParameters(useFloat));
    scene.build(*adapter);
    const double start = adapter->evaluateJacobian(nullptr, nullptr, nullptr, nullptr);
    EXPECT_NEAR(start, ceresStart, (useFloat ? 1e-5 : 1e-10) * ceresStart);
    EXPECT_EQ(adapter->solve(100, -1), ProblemAdapter::SOLVE_IMPROVED);
    adapter->evaluateAfterSolve();
    const double cost = adapter->evaluateJacobian(nullptr, nullptr, nullptr, nullptr);
    // Ceres stops on its relative cost change while the accelerometer biases
    // (tied to tilt and scale) are still settling; this solver goes at least
    // as far down.
    EXPECT_NEAR(cost, ceresCost, (useFloat ? 2e-5 : 1e-6) * ceresCost);
    if (!useFloat) {
      EXPECT_LE(cost, ceresCost * (1 + 1e-12));
    }
    EXPECT_LT(scene.maxDifference(ceresScene), 1e-2);
  }
}

TEST(ProblemAdapterSolve, StatusWithoutFreeVariables) {
  auto adapter = aft::createProblemAdapter(parametersFor(false));
  Eigen::Vector3d p(1, 2, 3);
  Eigen::Vector4d q(0, 0, 0, 1);
  adapter->addPoseVariable({p.data(), q.data(), true, true});
  adapter->finishProblem();
  EXPECT_EQ(adapter->solve(5, -1), ProblemAdapter::SOLVE_NOT_IMPROVED);
  EXPECT_EQ(adapter->lastResult().finalCost, -1);

  // At its minimum already: no step is accepted, not improved.
  adapter->reset();
  adapter->addPoseVariable({p.data(), q.data(), false, true});
  Blocks::LinearPrior3 prior;
  prior.value = p;
  prior.blocks[0].values = p.data();
  const slam::ResidualBlockHandle handle = adapter->addVector3Prior(prior);
  adapter->finishProblem();
  EXPECT_EQ(adapter->solve(5, -1), ProblemAdapter::SOLVE_NOT_IMPROVED);

  // A NaN value fails the run; the costs are still there to read, as with
  // Ceres, at the current values.
  for (bool useFloat : {false, true}) {
    auto failing = aft::createProblemAdapter(parametersFor(useFloat));
    failing->addPoseVariable({p.data(), q.data(), false, true});
    const slam::ResidualBlockHandle block = failing->addVector3Prior(prior);
    failing->finishProblem();
    p(0) = std::nan("");
    EXPECT_EQ(failing->solve(5, -1), ProblemAdapter::SOLVE_FAILED);
    EXPECT_TRUE(std::isnan(failing->residualBlockCost(block)));
    p(0) = 1.0;
  }
  EXPECT_EQ(adapter->residualBlockCost(handle), 0.0);
}

// ---- marginalisation ----

// Positions of three key frames with held orientations, tied by pose-graph
// constraints and a prior: linear and Gaussian.
struct Chain {
  Eigen::Vector3d p[3] = {{0, 0, 0}, {1, 0.1, 0}, {2, 0.3, 0.1}};
  Eigen::Vector4d q[3] = {unitQuaternion(0, 0, 0, 1), unitQuaternion(0, 0, 0.2, 1),
                          unitQuaternion(0.1, 0, 0.1, 1)};

  void build(ProblemAdapter &adapter) {
    for (int k = 0; k < 3; ++k) adapter.addPoseVariable({p[k].data(), q[k].data(), false, true});
    Blocks::LinearPrior3 prior;
    prior.value = Eigen::Vector3d(0.1, 0, 0);
    prior.matrix = Eigen::Matrix3f::Identity() * 2.0f;
    prior.blocks[0].values = p[0].data();
    adapter.addVector3Prior(prior);
    for (int k = 0; k < 2; ++k) {
      Blocks::PoseGraphConstraint link;
      link.translation = Eigen::Vector3d(1, 0.1 * k, 0.05);
      link.sqrtInformation.diagonal() << 1 + k, 2, 3, 1, 1, 1;
      setBlocks(link, {p[k].data(), q[k].data(), p[k + 1].data(), q[k + 1].data()});
      adapter.addPoseGraphConstraint(link);
    }
    adapter.finishProblem();
  }
};

TEST(ProblemAdapterMarginalize, EqualsTheDenseSchurComplement) {
  Chain chain;
  auto adapter = aft::createProblemAdapter(parametersFor(false));
  chain.build(*adapter);
  Eigen::MatrixXd J;
  Eigen::VectorXd r;
  adapter->evaluateJacobian(&J, &r, nullptr, nullptr);
  const Eigen::MatrixXd H = J.transpose() * J;
  const Eigen::VectorXd b = -J.transpose() * r;
  const Eigen::MatrixXd Hcc = H.bottomRightCorner(3, 3);
  const Eigen::MatrixXd expectedH =
      H.topLeftCorner(6, 6) - H.topRightCorner(6, 3) * Hcc.inverse() * H.bottomLeftCorner(3, 6);
  const Eigen::VectorXd expectedB =
      b.head(6) - H.topRightCorner(6, 3) * Hcc.inverse() * b.tail(3);

  slam::MapPrior prior;
  ASSERT_TRUE(adapter->marginalize({chain.p[0].data(), chain.p[1].data()}, 0.0, prior));
  EXPECT_EQ(prior.form, slam::MapPrior::INFORMATION_FORM);
  EXPECT_LT((prior.matrix - expectedH).norm(), 1e-9 * expectedH.norm());
  EXPECT_LT((prior.vector - expectedB).norm(), 1e-9 * (1 + expectedB.norm()));
  EXPECT_EQ(prior.linearizationPoint.head(3), chain.p[0]);
  EXPECT_EQ(prior.linearizationPoint.tail(3), chain.p[1]);

  // A reversed kept list permutes the blocks.
  slam::MapPrior reversed;
  ASSERT_TRUE(adapter->marginalize({chain.p[1].data(), chain.p[0].data()}, 0.0, reversed));
  EXPECT_LT((reversed.matrix.topLeftCorner(3, 3) - expectedH.bottomRightCorner(3, 3)).norm(),
            1e-9 * expectedH.norm());
  EXPECT_LT((reversed.matrix.topRightCorner(3, 3) - expectedH.bottomLeftCorner(3, 3)).norm(),
            1e-9 * expectedH.norm());
  EXPECT_LT((reversed.vector.head(3) - expectedB.tail(3)).norm(), 1e-9 * (1 + expectedB.norm()));

  // Converted to square-root form and added to a problem of the kept
  // variables alone, the prior has the marginal's curvature and gradient.
  ASSERT_TRUE(aft::computeMarginalPrior(prior));
  auto kept = aft::createProblemAdapter(parametersFor(false));
  for (int k = 0; k < 2; ++k) {
    kept->addPoseVariable({chain.p[k].data(), chain.q[k].data(), false, true});
  }
  kept->addMapPrior(prior, {chain.p[0].data(), chain.p[1].data()});
  kept->finishProblem();
  Eigen::MatrixXd Jk;
  Eigen::VectorXd rk;
  kept->evaluateJacobian(&Jk, &rk, nullptr, nullptr);
  EXPECT_LT((Jk.transpose() * Jk - expectedH).norm(), 1e-9 * expectedH.norm());
  EXPECT_LT((-Jk.transpose() * rk - expectedB).norm(), 1e-9 * (1 + expectedB.norm()));
}

TEST(ProblemAdapterMarginalize, RefusesAndWarns) {
  Chain chain;
  auto adapter = aft::createProblemAdapter(parametersFor(false));
  chain.build(*adapter);
  slam::MapPrior prior;
  // Unregistered, fixed, or outside the leading range.
  double stray[3] = {};
  expectInternalError([&] { adapter->marginalize({stray}, 0.0, prior); });
  expectInternalError([&] { adapter->marginalize({chain.q[0].data()}, 0.0, prior); });
  expectInternalError([&] { adapter->marginalize({chain.p[1].data()}, 0.0, prior); });

  // Coefficients above 1e20.
  adapter->reset();
  Eigen::Vector3d p(0, 0, 0);
  Eigen::Vector4d q(0, 0, 0, 1);
  adapter->addPoseVariable({p.data(), q.data(), false, true});
  Blocks::LinearPrior3 huge;
  huge.matrix = Eigen::Matrix3f::Identity() * 1e11f;
  huge.blocks[0].values = p.data();
  adapter->addVector3Prior(huge);
  adapter->finishProblem();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(adapter->marginalize({p.data()}, 0.0, prior));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: marginalization failed numerically with large coefficients (1e+22 > "
            "1e+20)\n");

  // Nothing free to marginalise.
  adapter->reset();
  adapter->addPoseVariable({p.data(), q.data(), true, true});
  adapter->finishProblem();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(adapter->marginalize({}, 0.0, prior));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvex WARN: unexpected empty problem\n");
}

}  // namespace
}  // namespace problem_adapter_test
