// The Schur-complement optimiser's accumulation of the normal equations, its
// fixed-size kernels against the dense products, marginalisation against the
// dense Schur complement, and the debugging evaluation.
#include "aft/solver/optimizer_schur_rcs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "support/solver_fixtures.hpp"

namespace optimizer_schur_rcs_test {

namespace {

using aft_test::RowMajorMatrixXd;

// offset is the first tangent column of the block; values must have as many rows as the residual
// of the block that holds it.
struct ScriptJacobian {
  int offset;
  Eigen::MatrixXd values;
};
// An empty jacobians list is allowed and scripts a residual that depends on no free variable.
struct ScriptBlock {
  Eigen::VectorXd residual;
  std::vector<ScriptJacobian> jacobians;
};
// A block handed over ready-made, with row and column the tangent offsets of its top-left element.
// Nothing here keeps it in the lower triangle, so tests can script upper blocks too.
struct ScriptHessian {
  int row, column;
  Eigen::MatrixXd values;
};
// Passed on with its sign unchanged, so the values are in the sense of the right-hand side, not of
// Jᵀr.
struct ScriptGradient {
  int offset;
  Eigen::VectorXd values;
};

// Streams scripted blocks in T; cost 1 (or -1 when failing); the state is the
// tangent vector, left zero.
template <typename T>
class ScriptedBlocksProblem final : public aft::OptimizationProblem<T> {
 public:
  using Vector = typename aft::OptimizationProblem<T>::Vector;

  int32_t residualDimension() const override {
    int32_t rows = 0;
    for (const ScriptBlock &b : blocks) rows += static_cast<int32_t>(b.residual.size());
    return rows;
  }
  int32_t stateDimension() const override { return tangent; }
  int32_t tangentDimension() const override { return tangent; }
  // With a callback the order is fixed: all residual blocks, then Hessian blocks, then gradient
  // blocks. Tests that index the recorded blocks rely on it. A scripted failure still streams
  // everything before the negative cost is returned.
  T evaluate(Eigen::VectorXd &state,
             typename aft::OptimizationProblem<T>::ResidualBlockCallback *callback) override {
    // This also sizes the vector, so callers may pass a default-constructed state.
    state.setZero(tangent);
    // Stored before the null check, so a test can tell that the latest evaluation came without a
    // callback.
    lastCallback = callback;
    if (!callback) return static_cast<T>(cost);
    int32_t row = 0;
    for (const ScriptBlock &b : blocks) {
      const Eigen::Matrix<T, Eigen::Dynamic, 1> r = b.residual.cast<T>();
      callback->beginBlock({r.data(), r.size(), row});
      for (const ScriptJacobian &j : b.jacobians) {
        // The row-major copy lives for one pass of this loop and is gone before endBlock, so a
        // callback that needs the values there has to copy them. The residual r lasts until after
        // endBlock.
        const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> values =
            j.values.cast<T>();
        callback->addJacobianBlock({values.data(), values.rows(), values.cols(), j.offset});
      }
      callback->endBlock();
      row += static_cast<int32_t>(r.size());
    }
    for (const ScriptHessian &h : hessians) {
      const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> values =
          h.values.cast<T>();
      callback->addHessianBlock(h.row, h.column, values.data(), values.rows(), values.cols());
    }
    for (const ScriptGradient &g : gradients) {
      const Eigen::Matrix<T, Eigen::Dynamic, 1> values = g.values.cast<T>();
      callback->addGradientBlock(g.offset, values.data(), values.size());
    }
    return static_cast<T>(cost);
  }
  // Reports success but moves nothing; the scripted blocks do not depend on the state.
  bool applyStep(const Eigen::VectorXd &, const Vector &) override { return true; }
  const aft::VariableLayout &variableLayout() const override { return layout; }

