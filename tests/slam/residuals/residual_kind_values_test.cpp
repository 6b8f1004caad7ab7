// Fixed values and edge cases of the residual kinds.
#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

#include "slam/residuals/pose_graph_constraint.hpp"
#include "slam/residuals/pose_prior.hpp"
#include "slam/residuals/reprojection_error.hpp"
#include "slam/residuals/reprojection_error_with_depth.hpp"
#include "util/quaternion_algebra.hpp"

namespace {

using Blocks = slam::ProblemAdapter::ResidualBlock;
using RowMajor23 = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>;
using RowMajor24 = Eigen::Matrix<double, 2, 4, Eigen::RowMajor>;
using RowMajor33 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;
using RowMajor63 = Eigen::Matrix<double, 6, 3, Eigen::RowMajor>;
using RowMajor64 = Eigen::Matrix<double, 6, 4, Eigen::RowMajor>;
using Vector6 = Eigen::Matrix<double, 6, 1>;

// Reads six consecutive doubles in place, so the buffer must hold a full pose residual;
// translation and rotation rows count together.
double norm6(const double *r) { return Eigen::Map<const Vector6>(r).norm(); }

// Quaternion blocks are stored as x, y, z, w, the order of Eigen's coeffs(). The Quaterniond
// constructor takes w first, hence the reordering wherever a block is turned into one below.
const Eigen::Vector4d kIdentity(0, 0, 0, 1);

// With both poses at the identity the residual is X/z minus the measurement: 1/4 = 0.25 and 2/4 =
// 0.5. The measurement is stored in float, and 0.1f differs from 0.1 by about 1.5e-9, so the
// tolerance is 1e-7 rather than double rounding.
TEST(ReprojectionError, GoldenValuesAtTheIdentity) {
  Blocks::ReprojectionError record;
  record.measurement = Eigen::Vector2f(0.1f, 0.2f);
  const Eigen::Vector3d p = Eigen::Vector3d::Zero(), X(1, 2, 4), tc = Eigen::Vector3d::Zero();
  const double *values[5] = {p.data(), kIdentity.data(), X.data(), tc.data(), kIdentity.data()};
  double r[2];
  RowMajor23 J0, J2, J3;
  RowMajor24 J1, J4;
  double *jacobians[5] = {J0.data(), J1.data(), J2.data(), J3.data(), J4.data()};
  ASSERT_TRUE(Blocks::ReprojectionError::evaluate(record, values, r, jacobians));
  EXPECT_NEAR(r[0], 0.25 - 0.1, 1e-7);
  EXPECT_NEAR(r[1], 0.5 - 0.2, 1e-7);
  RowMajor23 expected;
  // Derivative of (x/z, y/z) at (1, 2, 4): 1/z = 0.25, −x/z² = −1/16 and −y/z² = −2/16.
  expected << 0.25, 0, -0.0625, 0, 0.25, -0.125;
  EXPECT_TRUE(J2.isApprox(expected, 1e-15)) << J2;
  // The point enters as X − p, so the key frame position has the opposite sign; the camera offset
  // is added after an identity rotation and so has the same derivative as X.
  EXPECT_TRUE(J0.isApprox(-expected, 1e-15));
  EXPECT_TRUE(J3.isApprox(expected, 1e-15));
  // A point on the measured ray gives zero whatever the weight.
  record.measurement = Eigen::Vector2f(0.25f, 0.5f);
  // 0.25 and 0.5 are exact in float, so the unweighted error is exactly zero. The off-diagonal
  // weights then multiply zeros, which allows the exact comparisons below.
  record.sqrtInformation << 300, 7, -4, 280;
  ASSERT_TRUE(Blocks::ReprojectionError::evaluate(record, values, r, nullptr));
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[1], 0);
}

