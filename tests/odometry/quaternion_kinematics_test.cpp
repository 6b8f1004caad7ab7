/*
 * Checks the conversion of (w, x, y, z) quaternions to rotation matrices, the quaternion
 * transition matrix over a time step, and the derivatives of both. Values are compared with
 * Eigen's own rotations or closed forms, and derivatives with central finite differences. Random
 * inputs come from generators with fixed seeds, so a failure can be repeated. The tolerances
 * follow from the arithmetic, so loosening one can hide a real error.
 */
#include "odometry/quaternion_kinematics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <Eigen/Geometry>

namespace {

using odometry::quaternionToRotationMatrix;
using odometry::quaternionTransitionMatrix;
using odometry::rotationMatrixWithDerivatives;

// Logarithm of a 4x4 rotation exp(K) whose generator squares to a multiple of
// the identity (K^2 = -t^2 I, as for quaternion rate matrices):
// exp(K) = cos(t) I + sin(t)/t K. Closed form instead of the general matrix
// logarithm, whose templates alone take close to a minute to compile.
Eigen::Matrix4d rotationGeneratorLog(const Eigen::Matrix4d &B) {
  // K has zero trace, so the trace of B is 4 cos(t).
  const double c = B.trace() / 4;
  // acos returns angles in 0..pi, so the logarithm is right only for t below pi. B must not be the
  // identity either, since t / sin(t) would then be 0 / 0. The caller's unit rate with dt = 0.01
  // gives t = 0.005.
  const double t = std::acos(c);
  return (B - c * Eigen::Matrix4d::Identity()) * (t / std::sin(t));
}

// The result is not normalised, so callers that need a rotation normalise it themselves.
// Independent normal components favour no direction, and rng is taken by reference so that
// successive calls differ.
Eigen::Vector4d randomQuaternion(std::mt19937 &rng) {
  std::normal_distribution<double> normal;
  return Eigen::Vector4d(normal(rng), normal(rng), normal(rng), normal(rng));
}

TEST(QuaternionKinematics, RotationMatrixOfUnitQuaternionIsTheRotation) {
  std::mt19937 rng(1);
  for (int trial = 0; trial < 20; ++trial) {
    const Eigen::Vector4d q = randomQuaternion(rng).normalized();
    const Eigen::Quaterniond reference(q(0), q(1), q(2), q(3));
    EXPECT_TRUE(quaternionToRotationMatrix(q).isApprox(reference.toRotationMatrix(), 1e-14));
  }
}

TEST(QuaternionKinematics, RotationMatrixIsHomogeneous) {
  EXPECT_EQ(quaternionToRotationMatrix(Eigen::Vector4d(1, 0, 0, 0)), Eigen::Matrix3d::Identity());
  // The matrix is quadratic in q and the length is not divided out: doubling q multiplies the
  // result by 4. Filter code using it with a non-unit q therefore gets a scaled rotation.
  EXPECT_EQ(quaternionToRotationMatrix(Eigen::Vector4d(2, 0, 0, 0)),
            4 * Eigen::Matrix3d::Identity());
  const Eigen::Vector4d q(0.3, -1.2, 0.7, 2.0);
  EXPECT_TRUE(quaternionToRotationMatrix(q).isApprox(
      q.squaredNorm() * quaternionToRotationMatrix(Eigen::Vector4d(q.normalized())), 1e-14));
}

TEST(QuaternionKinematics, RotationDerivativesMatchFiniteDifferences) {
  odometry::RotationDerivatives<double> d;
  const Eigen::Matrix3d identity = rotationMatrixWithDerivatives(Eigen::Vector4d(1, 0, 0, 0), d);
  EXPECT_EQ(identity, Eigen::Matrix3d::Identity());
  // The diagonal contains w squared, whose derivative at w = 1 is 2. The off-diagonal terms in w
  // are multiplied by x, y or z, which are zero here.
  EXPECT_EQ(d[0], 2 * Eigen::Matrix3d::Identity());

  std::mt19937 rng(2);
  const double h = 1e-6;
  for (int trial = 0; trial < 10; ++trial) {
    // q is deliberately left unnormalised: the derivatives are those of the quadratic form itself,
    // without a normalisation step.
    const Eigen::Vector4d q = randomQuaternion(rng);
    const Eigen::Matrix3d R = rotationMatrixWithDerivatives(q, d);
    // Two implementations: equal within rounding (fused multiply-add rounds
    // each one's products differently).
    EXPECT_TRUE(R.isApprox(quaternionToRotationMatrix(q), 1e-15));
    for (int i = 0; i < 4; ++i) {
      const Eigen::Vector4d step = h * Eigen::Vector4d::Unit(i);
      // For quadratic entries a central difference has no truncation error. What remains is
      // rounding, roughly 1e-16 / 1e-6 = 1e-10, well below the limit of 1e-8.
      const Eigen::Matrix3d numeric = (quaternionToRotationMatrix(Eigen::Vector4d(q + step)) -
                                       quaternionToRotationMatrix(Eigen::Vector4d(q - step))) /
                                      (2 * h);
      EXPECT_LT((numeric - d[i]).cwiseAbs().maxCoeff(), 1e-8) << "component " << i;
    }
  }
}

TEST(QuaternionKinematics, SinglePrecisionAgreesWithDouble) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 10; ++trial) {
    // Unit length keeps the matrix entries within -1..1, so a fixed absolute tolerance of 1e-6
    // suits float, whose rounding step near 1 is about 1e-7.
    const Eigen::Vector4d q = randomQuaternion(rng).normalized();
    const Eigen::Vector4f qf = q.cast<float>();
    odometry::RotationDerivatives<double> d;
    odometry::RotationDerivatives<float> df;
    const Eigen::Matrix3d R = rotationMatrixWithDerivatives(q, d);
    const Eigen::Matrix3f Rf = rotationMatrixWithDerivatives(qf, df);
    EXPECT_LT((Rf.cast<double>() - R).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LT((quaternionToRotationMatrix(qf).cast<double>() - R).cwiseAbs().maxCoeff(), 1e-6);
    for (int i = 0; i < 4; ++i)
      EXPECT_LT((df[i].cast<double>() - d[i]).cwiseAbs().maxCoeff(), 1e-6);
  }
}

