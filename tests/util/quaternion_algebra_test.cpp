/*
 * Checks quaternion products, the exponential and logarithm maps and their Jacobians, with
 * coefficients stored as x, y, z, w. Values are compared with Eigen's own quaternion type, and
 * derivatives with central differences from numericJacobian. Float versions are held against the
 * double results with wider tolerances. Special attention goes to the places where the maps change
 * formula, near zero rotation and near w = ±1, since a jump or a division by zero would appear
 * there.
 */
#include "util/quaternion_algebra.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Geometry>

// Named after the file: its helpers share a batch with other tests.
namespace quaternion_algebra_test {
namespace {

constexpr double PI = 3.141592653589793;

// Seeds are fixed, but C++ leaves the order of the four draws in the constructor call open, so the
// coefficients may be permuted between compilers. Tests should not rely on particular values.
Eigen::Vector4d randomQuaternion(std::mt19937 &rng, bool unit = true) {
  std::normal_distribution<double> normal;
  Eigen::Vector4d q(normal(rng), normal(rng), normal(rng), normal(rng));
  return unit ? Eigen::Vector4d(q.normalized()) : q;
}

Eigen::Vector4d eigenProduct(const Eigen::Vector4d &p, const Eigen::Vector4d &q) {
  // Eigen's constructor takes w first, while coeffs() returns it last.
  const Eigen::Quaterniond a(p(3), p(0), p(1), p(2)), b(q(3), q(0), q(1), q(2));
  return (a * b).coeffs();
}

// Central differences of a vector function of a vector argument.
template <typename F>
Eigen::MatrixXd numericJacobian(const F &f, const Eigen::VectorXd &x, double h = 1e-6) {
  // Evaluated once just to learn the number of rows.
  const Eigen::VectorXd y = f(x);
  Eigen::MatrixXd J(y.size(), x.size());
  for (int i = 0; i < x.size(); ++i) {
    Eigen::VectorXd a = x, b = x;
    a(i) += h;
    b(i) -= h;
    // The truncation error shrinks with h², about 1e-12 here, while rounding contributes roughly
    // 1e-16 / h = 1e-10. Tolerances much tighter than 1e-8 would therefore test the differences
    // and not the Jacobian.
    J.col(i) = (f(a) - f(b)) / (2 * h);
  }
  return J;
}

TEST(QuaternionAlgebra, ProductMatricesAgreeWithTheHamiltonProduct) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    // Not normalised: the matrices are exact for any quaternion.
    const Eigen::Vector4d p = randomQuaternion(rng, false), q = randomQuaternion(rng, false);
    const Eigen::Vector4d pq = eigenProduct(p, q);
    EXPECT_TRUE(util::quaternionProduct<double>(p, q).isApprox(pq, 1e-14));
    EXPECT_TRUE((util::quaternionLeftMultiplicationMatrix<double>(p) * q).isApprox(pq, 1e-14));
    EXPECT_TRUE((util::quaternionRightMultiplicationMatrix<double>(q) * p).isApprox(pq, 1e-14));
    const Eigen::Vector4f pf = p.cast<float>(), qf = q.cast<float>();
    EXPECT_TRUE((util::quaternionLeftMultiplicationMatrix<float>(pf) * qf)
                    .isApprox(pq.cast<float>(), 1e-5f));
    EXPECT_TRUE(util::quaternionProduct<float>(pf, qf).isApprox(pq.cast<float>(), 1e-5f));

    const Eigen::Vector3d v(0.3, -1.2, 2.5);
    // Rotating a vector needs a unit quaternion, unlike the product identities above, so p is
    // normalised first.
    const Eigen::Vector4d u = p.normalized();
    const Eigen::Quaterniond unit(u(3), u(0), u(1), u(2));
    EXPECT_TRUE(util::quaternionRotateVector<double>(u, v).isApprox(unit * v, 1e-13));
  }
  // First column of L(q): (w, z, -y, -x); R(identity) = I.
  const Eigen::Vector4d q(0.1, 0.2, 0.3, 0.4);
  EXPECT_EQ(Eigen::Vector4d(util::quaternionLeftMultiplicationMatrix<double>(q).col(0)),
            Eigen::Vector4d(0.4, 0.3, -0.2, -0.1));
  EXPECT_EQ(util::quaternionRightMultiplicationMatrix<double>(Eigen::Vector4d(0, 0, 0, 1)),
            Eigen::Matrix4d::Identity());
  EXPECT_EQ(util::quaternionConjugate<double>(q), Eigen::Vector4d(-0.1, -0.2, -0.3, 0.4));
}