// Rebuilds the corrected projection by hand with Eigen and compares the residual and the two
// camera blocks with it. The poses are general, so an exchanged rotation or offset would show up.
TEST(ReprojectionError, RollingShutterCorrectsThePointAndOnlyTheKeyFrameBlocks) {
  slam::KeyFrameExtras extras;
  extras.angularVelocity = Eigen::Vector3d(0.3, -0.2, 0.5);
  extras.velocity = Eigen::Vector3d(1.0, 0.5, -0.4);
  Blocks::ReprojectionError record;
  record.measurement = Eigen::Vector2f(0.1f, -0.05f);
  record.sqrtInformation << 2, 0.5f, -0.25f, 3;
  const Eigen::Vector3d p(0.1, 0.2, -0.3), X(0.7, 1.1, 5.0), tc(0.05, -0.02, 0.01);
  const Eigen::Vector4d q = Eigen::Vector4d(0.1, -0.2, 0.05, 0.97).normalized();
  const Eigen::Vector4d qc = Eigen::Vector4d(-0.05, 0.1, 0.02, 0.99).normalized();
  const double *values[5] = {p.data(), q.data(), X.data(), tc.data(), qc.data()};
  RowMajor23 J0, J2, J3;
  RowMajor24 J1, J4;
  double *jacobians[5] = {J0.data(), J1.data(), J2.data(), J3.data(), J4.data()};

  // Without extras, or with a zero time, the plain projection.
  double plain[2];
  Blocks::ReprojectionError::evaluate(record, values, plain, nullptr);
  // The record keeps only a pointer, so extras has to outlive every evaluation; it is declared
  // before the record for that reason to hold at scope end too.
  record.extras = &extras;
  double zeroTime[2];
  Blocks::ReprojectionError::evaluate(record, values, zeroTime, nullptr);
  EXPECT_EQ(plain[0], zeroTime[0]);
  EXPECT_EQ(plain[1], zeroTime[1]);

  const double t = -0.02;
  // The record stores the time in float, so the expected value must use the same rounded number.
  // −0.02f is about 4.5e-10 away from −0.02, enough to break the 1e-12 comparison of the residual.
  record.rollingShutterTime = static_cast<float>(t);
  double r[2];
  Blocks::ReprojectionError::evaluate(record, values, r, jacobians);
  const Eigen::Quaterniond Q(q(3), q(0), q(1), q(2)), Qc(qc(3), qc(0), qc(1), qc(2));
  // World to key frame (b), then key frame to camera (c). b does not depend on the camera blocks,
  // so it stays fixed in the derivative by q_c further down.
  const Eigen::Vector3d b = Q.inverse() * (X - p);
  Eigen::Vector3d c = Qc * b + tc;
  const double tf = static_cast<float>(t);
  // First-order motion during t: c + t·ω × c + t·v, with both occurrences of c on the right being
  // the uncorrected point.
  c = c + (tf * extras.angularVelocity).cross(c) + tf * extras.velocity;
  const Eigen::Vector2d e = c.head<2>() / c.z() - record.measurement.cast<double>();
  const Eigen::Vector2d expected = record.sqrtInformation.cast<double>() * e;
  EXPECT_NEAR(r[0], expected(0), 1e-12);
  EXPECT_NEAR(r[1], expected(1), 1e-12);

  // Camera blocks: W·A and W·A·(∂R(q_c)/∂q_c,j)·b, without I + t·[ω]×.
  Eigen::Matrix<double, 2, 3> A;
  A << 1 / c.z(), 0, -c.x() / (c.z() * c.z()), 0, 1 / c.z(), -c.y() / (c.z() * c.z());
  const Eigen::Matrix<double, 2, 3> WA = record.sqrtInformation.cast<double>() * A;
  EXPECT_TRUE(J3.isApprox(WA, 1e-12));
  Eigen::Matrix<double, 2, 4> expected4;
  for (int j = 0; j < 4; ++j) {
    // A quadratic has no truncation error in a central difference, so the step only has to limit
    // rounding: about 1e-16 / 1e-6 = 1e-10 relative, well below the 1e-8 allowed.
    const double h = 1e-6;
    Eigen::Vector4d plus = qc, minus = qc;
    plus(j) += h;
    minus(j) -= h;
    // The quadratic form is linear in each coefficient's derivative: the
    // central difference of R_h(q_c)·b is exact up to rounding.
    auto Rh = [](const Eigen::Vector4d &v) {
      const Eigen::Quaterniond u(v(3), v(0), v(1), v(2));
      // The stepped quaternions are off the unit sphere. Scaling the normalized rotation by the
      // squared norm restores the homogeneous quadratic form, so the radial part of the derivative
      // is kept. The explicit Matrix3d forces evaluation before the temporaries die.
      return Eigen::Matrix3d(v.squaredNorm() * u.normalized().toRotationMatrix());
    };
    expected4.col(j) = WA * ((Rh(plus) - Rh(minus)) / (2 * h) * b);
  }
  EXPECT_TRUE(J4.isApprox(expected4, 1e-8)) << J4 << "\n\n" << expected4;
}