  int tangent = 0;
  double cost = 1;
  aft::VariableLayout layout;
  std::vector<ScriptBlock> blocks;
  std::vector<ScriptHessian> hessians;
  std::vector<ScriptGradient> gradients;
  typename aft::OptimizationProblem<T>::ResidualBlockCallback *lastCallback = nullptr;
};

struct AddedBlock {
  int row, column;
  Eigen::MatrixXd values;
};

// Forwards to a real dense Schur matrix and records what reaches it.
class RecordingSchurMatrix final : public aft::SchurMatrix {
 public:
  // Owned by the test, because the optimiser takes ownership of the matrix that fills it. Declare
  // the log before the optimiser so that it is destroyed after it.
  struct Log {
    std::vector<AddedBlock> added;
    // One entry per call: total dimension, size of the reduced part, size of the nested group.
    std::vector<std::array<int, 3>> resizes;
    int clears = 0;
  };

  RecordingSchurMatrix(bool useFloat, Log &log)
      : inner_(aft::createSchurMatrix(useFloat)), log_(log) {}

  void resize(int dimension, int reduced, int nested) override {
    log_.resizes.push_back({dimension, reduced, nested});
    inner_->resize(dimension, reduced, nested);
  }
  void clear() override {
    ++log_.clears;
    inner_->clear();
  }
  // Both precisions go through record, so the log holds doubles whichever one the optimiser works
  // in.
  void addBlock(int row, int col, aft::BlockView<float> block) override { record(row, col, block); }
  void addBlock(int row, int col, aft::BlockView<double> block) override {
    record(row, col, block);
  }
  void setDamping(double lambda) override { inner_->setDamping(lambda); }
  bool solve(Eigen::VectorXd &x, const Eigen::VectorXf &rhs) override {
    return inner_->solve(x, rhs);
  }
  bool solve(Eigen::VectorXd &x, const Eigen::VectorXd &rhs) override {
    return inner_->solve(x, rhs);
  }
  bool solve(Eigen::VectorXf &x, const Eigen::VectorXf &rhs) override {
    return inner_->solve(x, rhs);
  }
  bool marginalize(const Eigen::VectorXf &rhs, int first, int count, Eigen::MatrixXd &matrix,
                   Eigen::VectorXd &vector) override {
    return inner_->marginalize(rhs, first, count, matrix, vector);
  }
  bool marginalize(const Eigen::VectorXd &rhs, int first, int count, Eigen::MatrixXd &matrix,
                   Eigen::VectorXd &vector) override {
    return inner_->marginalize(rhs, first, count, matrix, vector);
  }
  bool marginalize(const Eigen::VectorXf &rhs, int first, int count, Eigen::MatrixXf &matrix,
                   Eigen::VectorXf &vector) override {
    return inner_->marginalize(rhs, first, count, matrix, vector);
  }
  void debugDump(bool damped, const Eigen::VectorXd &rhs, Eigen::MatrixXd *full,
                 Eigen::MatrixXd *reduced, Eigen::VectorXd *solution) override {
    inner_->debugDump(damped, rhs, full, reduced, solution);
  }

 private:
  template <typename S>
  void record(int row, int col, aft::BlockView<S> block) {
    // The view does not own its data, so the log needs a copy. Widening float to double is exact,
    // and the inner matrix still receives the view in its own precision.
    Eigen::MatrixXd values(block.rows, block.cols);
    for (int64_t i = 0; i < block.rows; ++i)
      for (int64_t j = 0; j < block.cols; ++j) values(i, j) = static_cast<double>(block(i, j));
    log_.added.push_back({row, col, values});
    inner_->addBlock(row, col, block);
  }