TEST(QuaternionAlgebra, ProductVectorJacobianIsTheDerivativeOfTheProductWithAVector) {
  std::mt19937 rng(3);
  const Eigen::Vector4d q = randomQuaternion(rng);
  const Eigen::Matrix<double, 4, 3> E = util::quaternionProductVectorJacobian<double>(q);
  // The product q * (u, 1) equals L(q) times (u, 1). It is linear in u, so its derivative is the
  // first three columns of L(q), and the fourth adds a constant.
  EXPECT_EQ(E, (util::quaternionLeftMultiplicationMatrix<double>(q).leftCols<3>()));
  const Eigen::MatrixXd numeric = numericJacobian(
      [&](const Eigen::VectorXd &u) {
        return Eigen::VectorXd(
            util::quaternionProduct<double>(q, Eigen::Vector4d(u(0), u(1), u(2), 1)));
      },
      Eigen::Vector3d(0.2, -0.1, 0.4));
  EXPECT_TRUE(numeric.isApprox(Eigen::MatrixXd(E), 1e-8));
}

TEST(QuaternionAlgebra, ExpOfZeroIsExactlyTheIdentity) {
  Eigen::Matrix<double, 4, 3> J;
  // The closed form divides by the angle, which is 0 / 0 here. The limit of sin(θ/2) / θ is 1/2,
  // which gives the upper block, and w is flat at its maximum, which gives the zero row.
  const Eigen::Vector4d q = util::quaternionExp<double>(Eigen::Vector3d::Zero(), &J);
  EXPECT_EQ(q, Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(Eigen::Matrix3d(J.topRows<3>()), 0.5 * Eigen::Matrix3d::Identity());
  EXPECT_EQ(Eigen::RowVector3d(J.row(3)), Eigen::RowVector3d::Zero());
  Eigen::Matrix<float, 4, 3> Jf;
  EXPECT_EQ(util::quaternionExp<float>(Eigen::Vector3f::Zero(), &Jf), Eigen::Vector4f(0, 0, 0, 1));
  EXPECT_EQ(Eigen::Matrix3f(Jf.topRows<3>()), 0.5f * Eigen::Matrix3f::Identity());
}

TEST(QuaternionAlgebra, ExpAgreesWithAngleAxisAndItsJacobianWithDifferences) {
  // A half turn about z.
  const Eigen::Vector4d halfTurn = util::quaternionExp<double>(Eigen::Vector3d(0, 0, PI));
  EXPECT_NEAR(halfTurn(2), 1, 1e-15);
  // PI is rounded, so its half has a cosine of about 6e-17 and not exactly zero.
  EXPECT_NEAR(halfTurn(3), std::cos(PI / 2), 1e-15);
  EXPECT_EQ(halfTurn(0), 0);
  EXPECT_EQ(halfTurn(1), 0);

  std::mt19937 rng(11);
  std::normal_distribution<double> normal;
  for (int trial = 0; trial < 10; ++trial) {
    const Eigen::Vector3d v(normal(rng), normal(rng), normal(rng));
    Eigen::Matrix<double, 4, 3> J;
    const Eigen::Vector4d q = util::quaternionExp<double>(v, &J);
    // No sign has to be aligned: both sides use the sine and cosine of half the angle directly, so
    // they agree for rotation vectors longer than π as well.
    const Eigen::Quaterniond truth(Eigen::AngleAxisd(v.norm(), v.normalized()));
    EXPECT_TRUE(q.isApprox(truth.coeffs(), 1e-14));
    const Eigen::MatrixXd numeric = numericJacobian(
        [](const Eigen::VectorXd &x) {
          return Eigen::VectorXd(util::quaternionExp<double>(Eigen::Vector3d(x)));
        },
        v);
    EXPECT_TRUE(numeric.isApprox(Eigen::MatrixXd(J), 1e-8)) << numeric << "\n\n" << J;

    Eigen::Matrix<float, 4, 3> Jf;
    const Eigen::Vector4f qf = util::quaternionExp<float>(v.cast<float>(), &Jf);
    EXPECT_TRUE(qf.isApprox(q.cast<float>(), 1e-6f));
    EXPECT_TRUE(Jf.isApprox(J.cast<float>(), 1e-5f));
  }
}

TEST(QuaternionAlgebra, ExpSeriesAndClosedFormAgreeAtTheThreshold) {
  // The limit applies to the squared angle, so the switch happens at an angle of about 1e-5.
  const double threshold = 1.0000000000000002e-10;
  const Eigen::Vector3d axis = Eigen::Vector3d(1, -2, 0.5).normalized();
  // The factor 1 ± 1e-12 outweighs the rounding of the square root and of the scaled axis, so the
  // squared norm lands on the intended side.
  const double above = std::sqrt(threshold) * (1 + 1e-12);
  const double below = std::sqrt(std::nextafter(threshold, 0.0)) * (1 - 1e-12);
  Eigen::Matrix<double, 4, 3> Ja, Jb;
  const Eigen::Vector4d qa = util::quaternionExp<double>(above * axis, &Ja);
  const Eigen::Vector4d qb = util::quaternionExp<double>(below * axis, &Jb);
  EXPECT_LT((qa - qb).norm(), 1e-15);
  // k is -1/24 in both branches up to the truncation (θ² ~ 1e-10) and the
  // cancellation of the closed form (eps/θ² ~ 1e-6).
  EXPECT_LT((Ja - Jb).norm(), 1e-10);
}

TEST(QuaternionAlgebra, PlusStepsOnTheRight) {
  std::mt19937 rng(5);
  const Eigen::Vector4d q = randomQuaternion(rng);
  // Exact equality holds because the exponential of zero is exactly the identity.
  EXPECT_EQ(util::quaternionPlus<double>(Eigen::Vector3d::Zero(), q), q);
  const Eigen::Vector3d delta(1e-4, -2e-4, 3e-4);
  const Eigen::Vector4d firstOrder =
      util::quaternionProduct<double>(q, Eigen::Vector4d(delta(0), delta(1), delta(2), 1));
  // The first-order quaternion is not normalised. Its error is about |δ|² / 2 = 14e-8 / 2 = 7e-8,
  // just inside the bound.
  EXPECT_LT((util::quaternionPlus<double>(delta, q) - firstOrder).norm(), 1e-7);
  const Eigen::Vector4d exact =
      util::quaternionProduct<double>(q, util::quaternionExp<double>(2 * delta));
  // The step is half a rotation vector, hence the factor 2, and it multiplies from the right. Note
  // that the step comes first in the argument list.
  EXPECT_EQ(util::quaternionPlus<double>(delta, q), exact);
}

// One input of the logarithm with its expected vector and Jacobian. The vector is k times (x, y,
// z) with k depending on w alone, so the left block is k times the identity and the w column is
// the derivative of k times (x, y, z).
struct LogCase {
  const char *name;
  Eigen::Vector4d q;
  Eigen::Vector3d v;
  double k;   // expected scale of the x, y, z columns
  double kw;  // expected w column factor, NaN to skip
};

TEST(QuaternionLog, Cases) {
  // Half of 240 degrees. With w = -0.5 the logarithm returns the same rotation as 120 degrees the
  // other way, -2π/3 about z.
  const double s120 = std::sin(2 * PI / 3), c120 = std::cos(2 * PI / 3);
  // For w = 0 the factor is 2 acos(0) / sqrt(1 - 0) = π and its derivative is -2. In the plain
  // branch it is fixed at 2 or -2 by the sign of w, so the w column vanishes.
  const LogCase cases[] = {
      {"identity", {0, 0, 0, 1}, {0, 0, 0}, 2, 0},
      {"negative identity", {0, 0, 0, -1}, {0, 0, 0}, -2, 0},
      {"w = 0 takes the general branch", {0.6, 0, 0.8, 0}, {0.6 * PI, 0, 0.8 * PI}, PI, -2},
      {"w = 0.99999 takes the plain branch", {1e-3, 0, 0, 0.99999}, {2e-3, 0, 0}, 2, 0},
      {"w = -0.99999 takes the plain branch", {1e-3, 0, 0, -0.99999}, {-2e-3, 0, 0}, -2, 0},
      {"240 degrees about z gives the short way",
       {0, 0, s120, c120},
       {0, 0, -2 * PI / 3},
       NAN,
       NAN},
      {"its negation gives the same", {0, 0, -s120, -c120}, {0, 0, -2 * PI / 3}, NAN, NAN},
  };
  for (const LogCase &c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Matrix<double, 3, 4> J;
    const Eigen::Vector3d v = util::quaternionLog<double>(c.q, &J);
    EXPECT_LT((v - c.v).norm(), 1e-14) << v.transpose();
    if (!std::isnan(c.k)) {
      EXPECT_NEAR((J.leftCols<3>() - c.k * Eigen::Matrix3d::Identity()).norm(), 0, 1e-14);
    }
    if (!std::isnan(c.kw)) {
      EXPECT_LT((J.col(3) - c.kw * c.q.head<3>()).norm(), 1e-14);
    }
    // Leaving out the Jacobian must not change a single bit of the result.
    EXPECT_EQ(util::quaternionLog<double>(c.q), v);  // no Jacobian asked
  }
}

TEST(QuaternionLog, NanScalarTakesThePlainBranch) {
  Eigen::Matrix<double, 3, 4> J;
  // Comparisons with NaN are false, so the outcome hangs on how the branch condition is phrased.
  // Turning it round could send NaN into the general formula and spread it over the result.
  const Eigen::Vector3d v = util::quaternionLog<double>(Eigen::Vector4d(0.1, 0.2, 0.3, NAN), &J);
  EXPECT_EQ(v, Eigen::Vector3d(0.2, 0.4, 0.6));
  EXPECT_EQ(Eigen::Matrix3d(J.leftCols<3>()), 2 * Eigen::Matrix3d::Identity());
  EXPECT_EQ(Eigen::Vector3d(J.col(3)), Eigen::Vector3d::Zero());
  Eigen::Matrix<float, 3, 4> Jf;
  EXPECT_EQ(util::quaternionLog<float>(Eigen::Vector4f(0.1f, 0.2f, 0.3f, NAN), &Jf),
            Eigen::Vector3f(0.2f, 0.4f, 0.6f));
  EXPECT_EQ(Eigen::Vector3f(Jf.col(3)), Eigen::Vector3f::Zero());
}

TEST(QuaternionLog, InvertsExpAndItsJacobianMatchesDifferences) {
  std::mt19937 rng(21);
  // The longest possible vector is 1.5 * sqrt(3) = 2.6, below π. Beyond π the logarithm would
  // return the shorter rotation the other way and not v itself.
  std::uniform_real_distribution<double> uniform(-1.5, 1.5);
  for (int trial = 0; trial < 10; ++trial) {
    const Eigen::Vector3d v(uniform(rng), uniform(rng), uniform(rng));
    const Eigen::Vector4d q = util::quaternionExp<double>(v);
    Eigen::Matrix<double, 3, 4> J;
    EXPECT_TRUE(util::quaternionLog<double>(q, &J).isApprox(v, 1e-12));
    // A quaternion and its negation are the same rotation and must give the same vector.
    EXPECT_TRUE(util::quaternionLog<double>(Eigen::Vector4d(-q)).isApprox(v, 1e-12));
    // x, y, z and w as independent coefficients; w is the column of k'.
    const Eigen::MatrixXd numeric = numericJacobian(
        [](const Eigen::VectorXd &x) {
          return Eigen::VectorXd(util::quaternionLog<double>(Eigen::Vector4d(x)));
        },
        q);
    EXPECT_TRUE(numeric.isApprox(Eigen::MatrixXd(J), 1e-7)) << numeric << "\n\n" << J;

    Eigen::Matrix<float, 3, 4> Jf;
    const Eigen::Vector3f vf = util::quaternionLog<float>(q.cast<float>(), &Jf);
    EXPECT_TRUE(vf.isApprox(v.cast<float>(), 1e-4f));
    EXPECT_TRUE(Jf.isApprox(J.cast<float>(), 1e-3f));
  }
}

TEST(QuaternionLog, IsContinuousAcrossTheThreshold) {
  for (double sign : {1.0, -1.0}) {
    const double w = 0.99999;
    const double x = std::sqrt(1 - w * w);
    const Eigen::Vector3d plain = util::quaternionLog<double>(Eigen::Vector4d(x, 0, 0, sign * w));
    // The nearest double below the threshold, thus the first value to take the general branch;
    // 0.99999 itself still takes the plain one.
    const double wInside = std::nextafter(w, 0.0);
    const double xInside = std::sqrt(1 - wInside * wInside);
    const Eigen::Vector3d general =
        util::quaternionLog<double>(Eigen::Vector4d(xInside, 0, 0, sign * wInside));
    EXPECT_NEAR(plain(0), sign * 2 * x, 1e-15);
    // The branches differ by the factor φ / sin φ, about 1 + φ²/6. With φ² near 2e-5 that is
    // 3.3e-6, so 1e-5 allows for the remaining step.
    EXPECT_NEAR(general(0) / plain(0), 1, 1e-5);
  }
}

TEST(QuaternionDifferenceLog, IsTheHalfAngleErrorAndItsJacobianMatchesDifferences) {
  std::mt19937 rng(9);
  for (int trial = 0; trial < 10; ++trial) {
    const Eigen::Vector4d b = randomQuaternion(rng);
    EXPECT_LT(util::quaternionDifferenceLog<double>(b, b).norm(), 1e-7);
    const Eigen::Vector3d delta(2e-3, -1e-3, 3e-3);
    const Eigen::Vector4d e = Eigen::Vector4d(delta(0), delta(1), delta(2), 1).normalized();
    // Places a at b followed by the small rotation e, so the difference taken in the frame of b
    // should give e back.
    const Eigen::Vector4d a = util::quaternionProduct<double>(b, e);
    // The half angle φ is about 3.74e-3. It exceeds its sine by φ³ / 6, about 8.7e-9, so comparing
    // with the vector part of e stays within 1e-8.
    EXPECT_LT((util::quaternionDifferenceLog<double>(a, b) - e.head<3>()).norm(), 1e-8);

    const Eigen::Vector4d c = randomQuaternion(rng);
    Eigen::Matrix<double, 3, 4> J;
    const Eigen::Vector3d v = util::quaternionDifferenceLog<double>(c, b, &J);
    // Skips pairs whose rotations nearly coincide, in either sign, as these lie close to the
    // change of formula that the logarithm cases place at 0.99999.
    if (std::abs(util::quaternionProduct<double>(util::quaternionConjugate<double>(b), c)(3)) >
        0.999)
      continue;
    // Swapping the arguments conjugates the relative quaternion, which reverses the vector.
    EXPECT_TRUE(v.isApprox(-util::quaternionDifferenceLog<double>(b, c), 1e-12));
    const Eigen::MatrixXd numeric = numericJacobian(
        [&](const Eigen::VectorXd &x) {
          // Only the first argument is varied and b stays fixed. The shifted coefficients are not
          // normalised again, so the Jacobian is taken over four independent numbers.
          return Eigen::VectorXd(util::quaternionDifferenceLog<double>(Eigen::Vector4d(x), b));
        },
        c);
    EXPECT_TRUE(numeric.isApprox(Eigen::MatrixXd(J), 1e-7)) << numeric << "\n\n" << J;

    Eigen::Matrix<float, 3, 4> Jf;
    const Eigen::Vector3f vf =
        util::quaternionDifferenceLog<float>(c.cast<float>(), b.cast<float>(), &Jf);
    EXPECT_TRUE(vf.isApprox(v.cast<float>(), 1e-4f));
    EXPECT_TRUE(Jf.isApprox(J.cast<float>(), 1e-3f));
  }
}

}  // namespace
}  // namespace quaternion_algebra_test