// A bearing along the axis needs no rotation, so the residual is (x/z, y/z, 1/z − 1/depth): 0.2/4
// = 0.05, 0.4/4 = 0.1 and 1/4 − 1/2 = −0.25.
TEST(ReprojectionErrorWithDepth, GoldenValuesAtTheIdentity) {
  Blocks::ReprojectionErrorWithDepth record;
  record.setObservation(Eigen::Vector2f(0, 0), 2.0f);
  EXPECT_EQ(record.bearingRotation, Eigen::Matrix3f::Identity());
  EXPECT_EQ(record.inverseDepth, 0.5f);
  const Eigen::Vector3d p = Eigen::Vector3d::Zero(), X(0.2, 0.4, 4);
  const double *values[3] = {p.data(), kIdentity.data(), X.data()};
  double r[3];
  RowMajor33 J0, J2;
  Eigen::Matrix<double, 3, 4, Eigen::RowMajor> J1;
  double *jacobians[3] = {J0.data(), J1.data(), J2.data()};
  ASSERT_TRUE(Blocks::ReprojectionErrorWithDepth::evaluate(record, values, r, jacobians));
  EXPECT_NEAR(r[0], 0.05, 1e-15);
  EXPECT_NEAR(r[1], 0.1, 1e-15);
  EXPECT_NEAR(r[2], -0.25, 1e-15);
  RowMajor33 expected;
  // The third row is the derivative of 1/z alone, −1/z² = −1/16; the last column of the first two
  // rows is −0.2/16 and −0.4/16.
  expected << 0.25, 0, -0.0125, 0, 0.25, -0.025, 0, 0, -0.0625;
  EXPECT_TRUE(J2.isApprox(expected, 1e-15)) << J2;
  EXPECT_TRUE(J0.isApprox(-expected, 1e-15));
}

TEST(ReprojectionErrorWithDepth, Observations) {
  Blocks::ReprojectionErrorWithDepth record;
  record.setObservation(Eigen::Vector2f(1, 0), 4.0f);
  // The bearing (1, 0, 1)/√2 is 45° off the axis in the x-z plane, so the rotation is about y and
  // both its sine and cosine are √0.5.
  const float h = std::sqrt(0.5f);
  Eigen::Matrix3f expected;
  expected << h, 0, -h, 0, 1, 0, h, 0, h;
  EXPECT_TRUE(record.bearingRotation.isApprox(expected, 1e-6f)) << record.bearingRotation;
  EXPECT_LT((record.bearingRotation * Eigen::Vector3f(h, 0, h) - Eigen::Vector3f(0, 0, 1)).norm(),
            1e-6f);
  // Within 0.001 rad of the axis: exactly I.
  record.setObservation(Eigen::Vector2f(0.0009f, 0.0f), 1.0f);
  // The bearing is about 0.0009 rad off the axis, just inside the limit. A computed rotation would
  // have off-diagonal entries near 0.0009, so exact equality shows that none is applied.
  EXPECT_EQ(record.bearingRotation, Eigen::Matrix3f::Identity());
  // Depths below 0.001 count as 0.001.
  for (float depth : {0.0005f, 0.0f, -3.0f}) {
    record.setObservation(Eigen::Vector2f(0.1f, 0.2f), depth);
    // 1/0.001 = 1000. Without the floor a zero depth would give an infinite inverse and a negative
    // one would flip its sign.
    EXPECT_EQ(record.inverseDepth, 1000.0f) << depth;
  }
  // A general bearing is turned onto the axis.
  record.setObservation(Eigen::Vector2f(-0.4f, 0.3f), 2.0f);
  const Eigen::Vector3f n = Eigen::Vector3f(-0.4f, 0.3f, 1).normalized();
  EXPECT_LT((record.bearingRotation * n - Eigen::Vector3f(0, 0, 1)).norm(), 1e-6f);
  // Mapping n onto the axis fixes only one direction; orthogonality also rules out scaling or
  // shear in the other two.
  EXPECT_TRUE((record.bearingRotation * record.bearingRotation.transpose())
                  .isApprox(Eigen::Matrix3f::Identity(), 1e-6f));
}

