/*
 * Checks a rigid transform made of a translation and a quaternion, in double and single precision.
 * Composition, inversion and point mapping are compared with the equivalent 4x4 matrix operations,
 * and conversion from a matrix is tested by exact cases and round trips. Several tests use
 * quaternions that are not of unit length, to pin down which operations normalise and which use
 * the stored values. The last test covers a separate helper that reduces a rotation to its heading
 * about z.
 */
#include "util/se3.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace se3_test {

namespace {

using util::SE3d;
using util::SE3f;

constexpr double PI = 3.141592653589793;

// The result is fixed by the arguments; nothing random is drawn. The axis may have any non-zero
// length, because it is normalised here as Eigen's angle-axis form requires.
SE3d randomTransform(double angle, const Eigen::Vector3d &axis, const Eigen::Vector3d &t) {
  return SE3d(t, Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// q and -q describe the same rotation, so the absolute dot product is compared with 1. Normalising
// first lets the inputs differ in length.
bool sameRotation(const Eigen::Quaterniond &a, const Eigen::Quaterniond &b, double tolerance) {
  return std::abs(std::abs(a.normalized().dot(b.normalized())) - 1) < tolerance;
}

TEST(SE3, IdentityIsNeutralOnBothSides) {
  const SE3d identity;
  EXPECT_EQ(identity.translation, Eigen::Vector3d::Zero());
  EXPECT_EQ(identity.rotation.coeffs(), Eigen::Vector4d(0, 0, 0, 1));
  // Also for a non-unit quaternion: no normalisation happens on the way.
  const SE3d a(Eigen::Vector3d(1, -2, 3), Eigen::Quaterniond(0.5, 1.0, -0.7, 2.0));
  for (const SE3d &c : {identity * a, a * identity}) {
    EXPECT_EQ(c.translation, a.translation);
    EXPECT_EQ(c.rotation.coeffs(), a.rotation.coeffs());
  }
}

TEST(SE3, CompositionAndInverseMatchMatrices) {
  const SE3d a = randomTransform(0.8, {1, 2, -1}, {0.5, -1, 2});
  const SE3d b = randomTransform(2.9, {-0.3, 1, 0.2}, {-3, 0.25, 1});
  EXPECT_TRUE((a * b).matrix().isApprox(a.matrix() * b.matrix(), 1e-12));
  EXPECT_TRUE(a.inverse().matrix().isApprox(a.matrix().inverse(), 1e-12));

  const SE3d identity = a * a.inverse();
  EXPECT_LT(identity.translation.norm(), 1e-12);
  EXPECT_TRUE(sameRotation(identity.rotation, Eigen::Quaterniond::Identity(), 1e-12));

  // Mapping a point: p_b = R p_a + t.
  const Eigen::Vector3d p(0.3, 0.6, -0.9);
  const SE3d point(p, Eigen::Quaterniond::Identity());
  EXPECT_TRUE((a * point).translation.isApprox(a.rotation * p + a.translation, 1e-12));
  // transformPoint agrees with the matrix and with composition.
  EXPECT_TRUE(a.transformPoint(p).isApprox((a.matrix() * p.homogeneous()).head<3>(), 1e-12));
  // In a product the right-hand transform acts first: b maps the point, then a maps the result.
  EXPECT_TRUE((a * b).transformPoint(p).isApprox(a.transformPoint(b.transformPoint(p)), 1e-12));
  EXPECT_TRUE(a.inverse().transformPoint(a.transformPoint(p)).isApprox(p, 1e-12));
}

TEST(SE3, NonUnitQuaternionsAreNotNormalised) {
  const Eigen::Quaterniond q(2 * std::cos(0.3), 2 * std::sin(0.3), 0, 0);  // norm 2
  const SE3d a(Eigen::Vector3d(1, 2, 3), q);
  const SE3d inverse = a.inverse();
  // The inverse only conjugates the quaternion and does not divide by its squared norm, so this
  // one keeps norm 2. The transform is therefore a true inverse only for unit quaternions.
  EXPECT_EQ(inverse.rotation.coeffs(), Eigen::Vector4d(-q.x(), -q.y(), -q.z(), q.w()));
  // Composition rotates with R(q) of the stored values and multiplies quaternions as they are.
  const SE3d b(Eigen::Vector3d(-1, 0.5, 2), Eigen::Quaterniond(0, 0, 0, 3));
  const SE3d ab = a * b;
  EXPECT_TRUE(ab.translation.isApprox(a.translation + a.rotationMatrix() * b.translation, 1e-12));
  // Quaternion norms multiply: 2 · 3 = 6.
  EXPECT_NEAR(ab.rotation.norm(), 6, 1e-12);
}

TEST(SE3, MatrixNormalisesRotationMatrixDoesNot) {
  const SE3d a(Eigen::Vector3d(4, 5, 6),
               Eigen::Quaterniond(0, 2, 0, 0));  // (x, y, z, w) = (2, 0, 0, 0)
  // With x = 2 the diagonal is 1 - 2(y² + z²) = 1, then 1 - 2x² = -7 twice. This form is a
  // rotation only at unit norm, whereas matrix() normalises first and gives the half turn diag(1,
  // -1, -1).
  EXPECT_EQ(a.rotationMatrix(), Eigen::Vector3d(1, -7, -7).asDiagonal().toDenseMatrix());
  Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
  expected.topLeftCorner<3, 3>() = Eigen::Vector3d(1, -1, -1).asDiagonal();
  expected.topRightCorner<3, 1>() << 4, 5, 6;
  EXPECT_EQ(a.matrix(), expected);

  // A zero quaternion has no direction to normalise, so it stays zero, and its matrix becomes the
  // identity rather than NaN.
  const SE3d zero(Eigen::Vector3d(1, 1, 1), Eigen::Quaterniond(0, 0, 0, 0));
  EXPECT_EQ(zero.normalized().rotation.coeffs(), Eigen::Vector4d::Zero());
  EXPECT_EQ(Eigen::Matrix3d(zero.matrix().topLeftCorner<3, 3>()), Eigen::Matrix3d::Identity());

  // The norm is sqrt(16 + 9) = 5, hence w = 0.8 and y = 0.6.
  const SE3d scaled(Eigen::Vector3d::Zero(), Eigen::Quaterniond(4, 0, 3, 0));  // w = 4, y = 3
  EXPECT_TRUE(scaled.normalized().rotation.coeffs().isApprox(Eigen::Vector4d(0, 0.6, 0, 0.8)));
}

TEST(SE3, FromMatrixBranches) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  // A half turn about x has trace -1 and w = 0, so the quaternion cannot be obtained by dividing
  // by w.
  m.topLeftCorner<3, 3>() = Eigen::Vector3d(1, -1, -1).asDiagonal();
  SE3d a = SE3d::fromMatrix(m);
  EXPECT_EQ(a.rotation.coeffs(), Eigen::Vector4d(1, 0, 0, 0));
  EXPECT_EQ(a.translation, Eigen::Vector3d::Zero());

  // Trace exactly 0 with equal diagonal: the largest-diagonal branch on axis 0.
  m.topLeftCorner<3, 3>() << 0, 0, 1, 1, 0, 0, 0, 1, 0;
  m.topRightCorner<3, 1>() << 7, 8, 9;
  m.row(3) << 5, 5, 5, 5;  // ignored
  a = SE3d::fromMatrix(m);
  EXPECT_EQ(a.rotation.coeffs(), Eigen::Vector4d(0.5, 0.5, 0.5, 0.5));
  EXPECT_EQ(a.translation, Eigen::Vector3d(7, 8, 9));

  // Round trips, also near a half turn, and the result has unit norm.
  for (double angle : {0.3, 2.0, 3.1, PI}) {
    const SE3d b = randomTransform(angle, {0.2, -1, 0.4}, {1, 2, 3});
    const SE3d back = SE3d::fromMatrix(b.matrix());
    EXPECT_TRUE(sameRotation(back.rotation, b.rotation, 1e-12)) << angle;
    EXPECT_NEAR(back.rotation.norm(), 1, 1e-15);
    EXPECT_TRUE(back.translation.isApprox(b.translation));
  }
}

TEST(SE3, ComposeFloatWidensTheSecondOperand) {
  const SE3d a = randomTransform(1.2, {1, 0, 1}, {0.1, 0.2, 0.3});
  const SE3f b(Eigen::Vector3f(1.5f, -2.25f, 0.75f),
               Eigen::Quaternionf(Eigen::AngleAxisf(0.4f, Eigen::Vector3f(0, 1, 0))));
  // Both parts are cast without renormalising the quaternion. The exact comparisons below would
  // expose any extra rounding or normalisation in composeFloat.
  const SE3d widened(b.translation.cast<double>(), b.rotation.cast<double>());
  const SE3d c = a.composeFloat(b);
  const SE3d expected = a * widened;
  EXPECT_EQ(c.translation, expected.translation);
  EXPECT_EQ(c.rotation.coeffs(), expected.rotation.coeffs());

  // The single-precision transform composes in its own precision.
  const SE3f bb = b * b.inverse();
  EXPECT_LT(bb.translation.norm(), 1e-5f);
}

TEST(SE3, YawOnlyRotation) {
  const Eigen::Matrix3d aboutY =
      Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitY()).toRotationMatrix();
  // Turning about y takes the x axis to (cos 0.7, 0, -sin 0.7). Its horizontal part still points
  // along +x, so no heading remains.
  EXPECT_TRUE(util::yawOnlyRotation(aboutY).isApprox(Eigen::Matrix3d::Identity(), 1e-15));

  const Eigen::Matrix3d yaw30 =
      Eigen::AngleAxisd(30 * PI / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  EXPECT_TRUE(util::yawOnlyRotation(yaw30).isApprox(yaw30, 1e-15));

  // Heading of yaw followed by pitch is the yaw.
  const Eigen::Matrix3d yawPitch =
      yaw30 * Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY()).toRotationMatrix();
  // The pitch acts first and only shortens the horizontal part of the turned x axis, and the yaw
  // then turns that part by 30 degrees. With the factors swapped, the heading would generally
  // differ.
  EXPECT_TRUE(util::yawOnlyRotation(yawPitch).isApprox(yaw30, 1e-12));
}

}  // namespace

}  // namespace se3_test
