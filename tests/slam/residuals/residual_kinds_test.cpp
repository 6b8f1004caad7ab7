// Every residual kind against independent truth: central differences of its
// own residual (over the stored values, and over the manifold step the solver
// takes for quaternions), float against double, and the null conventions of
// the Jacobian array.
#include <gtest/gtest.h>

#include <random>

#include "residual_cases.hpp"
#include "support/solver_fixtures.hpp"
#include "util/quaternion_algebra.hpp"

namespace {

using residual_test::evaluateDouble;
using residual_test::evaluateFloat;
using residual_test::KindCase;

// Relative to b, the reference, but absolute once its norm drops below 1, so a nearly zero
// Jacobian does not inflate the error.
double relativeError(const Eigen::MatrixXd &a, const Eigen::MatrixXd &b) {
  return (a - b).norm() / std::max(1.0, b.norm());
}

// The case is captured by value and copied again per call, so a perturbation never reaches the
// caller's case or the next call. The copies share the record; only the block values differ.
// Variables must come in block order.
aft_test::ResidualFunction residualOf(const KindCase &c) {
  return [c](const std::vector<aft_test::FiniteDifferenceVariable> &variables) {
    KindCase moved = c;
    for (size_t i = 0; i < variables.size(); ++i) moved.values[i] = variables[i].value;
    return evaluateDouble(moved, false).residual;
  };
}

// With the flag set, quaternion blocks are stepped in their three tangent directions; without it
// all four stored coefficients vary freely.
std::vector<aft_test::FiniteDifferenceVariable> variablesOf(const KindCase &c,
                                                            bool quaternionsOnManifold) {
  std::vector<aft_test::FiniteDifferenceVariable> variables;
  for (size_t i = 0; i < c.values.size(); ++i)
    variables.push_back({c.values[i], quaternionsOnManifold && c.quaternion[i]});
  return variables;
}

class ResidualKinds : public testing::TestWithParam<std::string> {};

TEST_P(ResidualKinds, JacobiansMatchDifferencesOnTheSolverManifold) {
  // Seeded once outside the loop: the trials differ from each other but repeat from run to run.
  std::mt19937 rng(11);
  for (int trial = 0; trial < 5; ++trial) {
    const KindCase c = residual_test::makeCase(GetParam(), rng);
    const auto evaluation = evaluateDouble(c);
    const auto variables = variablesOf(c, true);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      if (c.approximate[i]) continue;
      SCOPED_TRACE("block " + std::to_string(i));
      // The analytic block has four columns for a quaternion. The product with the 4×3 tangent
      // matrix brings it to the three columns of the numeric one.
      Eigen::MatrixXd analytic = evaluation.jacobians[i];
      // The solver's tangent: q ⊗ (δ, 1) to first order.
      if (c.quaternion[i])
        analytic =
            analytic * util::quaternionProductVectorJacobian<double>(Eigen::Vector4d(c.values[i]));
      const Eigen::MatrixXd numeric = aft_test::tangentJacobian(residualOf(c), variables, i);
      EXPECT_LT(relativeError(analytic, numeric), 1e-7) << analytic << "\n\n" << numeric;
    }
  }
}

TEST_P(ResidualKinds, JacobiansMatchDifferencesOverStoredValuesOffTheSphere) {
  std::mt19937 rng(12);
  for (int trial = 0; trial < 5; ++trial) {
    // Quaternions of norm 1.2: only the blocks whose Jacobian is exact there.
    const KindCase c = residual_test::makeCase(GetParam(), rng, 1.2);
    const auto evaluation = evaluateDouble(c);
    const auto variables = variablesOf(c, false);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // Off the sphere, a Jacobian that is exact only along it may differ in the radial direction,
      // so such blocks are left out.
      if (c.approximate[i] || !c.exactOffSphere[i]) continue;
      SCOPED_TRACE("block " + std::to_string(i));
      // No tangent product is needed here: quaternions are varied as plain 4-vectors, so the
      // numeric matrix has the same columns as the stored Jacobian.
      const Eigen::MatrixXd numeric = aft_test::tangentJacobian(residualOf(c), variables, i);
      EXPECT_LT(relativeError(evaluation.jacobians[i], numeric), 1e-7)
          << evaluation.jacobians[i] << "\n\n"
          << numeric;
    }
  }
}