TEST(ReprojectionErrorWithDepth, OnTheRayAndNearTheCamera) {
  Blocks::ReprojectionErrorWithDepth record;
  record.setObservation(Eigen::Vector2f(-0.4f, 0.3f), 2.0f);
  record.sqrtInformation = Eigen::Vector3f(2, 3, 4).asDiagonal();
  const Eigen::Vector3d n = Eigen::Vector3d(-0.4, 0.3, 1).normalized();
  const Eigen::Vector3d p = Eigen::Vector3d::Zero();
  // Distance 5 along a unit bearing, but z = 5/√1.25 ≈ 4.47. The expected third residual is 4 ·
  // (0.2 − 0.5) = −1.2; using z instead would give about −1.106.
  const Eigen::Vector3d onRay = 5.0 * n;
  const double *values[3] = {p.data(), kIdentity.data(), onRay.data()};
  double r[3];
  float rf[3];
  Blocks::ReprojectionErrorWithDepth::evaluate(record, values, r, nullptr);
  EXPECT_NEAR(r[0], 0, 1e-6);
  EXPECT_NEAR(r[1], 0, 1e-6);
  // The distance along the bearing, not the camera z.
  EXPECT_NEAR(r[2], 4 * (1 / 5.0 - 0.5), 1e-6);

  // k_z = 0.0005 is evaluated with h = 0.001, in both precisions.
  record.setObservation(Eigen::Vector2f(0, 0), 2.0f);
  record.sqrtInformation.setIdentity();
  const Eigen::Vector3d close(0.0002, -0.0001, 0.0005);
  values[2] = close.data();
  Blocks::ReprojectionErrorWithDepth::evaluate(record, values, r, nullptr);
  Blocks::ReprojectionErrorWithDepth::evaluateFloat(record, values, rf, nullptr);
  // The floor as rounded to float, then widened. 1/h is about 999.99995, and the 5e-5 difference
  // from 1000 would fail the 1e-9 tolerance.
  const double h = 0.001f;
  // The floor also divides x and y: 0.0002/0.001 = 0.2 and −0.0001/0.001 = −0.1.
  EXPECT_NEAR(r[0], 0.0002 / h, 1e-9);
  EXPECT_NEAR(r[1], -0.0001 / h, 1e-9);
  EXPECT_NEAR(r[2], 1 / h - 0.5, 1e-9);
  // Floats near 1000 are about 6e-5 apart, hence the wider tolerance.
  EXPECT_NEAR(rf[2], 1 / h - 0.5, 1e-3);
  // A point behind the camera takes the floor as well.
  const Eigen::Vector3d behind(0.1, 0.1, -2);
  values[2] = behind.data();
  Blocks::ReprojectionErrorWithDepth::evaluate(record, values, r, nullptr);
  // 0.1/0.001 = 100, with the sign of x kept; dividing by the true z of −2 would give −0.05.
  EXPECT_NEAR(r[0], 0.1 / h, 1e-9);
  EXPECT_NEAR(r[2], 1 / h - 0.5, 1e-9);
}