TEST(QuaternionKinematics, ZeroRateGivesIdentityTransition) {
  Eigen::Matrix4d A;
  odometry::TransitionDerivatives dA;
  const double dt = 0.01;
  // A zero rate must not lead to a division by |omega|. The result has to be exactly the identity,
  // and the derivatives have to stay finite.
  quaternionTransitionMatrix(Eigen::Vector3d::Zero(), dt, A, &dA);
  EXPECT_EQ(A, Eigen::Matrix4d::Identity());
  // With M = 0 each derivative is the constant dM/d(omega_i).
  for (int i = 0; i < 3; ++i) {
    const Eigen::Vector4d q(0.1, 0.2, 0.3, 0.4);
    Eigen::Matrix4d B;
    quaternionTransitionMatrix(Eigen::Vector3d::Unit(i), dt, B);
    // The rate matrix is linear in omega: log(A(e_i)) = dM/d(omega_i).
    EXPECT_TRUE(dA[i].isApprox(rotationGeneratorLog(B), 1e-12)) << "axis " << i;
    // A derivative has four non-zero entries of size dt / 2, here 4 * 0.005 = 0.02 in total.
    EXPECT_EQ(dA[i].cwiseAbs().sum(), 4 * dt / 2);
    // A skew-symmetric derivative moves q at right angles to itself, so to first order the
    // quaternion keeps its length.
    EXPECT_NEAR(q.dot(dA[i] * q), 0, 1e-18);  // skew-symmetric
  }
}