  std::unique_ptr<aft::SchurMatrix> inner_;
  Log &log_;
};

// The inner matrix gets the precision of T. The caller keeps log alive for as long as the returned
// optimiser.
template <typename T>
std::unique_ptr<aft::OptimizerBase<T>> recordingOptimizer(RecordingSchurMatrix::Log &log) {
  return aft::createOptimizerSchurRCS<T>(
      std::make_unique<RecordingSchurMatrix>(std::is_same_v<T, float>, log));
}

// The dense symmetric matrix of the recorded lower blocks.
Eigen::MatrixXd denseFromBlocks(const std::vector<AddedBlock> &added, int n) {
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(n, n);
  for (const AddedBlock &a : added) {
    // Only the lower triangle may arrive; an upper block would be mirrored onto a lower one below
    // and counted twice.
    EXPECT_GE(a.row, a.column);
    // Summed, not assigned, because several residual blocks contribute to the same position.
    H.block(a.row, a.column, a.values.rows(), a.values.cols()) += a.values;
    // A block at (9,3) is also needed transposed at (3,9). A block on the diagonal already holds
    // both of its triangles, and mirroring it would double it.
    if (a.row != a.column)
      H.block(a.column, a.row, a.values.cols(), a.values.rows()) += a.values.transpose();
  }
  return H;
}

// The reference system, built from the same stream of blocks but without the optimiser. Evaluating
// here is harmless to a later run, since the script does not change between calls.
template <typename T>
aft_test::NormalEquations expectedSystem(ScriptedBlocksProblem<T> &problem) {
  aft_test::RecordingCallback<T> recording;
  Eigen::VectorXd state;
  problem.evaluate(state, &recording);
  EXPECT_TRUE(recording.errors.empty());
  return aft_test::assembleNormalEquations(recording, problem.tangent);
}

// Relative bound; callers multiply it by the largest entry of the matrix they compare.
template <typename T>
double tolerance() {
  return std::is_same_v<T, float> ? 1e-4 : 1e-12;
}

TEST(OptimizerSchurRCS, LowerBlocksArriveInOrder) {
  RecordingSchurMatrix::Log log;
  auto optimizer = recordingOptimizer<double>(log);
  ScriptedBlocksProblem<double> problem;
  problem.tangent = 12;
  const Eigen::MatrixXd a = Eigen::MatrixXd::Random(2, 3), b = Eigen::MatrixXd::Random(2, 3);
  // Tangent columns 3 to 5 and 9 to 11 are used. The two Jacobians yield three lower blocks, each
  // row's off-diagonal ones before its diagonal one.
  problem.blocks.push_back({Eigen::Vector2d(1, -2), {{3, a}, {9, b}}});
  Eigen::VectorXd state;
  EXPECT_EQ(optimizer->evaluateProblem(problem, state, true), 1.0);
  ASSERT_EQ(log.added.size(), 3u);
  const std::vector<std::pair<int, int>> order = {{3, 3}, {9, 3}, {9, 9}};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(log.added[i].row, order[i].first);
    EXPECT_EQ(log.added[i].column, order[i].second);
  }
  // The block at (9,3) is the transposed Jacobian of the later variable times that of the earlier
  // one; the other way round would belong at (3,9).
  EXPECT_TRUE(log.added[1].values.isApprox(b.transpose() * a));
  // A default layout declares no split, so the reduced part is the full dimension of 12 and the
  // nested group is empty.
  EXPECT_EQ(log.resizes, (std::vector<std::array<int, 3>>{{12, 12, 0}}));
  EXPECT_EQ(log.clears, 1);
}

// Every kernel shape, and the general path around them, against the dense
// products of the recorded blocks; the right-hand side through the export.
template <typename T>
void kernelCases() {
  // widths and offsets run in parallel, one entry per Jacobian block.
  struct Shape {
    std::string name;
    int rows;
    std::vector<int> widths;
    std::vector<int> offsets;
  };
  // Offsets are deliberately out of order in many rows. In the first, the variable at 20 (width 3)
  // comes before the one at 0 (width 4), yet their product must arrive as a 3 x 4 block at (20,0).
  // In the last two rows a variable occurs twice, so both cross products, JaᵀJb and its transpose,
  // belong in one diagonal block.
  const std::vector<Shape> shapes = {
      {"m1 outer products", 1, {3, 4, 9}, {20, 0, 5}},
      {"m2 width 3", 2, {3, 3, 3}, {6, 0, 3}},
      {"m2 mixed widths", 2, {3, 4}, {0, 3}},
      {"m3 width 3", 3, {3, 3}, {3, 0}},
      {"m4 general", 4, {3, 3}, {0, 3}},
      {"m6 width 3", 6, {3, 3, 3}, {0, 9, 3}},
      {"m9 width 9", 9, {9, 9}, {9, 0}},
      {"m15 bounded", 15, {9, 3, 1}, {0, 12, 9}},
      {"m15 too wide", 15, {10, 3}, {3, 0}},
      {"m26 bounded", 26, {9, 4}, {10, 0}},
      {"variable twice", 2, {3, 3, 3}, {3, 3, 0}},
      {"variable twice, general", 5, {4, 4}, {2, 2}},
  };
  // One generator serves the whole table, so adding or moving a row changes the numbers of the
  // rows after it.
  std::mt19937 rng(3);
  std::normal_distribution<double> normal;
  for (const Shape &shape : shapes) {
    SCOPED_TRACE(shape.name);
    ScriptedBlocksProblem<T> problem;
    // Larger than any shape reaches (the furthest ends at 20 + 3 = 23), so the comparison also
    // covers rows that must stay zero.
    problem.tangent = 30;
    // Two residual blocks of the shape, so accumulation is exercised too.
    for (int repeat = 0; repeat < 2; ++repeat) {
      ScriptBlock block;
      block.residual = Eigen::VectorXd::NullaryExpr(shape.rows, [&] { return normal(rng); });
      for (size_t k = 0; k < shape.widths.size(); ++k)
        block.jacobians.push_back(
            {shape.offsets[k], Eigen::MatrixXd::NullaryExpr(shape.rows, shape.widths[k],
                                                            [&] { return normal(rng); })});
      problem.blocks.push_back(block);
    }
    const aft_test::NormalEquations expected = expectedSystem(problem);
    RecordingSchurMatrix::Log log;
    auto optimizer = recordingOptimizer<T>(log);
    optimizer->setProblem(&problem);
    Eigen::VectorXd rhs;
    // Asking for the right-hand side makes the optimiser build the system, which fills the log;
    // the null outputs are skipped.
    optimizer->debugEvaluate(nullptr, nullptr, nullptr, &rhs);
    const Eigen::MatrixXd H = denseFromBlocks(log.added, problem.tangent);
    // The same scale bounds the right-hand side, whose entries are likewise sums of products of
    // unit-variance numbers.
    const double scale = expected.H.cwiseAbs().maxCoeff();
    EXPECT_LT((H - expected.H).cwiseAbs().maxCoeff(), tolerance<T>() * scale);
    EXPECT_LT((rhs - expected.b).cwiseAbs().maxCoeff(), tolerance<T>() * scale);
  }
}

TEST(OptimizerSchurRCS, KernelsMatchDenseProductsDouble) { kernelCases<double>(); }
TEST(OptimizerSchurRCS, KernelsMatchDenseProductsFloat) { kernelCases<float>(); }

TEST(OptimizerSchurRCS, HessianAndGradientBlocks) {
  RecordingSchurMatrix::Log log;
  auto optimizer = recordingOptimizer<double>(log);
  ScriptedBlocksProblem<double> problem;
  problem.tangent = 8;
  Eigen::MatrixXd square(3, 3), wide(3, 2);
  // Not symmetric on purpose: a transposed or symmetrised copy would fail the exact comparison
  // below.
  square << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  wide << 1, 2, 3, 4, 5, 6;
  // The first and third entries are the same coupling seen from both sides. Only the one with row
  // at or above column in value is kept, so the coupling is counted once.
  problem.hessians = {{2, 5, wide.transpose()}, {5, 5, square}, {5, 2, wide}};
  problem.gradients = {{1, Eigen::Vector3d(1, -2, 3)}};
  // One Jacobian block on top: its gradient enters negated.
  problem.blocks.push_back({Eigen::VectorXd::Constant(1, 2.0), {{6, Eigen::MatrixXd::Ones(1, 2)}}});
  optimizer->setProblem(&problem);
  Eigen::VectorXd rhs;
  optimizer->debugEvaluate(nullptr, nullptr, nullptr, &rhs);
  // (6,6) from the Jacobian block, then (5,5) and (5,2) as given; (2,5) never.
  ASSERT_EQ(log.added.size(), 3u);
  EXPECT_EQ(log.added[1].row, 5);
  EXPECT_EQ(log.added[1].column, 5);
  EXPECT_EQ(log.added[1].values, square);
  EXPECT_EQ(log.added[2].row, 5);
  EXPECT_EQ(log.added[2].column, 2);
  EXPECT_EQ(log.added[2].values, wide);
  Eigen::VectorXd expected = Eigen::VectorXd::Zero(8);
  expected.segment<3>(1) << 1, -2, 3;
  // Jacobian (1, 1) and residual 2 give -Jᵀr = (-2, -2), while the gradient block at offset 1
  // enters as it is.
  expected.segment<2>(6) << -2, -2;
  EXPECT_EQ(rhs, expected);
}

TEST(OptimizerSchurRCS, AllFixedResidualAddsNothing) {
  RecordingSchurMatrix::Log log;
  auto optimizer = recordingOptimizer<float>(log);
  ScriptedBlocksProblem<float> problem;
  problem.tangent = 3;
  problem.blocks.push_back({Eigen::Vector2d(4, 5), {}});
  optimizer->setProblem(&problem);
  Eigen::VectorXd rhs;
  optimizer->debugEvaluate(nullptr, nullptr, nullptr, &rhs);
  EXPECT_TRUE(log.added.empty());
  // The right-hand side is still sized to the tangent dimension and zeroed, not left empty.
  EXPECT_EQ(rhs, Eigen::VectorXd::Zero(3));
}

TEST(OptimizerSchurRCS, LayoutSizesTheSchurMatrix) {
  RecordingSchurMatrix::Log log;
  auto optimizer = recordingOptimizer<double>(log);
  ScriptedBlocksProblem<double> problem;
  problem.tangent = 40;
  // Of the entries flagged 1, with sizes 9 and 18, the expected nested size is 18; the unflagged
  // entry of size 3 has no effect on it.
  problem.layout = {0, 6, {{6, 9, 1}, {15, 3, 0}, {6, 18, 1}}};
  Eigen::VectorXd state;
  optimizer->evaluateProblem(problem, state, true);
  // A first field of -1 switches the split off: the 6 beside it is ignored and all 40 dimensions
  // count as reduced.
  problem.layout = {-1, 6, {}};
  optimizer->evaluateProblem(problem, state, true);
  EXPECT_EQ(log.resizes, (std::vector<std::array<int, 3>>{{40, 6, 18}, {40, 40, 0}}));
}

TEST(OptimizerSchurRCS, EvaluationWithoutBuildKeepsTheSystem) {
  RecordingSchurMatrix::Log log;
  auto optimizer = recordingOptimizer<double>(log);
  ScriptedBlocksProblem<double> problem;
  problem.tangent = 3;
  problem.blocks.push_back({Eigen::Vector3d(1, 2, 3), {{0, Eigen::Matrix3d::Identity() * 2}}});
  optimizer->setProblem(&problem);
  Eigen::VectorXd state;
  optimizer->evaluate(state, true);
  Eigen::VectorXd before(3), after(3);
  // Damping has to be 0 for the hand-computed solution at the end of the test to hold.
  optimizer->setDamping(0);
  ASSERT_TRUE(optimizer->solve(before));
  const size_t added = log.added.size();
  // If the next evaluation rebuilt the system, the solution would grow tenfold to (-5, -10, -15).
  problem.blocks[0].residual *= 10;
  problem.cost = 7;
  EXPECT_EQ(optimizer->evaluate(state, false), 7.0);
  EXPECT_EQ(problem.lastCallback, nullptr);
  EXPECT_EQ(log.added.size(), added);
  EXPECT_EQ(log.clears, 1);
  ASSERT_TRUE(optimizer->solve(after));
  EXPECT_EQ(before, after);
  // J = 2I gives H = 4I and right-hand side -2·(1, 2, 3), hence x = -(1, 2, 3)/2.
  EXPECT_TRUE(before.isApprox(Eigen::Vector3d(-0.5, -1, -1.5)));
  EXPECT_EQ(optimizer->getType(), 1);
}

// A linear-Gaussian toy: kept 6-blocks and eliminated 3-blocks coupled to
// them. The prior over the first kept block equals the dense Schur
// complement of the damped system.
template <typename T>
void marginalizationCase() {
  std::mt19937 rng(11);
  std::normal_distribution<double> normal;
  ScriptedBlocksProblem<T> problem;
  const int kept = 3, points = 5;
  // 18 kept plus 15 eliminated dimensions, 33 in all, with the split at 18.
  problem.tangent = 6 * kept + 3 * points;
  problem.layout = {0, 6 * kept, {}};
  auto random = [&](int rows, int cols) {
    return Eigen::MatrixXd::NullaryExpr(rows, cols, [&] { return normal(rng); });
  };
  // A square 6 x 6 Jacobian on each kept block pins it down by itself; without these the undamped
  // system could be singular.
  for (int k = 0; k < kept; ++k) problem.blocks.push_back({random(6, 1), {{6 * k, random(6, 6)}}});
  // Each point is tied to all three kept blocks by two rows each, so six rows constrain its three
  // unknowns and its diagonal block can be inverted even at damping 0.
  for (int p = 0; p < points; ++p)
    for (int k = 0; k < kept; ++k)
      problem.blocks.push_back(
          {random(2, 1), {{6 * k, random(2, 6)}, {6 * kept + 3 * p, random(2, 3)}}});
  const aft_test::NormalEquations system = expectedSystem(problem);

  for (double damping : {0.0, 0.1}) {
    SCOPED_TRACE(damping);
    Eigen::MatrixXd H = system.H;
    // Damping scales the whole diagonal, including that of the block that stays. The right-hand
    // side is not damped.
    H.diagonal() *= 1 + damping;
    // Index range 6 to 32 is removed: the other two kept blocks as well as the five points. The
    // optimiser therefore has to go beyond its own split at 18.
    const int a = 6, b = problem.tangent - 6;
    const Eigen::MatrixXd Hbb_inv_Hba =
        H.bottomRightCorner(b, b).ldlt().solve(H.bottomLeftCorner(b, a));
    const Eigen::MatrixXd expectedMatrix =
        H.topLeftCorner(a, a) - H.topRightCorner(a, b) * Hbb_inv_Hba;
    const Eigen::VectorXd expectedVector =
        system.b.head(a) -
        H.topRightCorner(a, b) * H.bottomRightCorner(b, b).ldlt().solve(system.b.tail(b));
    auto optimizer = aft::createOptimizerSchurRCS<T>(std::is_same_v<T, float>);
    Eigen::MatrixXd matrix;
    Eigen::VectorXd vector, state;
    // The range 0, 6 names what stays, not what is removed. All three outputs start empty and are
    // sized by the call.
    ASSERT_TRUE(optimizer->marginalize(problem, 0, 6, damping, matrix, vector, state));
    EXPECT_EQ(state.size(), problem.tangent);
    const double scale = expectedMatrix.cwiseAbs().maxCoeff();
    // A hundred times looser than for plain accumulation, because the solves inside the
    // elimination amplify rounding.
    EXPECT_LT((matrix - expectedMatrix).cwiseAbs().maxCoeff(), 100 * tolerance<T>() * scale);
    EXPECT_LT((vector - expectedVector).cwiseAbs().maxCoeff(), 100 * tolerance<T>() * scale);
  }

  // A failing evaluation leaves the outputs as they were.
  problem.cost = -1;
  auto optimizer = aft::createOptimizerSchurRCS<T>(std::is_same_v<T, float>);
  // The 2 x 2 size differs from the 6 x 6 result, so a mere resize on the failure path would show
  // up as well.
  Eigen::MatrixXd matrix = Eigen::MatrixXd::Constant(2, 2, 7);
  Eigen::VectorXd vector = Eigen::VectorXd::Constant(2, 7), state;
  EXPECT_FALSE(optimizer->marginalize(problem, 0, 6, 0, matrix, vector, state));
  EXPECT_EQ(matrix, Eigen::MatrixXd::Constant(2, 2, 7));
  EXPECT_EQ(vector, Eigen::VectorXd::Constant(2, 7));
  // NaN makes every ordered comparison false, so a check for a negative cost alone would let it
  // through.
  problem.cost = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(optimizer->marginalize(problem, 0, 6, 0, matrix, vector, state));
  EXPECT_EQ(vector, Eigen::VectorXd::Constant(2, 7));
}

TEST(OptimizerSchurRCS, MarginalizationEqualsDenseSchurComplementDouble) {
  marginalizationCase<double>();
}
TEST(OptimizerSchurRCS, MarginalizationEqualsDenseSchurComplementFloat) {
  marginalizationCase<float>();
}

// Keeps the base version of the linear-system export.
class PlainOptimizer final : public aft::OptimizerBase<double> {
 public:
  void setDamping(double) override {}
  void onStepRejected(double) override {}
  bool solve(Vector &) override { return false; }
  // Passes no callback whatever the build flag says, so this optimiser never has a system to
  // export.
  double evaluateProblem(Problem &problem, Eigen::VectorXd &state, bool) override {
    return problem.evaluate(state, nullptr);
  }
  bool marginalize(Problem &, int32_t, int32_t, double, Eigen::MatrixXd &, Eigen::VectorXd &,
                   Eigen::VectorXd &) override {
    return false;
  }
  int32_t getType() const override { return 9; }
};

ScriptedBlocksProblem<double> twoBlockProblem() {
  ScriptedBlocksProblem<double> problem;
  problem.tangent = 5;
  problem.cost = 2.5;
  Eigen::MatrixXd a(2, 3), b(1, 2), c(1, 3);
  a << 1, 2, 3, 4, 5, 6;
  b << 7, 8;
  c << -1, -2, -3;
  // Only columns 2 to 4 are touched here, so the dense Jacobian must show zeros in the first two
  // columns of these rows.
  problem.blocks.push_back({Eigen::Vector2d(0.5, -0.5), {{2, a}}});
  problem.blocks.push_back({Eigen::VectorXd::Constant(1, 3.0), {{0, b}, {2, c}}});
  return problem;
}

TEST(OptimizerBase, DebugEvaluate) {
  ScriptedBlocksProblem<double> problem = twoBlockProblem();
  auto optimizer = aft::createOptimizerSchurRCS<double>(false);
  optimizer->setProblem(&problem);
  EXPECT_EQ(optimizer->debugEvaluate(nullptr, nullptr, nullptr, nullptr), 2.5);

  Eigen::VectorXd residuals;
  optimizer->debugEvaluate(nullptr, &residuals, nullptr, nullptr);
  EXPECT_EQ(residuals, Eigen::Vector3d(0.5, -0.5, 3));

  Eigen::MatrixXd jacobian, reduced;
  Eigen::VectorXd rhs;
  // Three residual rows over five columns make the system singular, so the export must not depend
  // on a successful solve.
  EXPECT_EQ(optimizer->debugEvaluate(&jacobian, nullptr, &reduced, &rhs), 2.5);
  Eigen::MatrixXd expectedJacobian(3, 5);
  expectedJacobian << 0, 0, 1, 2, 3, 0, 0, 4, 5, 6, 7, 8, -1, -2, -3;
  EXPECT_EQ(jacobian, expectedJacobian);
  // No split declared: the reduced system is the whole (undamped) system.
  EXPECT_TRUE(reduced.isApprox(expectedJacobian.transpose() * expectedJacobian));
  EXPECT_TRUE(rhs.isApprox(-expectedJacobian.transpose() * Eigen::Vector3d(0.5, -0.5, 3)));

  PlainOptimizer plain;
  plain.setProblem(&problem);
  Eigen::MatrixXd untouched = Eigen::MatrixXd::Constant(1, 1, 4);
  Eigen::VectorXd zeroed = Eigen::VectorXd::Constant(2, 4);
  EXPECT_EQ(plain.debugEvaluate(nullptr, nullptr, &untouched, &zeroed), 2.5);
  EXPECT_EQ(untouched, Eigen::MatrixXd::Constant(1, 1, 4));
  // The base version resizes the right-hand side from 2 to the tangent dimension 5 and zeroes it,
  // but leaves the matrix alone.
  EXPECT_EQ(zeroed, Eigen::VectorXd::Zero(5));
}

}  // namespace

}  // namespace optimizer_schur_rcs_test