// Small rotation about a fixed axis, w first of the pair.
Eigen::Vector4d smallRotation(double angle) {
  const Eigen::Vector3d axis = Eigen::Vector3d(1, -2, 0.5).normalized();
  // Vector part first and cos(angle/2) last, the same layout as kIdentity; the axis is normalized,
  // so the result has unit norm.
  return Eigen::Vector4d(std::sin(angle / 2) * axis(0), std::sin(angle / 2) * axis(1),
                         std::sin(angle / 2) * axis(2), std::cos(angle / 2));
}

TEST(PoseGraphConstraint, IdentityAndTheSignOfTheErrorQuaternion) {
  Blocks::PoseGraphConstraint record;
  const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
  // values holds the address of qA, so each later assignment to qA changes the input of the next
  // evaluation without rebuilding the array.
  Eigen::Vector4d qA = kIdentity;
  const double *values[4] = {zero.data(), qA.data(), zero.data(), kIdentity.data()};
  double r[6];
  RowMajor63 J0, J2;
  double *jacobians[4] = {J0.data(), nullptr, J2.data(), nullptr};
  Blocks::PoseGraphConstraint::evaluate(record, values, r, jacobians);
  EXPECT_EQ(norm6(r), 0.0);
  RowMajor63 expected = RowMajor63::Zero();
  expected.topRows<3>().setIdentity();
  EXPECT_EQ(J0, expected);
  EXPECT_EQ(J2, -expected);

  // q_B* ⊗ q_A = −q_m: q_e = (0, 0, 0, −1), zero residual.
  record.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(0, 0, 1)));
  record.sqrtInformation.diagonal() << 1, 2, 3, 4, 5, 6;
  // q_B is the identity, so q_A alone is the relative rotation. Its negation is the same rotation,
  // and the vector part of q_e is zero for either sign of w.
  qA = -record.rotation.coeffs();
  Blocks::PoseGraphConstraint::evaluate(record, values, r, nullptr);
  EXPECT_LT(norm6(r), 1e-15);

  // A small error: q and −q give opposite residuals of equal norm.
  const Eigen::Vector4d m = record.rotation.coeffs();
  qA = util::quaternionProduct<double>(m, smallRotation(0.01));
  double plus[6], minus[6];
  Blocks::PoseGraphConstraint::evaluate(record, values, plus, nullptr);
  qA = -qA;
  Blocks::PoseGraphConstraint::evaluate(record, values, minus, nullptr);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(plus[i], -minus[i], 1e-15) << i;
  // Guards the loop above: two all-zero residuals would also count as opposite.
  EXPECT_GT(std::abs(plus[3]) + std::abs(plus[4]) + std::abs(plus[5]), 1e-3);
}