TEST_P(ResidualKinds, FloatAgreesWithDouble) {
  std::mt19937 rng(13);
  // Norm 1.2 is included for every block, since agreement between the two precisions does not
  // depend on the Jacobian being exact.
  for (double norm : {1.0, 1.2}) {
    const KindCase c = residual_test::makeCase(GetParam(), rng, norm);
    const auto d = evaluateDouble(c);
    const auto f = evaluateFloat(c);
    EXPECT_LT(relativeError(f.residual, d.residual), 2e-4) << f.residual << "\n" << d.residual;
    for (size_t i = 0; i < c.sizes.size(); ++i)
      EXPECT_LT(relativeError(f.jacobians[i], d.jacobians[i]), 2e-4) << "block " << i;
    // The residual does not depend on whether Jacobians were asked for.
    EXPECT_EQ(evaluateDouble(c, false).residual, d.residual);
    // Exact equality, not a tolerance: asking for Jacobians must not change the arithmetic of the
    // residual.
    EXPECT_EQ(evaluateFloat(c, false).residual, f.residual);
  }
}

TEST_P(ResidualKinds, NullJacobianEntriesAreLeftUntouched) {
  std::mt19937 rng(14);
  const KindCase c = residual_test::makeCase(GetParam(), rng);
  const auto full = evaluateDouble(c);
  std::vector<const double *> values;
  // Pointers into the case's own vectors; they stay valid because c is const and outlives the
  // calls.
  for (const auto &v : c.values) values.push_back(v.data());
  const size_t n = c.sizes.size();
  // Every second block asked for; the others point at sentinel buffers that
  // must keep their contents because their entries are null.
  for (size_t skip = 0; skip < 2; ++skip) {
    std::vector<std::vector<double>> buffers(n);
    std::vector<double *> pointers(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
      buffers[i].assign(c.rows * c.sizes[i], -12345.0);
      // skip is the parity that is asked for: with five blocks, 0 requests blocks 0, 2 and 4, and
      // 1 requests blocks 1 and 3. Over both passes each block is requested once and null once.
      if (i % 2 == skip) pointers[i] = buffers[i].data();
    }
    Eigen::VectorXd residual(c.rows);
    EXPECT_TRUE(c.evaluate(values.data(), residual.data(), pointers.data()));
    EXPECT_EQ(residual, full.residual);
    for (size_t i = 0; i < n; ++i) {
      const Eigen::Map<const Eigen::MatrixXd> got(buffers[i].data(), c.rows * c.sizes[i], 1);
      if (pointers[i]) {
        const Eigen::Map<
            const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>
            J(buffers[i].data(), c.rows, c.sizes[i]);
        // The raw buffer is row-major while the stored Jacobian is a column-major MatrixXd;
        // converting through the map compares entries by position, not by memory order.
        EXPECT_EQ(Eigen::MatrixXd(J), full.jacobians[i]) << "block " << i;
      } else {
        EXPECT_TRUE((got.array() == -12345.0).all()) << "block " << i;
      }
    }
  }
  // An array of null entries computes the residual only.
  std::vector<float *> nulls(n, nullptr);
  Eigen::VectorXf residual(c.rows);
  EXPECT_TRUE(c.evaluateFloat(values.data(), residual.data(), nulls.data()));
  // The helper returns the float residual widened to double, so casting back loses nothing and
  // exact equality holds.
  EXPECT_EQ(residual, evaluateFloat(c, false).residual.cast<float>());
}

INSTANTIATE_TEST_SUITE_P(, ResidualKinds, testing::ValuesIn(residual_test::allKinds()),
                         [](const testing::TestParamInfo<std::string> &info) {
                           // GoogleTest accepts only alphanumeric characters and underscores in
                           // parameter names, so everything else is dropped. Names must also be
                           // unique, so two kinds may not differ in punctuation alone.
                           std::string name;
                           for (char ch : info.param)
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

}  // namespace