TEST(QuaternionKinematics, RotationAboutZInClosedForm) {
  const double c = 1.3, dt = 0.2;
  Eigen::Matrix4d A;
  quaternionTransitionMatrix(Eigen::Vector3d(0, 0, c), dt, A);
  // Starting from the identity picks out the first column of A. The half angle is 1.3 * 0.2 / 2 =
  // 0.13, so q is (cos 0.13, 0, 0, -sin 0.13).
  const Eigen::Vector4d q = A * Eigen::Vector4d(1, 0, 0, 0);
  EXPECT_NEAR(q(0), std::cos(c * dt / 2), 1e-15);
  EXPECT_NEAR(q(1), 0, 1e-15);
  EXPECT_NEAR(q(2), 0, 1e-15);
  EXPECT_NEAR(q(3), -std::sin(c * dt / 2), 1e-15);
}

TEST(QuaternionKinematics, TransitionIsALeftIncrementAndOrthogonal) {
  std::mt19937 rng(4);
  std::normal_distribution<double> normal;
  for (int trial = 0; trial < 10; ++trial) {
    const Eigen::Vector3d omega(normal(rng), normal(rng), normal(rng));
    const double dt = 0.05;
    const Eigen::Vector4d q = randomQuaternion(rng).normalized();
    Eigen::Matrix4d A;
    quaternionTransitionMatrix(omega, dt, A);
    // An orthogonal A preserves the length of q, so propagation adds no drift beyond rounding.
    EXPECT_TRUE((A.transpose() * A).isApprox(Eigen::Matrix4d::Identity(), 1e-14));
    // exp(-(dt/2) (0, omega)) is the rotation by -|omega| dt about omega.
    const Eigen::Quaterniond increment(Eigen::AngleAxisd(-omega.norm() * dt, omega.normalized()));
    // The increment multiplies from the left. Swapping the factors would give a different
    // rotation, since quaternion products do not commute.
    const Eigen::Quaterniond expected = increment * Eigen::Quaterniond(q(0), q(1), q(2), q(3));
    const Eigen::Vector4d propagated = A * q;
    EXPECT_NEAR(propagated(0), expected.w(), 1e-14);
    EXPECT_NEAR(propagated(1), expected.x(), 1e-14);
    EXPECT_NEAR(propagated(2), expected.y(), 1e-14);
    EXPECT_NEAR(propagated(3), expected.z(), 1e-14);
  }
}

TEST(QuaternionKinematics, TransitionDerivativesMatchFiniteDifferences) {
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  const double dt = 0.01, h = 1e-5;
  for (int trial = 0; trial < 10; ++trial) {
    // The factor 3 makes the rates large enough for the higher terms of the derivative series to
    // matter.
    const Eigen::Vector3d omega = 3 * Eigen::Vector3d(normal(rng), normal(rng), normal(rng));
    Eigen::Matrix4d A;
    odometry::TransitionDerivatives dA;
    quaternionTransitionMatrix(omega, dt, A, &dA);
    for (int i = 0; i < 3; ++i) {
      Eigen::Matrix4d plus, minus;
      quaternionTransitionMatrix(omega + h * Eigen::Vector3d::Unit(i), dt, plus);
      quaternionTransitionMatrix(omega - h * Eigen::Vector3d::Unit(i), dt, minus);
      const Eigen::Matrix4d numeric = (plus - minus) / (2 * h);
      // The series is cut after its third term: the next one is bounded by
      // |M|^3 |dM/d(omega_i)|, with |M| = |omega| dt / 2 (spectral norms).
      const double m = omega.norm() * dt / 2;
      // For example, |omega| = 5 gives m = 0.025 and a bound of m^3 * 0.005, about 7.8e-8. The
      // extra 1e-10 covers rounding in the finite difference, which matters when the rate is
      // small.
      EXPECT_LT((numeric - dA[i]).cwiseAbs().maxCoeff(), m * m * m * dt / 2 + 1e-10)
          << "axis " << i;
    }
  }
}

}  // namespace
