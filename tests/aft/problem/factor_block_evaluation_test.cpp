// The factor-graph wrapper of the residual kinds against a recording callback:
// variable resolution, the block protocol, tangent projection and the cost.
#include "aft/problem/factor_block_evaluation.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "aft/problem/residual_block_store.hpp"
#include "slam/residuals/imu_factor.hpp"
#include "parameters/parameters.hpp"
#include "support/solver_fixtures.hpp"
#include "util/quaternion_algebra.hpp"
#include "util/solver/variable_record.hpp"

namespace {

using aft::VariableRecord;
using aft_test::RecordingCallback;
using Blocks = slam::ProblemAdapter::ResidualBlock;

// Builds the record of a variable that lives in the state vector. Dimension 4 means a quaternion,
// which moves in a 3-dimensional tangent space; its basis is computed from the values at
// stateOffset, so the state has to be filled before this is called.
VariableRecord freeVariable(int dimension, int stateOffset, int tangentOffset,
                            const Eigen::VectorXd &state) {
  VariableRecord record;
  record.dimension = dimension;
  record.tangentDimension = dimension == 4 ? 3 : dimension;
  record.stateOffset = stateOffset;
  record.tangentOffset = tangentOffset;
  if (dimension == 4)
    record.tangentBasis = aft::TangentBasis(util::quaternionProductVectorJacobian<double>(
        Eigen::Vector4d(state.segment<4>(stateOffset))));
  return record;
}

// A pose graph constraint between poses A and B with reference values for it. The record points at
// the variable members and qB at fixedOrientation, so a copy of the struct would still refer to
// the original's members.
struct PoseGraphProblem {
  // State: p_A (0..2), q_A (3..6), p_B (7..9); q_B is fixed.
  Eigen::VectorXd state = Eigen::VectorXd(10);
  Eigen::Vector4d fixedOrientation = Eigen::Vector4d(0.1, -0.2, 0.3, 0.9).normalized();
  VariableRecord pA, qA, pB, qB;
  Blocks::PoseGraphConstraint record;

  PoseGraphProblem() {
    state << 1, 2, 3, Eigen::Vector4d(0.2, 0.1, -0.1, 0.95).normalized(), -1, 0.5, 2;
    pA = freeVariable(3, 0, 0, state);
    qA = freeVariable(4, 3, 3, state);
    // State and tangent offsets drift apart after a quaternion: q_A fills four state entries but
    // three tangent columns, so p_B starts at state 7 and tangent 6.
    pB = freeVariable(3, 7, 6, state);
    qB.dimension = 4;
    qB.tangentDimension = 3;
    // A state offset that would be valid: the fixed value must win.
    qB.stateOffset = 3;
    qB.fixedValue = fixedOrientation.data();
    record.translation = Eigen::Vector3d(0.3, 0.2, -0.1);
    record.sqrtInformation.diagonal() << 1, 2, 3, 4, 5, 6;
    record.blocks[0].variable = &pA;
    record.blocks[1].variable = &qA;
    record.blocks[2].variable = &pB;
    record.blocks[3].variable = &qB;
  }

