// The Schur matrix against dense algebra on the same systems: damped solves,
// range marginalisation, the routing of addBlock and the failure rules.
#include "aft/solver/schur_matrix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

namespace schur_matrix_test {

namespace {

// The three ranges that the tests pass to resize follow from this order: kept entries first, then
// the nested group, then points.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum Kind { KEPT, NESTED, POINT };

// A random SPD system in the solver's tangent order: kept 6-dim blocks, then
// the nested group of 9-dim blocks (coupled among themselves and to kept
// blocks; with chained, each only to its neighbours, as key frames' velocity
// and biases are), then 3-dim points coupled to kept blocks only.
struct System {
  Eigen::MatrixXd H;
  // Minus the gradient, so the step x solves H x = b.
  Eigen::VectorXd b;
  std::vector<int> offsets, sizes;
  std::vector<Kind> kinds;
  // Counted in scalar rows, not blocks: 4 kept and 2 nested blocks give 24 and 18.
  int kept = 0, nested = 0;
};

// Builds H as a sum of J^T J over random three-row factors, so its sparsity comes from which
// blocks share a factor. Points never share one with each other or with a nested block, which
// leaves the structure the solver eliminates.
System makeSystem(int keptCount, int nestedCount, int pointCount, unsigned seed,
                  bool chained = false) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::bernoulli_distribution coin(0.5);
  System s;
  int n = 0;
  auto addVariables = [&](int count, int size, Kind kind) {
    for (int i = 0; i < count; ++i) {
      s.offsets.push_back(n);
      s.sizes.push_back(size);
      s.kinds.push_back(kind);
      n += size;
    }
  };
  addVariables(keptCount, 6, KEPT);
  addVariables(nestedCount, 9, NESTED);
  addVariables(pointCount, 3, POINT);
  s.kept = 6 * keptCount;
  s.nested = 9 * nestedCount;
  // The small multiple of the identity keeps the eigenvalues away from zero, so H stays positive
  // definite whatever the coin leaves uncoupled.
  s.H = 1e-2 * Eigen::MatrixXd::Identity(n, n);
  s.b = Eigen::VectorXd::Zero(n);
  for (size_t v = 0; v < s.sizes.size(); ++v) {
    for (int repeat = 0; repeat < 4; ++repeat) {
      std::vector<size_t> touched{v};
      for (size_t w = 0; w < s.sizes.size(); ++w) {
        // Written with additions since the indices are unsigned: v - 1 would wrap at v = 0. A
        // factor may touch v - 1 and v + 1 together, so in a chained group blocks two apart can be
        // coupled as well.
        const bool neighbours = !chained || (w + 1 == v || v + 1 == w);
        // Kept blocks can join a factor of any v, nested ones only that of a nested block, and
        // points none but their own.
        const bool allowed =
            s.kinds[w] == KEPT || (s.kinds[v] == NESTED && s.kinds[w] == NESTED && neighbours);
        if (w != v && allowed && coin(rng)) touched.push_back(w);
      }
      Eigen::MatrixXd J = Eigen::MatrixXd::Zero(3, n);
      for (size_t w : touched)
        for (int c = 0; c < s.sizes[w]; ++c)
          for (int r = 0; r < 3; ++r) J(r, s.offsets[w] + c) = normal(rng);
      Eigen::Vector3d residual(normal(rng), normal(rng), normal(rng));
      s.H += J.transpose() * J;
      s.b -= J.transpose() * residual;
    }
  }
  // Makes the two halves equal to the last bit, since load sends just the lower one. The eval() is
  // needed because the transpose reads H while the result is assigned to it.
  s.H = (0.5 * (s.H + s.H.transpose())).eval();
  return s;
}

// Sends every lower block the optimiser would send, in the scalar S.
template <typename S>
void load(aft::SchurMatrix &matrix, const System &s) {
  const int n = static_cast<int>(s.H.rows());
  // resize sets the ranges by which blocks are routed, and clear must follow because addBlock sums
  // into what is stored.
  matrix.resize(n, s.kept, s.nested);
  matrix.clear();
  for (size_t p = 0; p < s.sizes.size(); ++p)
    for (size_t q = 0; q <= p; ++q) {
      // These blocks are zero by construction and addBlock rejects them. Nested blocks that a
      // chain leaves uncoupled are still sent, as zeros.
      if (p != q && s.kinds[p] == POINT && s.kinds[q] != KEPT) continue;
      // A separate copy, because the view gets a bare pointer and two sizes while the columns of a
      // block inside H have gaps between them. It dies with the iteration, so addBlock has to read
      // it before it returns.
      const Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic> block =
          s.H.block(s.offsets[p], s.offsets[q], s.sizes[p], s.sizes[q]).cast<S>();
      matrix.addBlock(s.offsets[p], s.offsets[q], aft::BlockView<S>{block.data(), block.rows(), block.cols()});
    }
}

// Scales the diagonal instead of adding to it: with lambda 0.5 an entry of 4 becomes 6, and a zero
// entry stays zero.
Eigen::MatrixXd damped(const Eigen::MatrixXd &H, double lambda) {
  Eigen::MatrixXd d = H;
  d.diagonal() *= 1 + lambda;
  return d;
}

// The Schur complement of the eliminated part of the damped system.
void reduce(const System &s, double lambda, Eigen::MatrixXd &S, Eigen::VectorXd &r) {
  // Damping comes before the elimination, so it also enters D and, through its inverse, the kept
  // part. Damping the finished complement would give another matrix.
  const Eigen::MatrixXd Hd = damped(s.H, lambda);
  const int m = s.kept, e = static_cast<int>(Hd.rows()) - m;
  // Nested group and points are taken out in one dense step: for 4 kept, 1 nested and 10 points D
  // is 39 x 39 and W is 39 x 24.
  const Eigen::MatrixXd D = Hd.bottomRightCorner(e, e);
  const Eigen::MatrixXd W = Hd.bottomLeftCorner(e, m);
  S = Hd.topLeftCorner(m, m) - W.transpose() * D.ldlt().solve(W);
  r = s.b.head(m) - W.transpose() * D.ldlt().solve(s.b.tail(e));
}

// Accepts a std::runtime_error whose message has the given prefix; an exception outside that
// hierarchy escapes and fails the calling test.
void expectInternalError(const std::function<void()> &f) {
  try {
    f();
    FAIL() << "no error";
  } catch (const std::runtime_error &e) {
    EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:")) << e.what();
  }
}

struct Shape {
  const char *name;
  int kept, nested, points;
  bool chained = false;
};

// The seed advances with each entry, so inserting a shape anywhere but at the end changes the
// random systems of those after it.
const Shape kShapes[] = {
    {"kept, nested group and points", 4, 2, 12},
    {"kept and points", 3, 0, 10},
    {"nothing eliminated", 5, 0, 0},
    {"nothing kept", 0, 0, 6},
    {"nested group only", 0, 3, 0},
    // Banded: factorised without pivoting along its envelope.
    {"chained nested group", 5, 12, 20, true},
    {"chained nested group only", 0, 8, 0, true},
};

TEST(SchurMatrix, SolveEqualsTheDenseDampedSolution) {
  unsigned seed = 1;
  for (const Shape &shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const System s = makeSystem(shape.kept, shape.nested, shape.points, seed++, shape.chained);
    const int n = static_cast<int>(s.H.rows());
    auto matrixD = aft::createSchurMatrix(false);
    auto matrixF = aft::createSchurMatrix(true);
    load<double>(*matrixD, s);
    load<float>(*matrixF, s);
    for (double lambda : {0.0, 0.5}) {
      SCOPED_TRACE(lambda);
      const Eigen::VectorXd expected = damped(s.H, lambda).ldlt().solve(s.b);
      matrixD->setDamping(lambda);
      Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
      ASSERT_TRUE(matrixD->solve(x, s.b));
      // Relative bounds follow the precision of the path: 1e-9 when all is double, 1e-2 for a
      // float matrix, and 1e-5 further down, where just the right-hand side was rounded to float.
      EXPECT_LT((x - expected).norm(), 1e-9 * expected.norm());
      matrixF->setDamping(lambda);
      Eigen::VectorXf xf = Eigen::VectorXf::Zero(n);
      ASSERT_TRUE(matrixF->solve(xf, Eigen::VectorXf(s.b.cast<float>())));
      EXPECT_LT((xf.cast<double>() - expected).norm(), 1e-2 * expected.norm());
      // Mixed precisions reach the same system.
      Eigen::VectorXd xd = Eigen::VectorXd::Zero(n);
      ASSERT_TRUE(matrixD->solve(xd, Eigen::VectorXf(s.b.cast<float>())));
      EXPECT_LT((xd - expected).norm(), 1e-5 * expected.norm());
    }
  }
}

TEST(SchurMatrix, DampingWorksOnCopies) {
  const System s = makeSystem(4, 2, 12, 7);
  const int n = static_cast<int>(s.H.rows());
  for (bool useFloat : {false, true}) {
    auto matrix = aft::createSchurMatrix(useFloat);
    if (useFloat)
      load<float>(*matrix, s);
    else
      load<double>(*matrix, s);
    Eigen::VectorXd first = Eigen::VectorXd::Zero(n), second = first, third = first;
    ASSERT_TRUE(matrix->solve(first, s.b));
    matrix->setDamping(2.0);
    ASSERT_TRUE(matrix->solve(second, s.b));
    matrix->setDamping(0.0);
    ASSERT_TRUE(matrix->solve(third, s.b));
    // Compared bit for bit: scaling the stored diagonal up and back could leave rounding errors
    // that a tolerance would hide. The check after it makes sure that the damping of 2 had an
    // effect at all.
    EXPECT_EQ(first, third);
    EXPECT_GT((first - second).norm(), 1e-3 * first.norm());
  }
}

TEST(SchurMatrix, AddBlockRoutingRebuildsTheUndampedMatrix) {
  // Kept [0, 6), nested group [6, 12), points at 12 and 15.
  auto matrix = aft::createSchurMatrix(false);
  matrix->resize(18, 6, 6);
  matrix->clear();
  // A damping of 3 would make the diagonal four times as large if it leaked into the stored blocks
  // or the full dump.
  matrix->setDamping(3.0);
  Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(18, 18);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> uniform(-1, 1);
  struct Case {
    const char *name;
    int row, col, rows, cols;
    bool kept;  // lands in the result
  };
  const Case cases[] = {
      {"kept diagonal", 0, 0, 3, 3, true},
      {"kept diagonal, second", 3, 3, 3, 3, true},
      {"kept off-diagonal", 3, 0, 3, 3, true},
      {"above the diagonal is ignored", 0, 3, 3, 3, false},
      {"nested to kept coupling", 6, 0, 3, 6, true},
      {"nested diagonal", 6, 6, 3, 3, true},
      {"nested diagonal, second", 9, 9, 3, 3, true},
      {"nested off-diagonal", 9, 6, 3, 3, true},
      {"point to kept coupling", 12, 3, 3, 3, true},
      {"point diagonal", 12, 12, 3, 3, true},
      {"point diagonal, second", 15, 15, 3, 3, true},
      {"summed with the first kept diagonal", 0, 0, 3, 3, true},
  };
  for (const Case &c : cases) {
    Eigen::MatrixXd block(c.rows, c.cols);
    for (int j = 0; j < c.cols; ++j)
      for (int i = 0; i < c.rows; ++i) block(i, j) = uniform(rng);
    matrix->addBlock(c.row, c.col, aft::BlockView<double>{block.data(), block.rows(), block.cols()});
    if (!c.kept) continue;
    expected.block(c.row, c.col, c.rows, c.cols) += block;
    // Mirrored, except inside the nested group, which is dumped as stored.
    const bool insideNested = c.row >= 6 && c.row < 12 && c.col >= 6;
    // The block at (3, 0) also appears transposed at (0, 3), while the nested one at (9, 6) leaves
    // (6, 9) zero.
    if (c.row != c.col && !insideNested) expected.block(c.col, c.row, c.cols, c.rows) += block.transpose();
  }
  Eigen::MatrixXd full;
  // The full matrix comes out undamped even with the damped flag set.
  matrix->debugDump(true, Eigen::VectorXd::Zero(18), &full, nullptr, nullptr);
  EXPECT_EQ(full, expected);

  // Blocks that have no place in the system.
  const Eigen::MatrixXd a3 = Eigen::MatrixXd::Identity(3, 3);
  const aft::BlockView<double> v{a3.data(), 3, 3};
  expectInternalError([&] { matrix->addBlock(15, 12, v); });  // two points
  expectInternalError([&] { matrix->addBlock(15, 9, v); });   // point and nested
  expectInternalError([&] { matrix->addBlock(4, 4, v); });    // across the kept boundary
  expectInternalError([&] { matrix->addBlock(16, 16, v); });  // beyond the system
  // Kept and nested ranges together need 12 rows, more than the 10 offered.
  expectInternalError([&] { matrix->resize(10, 6, 6); });
}

TEST(SchurMatrix, DebugDumpOfTheReducedSystem) {
  const System s = makeSystem(3, 1, 8, 11);
  const int n = static_cast<int>(s.H.rows());
  auto matrix = aft::createSchurMatrix(false);
  load<double>(*matrix, s);
  matrix->setDamping(0.25);
  Eigen::MatrixXd S, reduced;
  Eigen::VectorXd r, solution;
  // Undamped on request, without changing the damping of the next solve.
  reduce(s, 0.0, S, r);
  // The solution holds the 18 kept entries alone, not the eliminated ones.
  matrix->debugDump(false, s.b, nullptr, &reduced, &solution);
  EXPECT_LT((reduced - S).norm(), 1e-9 * S.norm());
  const Eigen::VectorXd keptSolution = S.ldlt().solve(r);
  EXPECT_LT((solution - keptSolution).norm(), 1e-9 * keptSolution.norm());
  Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
  ASSERT_TRUE(matrix->solve(x, s.b));
  const Eigen::VectorXd expected = damped(s.H, 0.25).ldlt().solve(s.b);
  EXPECT_LT((x - expected).norm(), 1e-9 * expected.norm());
  reduce(s, 0.25, S, r);
  matrix->debugDump(true, s.b, nullptr, &reduced, nullptr);
  EXPECT_LT((reduced - S).norm(), 1e-9 * S.norm());
}

TEST(SchurMatrix, MarginalizeEqualsTheExplicitSchurComplement) {
  const System s = makeSystem(4, 1, 10, 5);  // 24 kept entries
  const double lambda = 0.1;
  Eigen::MatrixXd S;
  Eigen::VectorXd r;
  reduce(s, lambda, S, r);
  for (bool useFloat : {false, true}) {
    SCOPED_TRACE(useFloat);
    auto matrix = aft::createSchurMatrix(useFloat);
    if (useFloat)
      load<float>(*matrix, s);
    else
      load<double>(*matrix, s);
    matrix->setDamping(lambda);
    const double tolerance = useFloat ? 1e-3 : 1e-9;
    // Ranges lie within the 24 kept entries. For {6, 6} entries 12 to 23 are eliminated, while 0
    // to 5 are left out without elimination. The last two pairs reach the end, so nothing trails.
    for (auto [first, count] : {std::pair{0, 12}, std::pair{6, 6}, std::pair{6, 18}, std::pair{0, 24}}) {
      SCOPED_TRACE(first);
      SCOPED_TRACE(count);
      const int trail = first + count, t = 24 - trail;
      Eigen::MatrixXd P = S.block(first, first, count, count);
      Eigen::VectorXd q = r.segment(first, count);
      if (t > 0) {
        const Eigen::MatrixXd Src = S.block(trail, first, t, count);
        const auto ldlt = S.block(trail, trail, t, t).ldlt();
        P -= Src.transpose() * ldlt.solve(Src);
        q -= Src.transpose() * ldlt.solve(r.tail(t));
      } else {
        // For {6, 18} this is 24 x 24, not 18 x 18, so a caller must take the size from the
        // output.
        P = S;  // the whole reduced system, whatever first is
        q = r;
      }
      Eigen::MatrixXd prior;
      Eigen::VectorXd vector;
      ASSERT_TRUE(matrix->marginalize(s.b, first, count, prior, vector));
      EXPECT_LT((prior - P).norm(), tolerance * P.norm());
      EXPECT_LT((vector - q).norm(), tolerance * q.norm());
      Eigen::MatrixXf priorF;
      Eigen::VectorXf vectorF;
      ASSERT_TRUE(matrix->marginalize(Eigen::VectorXf(s.b.cast<float>()), first, count, priorF, vectorF));
      EXPECT_LT((priorF.cast<double>() - P).norm(), 1e-3 * P.norm());
    }
  }
}

TEST(SchurMatrix, MarginalizeFailsOnAnIndefiniteTrailingBlock) {
  // Kept blocks of 3: the first positive, the second indefinite.
  auto matrix = aft::createSchurMatrix(false);
  matrix->resize(6, 6, 0);
  matrix->clear();
  const Eigen::Matrix3d positive = Eigen::Vector3d(2, 3, 4).asDiagonal();
  const Eigen::Matrix3d indefinite = Eigen::Vector3d(1, -2, 1).asDiagonal();
  const Eigen::Matrix3d coupling = Eigen::Matrix3d::Constant(0.1);
  matrix->addBlock(0, 0, {positive.data(), 3, 3});
  matrix->addBlock(3, 3, {indefinite.data(), 3, 3});
  matrix->addBlock(3, 0, {coupling.data(), 3, 3});
  const Eigen::VectorXd rhs = Eigen::VectorXd::Ones(6);
  // Filled with 7 and sized unlike a valid 3 x 3 result, so a failed call that resized or wrote
  // the outputs would show.
  Eigen::MatrixXd prior = Eigen::MatrixXd::Constant(2, 2, 7);
  Eigen::VectorXd vector = Eigen::VectorXd::Constant(2, 7);
  EXPECT_FALSE(matrix->marginalize(rhs, 0, 3, prior, vector));
  EXPECT_EQ(prior, Eigen::MatrixXd::Constant(2, 2, 7));
  EXPECT_EQ(vector, Eigen::VectorXd::Constant(2, 7));
  // The whole range never factorises, so the indefinite system comes back.
  ASSERT_TRUE(matrix->marginalize(rhs, 0, 6, prior, vector));
  EXPECT_EQ(prior.rows(), 6);
  // Row 4 is the second row of the second block. Entry (0, 3) lies above the diagonal: the output
  // is filled on both sides though just (3, 0) was added.
  EXPECT_EQ(prior(4, 4), -2);
  EXPECT_EQ(prior(0, 3), 0.1);
  EXPECT_EQ(vector, rhs);
  // A NaN pivot fails too, wherever it stands.
  const Eigen::Matrix3d withNaN = Eigen::Vector3d(kNaN, 1, 1).asDiagonal();
  matrix->clear();
  matrix->addBlock(0, 0, {positive.data(), 3, 3});
  matrix->addBlock(3, 3, {withNaN.data(), 3, 3});
  EXPECT_FALSE(matrix->marginalize(rhs, 0, 3, prior, vector));
  // 3 + 4 = 7 runs past the 6 kept entries, which is an error and not a false result.
  expectInternalError([&] { matrix->marginalize(rhs, 3, 4, prior, vector); });
}

// One kept diagonal block (no eliminated part) and its right-hand side.
bool solveSmall(const Eigen::MatrixXd &H, const Eigen::VectorXd &rhs, bool useFloat,
                Eigen::VectorXd &x) {
  auto matrix = aft::createSchurMatrix(useFloat);
  const int n = static_cast<int>(H.rows());
  matrix->resize(n, n, 0);
  matrix->clear();
  matrix->addBlock(0, 0, {H.data(), H.rows(), H.cols()});
  return matrix->solve(x, rhs);
}

TEST(SchurMatrix, SolveFailureRules) {
  const double justAbove = std::nextafter(1e100, kInf);
  struct Case {
    const char *name;
    Eigen::Vector2d diagonal, rhs;
    bool useFloat, valid;
    // Set where the factorisation itself fails and x must keep its old values; for the other
    // invalid cases the content of x is left unchecked.
    bool failsBeforeWriting = false;
  };
  // With a diagonal H each entry is rhs / diagonal, so {2, 4} and {1, 2} give 0.5 twice. In the
  // float case 1e30 / 1e-20 = 1e50 is within the 1e100 limit but beyond the float range, and fails
  // because it becomes infinite.
  const Case cases[] = {
      {"positive definite", {2, 4}, {1, 2}, false, true},
      {"negative pivot", {1, -1}, {1, 1}, false, false, true},
      {"zero pivot passes", {1, 0}, {1, 0}, false, true},
      {"NaN pivot in first place", {kNaN, 1}, {1, 1}, false, false, true},
      {"NaN pivot in second place", {1, kNaN}, {1, 1}, false, false, true},
      {"solution of exactly 1e100", {1, 1}, {1e100, 1}, false, true},
      {"solution just above 1e100", {1, 1}, {justAbove, 1}, false, false},
      {"infinite solution", {1, 1}, {kInf, 1}, false, false},
      {"NaN solution", {1, 1}, {kNaN, 1}, false, false},
      {"float overflow", {1e-20, 1}, {1e30, 1}, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::VectorXd x = Eigen::VectorXd::Constant(2, 5);
    const Eigen::MatrixXd H = c.diagonal.asDiagonal();
    const bool ok = solveSmall(H, c.rhs, c.useFloat, x);
    EXPECT_EQ(ok, c.valid);
    if (c.failsBeforeWriting) {
      EXPECT_EQ(x, Eigen::VectorXd::Constant(2, 5));
    }
  }
  // Single-precision output of a double matrix: rounded, and beyond the
  // float range infinite, which fails.
  auto matrix = aft::createSchurMatrix(false);
  matrix->resize(1, 1, 0);
  matrix->clear();
  const double h = 1e-10;
  matrix->addBlock(0, 0, aft::BlockView<double>{&h, 1, 1});
  Eigen::VectorXf xf(1);
  EXPECT_TRUE(matrix->solve(xf, Eigen::VectorXf::Constant(1, 1e-3f)));
  EXPECT_EQ(xf(0), float(double(1e-3f) / 1e-10));
  // 1e40 would pass the 1e100 limit as a double; it fails since the check sees the float infinity.
  // That value has still been written, as the next line shows.
  EXPECT_FALSE(matrix->solve(xf, Eigen::VectorXf::Constant(1, 1e30f)));
  EXPECT_TRUE(std::isinf(xf(0)));

  // An empty vector counts as valid. The largest float, about 3.4e38, is under the limit, and the
  // negative case shows that magnitudes are compared.
  EXPECT_TRUE(aft::isValidSolution(Eigen::VectorXd()));
  EXPECT_TRUE(aft::isValidSolution(Eigen::VectorXf(Eigen::VectorXf::Constant(1, std::numeric_limits<float>::max()))));
  EXPECT_FALSE(aft::isValidSolution(Eigen::VectorXd(Eigen::VectorXd::Constant(2, -justAbove))));
}

TEST(SchurMatrix, StorageIsReusedAcrossSteps) {
  // A second build of another system in the same matrix gives that system's
  // solution: nothing of the first survives a clear.
  auto matrix = aft::createSchurMatrix(false);
  // Equal shapes with different seeds: the sizes match, so leftovers of the first system would fit
  // in without any size error.
  const System first = makeSystem(3, 1, 8, 21);
  const System second = makeSystem(3, 1, 8, 22);
  load<double>(*matrix, first);
  const int n = static_cast<int>(first.H.rows());
  Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
  ASSERT_TRUE(matrix->solve(x, first.b));
  load<double>(*matrix, second);
  ASSERT_TRUE(matrix->solve(x, second.b));
  const Eigen::VectorXd expected = second.H.ldlt().solve(second.b);
  EXPECT_LT((x - expected).norm(), 1e-9 * expected.norm());
}

}  // namespace

}  // namespace schur_matrix_test