// The robust kind is checked against the plain one with the same measurement: six rows scaled by
// w, then a seventh row (1 − w) · weightPenalty.
TEST(RobustPoseGraphConstraint, WeightOneAndZero) {
  Blocks::PoseGraphConstraint plainRecord;
  plainRecord.translation = Eigen::Vector3d(1, 2, 3);
  plainRecord.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(0, 1, 0)));
  plainRecord.sqrtInformation.diagonal() << 2, 2, 2, 9, 9, 9;
  Blocks::RobustPoseGraphConstraint record;
  record.translation = plainRecord.translation;
  record.rotation = plainRecord.rotation;
  record.sqrtInformation = plainRecord.sqrtInformation;
  record.weightPenalty = 4.0f;

  const Eigen::Vector3d pA(0.5, 1.0, -1.0), pB(-1.0, 0.3, 0.2);
  const Eigen::Vector4d qA = smallRotation(0.4), qB = smallRotation(-0.2);
  double plain[6];
  RowMajor63 plainJ0;
  RowMajor64 plainJ1;
  double *plainJacobians[4] = {plainJ0.data(), plainJ1.data(), nullptr, nullptr};
  const double *plainValues[4] = {pA.data(), qA.data(), pB.data(), qB.data()};
  Blocks::PoseGraphConstraint::evaluate(plainRecord, plainValues, plain, plainJacobians);
  const Eigen::Map<const Eigen::Matrix<double, 6, 1>> rPlain(plain);

  for (double w : {1.0, 0.0, 0.25}) {
    SCOPED_TRACE(w);
    // The weight is a parameter block of size one, so its address is passed like that of any other
    // block.
    const double *values[5] = {pA.data(), qA.data(), pB.data(), qB.data(), &w};
    double r[7];
    Eigen::Matrix<double, 7, 3, Eigen::RowMajor> J0;
    Eigen::Matrix<double, 7, 4, Eigen::RowMajor> J1;
    Eigen::Matrix<double, 7, 1> Jw;
    double *jacobians[5] = {J0.data(), J1.data(), nullptr, nullptr, Jw.data()};
    Blocks::RobustPoseGraphConstraint::evaluate(record, values, r, jacobians);
    const Eigen::Map<const Eigen::Matrix<double, 7, 1>> residual(r);
    // isApprox scales its tolerance by the smaller norm, which is zero at w = 0; the exact
    // comparison below covers that case.
    EXPECT_TRUE(residual.head<6>().isApprox(w * rPlain, 1e-15) || w == 0);
    if (w == 0) {
      EXPECT_EQ(residual.head<6>(), (Eigen::Matrix<double, 6, 1>::Zero()));
    }
    EXPECT_NEAR(r[6], (1 - w) * 4.0, 1e-15);
    // Squared norm w²·‖r‖² + (1 − w)²·4². For w = 0.25 the penalty row is 0.75 · 4 = 3 and adds 9.
    EXPECT_NEAR(residual.squaredNorm(), w * w * rPlain.squaredNorm() + (1 - w) * (1 - w) * 16,
                1e-12);
    // The derivative of w·r by w is r itself, unscaled. This column therefore stays nonzero at w =
    // 0, where the pose blocks vanish.
    EXPECT_EQ(Jw.head<6>(), rPlain);
    EXPECT_EQ(Jw(6), -4.0);
    EXPECT_TRUE(J0.topRows<6>().isApprox(w * plainJ0, 1e-15) || w == 0);
    EXPECT_TRUE(J1.topRows<6>().isApprox(w * plainJ1, 1e-15) || w == 0);
    if (w == 0) {
      EXPECT_TRUE(J0.isZero(0));
      EXPECT_TRUE(J1.isZero(0));
    }
    EXPECT_TRUE(J0.row(6).isZero(0));
    EXPECT_TRUE(J1.row(6).isZero(0));
  }
}

TEST(PosePrior, ZeroAtThePriorAndItsNegationAndAZeroWeightRow) {
  Blocks::PosePrior record;
  record.position = Eigen::Vector3d(10, -4, 2);
  record.orientation =
      Eigen::Quaterniond(Eigen::AngleAxisd(1.1, Eigen::Vector3d(1, 1, 0).normalized()));
  record.sqrtInformation.diagonal() << 3, 3, 3, 7, 7, 7;
  // Couples the first row to a rotation row, so W is not diagonal. The expected J0 does not
  // change, since its rotation rows are zero before weighting.
  record.sqrtInformation(0, 4) = 0.5f;
  Eigen::Vector3d p = record.position;
  Eigen::Vector4d q = record.orientation.coeffs();
  const double *values[2] = {p.data(), q.data()};
  double r[6];
  RowMajor63 J0;
  RowMajor64 J1;
  double *jacobians[2] = {J0.data(), J1.data()};
  Blocks::PosePrior::evaluate(record, values, r, jacobians);
  EXPECT_LT(norm6(r), 1e-14);
  RowMajor63 expected = RowMajor63::Zero();
  expected.topRows<3>() = record.orientation.toRotationMatrix().transpose();
  // Eigen evaluates a matrix product into a temporary before assigning, so expected may stand on
  // both sides.
  expected = record.sqrtInformation.cast<double>() * expected;
  EXPECT_TRUE(J0.isApprox(expected, 1e-12));
  q = -q;
  Blocks::PosePrior::evaluate(record, values, r, nullptr);
  EXPECT_LT(norm6(r), 1e-14);

  // A zero third row of W zeroes the third residual and Jacobian rows.
  record.sqrtInformation.row(2).setZero();
  // Moves off the prior first; at the prior the residual would be zero with any weight and the
  // check of r[2] would prove nothing.
  p += Eigen::Vector3d(1, 2, 3);
  q = smallRotation(0.5);
  Blocks::PosePrior::evaluate(record, values, r, jacobians);
  EXPECT_EQ(r[2], 0);
  EXPECT_TRUE(J0.row(2).isZero(0));
  EXPECT_TRUE(J1.row(2).isZero(0));
}