  // The body evaluated directly on the resolved values.
  Eigen::Matrix<double, 6, 1> residual(
      std::array<Eigen::Matrix<double, 6, 4, Eigen::RowMajor>, 4> *J = nullptr) const {
    const double *values[4] = {state.data(), state.data() + 3, state.data() + 7,
                               fixedOrientation.data()};
    Eigen::Matrix<double, 6, 1> r;
    // A null entry asks for no Jacobian of that block. The one for q_B stays null, so J[3] is left
    // unset and must not be read.
    double *jacobians[4] = {nullptr, nullptr, nullptr, nullptr};
    // The evaluator writes to raw row-major buffers whose width is the block size, so positions
    // need 6x3 matrices of their own before they are copied into the left three columns of the 6x4
    // results.
    Eigen::Matrix<double, 6, 3, Eigen::RowMajor> J0, J2;
    Eigen::Matrix<double, 6, 4, Eigen::RowMajor> J1;
    if (J) {
      jacobians[0] = J0.data();
      jacobians[1] = J1.data();
      jacobians[2] = J2.data();
    }
    Blocks::PoseGraphConstraint::evaluate(record, values, r.data(), J ? jacobians : nullptr);
    if (J) {
      (*J)[0].leftCols<3>() = J0;
      (*J)[1] = J1;
      (*J)[2].leftCols<3>() = J2;
    }
    return r;
  }
};

// One store shared by the tests. The parameters are a static declared ahead of it, so they are
// constructed before the weights are made and destroyed after the store.
const aft::ResidualBlockStore &store() {
  static const odometry::Parameters parameters;
  static const aft::ResidualBlockStore instance{slam::ResidualWeights(parameters)};
  return instance;
}

TEST(FactorBlockEvaluation, ReportsTheBlockWithFixedVariablesLeftOut) {
  PoseGraphProblem problem;
  std::array<Eigen::Matrix<double, 6, 4, Eigen::RowMajor>, 4> J;
  const Eigen::Matrix<double, 6, 1> r = problem.residual(&J);

  RecordingCallback<double> callback;
  const double cost =
      aft::evaluateFactorBlockDouble(problem.record, 17, problem.state.data(), store(), &callback);
  // The cost is the plain squared norm, without a factor of one half.
  EXPECT_NEAR(cost, r.squaredNorm(), 1e-12 * r.squaredNorm());
  EXPECT_TRUE(callback.errors.empty());
  ASSERT_EQ(callback.blocks.size(), 1u);
  const aft_test::RecordedBlock &block = callback.blocks[0];
  EXPECT_EQ(block.firstRow, 17);
  EXPECT_TRUE(block.ended);
  // Compared exactly: the double path is expected to pass on the evaluator's residual unchanged.
  EXPECT_EQ(block.residual, r);
  // p_A, q_A (tangent, 3 columns), p_B; q_B is fixed.
  ASSERT_EQ(block.jacobians.size(), 3u);
  EXPECT_EQ(block.jacobians[0].tangentOffset, 0);
  EXPECT_EQ(block.jacobians[1].tangentOffset, 3);
  EXPECT_EQ(block.jacobians[2].tangentOffset, 6);
  // Position Jacobians are passed on as they are; only the quaternion's is multiplied by its
  // basis, 6x4 times 4x3 giving 6x3.
  EXPECT_EQ(block.jacobians[0].values, J[0].leftCols<3>());
  EXPECT_EQ(block.jacobians[1].values.cols(), 3);
  EXPECT_TRUE(
      block.jacobians[1].values.isApprox(J[1] * util::quaternionProductVectorJacobian<double>(
                                                    Eigen::Vector4d(problem.state.segment<4>(3))),
                                         1e-14));
  EXPECT_EQ(block.jacobians[2].values, J[2].leftCols<3>());

  // Single precision: the same block, rounded.
  RecordingCallback<float> floatCallback;
  const float floatCost =
      aft::evaluateFactorBlock(problem.record, 17, problem.state.data(), store(), &floatCallback);
  EXPECT_NEAR(floatCost, cost, 1e-4 * cost);
  ASSERT_EQ(floatCallback.blocks.size(), 1u);
  EXPECT_TRUE(floatCallback.blocks[0].residual.isApprox(r, 1e-5));
  EXPECT_EQ(floatCallback.blocks[0].jacobians.size(), 3u);
}

TEST(FactorBlockEvaluation, WithoutACallbackOnlyTheCost) {
  PoseGraphProblem problem;
  const Eigen::Matrix<double, 6, 1> r = problem.residual();
  EXPECT_NEAR(
      aft::evaluateFactorBlockDouble(problem.record, 0, problem.state.data(), store(), nullptr),
      r.squaredNorm(), 1e-12 * r.squaredNorm());
  EXPECT_NEAR(aft::evaluateFactorBlock(problem.record, 0, problem.state.data(), store(), nullptr),
              r.squaredNorm(), 1e-4 * r.squaredNorm());
}

TEST(FactorBlockEvaluation, AnAllFixedBlockStillOpensAndCloses) {
  Blocks::PosePrior record;
  record.position = Eigen::Vector3d(1, 2, 3);
  // The position is 0.5 off the prior in x and nothing else contributes, which gives the cost 0.5
  // * 0.5 = 0.25 checked below.
  const Eigen::Vector3d p(1.5, 2, 3);
  const Eigen::Vector4d q(0, 0, 0, 1);
  VariableRecord position, orientation;
  position.dimension = position.tangentDimension = 3;
  position.fixedValue = p.data();
  orientation.dimension = 4;
  orientation.tangentDimension = 3;
  orientation.fixedValue = q.data();
  record.blocks[0].variable = &position;
  record.blocks[1].variable = &orientation;
  RecordingCallback<float> callback;
  // The state pointer may be null here because both variables take their values from fixedValue.
  const float cost = aft::evaluateFactorBlock(record, 4, nullptr, store(), &callback);
  EXPECT_NEAR(cost, 0.25f, 1e-6f);
  EXPECT_EQ(callback.calls, (std::vector<std::string>{"begin", "end"}));
  ASSERT_EQ(callback.blocks.size(), 1u);
  EXPECT_EQ(callback.blocks[0].firstRow, 4);
  EXPECT_EQ(callback.blocks[0].residual.size(), 6);
}

// Throws from the second Jacobian block.
class ThrowingCallback : public RecordingCallback<double> {
 public:
  // Records before it throws, so the second block appears in the call list; the third, p_B, is not
  // reached.
  void addJacobianBlock(const aft::JacobianBlock<double> &block) override {
    RecordingCallback<double>::addJacobianBlock(block);
    if (++count == 2) throw std::runtime_error("callback failed");
  }
  int count = 0;
};

TEST(FactorBlockEvaluation, AThrowingCallbackStillClosesTheBlock) {
  PoseGraphProblem problem;
  ThrowingCallback callback;
  EXPECT_THROW(
      aft::evaluateFactorBlockDouble(problem.record, 0, problem.state.data(), store(), &callback),
      std::runtime_error);
  EXPECT_EQ(callback.calls, (std::vector<std::string>{"begin", "jacobian", "jacobian", "end"}));
  EXPECT_TRUE(callback.errors.empty());
}

TEST(FactorBlockEvaluation, RobustConstraintReportsItsWeightBlock) {
  PoseGraphProblem problem;
  Blocks::RobustPoseGraphConstraint record;
  record.translation = problem.record.translation;
  record.sqrtInformation = problem.record.sqrtInformation;
  record.weightPenalty = 2.0f;
  // Reuses the variables of the pose graph problem. Their offsets stay valid because the new state
  // repeats the old one in its first ten entries.
  for (int i = 0; i < 4; ++i) record.blocks[i] = problem.record.blocks[i];
  Eigen::VectorXd state(11);
  state << problem.state, 0.5;
  VariableRecord weight = freeVariable(1, 10, 9, state);
  record.blocks[4].variable = &weight;
  RecordingCallback<double> callback;
  const double cost = aft::evaluateFactorBlockDouble(record, 3, state.data(), store(), &callback);
  const Eigen::Matrix<double, 6, 1> r = problem.residual();
  // With weight w = 0.5 the six pose rows are scaled by w, giving 0.25 times the squared norm, and
  // the seventh row is 2 * (1 - w) = 1, whose square is written here as 0.25 * 4.
  EXPECT_NEAR(cost, 0.25 * r.squaredNorm() + 0.25 * 4, 1e-12 * cost);
  ASSERT_EQ(callback.blocks.size(), 1u);
  ASSERT_EQ(callback.blocks[0].jacobians.size(), 4u);
  // The weight is block 4 of the record but Jacobian 3 of the report, since the fixed q_B is
  // skipped.
  const aft_test::RecordedJacobian &w = callback.blocks[0].jacobians[3];
  EXPECT_EQ(w.tangentOffset, 9);
  ASSERT_EQ(w.values.rows(), 7);
  ASSERT_EQ(w.values.cols(), 1);
  // The derivatives by w: the scaled rows w * r give r, and the penalty row 2 * (1 - w) gives -2.
  EXPECT_TRUE(w.values.col(0).head<6>().isApprox(r, 1e-14));
  EXPECT_EQ(w.values(6, 0), -2.0);
}

TEST(FactorBlockEvaluation, ImuFactorReadsTheStoresWeights) {
  // Two key frames, all six blocks free, in one state vector.
  Eigen::VectorXd state(32);
  state << 0.1, 0.2, 0.3, Eigen::Vector4d(0.1, 0.2, -0.1, 0.95).normalized(),
      Eigen::VectorXd::LinSpaced(9, -0.2, 0.3), 0.15, 0.25, 0.2,
      Eigen::Vector4d(0.12, 0.18, -0.1, 0.95).normalized(), Eigen::VectorXd::LinSpaced(9, -0.1, 0.4);
  const int sizes[6] = {3, 4, 9, 3, 4, 9};
  VariableRecord variables[6];
  Blocks::ImuFactor record;
  record.dt = 0.05f;
  record.gyro = Eigen::Vector3f(0.1f, -0.2f, 0.3f);
  record.acc = Eigen::Vector3f(0.2f, 0.1f, 9.7f);
  int offset = 0, tangent = 0;
  // Running offsets: the second key frame starts at state 16 but tangent 15, since the quaternion
  // counts 4 in one and 3 in the other.
  for (int i = 0; i < 6; ++i) {
    variables[i] = freeVariable(sizes[i], offset, tangent, state);
    record.blocks[i].variable = &variables[i];
    offset += sizes[i];
    tangent += variables[i].tangentDimension;
  }
  const double *values[6];
  for (int i = 0; i < 6; ++i) values[i] = state.data() + variables[i].stateOffset;
  Eigen::Matrix<double, 15, 1> r;
  // The weights are handed in separately from the record, so the reference takes them from the
  // same store the wrapper receives.
  Blocks::ImuFactor::evaluate(record, store().weights, values, r.data(), nullptr);

  RecordingCallback<double> callback;
  const double cost =
      aft::evaluateFactorBlockDouble(record, 3, state.data(), store(), &callback);
  EXPECT_NEAR(cost, r.squaredNorm(), 1e-9 * r.squaredNorm());
  ASSERT_EQ(callback.blocks.size(), 1u);
  EXPECT_EQ(callback.blocks[0].residual, Eigen::VectorXd(r));
  EXPECT_EQ(callback.blocks[0].jacobians.size(), 6u);
  EXPECT_NEAR(aft::evaluateFactorBlock(record, 3, state.data(), store(), nullptr), cost,
              1e-4 * cost);
}

}  // namespace
