#include "calibcore/lie/se3.hpp"
#include "calibcore/lie/so3.hpp"
#include "calibcore/utils/sophus_utils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include <unsupported/Eigen/MatrixFunctions>

#include "support/test_support.hpp"

namespace so3_se3_test {

namespace {

using calibcore::SE3d;
using calibcore::SE3f;
using calibcore::SO3d;
using calibcore::SO3f;
using Eigen::Matrix3d;
using Eigen::Vector3d;
using Vector6d = Eigen::Matrix<double, 6, 1>;

constexpr double kPi = 3.14159265358979323846;

// Independent truth: the matrix exponential of the generator.
Matrix3d rotationOf(const Vector3d &omega) { return SO3d::hat(omega).exp(); }

// Rotation vectors from the identity to a half turn, about several axes.
std::vector<Vector3d> rotationVectors() {
  std::vector<Vector3d> result;
  const Vector3d axes[] = {Vector3d(1, 0, 0), Vector3d(0.3, -0.8, 0.5).normalized(),
                           Vector3d(-0.2, 0.1, 0.97).normalized()};
  for (const Vector3d &axis : axes) {
    for (double angle : {0.0, 1e-12, 1e-9, 1e-6, 1e-4, 1e-3, 0.02, 0.5, 2.0, 3.0, kPi - 1e-4,
                         kPi - 1e-7, kPi - 1e-10}) {
      result.push_back(angle * axis);
    }
  }
  return result;
}

TEST(SO3, ExpMatchesTheMatrixExponentialAndLogInvertsIt) {
  for (const Vector3d &omega : rotationVectors()) {
    SCOPED_TRACE(omega.transpose());
    const SO3d r = SO3d::exp(omega);
    EXPECT_NEAR(r.unitQuaternion().norm(), 1.0, 1e-15);
    EXPECT_LT((r.matrix() - rotationOf(omega)).norm(), 1e-14);
    // The logarithm is accurate at every angle, also where the quaternion's
    // vector part or scalar part is tiny.
    EXPECT_LT((r.log() - omega).norm(), 1e-14 * std::max(1.0, omega.norm()) + 1e-15)
        << (r.log() - omega).norm();
  }
}

TEST(SO3, LogTakesTheShortestArcAtAndBeyondHalfATurn) {
  const Vector3d axis = Vector3d(1, 2, -2) / 3;
  // Exactly a half turn: either sign is the same rotation.
  const Vector3d halfTurn = SO3d::exp(kPi * axis).log();
  EXPECT_NEAR(halfTurn.norm(), kPi, 1e-14);
  EXPECT_NEAR(std::abs(halfTurn.normalized().dot(axis)), 1.0, 1e-14);
  // Beyond it the other way round is shorter.
  const Vector3d beyond = SO3d::exp((kPi + 0.25) * axis).log();
  EXPECT_LT((beyond + (kPi - 0.25) * axis).norm(), 1e-13);
  // q and -q give the same logarithm.
  const Eigen::Quaterniond q = SO3d::exp(2.5 * axis).unitQuaternion();
  const SO3d negated(Eigen::Quaterniond(-q.coeffs()));
  EXPECT_LT((negated.log() - 2.5 * axis).norm(), 1e-14);
}

TEST(SO3, HatVeeCompositionInverseAndAction) {
  const Vector3d a(0.3, -1.2, 0.7), b(-0.4, 0.25, 2.0);
  EXPECT_LT((SO3d::hat(a) * b - a.cross(b)).norm(), 1e-15);
  EXPECT_EQ(SO3d::vee(SO3d::hat(a)), a);

  const SO3d ra = SO3d::exp(a), rb = SO3d::exp(b);
  EXPECT_LT(((ra * rb).matrix() - ra.matrix() * rb.matrix()).norm(), 1e-14);
  EXPECT_LT((ra.inverse().matrix() - ra.matrix().transpose()).norm(), 1e-15);
  EXPECT_LT((ra * ra.inverse()).log().norm(), 1e-15);
  EXPECT_LT((ra * b - ra.matrix() * b).norm(), 1e-14);
  EXPECT_EQ(ra.Adj(), ra.matrix());

  // Long chains of products stay unit quaternions.
  SO3d chain;
  for (int i = 0; i < 10000; ++i) chain *= ra;
  EXPECT_NEAR(chain.unitQuaternion().norm(), 1.0, 1e-15);

  // From a rotation matrix and from a non-unit quaternion.
  EXPECT_LT((SO3d(ra.matrix()).log() - a).norm(), 1e-14);
  EXPECT_LT((SO3d(Eigen::Quaterniond(ra.unitQuaternion().coeffs() * 3)).log() - a).norm(), 1e-14);
}

TEST(SO3, ZeroQuaternionIsAToolError) {
  testing::internal::CaptureStderr();
  const std::string message = quorvex_test::errorOf([] { SO3d(Eigen::Quaterniond(0, 0, 0, 0)); });
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(message, "Quorvex A rotation quaternion must not have zero length.");
  EXPECT_EQ(printed, "Quorvex ERROR: A rotation quaternion must not have zero length.\n");
}

TEST(SO3, FloatInstantiation) {
  const Eigen::Vector3f omega(0.2f, -1.1f, 0.4f);
  EXPECT_LT((SO3f::exp(omega).log() - omega).norm(), 1e-6f);
  EXPECT_LT((SO3d::exp(omega.cast<double>()).cast<float>().log() - omega).norm(), 1e-6f);
}

std::vector<Vector6d> twists() {
  std::vector<Vector6d> result;
  for (const Vector3d &omega : rotationVectors()) {
    Vector6d xi;
    xi << 0.5, -1.5, 2.0, omega;
    result.push_back(xi);
  }
  return result;
}

TEST(SE3, ExpMatchesTheMatrixExponentialAndLogInvertsIt) {
  for (const Vector6d &xi : twists()) {
    SCOPED_TRACE(xi.transpose());
    const SE3d t = SE3d::exp(xi);
    const Eigen::Matrix4d truth = SE3d::hat(xi).exp();
    EXPECT_LT((t.matrix() - truth).norm(), 1e-13);
    EXPECT_LT((t.log() - xi).norm(), 1e-12);
  }
  Vector6d xi;
  xi << 1, 2, 3, 0.1, 0.2, 0.3;
  EXPECT_EQ(SE3d::vee(SE3d::hat(xi)), xi);
}

TEST(SE3, CompositionInverseActionAndConversions) {
  Vector6d xa, xb;
  xa << 0.5, -1, 2, 0.8, -0.3, 0.4;
  xb << -3, 0.25, 1, -1.2, 2.2, 0.1;
  const SE3d a = SE3d::exp(xa), b = SE3d::exp(xb);
  EXPECT_LT(((a * b).matrix() - a.matrix() * b.matrix()).norm(), 1e-13);
  EXPECT_LT((a.inverse().matrix() - a.matrix().inverse()).norm(), 1e-13);
  EXPECT_LT((a * a.inverse()).log().norm(), 1e-14);
  const Vector3d p(0.3, 0.6, -0.9);
  EXPECT_LT((a * p - (a.rotationMatrix() * p + a.translation())).norm(), 1e-14);
  EXPECT_EQ(a.matrix3x4(), a.matrix().topRows<3>());

  EXPECT_LT((SE3d(a.matrix()).matrix() - a.matrix()).norm(), 1e-14);
  const util::SE3d engine = a.toUtil();
  EXPECT_EQ(engine.translation, a.translation());
  EXPECT_EQ(engine.rotation.coeffs(), a.unitQuaternion().coeffs());
  EXPECT_LT((SE3d(engine).matrix() - a.matrix()).norm(), 1e-15);
  EXPECT_LT((a.cast<float>().cast<double>().matrix() - a.matrix()).norm(), 1e-5);
  EXPECT_TRUE(SE3d().matrix().isIdentity(0));
  EXPECT_TRUE(SE3f().matrix().isIdentity(0));
}

TEST(SE3, AdjointMovesTwistsAcrossTheTransform) {
  Vector6d xt, xi;
  xt << 0.7, -0.2, 1.5, 2.0, -0.5, 1.0;
  xi << -0.3, 0.8, 0.1, 0.05, -0.2, 0.3;
  const SE3d t = SE3d::exp(xt);
  // Definition: hat(Adj xi) = T hat(xi) T^-1.
  EXPECT_LT((SE3d::hat(t.Adj() * xi) - t.matrix() * SE3d::hat(xi) * t.matrix().inverse()).norm(),
            1e-13);
  EXPECT_LT(((t * SE3d::exp(xi) * t.inverse()).matrix() - SE3d::exp(t.Adj() * xi).matrix()).norm(),
            1e-13);
  // Layout: [R, hat(t) R; 0, R].
  const Matrix3d r = t.rotationMatrix();
  const Eigen::Matrix<double, 6, 6> adj = t.Adj();
  EXPECT_EQ(Matrix3d(adj.topLeftCorner(3, 3)), r);
  EXPECT_LT((adj.topRightCorner(3, 3) - SO3d::hat(t.translation()) * r).norm(), 1e-15);
  EXPECT_TRUE(adj.bottomLeftCorner(3, 3).isZero(0));
}

// The SO(3) Jacobians against central differences of exp.
TEST(SO3Jacobians, MatchNumericDerivativesOfExp) {
  const double h = 1e-6;
  for (const Vector3d &phi : rotationVectors()) {
    if (phi.norm() > kPi - 1e-3) continue;  // keep the perturbed vectors below a half turn
    SCOPED_TRACE(phi.transpose());
    Matrix3d left, right;
    for (int k = 0; k < 3; ++k) {
      const Vector3d step = h * Vector3d::Unit(k);
      const SO3d plus = SO3d::exp(phi + step), minus = SO3d::exp(phi - step);
      left.col(k) = (plus * minus.inverse()).log() / (2 * h);
      right.col(k) = (minus.inverse() * plus).log() / (2 * h);
    }
    EXPECT_LT((calibcore::leftJacobian(phi) - left).norm(), 1e-8);
    EXPECT_LT((calibcore::rightJacobian(phi) - right).norm(), 1e-8);
    EXPECT_LT(
        (calibcore::leftJacobianInvSO3(phi) * calibcore::leftJacobian(phi) - Matrix3d::Identity())
            .norm(),
        1e-9);
    EXPECT_LT(
        (calibcore::rightJacobianInvSO3(phi) * calibcore::rightJacobian(phi) - Matrix3d::Identity())
            .norm(),
        1e-9);
  }
  EXPECT_EQ(calibcore::leftJacobian(Vector3d::Zero().eval()), Matrix3d::Identity());
  EXPECT_EQ(calibcore::rightJacobianInvSO3(Vector3d::Zero().eval()), Matrix3d::Identity());
}

// Both sides of the switch to the series (theta^2 = 1e-10) against longer
// series, and both sides of the switch to the half-turn factor
// (theta = pi - 1e-5) against each other.
TEST(SO3Jacobians, BranchesMeetAtTheirSwitchingAngles) {
  using Helper = Matrix3d (*)(const Vector3d &);
  const Helper helpers[] = {calibcore::leftJacobian<double>, calibcore::rightJacobian<double>,
                            calibcore::leftJacobianInvSO3<double>,
                            calibcore::rightJacobianInvSO3<double>};
  const Vector3d axis = Vector3d(1, -2, 2) / 3;
  for (double theta : {1e-5 * (1 - 1e-6), 1e-5 * (1 + 1e-6)}) {
    const Vector3d phi = theta * axis;
    const Matrix3d hat = SO3d::hat(phi), hat2 = hat * hat;
    const double t2 = theta * theta;
    const double a = 0.5 - t2 / 24 + t2 * t2 / 720;        // (1 - cos t) / t^2
    const double b = 1.0 / 6 - t2 / 120 + t2 * t2 / 5040;  // (t - sin t) / t^3
    const double k = 1.0 / 12 + t2 / 720 + t2 * t2 / 30240;
    const Matrix3d expected[] = {
        Matrix3d::Identity() + a * hat + b * hat2, Matrix3d::Identity() - a * hat + b * hat2,
        Matrix3d::Identity() - hat / 2 + k * hat2, Matrix3d::Identity() + hat / 2 + k * hat2};
    for (int h = 0; h < 4; ++h) EXPECT_LT((helpers[h](phi) - expected[h]).norm(), 1e-15) << h;
  }
  const double switchAngle = kPi - 1e-5;
  for (const Helper helper : {helpers[2], helpers[3]}) {
    EXPECT_LT((helper((switchAngle - 1e-9) * axis) - helper((switchAngle + 1e-9) * axis)).norm(),
              1e-4);
  }
  // Within the half-turn band the inverse still inverts to that accuracy.
  const Vector3d nearHalfTurn = (kPi - 5e-6) * axis;
  EXPECT_LT((calibcore::leftJacobianInvSO3(nearHalfTurn) * calibcore::leftJacobian(nearHalfTurn) -
             Matrix3d::Identity())
                .norm(),
            1e-4);
}

TEST(SO3Jacobians, InversesNearAHalfTurnAndBeyond) {
  const Vector3d axis = Vector3d(2, -1, 2) / 3;
  // Within 1e-5 of a half turn the factor is the value at pi.
  const Vector3d nearHalfTurn = (kPi - 1e-6) * axis;
  const Matrix3d hat = SO3d::hat(nearHalfTurn);
  const Matrix3d expected = Matrix3d::Identity() - hat / 2 + hat * hat / 9.869604401089358;
  EXPECT_LT((calibcore::leftJacobianInvSO3(nearHalfTurn) - expected).norm(), 1e-15);
  // The float log of a half turn may round to just above pi; still accepted.
  const Eigen::Vector3f halfTurnF = SO3f::exp((kPi * axis).cast<float>()).log();
  EXPECT_NO_THROW(calibcore::rightJacobianInvSO3(halfTurnF));
  // More than a half turn is a programming error, raised as a tool error.
  testing::internal::CaptureStderr();
  const std::string message =
      quorvex_test::errorOf([&] { calibcore::leftJacobianInvSO3(Vector3d((kPi + 0.01) * axis)); });
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_THAT(message, testing::StartsWith("Quorvex Assertion (phi_norm <= ")) << message;
  EXPECT_THAT(printed, testing::StartsWith("***** Assertion (phi_norm <= ")) << printed;
}

}  // namespace

}  // namespace so3_se3_test
