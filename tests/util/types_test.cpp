/*
 * Pins the numeric conventions of poses, camera poses, covariances and Euler angles against Eigen
 * or hand-worked values. The toEigen and fromEigen overloads carry values between the two worlds,
 * and the near-comparison helpers then check them component by component. TestCamera gives a
 * closed-form projection, so ray and pixel results can be worked out by hand. Because q and -q are
 * the same rotation, a test either aligns the signs before comparing or states which sign it
 * expects.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "quorvex/camera.hpp"
#include "quorvex/types.hpp"
#include "support/test_support.hpp"
#include "util/camera_pose.hpp"

namespace {

using quorvex::Matrix4d;
using quorvex::Pose;
using quorvex::Quaternion;
using quorvex::Vector3d;

constexpr double PI = 3.141592653589793;

// Eigen's four-number constructor takes w first, while Quaternion lists x, y, z, w; passing the
// fields in declared order would silently give another rotation.
Eigen::Quaterniond toEigen(const Quaternion &q) { return Eigen::Quaterniond(q.w, q.x, q.y, q.z); }

Quaternion fromEigen(const Eigen::Quaterniond &q) { return {q.x(), q.y(), q.z(), q.w()}; }

Eigen::Matrix4d toEigen(const Matrix4d &m) {
  Eigen::Matrix4d e;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) e(i, j) = m[i][j];
  return e;
}

Matrix4d fromEigen(const Eigen::Matrix4d &e) {
  Matrix4d m;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m[i][j] = e(i, j);
  return m;
}

// Compares components, not rotations: q and -q fail here, so callers align signs first. A
// tolerance of 0 asks for exact equality.
void expectQuaternionNear(const Quaternion &a, const Quaternion &b, double tolerance = 1e-12) {
  EXPECT_NEAR(a.x, b.x, tolerance);
  EXPECT_NEAR(a.y, b.y, tolerance);
  EXPECT_NEAR(a.z, b.z, tolerance);
  EXPECT_NEAR(a.w, b.w, tolerance);
}

void expectVectorNear(const Vector3d &a, const Eigen::Vector3d &b, double tolerance) {
  EXPECT_NEAR(a.x, b.x(), tolerance);
  EXPECT_NEAR(a.y, b.y(), tolerance);
  EXPECT_NEAR(a.z, b.z(), tolerance);
}

// Pinhole camera of a 100 x 100 image with focal length 100. Pixels with a
// negative x cannot be unprojected, but a ray is written all the same.
class TestCamera : public quorvex::Camera {
 public:
  bool pixelToRay(const quorvex::PixelCoordinates &pixel, Vector3d &ray) const override {
    // Written before the verdict is known: pixel (-10, 50) yields the ray (-0.6, 0, 1) together
    // with false.
    ray = {(pixel.x - 50.0) / 100.0, (pixel.y - 50.0) / 100.0, 1.0};
    return pixel.x >= 0;
  }
  bool rayToPixel(const Vector3d &ray, quorvex::PixelCoordinates &pixel) const override {
    // Returns before the division by z, leaving pixel as the caller passed it.
    if (ray.z <= 0) return false;
    pixel = {static_cast<float>(100 * ray.x / ray.z + 50),
             static_cast<float>(100 * ray.y / ray.z + 50)};
    return true;
  }
  quorvex::Matrix3d getIntrinsicMatrix() const override {
    return {{{100, 0, 50}, {0, 100, 50}, {0, 0, 1}}};
  }
  Matrix4d getProjectionMatrixOpenGL(double, double) const override { return {}; }
};

TEST(PoseMatrix, IdentityOrientationWithTranslation) {
  Pose pose;
  pose.position = {1, 2, 3};
  pose.orientation = {0, 0, 0, 1};
  // Indexed as row, then column, with the translation in the last column. Whole numbers and a unit
  // w make the exact comparison possible.
  const Matrix4d expected = {{{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}, {0, 0, 0, 1}}};
  EXPECT_EQ(pose.asMatrix(), expected);

  const Pose back = Pose::fromMatrix(5, expected);
  EXPECT_EQ(back.time, 5);
  EXPECT_EQ(back.position.x, 1);
  EXPECT_EQ(back.position.y, 2);
  EXPECT_EQ(back.position.z, 3);
  expectQuaternionNear(back.orientation, {0, 0, 0, 1}, 0);
}

TEST(PoseMatrix, RotationMatchesEigenAndScalesWithTheQuaternion) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(1.1, Eigen::Vector3d(0.3, -0.5, 0.8).normalized()));
  Pose pose;
  pose.orientation = fromEigen(q);
  const Eigen::Matrix3d r = q.toRotationMatrix();
  Pose doubled = pose;
  // Each entry of the rotation block is a sum of products of two quaternion components, so a
  // factor 2 on the quaternion becomes a factor 4 on the block.
  doubled.orientation = fromEigen(Eigen::Quaterniond(q.coeffs() * 2));
  const Matrix4d m = pose.asMatrix(), m2 = doubled.asMatrix();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(m[i][j], r(i, j), 1e-15);
      EXPECT_NEAR(m2[i][j], 4 * r(i, j), 1e-14);  // square form, not normalised
    }
  }
}

TEST(PoseMatrix, ZeroQuaternionGivesZeroBlock) {
  Pose pose;
  pose.position = {4, 5, 6};
  pose.orientation = {0, 0, 0, 0};
  // A diagonal written as 1 - 2(y*y + z*z) would give the identity block for a zero quaternion.
  // The zeros show that it is built from squares alone, while the translation and the bottom row
  // do not depend on the orientation.
  const Matrix4d expected = {{{0, 0, 0, 4}, {0, 0, 0, 5}, {0, 0, 0, 6}, {0, 0, 0, 1}}};
  EXPECT_EQ(pose.asMatrix(), expected);
}

TEST(PoseMatrix, RoundTripsThroughEveryBranch) {
  // Positive trace, then near-180-degree rotations whose largest diagonal
  // entry is on x, y and z in turn, then exact half turns.
  struct Case {
    double angle;
    Eigen::Vector3d axis;
  };
  // The trace of a rotation is 1 + 2 cos(angle): about 2.84 for 0.4 rad, -0.98 for 3.0 rad and -1
  // for a half turn. With a negative trace w is small or zero, so the conversion has to start from
  // the largest diagonal entry instead.
  const Case cases[] = {
      {0.4, {1, 2, 3}},     {3.0, {1, 0.1, 0.2}}, {3.0, {0.1, 1, 0.2}},
      {3.0, {0.1, 0.2, 1}}, {PI, {1, 0, 0}},      {PI, {0, 0, 1}},
  };
  for (const Case &c : cases) {
    Eigen::Quaterniond q(Eigen::AngleAxisd(c.angle, c.axis.normalized()));
    // Brings the given quaternion to a non-negative w; the matrix is unchanged, since every
    // product of two components keeps its sign.
    if (q.w() < 0) q.coeffs() *= -1;
    Pose pose;
    pose.time = 1.5;
    pose.position = {-1, 0.5, 2};
    pose.orientation = fromEigen(q);
    const Pose back = Pose::fromMatrix(pose.time, pose.asMatrix());
    // The same rotation, up to the sign of the quaternion.
    Eigen::Quaterniond got = toEigen(back.orientation);
    // A negative dot product means the two quaternions have opposite signs, which the component
    // comparison would report as a difference.
    if (got.dot(q) < 0) got.coeffs() *= -1;
    expectQuaternionNear(fromEigen(got), pose.orientation, 1e-12);
    EXPECT_EQ(back.time, 1.5);
    EXPECT_EQ(back.position.z, 2);
  }
}

TEST(PoseMatrix, NegativeWComesBackNegated) {
  Eigen::Quaterniond q(Eigen::AngleAxisd(0.6, Eigen::Vector3d(0, 1, 1).normalized()));
  // w is now -cos(0.3), about -0.955. The matrix cannot carry that sign, and for a positive trace
  // the conversion returns a positive w, so the expected result is the negated input.
  q.coeffs() *= -1;  // same rotation, positive trace
  Pose pose;
  pose.orientation = fromEigen(q);
  const Pose back = Pose::fromMatrix(0, pose.asMatrix());
  expectQuaternionNear(back.orientation, fromEigen(Eigen::Quaterniond(-q.coeffs())));
}

TEST(PoseMatrix, HalfTurnAboutY) {
  // Completes the half turns of the table above, which has x and z only. The trace is -1 and the y
  // entry is the largest, so y comes out as exactly 1 and the other components as 0.
  const Matrix4d m = {{{-1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}};
  expectQuaternionNear(Pose::fromMatrix(0, m).orientation, {0, 1, 0, 0}, 0);
}

// A matrix whose rotation block is no rotation would give a quaternion that
// is not of unit length (w 1.32 for 2 * I), which the inputs refuse: it is
// refused here, with what is wrong.
TEST(PoseMatrix, AMatrixThatIsNoRigidTransformIsRefused) {
  const Matrix4d identity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  // Works on a copy of the identity, so each case differs from a valid matrix in one entry only.
  const auto with = [&](int row, int column, double value) {
    Matrix4d m = identity;
    m[row][column] = value;
    return m;
  };
  Matrix4d doubled = identity, mirrored = identity;
  for (int i = 0; i < 3; ++i) doubled[i][i] = 2;
  mirrored[2][2] = -1;
  const std::string notRotation =
      "Quorvex error: Pose::fromMatrix: the upper-left 3x3 block of the matrix is not a rotation "
      "(its rows are off orthonormal by ";
  struct Case {
    const char *label;
    Matrix4d matrix;
    std::string error;  // a prefix; empty: accepted
  };
  const Case cases[] = {
      {"2 * I", doubled, notRotation + "3, its determinant is 8;"},
      {"zero", Matrix4d{}, notRotation + "1, its determinant is 0;"},
      {"mirrored", mirrored, notRotation + "0, its determinant is -1;"},
      {"sheared", with(0, 1, 0.5), notRotation},
      {"NaN translation", with(1, 3, NAN),
       "Quorvex error: Pose::fromMatrix: the matrix has the value nan in row 1, column 3; a pose "
       "is finite."},
      {"infinite rotation entry", with(2, 0, INFINITY),
       "Quorvex error: Pose::fromMatrix: the matrix has the value inf in row 2, column 0"},
      // Within the tolerance, and the bottom row is not read.
      {"nearly orthonormal", with(0, 0, 1.0004), ""},
      {"any bottom row", with(3, 3, 0), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string error = quorvex_test::errorOf([&] { Pose::fromMatrix(1.0, c.matrix); });
    // An empty prefix would match every message, so an accepted matrix needs the exact comparison.
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_THAT(error, testing::StartsWith(c.error));
    }
  }
}

// A pose's time is ordered and compared with others': one that is no finite
// number is refused by name, before the matrix is looked at.
TEST(PoseMatrix, ATimeThatIsNoFiniteNumberIsRefused) {
  const Matrix4d identity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  for (const double time : {double(NAN), double(INFINITY), -double(INFINITY)}) {
    // The zero matrix would be refused as well, so getting the message about the time proves which
    // check comes first.
    EXPECT_EQ(quorvex_test::errorOf([&] { Pose::fromMatrix(time, Matrix4d{}); }),
              "Quorvex error: Pose::fromMatrix: `time` is " +
                  std::string(std::isnan(time) ? "nan"
                              : time > 0       ? "inf"
                                               : "-inf") +
                  "; a time is a finite number of seconds.");
  }
  // A negative time is valid; only finiteness is asked for.
  EXPECT_EQ(Pose::fromMatrix(-1e9, identity).time, -1e9);
}

TEST(CameraPose, WorldToCameraIsTheFullInverse) {
  quorvex::CameraPose cameraPose;
  cameraPose.pose.position = {1, -2, 0.5};
  // Not of unit length: the rigid shortcut would be wrong here.
  cameraPose.pose.orientation = fromEigen(Eigen::Quaterniond(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.9, Eigen::Vector3d(1, 1, 0).normalized())).coeffs() *
      1.3));
  // The factor 1.3 scales the rotation block by 1.69. Using its transpose as the inverse would
  // leave 1.69 squared, about 2.86, on the diagonal of the product below instead of 1.
  EXPECT_EQ(cameraPose.getCameraToWorldMatrix(), cameraPose.pose.asMatrix());
  const Eigen::Matrix4d product =
      toEigen(cameraPose.getWorldToCameraMatrix()) * toEigen(cameraPose.getCameraToWorldMatrix());
  EXPECT_TRUE(product.isApprox(Eigen::Matrix4d::Identity(), 1e-12)) << product;
  EXPECT_EQ(cameraPose.getPosition().y, -2);
}

TEST(CameraPose, PixelRayAndBackProjection) {
  quorvex::CameraPose cameraPose;
  cameraPose.camera = std::make_shared<TestCamera>();
  cameraPose.pose.position = {3, 1, -2};
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.2, 1, -0.4).normalized()));
  cameraPose.pose.orientation = fromEigen(q);

  Vector3d origin, direction;
  // Pixel (70, 20) is the model ray (0.2, -0.3, 1). The direction is that ray rotated but neither
  // translated nor normalised, and the origin is the pose's position itself.
  ASSERT_TRUE(cameraPose.pixelToWorld({70, 20}, origin, direction));
  expectVectorNear(origin, {3, 1, -2}, 0);
  expectVectorNear(direction, q * Eigen::Vector3d(0.2, -0.3, 1.0), 1e-12);

  // Four ray lengths out, which is depth 4 because the model ray has z = 1; projecting the point
  // must lead back to the same pixel. The tolerance is wider there because pixels are stored as
  // float.
  const Vector3d point{origin.x + 4 * direction.x, origin.y + 4 * direction.y,
                       origin.z + 4 * direction.z};
  quorvex::PixelCoordinates pixel;
  ASSERT_TRUE(cameraPose.worldToPixel(point, pixel));
  EXPECT_NEAR(pixel.x, 70, 1e-4);
  EXPECT_NEAR(pixel.y, 20, 1e-4);

  // A failed unprojection still reports the origin and the rotated model ray.
  EXPECT_FALSE(cameraPose.pixelToWorld({-10, 50}, origin, direction));
  expectVectorNear(origin, {3, 1, -2}, 0);
  expectVectorNear(direction, q * Eigen::Vector3d(-0.6, 0, 1.0), 1e-12);

  // Behind the camera: the model's false passes through.
  const Eigen::Vector3d behind = Eigen::Vector3d(3, 1, -2) - q * Eigen::Vector3d(0, 0, 1);
  EXPECT_FALSE(cameraPose.worldToPixel({behind.x(), behind.y(), behind.z()}, pixel));
}

TEST(CameraPose, WithoutCameraReportsFailure) {
  quorvex::CameraPose cameraPose;
  cameraPose.pose.position = {1, 2, 3};
  cameraPose.pose.orientation = {0, 0, 0, 1};
  Vector3d origin, direction{9, 9, 9};
  EXPECT_FALSE(cameraPose.pixelToWorld({1, 1}, origin, direction));
  expectVectorNear(origin, {1, 2, 3}, 0);
  // Recognisable values show that a failed projection leaves the pixel alone, whereas the origin
  // above is filled in even without a camera.
  quorvex::PixelCoordinates pixel{7, 8};
  EXPECT_FALSE(cameraPose.worldToPixel({0, 0, 10}, pixel));
  EXPECT_EQ(pixel.x, 7);
}

// The camera sits away from the body's origin, so turning the body moves it too. Its velocity is
// therefore not just v, and the test checks it against a numeric derivative of the camera centre
// instead of repeating a formula.
TEST(MakeCameraPose, PoseIsBodyTimesExtrinsicAndVelocityMatchesMotion) {
  const Eigen::Quaterniond q0(Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, -1, 2).normalized()));
  const Eigen::Vector3d p0(1, 2, 3), v(0.3, -0.2, 0.5), w(0.4, 0.1, -0.7);
  Eigen::Matrix4d cameraToBody = Eigen::Matrix4d::Identity();
  cameraToBody.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(-1.2, Eigen::Vector3d(0, 1, 0.3).normalized()).toRotationMatrix();
  cameraToBody.topRightCorner<3, 1>() << 0.1, -0.05, 0.2;

  // The body moves with velocity v and turns with world-frame rate w.
  auto bodyAt = [&](double t) {
    Pose pose;
    pose.time = 10 + t;
    const Eigen::Vector3d p = p0 + v * t;
    pose.position = {p.x(), p.y(), p.z()};
    const double rate = w.norm();
    // The turn is multiplied on the left of q0, which makes w a rate about world axes; on the
    // right it would be about body axes. Dividing by rate needs a non-zero w.
    pose.orientation = fromEigen(Eigen::AngleAxisd(rate * t, w / rate) * q0);
    return pose;
  };
  // Rebuilds the camera centre with Eigen alone, as the translation column of body times
  // extrinsic, so that it does not lean on the code under test.
  auto cameraCentre = [&](const Pose &body) {
    Eigen::Matrix4d a = Eigen::Matrix4d::Identity();
    a.topLeftCorner<3, 3>() = toEigen(body.orientation).toRotationMatrix();
    a.topRightCorner<3, 1>() << body.position.x, body.position.y, body.position.z;
    return Eigen::Vector3d((a * cameraToBody).topRightCorner<3, 1>());
  };

  auto camera = std::make_shared<TestCamera>();
  const Pose body = bodyAt(0);
  const quorvex::CameraPose result = api::makeCameraPose(
      body, {v.x(), v.y(), v.z()}, {w.x(), w.y(), w.z()}, camera, fromEigen(cameraToBody));
  EXPECT_EQ(result.camera, camera);
  EXPECT_EQ(result.pose.time, 10);
  expectVectorNear(result.pose.position, cameraCentre(body), 1e-12);
  const Eigen::Quaterniond expectedOrientation(q0.toRotationMatrix() *
                                               cameraToBody.topLeftCorner<3, 3>());
  // Two unit quaternions describe the same rotation when their dot product is 1 or -1, hence the
  // absolute value.
  EXPECT_NEAR(std::abs(toEigen(result.pose.orientation).dot(expectedOrientation)), 1, 1e-12);

  const double h = 1e-5;
  // The error of a central difference shrinks with h squared, here about 1e-10, which leaves room
  // under the 1e-8 tolerance.
  const Eigen::Vector3d numeric = (cameraCentre(bodyAt(h)) - cameraCentre(bodyAt(-h))) / (2 * h);
  expectVectorNear(result.velocity, numeric, 1e-8);
}

TEST(Covariance, BuildAndUncertainties) {
  // The arguments are standard deviations, horizontal then vertical, and are squared onto the
  // diagonal: 2 gives 4 twice and 3 gives 9.
  const quorvex::Matrix3d c = quorvex::buildCovarianceMatrix(2, 3);
  const quorvex::Matrix3d expected = {{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}};
  EXPECT_EQ(c, expected);
  EXPECT_EQ(quorvex::getVerticalUncertainty(c), 3);
  // The result is the square root of the Frobenius norm of the upper-left 2 x 2 block: sqrt(16 +
  // 16) is about 5.657, and its root 2.378. It is thus larger than the 2 put in.
  EXPECT_NEAR(quorvex::getHorizontalUncertainty(c), 2.378414, 1e-6);
  EXPECT_DOUBLE_EQ(quorvex::getHorizontalUncertainty(c), 2 * std::pow(2.0, 0.25));
  // Off-diagonal horizontal terms count in the Frobenius norm.
  const quorvex::Matrix3d full = {{{1, 2, 0}, {2, 4, 0}, {0, 0, 0}}};
  // 1 + 4 + 4 + 16 = 25, so the norm is 5; with the diagonal alone it would be sqrt(17).
  EXPECT_DOUBLE_EQ(quorvex::getHorizontalUncertainty(full), std::pow(25.0, 0.25));
}

// Difference of two angles in degrees, wrapped to [-180, 180).
double angleDifference(double a, double b) { return std::remainder(a - b, 360.0); }

TEST(Euler, QuaternionMatchesAxisComposition) {
  const Quaternion q = quorvex::eulerToQuaternion(35, -20, 60);
  // Yaw about z, then pitch about y, then roll about x, multiplied in that order; the arguments
  // are in degrees.
  const Eigen::Quaterniond expected = Eigen::AngleAxisd(35 * PI / 180, Eigen::Vector3d::UnitZ()) *
                                      Eigen::AngleAxisd(-20 * PI / 180, Eigen::Vector3d::UnitY()) *
                                      Eigen::AngleAxisd(60 * PI / 180, Eigen::Vector3d::UnitX());
  expectQuaternionNear(q, fromEigen(expected), 1e-15);
  expectQuaternionNear(quorvex::eulerToQuaternion(0, 0, 0), {0, 0, 0, 1}, 0);
}

TEST(Euler, AnglesBackFromQuaternion) {
  struct Case {
    double yaw, pitch, roll;           // given
    double outYaw, outPitch, outRoll;  // reported
  };
  // Yaw, pitch, roll and yaw + 180, 180 - pitch, roll + 180 describe the same rotation. The second
  // form is reported when yaw is negative: -50, 70, -100 becomes 130, 110, 80.
  const Case cases[] = {
      {10, 20, 30, 10, 20, 30},
      {-10, 0, 0, 170, 180, 180},
      {-50, 70, -100, 130, 110, 80},
      {0, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    const Quaternion q = quorvex::eulerToQuaternion(c.yaw, c.pitch, c.roll);
    // Compared through the wrapped difference, so that 180 and -180 count as equal.
    EXPECT_NEAR(angleDifference(quorvex::getQuaternionYaw(q), c.outYaw), 0, 1e-9) << c.yaw;
    EXPECT_NEAR(angleDifference(quorvex::getQuaternionPitch(q), c.outPitch), 0, 1e-9) << c.yaw;
    EXPECT_NEAR(angleDifference(quorvex::getQuaternionRoll(q), c.outRoll), 0, 1e-9) << c.yaw;
  }
  // The quaternion is normalised first; yaw stays in [0, 180].
  const Quaternion scaled{0, 0, 3 * std::sin(0.25), 3 * std::cos(0.25)};
  EXPECT_NEAR(quorvex::getQuaternionYaw(scaled), 0.5 * 180 / PI, 1e-12);
  // A zero quaternion has no length to divide by, yet the answer has to be 0 and not NaN.
  EXPECT_EQ(quorvex::getQuaternionYaw({0, 0, 0, 0}), 0);
}

// Compared as a whole string, so a version change has to be made here as well.
TEST(SdkVersion, Exact) { EXPECT_EQ(quorvex::getSdkVersion(), "1.53.2"); }

}  // namespace