TEST(ResidualKindsFarFromTheOrigin, FloatAgreesWithDouble) {
  // Floats near 10⁶ are 0.0625 apart, and near 2·10⁶ 0.125. The centimetre offsets below survive
  // only if positions are subtracted in double before narrowing.
  const Eigen::Vector3d far(1e6, -2e6, 5e5);
  // Pose prior and pose graph: positions 10⁶ m out, centimetre differences.
  Blocks::PosePrior prior;
  prior.position = far;
  const Eigen::Vector3d p = far + Eigen::Vector3d(0.012, -0.034, 0.056);
  const Eigen::Vector4d q = smallRotation(0.1);
  const double *priorValues[2] = {p.data(), q.data()};
  double rd[6];
  float rf[6];
  Blocks::PosePrior::evaluate(prior, priorValues, rd, nullptr);
  Blocks::PosePrior::evaluateFloat(prior, priorValues, rf, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(rf[i], rd[i], 1e-7 + 1e-5 * std::abs(rd[i])) << i;

  Blocks::PoseGraphConstraint graph;
  graph.translation = Eigen::Vector3d(0.5, 0, 0);
  // Both poses share q, so the relative rotation is the identity, and p − pB is (−0.4881, −0.0342,
  // 0.0563).
  const Eigen::Vector3d pB = far + Eigen::Vector3d(0.5001, 0.0002, -0.0003);
  const double *graphValues[4] = {p.data(), q.data(), pB.data(), q.data()};
  Blocks::PoseGraphConstraint::evaluate(graph, graphValues, rd, nullptr);
  Blocks::PoseGraphConstraint::evaluateFloat(graph, graphValues, rf, nullptr);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(rf[i], rd[i], 1e-6 + 1e-5 * std::abs(rd[i])) << i;

  // Reprojection: key frame and point 10⁶ m out, 4 m apart.
  Blocks::ReprojectionError reprojection;
  const Eigen::Vector3d X = far + Eigen::Vector3d(0.3, -0.2, 4.0);
  const Eigen::Vector3d tc = Eigen::Vector3d::Zero();
  const double *reprojectionValues[5] = {far.data(), kIdentity.data(), X.data(), tc.data(),
                                         kIdentity.data()};
  double r2d[2];
  float r2f[2];
  Blocks::ReprojectionError::evaluate(reprojection, reprojectionValues, r2d, nullptr);
  Blocks::ReprojectionError::evaluateFloat(reprojection, reprojectionValues, r2f, nullptr);
  // 0.3/4 = 0.075. The tolerance leaves room for the rounding of X itself, as doubles near 10⁶ are
  // about 1e-10 apart.
  EXPECT_NEAR(r2d[0], 0.075, 1e-10);
  EXPECT_NEAR(r2f[0], r2d[0], 1e-7);
  EXPECT_NEAR(r2f[1], r2d[1], 1e-7);
}

}  // namespace
