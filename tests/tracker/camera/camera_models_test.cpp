/*
 * Tests projection and unprojection of the five camera models. Every variant first goes through
 * round trips and a comparison of its analytic Jacobian with a numeric one. Round trips cannot see
 * an error that both directions share, so the models that OpenCV also has are then compared with
 * its projection. A table pins down where each operation starts to refuse its input, and the last
 * tests fix the behaviour that belongs to one model, such as what is left in the ray after a
 * refusal.
 */
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "tracker/camera/camera.hpp"
#include "tracker/camera_test_cameras.hpp"

namespace {

using camera_test::allVariants;
using camera_test::angleBetween;
using camera_test::makeDefinition;
using camera_test::Variant;
using tracker::Camera;
using tracker::CameraModel;

// Holds no state: each test takes its variant from GetParam() and builds its own camera, so the
// tests can run in any order.
class CameraVariantTest : public testing::TestWithParam<Variant> {};

// The length of the point is lost in projection and the ray comes back with length 1, so the two
// are compared by the angle between them.
TEST_P(CameraVariantTest, RayRoundTripReturnsTheDirection) {
  const Variant &v = GetParam();
  const auto camera = camera_test::createCamera(v);
  for (const Eigen::Vector3d &direction : camera_test::directionGrid(v)) {
    // Projection takes points of any length.
    const Eigen::Vector3d point = 3.7 * direction;
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel(point, pixel)) << direction.transpose();
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(pixel, ray)) << pixel.transpose();
    EXPECT_NEAR(ray.norm(), 1.0, 1e-12);
    EXPECT_LT(angleBetween(ray, direction), 1e-6) << direction.transpose();
  }
}

// Starts from a grid of pixels instead of directions, and so also meets pixels that have no ray or
// lie outside the variant's usable angle. Those are skipped, not failed.
TEST_P(CameraVariantTest, PixelRoundTripReturnsThePixel) {
  const Variant &v = GetParam();
  const auto camera = camera_test::createCamera(v);
  int checked = 0;
  for (double y = 0; y < 480; y += 24) {
    for (double x = 0; x < 640; x += 24) {
      // The fractions keep the pixels off whole numbers, so an implementation that rounded its
      // input would miss the tolerance below.
      const Eigen::Vector2d pixel(x + 0.3, y + 0.7);
      Eigen::Vector3d ray;
      if (!camera->pixelToRay(pixel, ray)) continue;
      // Stay within the region whose distortion the variant keeps invertible.
      const Eigen::Vector3d axis =
          v.rotation ? Eigen::Vector3d(v.rotation->col(2)) : Eigen::Vector3d::UnitZ();
      // Rays come out in the rotated frame, where the optical axis is the third column of the
      // rotation. Measuring from +z instead would keep and drop the wrong pixels for a rotated
      // variant.
      if (angleBetween(ray, axis) > v.maxAngle) continue;
      Eigen::Vector2d back;
      ASSERT_TRUE(camera->rayToPixel(ray, back)) << pixel.transpose();
      EXPECT_LT((back - pixel).norm(), 1e-4) << pixel.transpose();
      ++checked;
    }
  }
  // The grid has 20 rows of 27 pixels, 540 in all. Without this bound a camera that refused nearly
  // everything would pass through the skips above.
  EXPECT_GT(checked, 100);
}

// Central differences of rayToPixel, one column for each coordinate of the point. The step grows
// with the length of the point, so near and far points are disturbed by the same angle. All six
// shifted points must project, so the point may not lie on a limit of validity. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
Eigen::Matrix<double, 2, 3> numericJacobian(const Camera &camera, const Eigen::Vector3d &point) {
  Eigen::Matrix<double, 2, 3> j;
  const double h = 1e-6 * point.norm();
  for (int k = 0; k < 3; ++k) {
    Eigen::Vector3d plus = point, minus = point;
    plus(k) += h;
    minus(k) -= h;
    Eigen::Vector2d pixelPlus, pixelMinus;
    EXPECT_TRUE(camera.rayToPixel(plus, pixelPlus));
    EXPECT_TRUE(camera.rayToPixel(minus, pixelMinus));
    // The two points are 2h apart, which cancels the second-order term of the error.
    j.col(k) = (pixelPlus - pixelMinus) / (2.0 * h);
  }
  return j;
}

// Compares with a tolerance relative to the size of the Jacobian, since its entries shrink as the
// point moves away and differ between focal lengths.
TEST_P(CameraVariantTest, JacobianMatchesCentralDifferences) {
  const Variant &v = GetParam();
  const auto camera = camera_test::createCamera(v);
  const auto directions = camera_test::directionGrid(v, 4, 7);
  for (size_t i = 0; i < directions.size(); ++i) {
    // Skip the exact axis, which the Kannala-Brandt cases below cover.
    if (i == 0) continue;
    // The length grows with the index, 0.87 for i = 1 and 4.2 for i = 10. The Jacobian falls with
    // the length of the point, so a missing division by it would not go unnoticed as it would with
    // unit vectors.
    const Eigen::Vector3d point = (0.5 + 0.37 * i) * directions[i];
    Eigen::Vector2d pixel, pixelWithJacobian;
    Camera::Jacobian jacobian;
    ASSERT_TRUE(camera->rayToPixel(point, pixel));
    ASSERT_TRUE(camera->rayToPixel(point, pixelWithJacobian, &jacobian));
    // Exact equality: asking for the Jacobian must not change the projected pixel by even a
    // rounding error.
    EXPECT_EQ(pixel, pixelWithJacobian);
    const Eigen::Matrix<double, 2, 3> numeric = numericJacobian(*camera, point);
    EXPECT_LT((jacobian - numeric).norm(), 1e-6 * numeric.norm())
        << "point " << point.transpose() << "\nanalytic\n"
        << jacobian << "\nnumeric\n"
        << numeric;
  }
}

// The variant's name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllModels, CameraVariantTest, testing::ValuesIn(allVariants()),
                         [](const testing::TestParamInfo<Variant> &info) {
                           return info.param.name;
                         });

// On the axis the ratio of the angle to the distance from the axis is 0 / 0, so a Jacobian written
// with it needs a separate treatment there. The three points lie on the axis, 1e-9 beside it and
// 1e-4 beside it, to cover that treatment and the change to the general formula.
TEST(KannalaBrandtCamera, JacobianOnAndNearTheOpticalAxis) {
  for (const Variant &v : allVariants()) {
    // The 18-coefficient model is the identity within 1e-6 of the axis, where
    // its azimuthal terms make it non-differentiable.
    if (v.definition.model != CameraModel::KANNALA_BRANDT ||
        v.definition.distortionCoefficients.size() == 18) {
      continue;
    }
    const auto camera = camera_test::createCamera(v);
    for (const Eigen::Vector3d &point :
         {Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(1e-9, -2e-9, 2), Eigen::Vector3d(1e-4, 0, 1)}) {
      Eigen::Vector2d pixel;
      Camera::Jacobian jacobian;
      ASSERT_TRUE(camera->rayToPixel(point, pixel, &jacobian));
      const Eigen::Matrix<double, 2, 3> numeric = numericJacobian(*camera, point);
      EXPECT_LT((jacobian - numeric).norm(), 1e-5 * numeric.norm())
          << v.name << " point " << point.transpose() << "\n"
          << jacobian << "\n"
          << numeric;
    }
  }
}

// OpenCV's projection is an independent implementation of the radial-tangential
// family (with rational, thin-prism and tilt terms) and of the equidistant
// fisheye polynomial.
std::vector<cv::Point3d> cvPoints(const std::vector<Eigen::Vector3d> &points) {
  std::vector<cv::Point3d> out;
  for (const auto &p : points) out.emplace_back(p.x(), p.y(), p.z());
  return out;
}

// Has no entry for skew, so an omnidir definition may be passed through it only when its skew is
// zero.
cv::Matx33d cvIntrinsic(const Camera::Definition &d) {
  return cv::Matx33d(d.focalLengthX, 0, d.principalPointX, 0, d.focalLengthY, d.principalPointY, 0,
                     0, 1);
}

// The ASSERTs leave this helper but not its caller, which goes on to its next variant; the name in
// the messages tells which one failed. The size check comes first because expected is indexed
// along with points.
void expectPixelsMatch(const Camera &camera, const std::vector<Eigen::Vector3d> &points,
                       const std::vector<cv::Point2d> &expected, const std::string &name) {
  ASSERT_EQ(points.size(), expected.size());
  for (size_t i = 0; i < points.size(); ++i) {
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera.rayToPixel(points[i], pixel)) << name;
    EXPECT_NEAR(pixel.x(), expected[i].x, 1e-7) << name << " " << points[i].transpose();
    EXPECT_NEAR(pixel.y(), expected[i].y, 1e-7) << name << " " << points[i].transpose();
  }
}

// Chooses for each variant the OpenCV call that computes the same model. Rotated, cylindrical,
// 18-coefficient Kannala-Brandt and skewed omnidir variants are passed over, so a fault in those
// has to be caught by other tests.
TEST(CameraProjection, MatchesOpenCvForRadialTangentialAndFisheyeModels) {
  const cv::Vec3d zero(0, 0, 0);
  for (const Variant &v : allVariants()) {
    const auto camera = camera_test::createCamera(v);
    const Camera::Definition &d = v.definition;
    const std::vector<double> &c = d.distortionCoefficients;
    std::vector<Eigen::Vector3d> points = camera_test::directionGrid(v, 5, 9);
    std::vector<cv::Point2d> expected;
    // The calls below pass a zero rotation, so their results would not fit a rotated camera.
    if (v.rotation) continue;
    if (d.model == CameraModel::PINHOLE) {
      std::vector<double> dist = {0, 0, 0, 0, 0};
      // The pinhole's three coefficients are all radial. OpenCV's order is k1, k2, p1, p2, k3, so
      // the third moves to the end and the tangential places stay zero.
      if (!c.empty()) dist = {c[0], c[1], 0, 0, c[2]};
      cv::projectPoints(cvPoints(points), zero, zero, cvIntrinsic(d), dist, expected);
    } else if (d.model == CameraModel::BROWN_CONRADY) {
      // The coefficients are already in OpenCV's order, with 8 or 14 of them, and go in unchanged.
      cv::projectPoints(cvPoints(points), zero, zero, cvIntrinsic(d), c, expected);
    } else if (d.model == CameraModel::KANNALA_BRANDT && c.size() != 18) {
      // The fisheye functions want exactly four coefficients, so a definition without any is given
      // zeros.
      std::vector<double> dist = c.empty() ? std::vector<double>(4, 0.0) : c;
      cv::fisheye::projectPoints(cvPoints(points), expected, zero, zero, cvIntrinsic(d), dist);
    } else if (d.model == CameraModel::OMNIDIR && c[2] == 0.0) {
      // Unified model: a pinhole view of the unit-sphere point shifted by xi.
      std::vector<Eigen::Vector3d> shifted;
      // The point has to be brought to unit length before the shift, because xi is measured in
      // radii of the sphere. For a direction 60 degrees off the axis and xi = 0.8, (0.866, 0, 0.5)
      // becomes (0.866, 0, 1.3), which the pinhole sees at x = 0.666.
      for (const auto &p : points) shifted.push_back(p.normalized() + Eigen::Vector3d(0, 0, c[3]));
      // Indices 2 and 3 are the skew and xi, which OpenCV's list has no place for; the other four
      // become k1, k2, p1, p2.
      cv::projectPoints(cvPoints(shifted), zero, zero, cvIntrinsic(d),
                        std::vector<double>{c[0], c[1], c[4], c[5]}, expected);
    } else {
      continue;
    }
    expectPixelsMatch(*camera, points, expected, v.name);
  }
}

// Repeats the comparison on one fixed camera with radial and tangential terms and xi all non-zero,
// so this combination is checked whatever the list of variants contains.
TEST(CameraProjection, OmnidirMatchesOpenCvWithoutSkew) {
  const auto definition = makeDefinition(CameraModel::OMNIDIR, 250, 255, 320, 240,
                                         {-0.1, 0.02, 0.0, 0.8, 0.001, -0.002});
  const auto camera = Camera::create(definition, 640, 480);
  Variant v{"", definition, {}, 80 * M_PI / 180};
  const auto points = camera_test::directionGrid(v, 5, 9);
  std::vector<Eigen::Vector3d> shifted;
  // There is no normalisation here, so the shift is right only as long as directionGrid returns
  // unit vectors.
  for (const auto &p : points) shifted.push_back(p + Eigen::Vector3d(0, 0, 0.8));
  std::vector<cv::Point2d> expected;
  const cv::Vec3d zero(0, 0, 0);
  cv::projectPoints(cvPoints(shifted), zero, zero, cvIntrinsic(definition),
                    std::vector<double>{-0.1, 0.02, 0.001, -0.002}, expected);
  expectPixelsMatch(*camera, points, expected, "omnidir");
}

// ---------------------------------------------------------------------------
// Boundaries of validity, one table over the models.

enum class Operation { VALID_PIXEL, PIXEL_TO_RAY, RAY_TO_PIXEL };

// One row of the table: a single operation on one input, judged by its return value alone. The
// pixel or ray it writes is not looked at.
struct BoundaryCase {
  std::string name;
  Camera::Definition definition;
  Operation operation;
  Eigen::Vector3d input;  // a pixel uses the first two entries
  bool expected;
};

// A unit vector in the x-z plane, turned from +z towards +x. At 90 degrees the cosine comes out as
// about 6e-17 instead of 0, so rows that need exactly 90 degrees spell out {1, 0, 0}.
Eigen::Vector3d atAngle(double degrees) {
  const double t = degrees * M_PI / 180.0;
  return Eigen::Vector3d(std::sin(t), 0.0, std::cos(t));
}

// The rows come in pairs just inside and just outside a limit, so moving a limit or changing a
// strict comparison breaks one of them. The field of view is a full angle: 120 degrees cuts at 60
// from the axis, 90 degrees at 45. At 180 degrees the fisheye and Brown-Conrady cameras refuse a
// point at exactly 90, while the cylindrical camera still unprojects a column at exactly that
// angle.
TEST(CameraBoundaries, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A pixel is valid when its nearest whole pixel lies in the image: 639.4 rounds to 639 and
  // passes, 639.5 rounds to 640 and fails, -0.4 passes and -0.5 fails.
  const auto pinhole = makeDefinition(CameraModel::PINHOLE, 500, 500, 320, 240);
  const auto fisheye = makeDefinition(CameraModel::KANNALA_BRANDT, 200, 200, 320, 240);
  auto fisheye120 = fisheye;
  fisheye120.fieldOfView = 120.0f;
  // With all 18 coefficients zero the image radius equals the angle, as for the plain fisheye, so
  // both can use the same test pixels.
  const auto kb18 = makeDefinition(CameraModel::KANNALA_BRANDT, 200, 200, 320, 240,
                                   std::vector<double>(18, 0.0), 120.0f);
  auto kb18Wide = kb18;
  kb18Wide.fieldOfView = 180.0f;
  const auto bc =
      makeDefinition(CameraModel::BROWN_CONRADY, 200, 200, 320, 240, {-0.05, 0, 0, 0, 0, 0, 0, 0});
  auto bc90 = bc;
  bc90.fieldOfView = 90.0f;
  // Columns are limited by angle and not by the image's width. With theta = (u - 320) / 300,
  // column 770 is at 1.5 rad and valid in an image 640 wide, while 1.6 rad exceeds pi/2. Rows are
  // still limited by the height.
  const auto cylinder = makeDefinition(CameraModel::CYLINDRICAL, 300, 300, 320, 240);
  // fx = 2 and cx = 0 make theta = u / 2 exact, so u = pi hits pi/2 exactly.
  const auto cylinderExact = makeDefinition(CameraModel::CYLINDRICAL, 2, 300, 0, 240);
  const auto omni = makeDefinition(CameraModel::OMNIDIR, 100, 100, 320, 240, {0, 0, 0, 0, 0, 0});
  // With xi = 2 a pixel at radius r has a ray only if 1 - 3r^2 >= 0, that is r^2 <= 1/3. The ray's
  // z is (2 + sqrt(1 - 3r^2)) / (1 + r^2) - 2, which is positive only for r^2 < 1/4. So 0.2 gives
  // z = 0.19, in front; 0.3 gives z = -0.22, behind and refused unless the field of view is 360
  // degrees; 0.34 has no ray at all.
  const auto omniXi2 =
      makeDefinition(CameraModel::OMNIDIR, 100, 100, 320, 240, {0, 0, 0, 2.0, 0, 0});
  auto omniXi2Wide = omniXi2;
  omniXi2Wide.fieldOfView = 360.0f;
  // Pixel at normalised radius r along x of a camera with fx = 200 or 100.
  auto px200 = [](double r) { return Eigen::Vector3d(320 + 200 * r, 240, 0); };
  auto px100 = [](double r) { return Eigen::Vector3d(320 + 100 * r, 240, 0); };
  // Without distortion the fisheye's radius is the angle in radians, so 60 degrees lies at 1.047,
  // which is column 529.4 for a focal length of 200.
  const double r60 = M_PI / 3;

  using Op = Operation;
  // clang-format off
  const std::vector<BoundaryCase> cases = {
      {"pinhole last column and row", pinhole, Op::VALID_PIXEL, {639.4, 479.4, 0}, true},
      {"pinhole column rounds to width", pinhole, Op::VALID_PIXEL, {639.5, 10, 0}, false},
      {"pinhole row rounds to height", pinhole, Op::VALID_PIXEL, {10, 479.5, 0}, false},
      {"pinhole column rounds to -1", pinhole, Op::VALID_PIXEL, {-0.5, 10, 0}, false},
      {"pinhole column rounds to 0", pinhole, Op::VALID_PIXEL, {-0.4, 10, 0}, true},
      {"pinhole NaN pixel", pinhole, Op::VALID_PIXEL, {nan, 10, 0}, false},
      {"pinhole huge pixel", pinhole, Op::VALID_PIXEL, {1e300, 10, 0}, false},
      {"pinhole point on the image plane", pinhole, Op::RAY_TO_PIXEL, {0.1, 0, 0}, false},
      {"pinhole point behind", pinhole, Op::RAY_TO_PIXEL, {0, 0, -1}, false},
      {"pinhole NaN point", pinhole, Op::RAY_TO_PIXEL, {nan, 0, 1}, false},
      {"pinhole NaN pixel unprojects to nothing", pinhole, Op::PIXEL_TO_RAY, {nan, 0, 0}, false},
      {"fisheye point at 90 degrees", fisheye, Op::RAY_TO_PIXEL, {1, 0, 0}, false},
      {"fisheye point behind", fisheye, Op::RAY_TO_PIXEL, atAngle(100), false},
      {"fisheye point at 89 degrees", fisheye, Op::RAY_TO_PIXEL, atAngle(89), true},
      {"fisheye 120: point at 59 degrees", fisheye120, Op::RAY_TO_PIXEL, atAngle(59), true},
      {"fisheye 120: point at 61 degrees", fisheye120, Op::RAY_TO_PIXEL, atAngle(61), false},
      {"fisheye 120: pixel inside 60 degrees", fisheye120, Op::PIXEL_TO_RAY, px200(r60 - 1e-3), true},
      {"fisheye 120: pixel beyond 60 degrees", fisheye120, Op::PIXEL_TO_RAY, px200(r60 + 1e-3), false},
      {"fisheye 120: valid inside 60 degrees", fisheye120, Op::VALID_PIXEL, px200(r60 - 1e-3), true},
      {"fisheye 120: invalid beyond 60 degrees", fisheye120, Op::VALID_PIXEL, px200(r60 + 1e-3), false},
      {"kb18 120: pixel inside 60 degrees", kb18, Op::PIXEL_TO_RAY, px200(r60 - 1e-3), true},
      {"kb18 120: pixel beyond 60 degrees", kb18, Op::PIXEL_TO_RAY, px200(r60 + 1e-3), false},
      {"kb18 120: valid inside 60 degrees", kb18, Op::VALID_PIXEL, px200(r60 - 1e-3), true},
      {"kb18 120: invalid beyond 60 degrees", kb18, Op::VALID_PIXEL, px200(r60 + 1e-3), false},
      {"kb18 120: point at 59 degrees", kb18, Op::RAY_TO_PIXEL, atAngle(59), true},
      {"kb18 120: point at 61 degrees", kb18, Op::RAY_TO_PIXEL, atAngle(61), false},
      {"kb18: point at 90 degrees", kb18Wide, Op::RAY_TO_PIXEL, {1, 0, 0}, false},
      {"kb18: pixel at 80 degrees", kb18Wide, Op::PIXEL_TO_RAY, px200(80 * M_PI / 180), true},
      {"brown-conrady 90: point at 44 degrees", bc90, Op::RAY_TO_PIXEL, atAngle(44), true},
      {"brown-conrady 90: point at 46 degrees", bc90, Op::RAY_TO_PIXEL, atAngle(46), false},
      {"brown-conrady: point at 89.9 degrees", bc, Op::RAY_TO_PIXEL, atAngle(89.9), true},
      {"brown-conrady: point at 90 degrees", bc, Op::RAY_TO_PIXEL, {1, 0, 0}, false},
      {"cylindrical: theta exactly pi/2", cylinderExact, Op::PIXEL_TO_RAY, {M_PI, 240, 0}, true},
      {"cylindrical: theta exactly -pi/2", cylinderExact, Op::PIXEL_TO_RAY, {-M_PI, 240, 0}, true},
      {"cylindrical: theta just beyond pi/2", cylinderExact, Op::PIXEL_TO_RAY, {std::nextafter(M_PI, 4.0), 240, 0}, false},
      {"cylindrical: column right of the image", cylinder, Op::VALID_PIXEL, {320 + 300 * 1.5, 240, 0}, true},
      {"cylindrical: column left of the image", cylinder, Op::VALID_PIXEL, {320 - 300 * 1.5, 240, 0}, true},
      {"cylindrical: column beyond the field of view", cylinder, Op::VALID_PIXEL, {320 + 300 * 1.6, 240, 0}, false},
      {"cylindrical: row rounds to -1", cylinder, Op::VALID_PIXEL, {320, -0.5, 0}, false},
      {"cylindrical: row rounds to height", cylinder, Op::VALID_PIXEL, {320, 479.5, 0}, false},
      {"cylindrical: last row", cylinder, Op::VALID_PIXEL, {320, 479.4, 0}, true},
      {"cylindrical: point on the axis", cylinder, Op::RAY_TO_PIXEL, {0, 1, 0}, false},
      {"cylindrical: point near the axis", cylinder, Op::RAY_TO_PIXEL, {1e-7, 5, 0}, false},
      {"cylindrical: point behind", cylinder, Op::RAY_TO_PIXEL, {0, 0, -1}, true},
      {"omnidir: ray with z = 0", omni, Op::RAY_TO_PIXEL, {1, 0, 0}, false},
      {"omnidir: ray just in front", omni, Op::RAY_TO_PIXEL, {1, 0, 0.01}, true},
      {"omnidir: tiny point", omni, Op::RAY_TO_PIXEL, {0, 0, 1e-5}, false},
      {"omnidir xi 2: r^2 = 0.2", omniXi2, Op::PIXEL_TO_RAY, px100(std::sqrt(0.2)), true},
      {"omnidir xi 2: ray behind the camera", omniXi2, Op::PIXEL_TO_RAY, px100(std::sqrt(0.3)), false},
      {"omnidir xi 2, 360 degrees: r^2 = 0.3", omniXi2Wide, Op::PIXEL_TO_RAY, px100(std::sqrt(0.3)), true},
      {"omnidir xi 2, 360 degrees: r^2 > 1/3", omniXi2Wide, Op::PIXEL_TO_RAY, px100(std::sqrt(0.34)), false},
  };
  // clang-format on
  for (const BoundaryCase &c : cases) {
    // The size is the same for every row, and the limits at 639.5 and 479.5 follow from it.
    const auto camera = Camera::create(c.definition, 640, 480);
    bool result = false;
    Eigen::Vector3d ray;
    Eigen::Vector2d pixel;
    switch (c.operation) {
      case Operation::VALID_PIXEL:
        result = camera->isValidPixel(c.input.head<2>());
        break;
      case Operation::PIXEL_TO_RAY:
        result = camera->pixelToRay(c.input.head<2>(), ray);
        break;
      case Operation::RAY_TO_PIXEL:
        result = camera->rayToPixel(c.input, pixel);
        break;
    }
    EXPECT_EQ(result, c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Model-specific behaviour.

TEST(PinholeCamera, DistortionFreeProjectionAndPrincipalPoint) {
  // No coefficients, three zeros and five zeros must all end up as the same camera, one that
  // reports an empty list.
  for (const std::vector<double> &coefficients :
       {std::vector<double>{}, std::vector<double>{0, 0, 0}, std::vector<double>{0, 0, 0, 0, 0}}) {
    const auto camera = Camera::create(
        makeDefinition(CameraModel::PINHOLE, 500, 490, 320, 240, coefficients), 640, 480);
    EXPECT_TRUE(camera->definition().distortionCoefficients.empty());
    Eigen::Vector2d pixel;
    // Dividing by z = 2 gives (0.2, -0.1), so the pixel is (420, 191).
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0.4, -0.2, 2.0), pixel));
    EXPECT_NEAR(pixel.x(), 500 * 0.2 + 320, 1e-12);
    EXPECT_NEAR(pixel.y(), 490 * -0.1 + 240, 1e-12);
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320, 240), ray));
    // Exact equality is possible because both offsets from the principal point are 0 and the
    // vector already has length 1.
    EXPECT_EQ(ray, Eigen::Vector3d(0, 0, 1));
  }
}

// The rotation is applied to the ray after unprojection, so the central pixel gives its third
// column. Projection has to undo it, or that same column would not land on the principal point
// again.
TEST(PinholeCamera, RectifyingRotation) {
  const Eigen::Matrix3d r = camera_test::rotationAboutY(10);
  const auto camera =
      Camera::create(makeDefinition(CameraModel::PINHOLE, 500, 490, 320, 240), 640, 480, &r);
  Eigen::Vector3d ray;
  ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320, 240), ray));
  EXPECT_LT((ray - r.col(2)).norm(), 1e-15);
  Eigen::Vector2d pixel;
  ASSERT_TRUE(camera->rayToPixel(r.col(2), pixel));
  EXPECT_LT((pixel - Eigen::Vector2d(320, 240)).norm(), 1e-12);
  EXPECT_EQ(camera->rotation(), r);
}

// A matrix whose entries are off the identity by 1e-9 is replaced by the identity and one that is
// off by 1e-7 is kept, so the threshold lies between the two. A matrix with a NaN entry is
// replaced as well, which keeps NaN out of every later projection.
TEST(PinholeCamera, RotationNearIdentityIsDropped) {
  const auto definition = makeDefinition(CameraModel::PINHOLE, 500, 490, 320, 240);
  const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
  const Eigen::Matrix3d near = identity + Eigen::Matrix3d::Constant(1e-9);
  Eigen::Matrix3d withNan = identity;
  withNan(1, 2) = std::numeric_limits<double>::quiet_NaN();
  const Eigen::Matrix3d kept = identity + Eigen::Matrix3d::Constant(1e-7);
  EXPECT_EQ(Camera::create(definition, 640, 480, &near)->rotation(), identity);
  EXPECT_EQ(Camera::create(definition, 640, 480, &withNan)->rotation(), identity);
  // A kept matrix comes back entry for entry, without being made orthonormal again.
  EXPECT_EQ(Camera::create(definition, 640, 480, &kept)->rotation(), kept);
  EXPECT_EQ(Camera::create(definition, 640, 480)->rotation(), identity);

  // The dropped rotation leaves projection exactly that of the plain camera.
  const auto plain = Camera::create(definition, 640, 480);
  const auto nearCamera = Camera::create(definition, 640, 480, &near);
  Eigen::Vector2d a, b;
  ASSERT_TRUE(plain->rayToPixel(Eigen::Vector3d(0.3, 0.2, 1), a));
  ASSERT_TRUE(nearCamera->rayToPixel(Eigen::Vector3d(0.3, 0.2, 1), b));
  EXPECT_EQ(a, b);
}

// Equidistant means that the distance from the principal point is the focal length times the
// angle: 70 degrees is 1.222 rad, which with 200 gives 244.3 pixels.
TEST(FisheyeCamera, EquidistantWithoutOrWithZeroCoefficients) {
  for (const std::vector<double> &coefficients :
       {std::vector<double>{}, std::vector<double>{0, 0, 0, 0}}) {
    const auto camera = Camera::create(
        makeDefinition(CameraModel::KANNALA_BRANDT, 200, 210, 320, 240, coefficients), 640, 480);
    // An empty list is reported as four zeros here, unlike the pinhole, which reports zeros as an
    // empty list.
    EXPECT_EQ(camera->definition().distortionCoefficients, std::vector<double>(4, 0.0));
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel(atAngle(70), pixel));
    EXPECT_NEAR(pixel.x(), 320 + 200 * 70 * M_PI / 180, 1e-9);
    EXPECT_NEAR(pixel.y(), 240, 1e-12);

    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320 + 200 * 1.0, 240), ray));
    EXPECT_NEAR(std::acos(ray.z()), 1.0, 1e-6);
    EXPECT_NEAR(ray.y(), 0.0, 1e-15);
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320, 240), ray));
    EXPECT_EQ(ray, Eigen::Vector3d(0, 0, 1));
  }
}

// A refusal still writes the ray. The pixel lies at a normalised radius of 1.5, beyond the limit
// of 1.047, and the ray comes back at exactly 60 degrees with unit length. The Brown-Conrady
// camera behaves differently, as a test further down shows.
TEST(FisheyeCamera, PixelBeyondTheFieldOfViewGivesTheRayAtItsEdge) {
  const std::vector<double> kb4 = {0.02, -0.01, 0.003, -0.0005};
  const auto camera = Camera::create(
      makeDefinition(CameraModel::KANNALA_BRANDT, 200, 200, 320, 240, kb4, 120.0f), 640, 480);
  Eigen::Vector3d ray;
  EXPECT_FALSE(camera->pixelToRay(Eigen::Vector2d(320 + 300, 240 - 10), ray));
  EXPECT_NEAR(std::acos(ray.z()), M_PI / 3, 1e-12);
  EXPECT_NEAR(ray.norm(), 1.0, 1e-12);
}

// A field of view of 220 degrees reaches 110 from the axis, so a pixel 180 columns out, at 1.8 rad
// or 103 degrees, has a ray. Its z is about -0.23, so it has no normalised coordinates, and the
// two calls must disagree about this pixel.
TEST(FisheyeCamera, PixelToNormalizedBeyondNinetyDegrees) {
  const auto camera = Camera::create(
      makeDefinition(CameraModel::KANNALA_BRANDT, 100, 100, 320, 240, {}, 220.0f), 640, 480);
  Eigen::Vector2d normalized;
  // 1.8 rad from the axis: unprojects, but the ray points backwards.
  Eigen::Vector3d ray;
  ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320 + 180, 240), ray));
  EXPECT_LT(ray.z(), 0.0);
  EXPECT_FALSE(camera->pixelToNormalized(Eigen::Vector2d(320 + 180, 240), normalized));
  // About 0.54 rad from the axis, well in front, so here both calls succeed and agree.
  ASSERT_TRUE(camera->pixelToNormalized(Eigen::Vector2d(320 + 50, 240 + 20), normalized));
  ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320 + 50, 240 + 20), ray));
  EXPECT_NEAR(normalized.x(), ray.x() / ray.z(), 1e-15);
  EXPECT_NEAR(normalized.y(), ray.y() / ray.z(), 1e-15);
}

// The first pixel has radius 180 / 300 = 0.6, above the local maximum, so the solver finds no
// nearby angle. The call still returns true and the ray keeps 0.6 rad, the angle without
// distortion; the warning is the only sign of it. The text is compared in full, line end included.
TEST(FisheyeCamera, NonConvergenceWarnsAndKeepsTheEquidistantAngle) {
  // r(theta) rises to about 0.566 near 0.8 rad, falls and rises again: radii
  // just above that local maximum have their only root far away.
  const auto camera = Camera::create(makeDefinition(CameraModel::KANNALA_BRANDT, 300, 300, 320, 240,
                                                    {-0.44, -0.07, 0.048, 0.0054}),
                                     640, 480);
  Eigen::Vector3d ray;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(camera->pixelToRay(Eigen::Vector2d(320 + 180, 240), ray));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: undistort() did not converge.\n");
  EXPECT_NEAR(std::acos(ray.z()), 0.6, 1e-12);

  // Reading the captured text ended the first capture, so a new one is needed. Radius 150 / 300 =
  // 0.5 lies below the maximum and has to converge without a warning.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(camera->pixelToRay(Eigen::Vector2d(320 + 150, 240), ray));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The first four of the 18 coefficients are the radial ones, and the other fourteen are zero here.
// The camera must still report all 18 and not fall back to the short form.
TEST(KannalaBrandt18Camera, WithoutAsymmetryItIsTheRadialModel) {
  const std::vector<double> kb4 = {0.02, -0.01, 0.003, -0.0005};
  std::vector<double> kb18 = kb4;
  kb18.resize(18, 0.0);
  const auto radial = Camera::create(
      makeDefinition(CameraModel::KANNALA_BRANDT, 200, 205, 320, 240, kb4), 640, 480);
  const auto full = Camera::create(
      makeDefinition(CameraModel::KANNALA_BRANDT, 200, 205, 320, 240, kb18), 640, 480);
  EXPECT_EQ(full->definition().distortionCoefficients, kb18);
  Variant v{"", {}, {}, 85 * M_PI / 180};
  for (const Eigen::Vector3d &d : camera_test::directionGrid(v, 6, 10)) {
    Eigen::Vector2d a, b;
    ASSERT_TRUE(radial->rayToPixel(d, a));
    ASSERT_TRUE(full->rayToPixel(d, b));
    EXPECT_LT((a - b).norm(), 1e-9) << d.transpose();
  }
}

// The point is about 5e-9 rad off the axis, where the model leaves distortion out. The large
// coefficient at index 10 is there to spoil the Jacobian if it were used all the same.
TEST(KannalaBrandt18Camera, PointNearTheAxisProjectsAsPinhole) {
  std::vector<double> kb18(18, 0.0);
  kb18[0] = 0.1;
  kb18[10] = 0.5;
  const auto camera = Camera::create(
      makeDefinition(CameraModel::KANNALA_BRANDT, 200, 205, 320, 240, kb18), 640, 480);
  const Eigen::Vector3d p(1e-8, -0.5e-8, 2.0);
  const Eigen::Vector3d u = p.normalized();
  Eigen::Vector2d pixel;
  Camera::Jacobian jacobian;
  ASSERT_TRUE(camera->rayToPixel(p, pixel, &jacobian));
  EXPECT_NEAR(pixel.x(), 200 * u.x() + 320, 1e-12);
  EXPECT_NEAR(pixel.y(), 205 * u.y() + 240, 1e-12);
  // The derivative of p / |p| is (I - u u^T) / |p|. Its first two rows, scaled by the focal
  // lengths below, are the expected Jacobian.
  Eigen::Matrix<double, 2, 3> expected =
      (Eigen::Matrix3d::Identity() - u * u.transpose()).topRows<2>() / p.norm();
  expected.row(0) *= 200;
  expected.row(1) *= 205;
  EXPECT_LT((jacobian - expected).norm(), 1e-12);
}

// The comparisons are exact, so with zero coefficients this model has to carry out the same
// arithmetic as the pinhole, in pixel, Jacobian and ray. Reordering operations in one of the two
// can break this test without either being inaccurate.
TEST(BrownConradyCamera, ZeroCoefficientsAreAnExactPinhole) {
  const auto bc = Camera::create(
      makeDefinition(CameraModel::BROWN_CONRADY, 460, 455, 367, 248, std::vector<double>(8, 0.0)),
      752, 480);
  const auto pinhole =
      Camera::create(makeDefinition(CameraModel::PINHOLE, 460, 455, 367, 248), 752, 480);
  EXPECT_EQ(bc->definition().distortionCoefficients, std::vector<double>(14, 0.0));
  // The second point is about 73 degrees off the axis and lands far outside the image. That is
  // intended: rayToPixel does not check the image's bounds.
  for (const Eigen::Vector3d &p : {Eigen::Vector3d(0.3, -0.2, 1.0), Eigen::Vector3d(-2, 1, 0.7)}) {
    Eigen::Vector2d a, b;
    Camera::Jacobian ja, jb;
    ASSERT_TRUE(bc->rayToPixel(p, a, &ja));
    ASSERT_TRUE(pinhole->rayToPixel(p, b, &jb));
    EXPECT_EQ(a, b);
    EXPECT_EQ(ja, jb);
    Eigen::Vector3d ra, rb;
    ASSERT_TRUE(bc->pixelToRay(a, ra));
    ASSERT_TRUE(pinhole->pixelToRay(a, rb));
    EXPECT_EQ(ra, rb);
  }
}

// The eight given values keep their places and six zeros are appended, so code that reads
// definition() can count on 14 entries.
TEST(BrownConradyCamera, EightCoefficientsReportFourteen) {
  const std::vector<double> c = {-0.2, 0.05, 0.001, -0.0005, 0.01, 0.1, 0.01, 0.001};
  std::vector<double> extended = c;
  extended.resize(14, 0.0);
  const auto camera =
      Camera::create(makeDefinition(CameraModel::BROWN_CONRADY, 460, 455, 367, 248, c), 752, 480);
  EXPECT_EQ(camera->definition().distortionCoefficients, extended);
}

// The pixel is made with the wide camera, because the narrow one refuses to project a point at 46
// degrees. On refusal the ray is left at its true 46 degrees and not pulled back to the limit of
// 45, as the fisheye camera does.
TEST(BrownConradyCamera, PixelBeyondTheFieldOfViewKeepsItsRay) {
  const std::vector<double> c = {-0.2, 0, 0, 0, 0, 0, 0, 0};
  const auto wide =
      Camera::create(makeDefinition(CameraModel::BROWN_CONRADY, 300, 300, 320, 240, c), 640, 480);
  const auto narrow = Camera::create(
      makeDefinition(CameraModel::BROWN_CONRADY, 300, 300, 320, 240, c, 90.0f), 640, 480);
  Eigen::Vector2d pixel;
  ASSERT_TRUE(wide->rayToPixel(atAngle(46), pixel));
  Eigen::Vector3d ray;
  EXPECT_FALSE(narrow->pixelToRay(pixel, ray));
  EXPECT_NEAR(std::acos(ray.z()) * 180 / M_PI, 46.0, 1e-5);
  ASSERT_TRUE(wide->rayToPixel(atAngle(44), pixel));
  EXPECT_TRUE(narrow->pixelToRay(pixel, ray));
}

// Runs the same checks without and with a rotation. The expected directions are columns of
// expectedR: the third for the centre of the image, the first for a quarter turn to the right.
TEST(CylindricalCamera, AxisEdgesAndRotation) {
  const Eigen::Matrix3d r = camera_test::rotationAboutY(20);
  // The cast gives both entries the same type; a bare nullptr beside &r would not compile in this
  // list.
  for (const Eigen::Matrix3d *rotation : {static_cast<const Eigen::Matrix3d *>(nullptr), &r}) {
    const Eigen::Matrix3d expectedR = rotation ? r : Eigen::Matrix3d::Identity();
    const auto camera =
        Camera::create(makeDefinition(CameraModel::CYLINDRICAL, 300, 310, 320, 240, {0.1, 0.2}),
                       640, 480, rotation);
    EXPECT_EQ(camera->rotation(), expectedR);
    const auto definition = camera->definition();
    EXPECT_EQ(definition.model, CameraModel::CYLINDRICAL);
    // Two coefficients were given above, and the camera drops them.
    EXPECT_TRUE(definition.distortionCoefficients.empty());

    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320, 240), ray));
    EXPECT_LT((ray - expectedR.col(2)).norm(), 1e-15);
    // Stops 1e-9 short of a quarter turn, because rounding in the column could otherwise push the
    // angle past the limit. The tolerance of 1e-8 covers that gap.
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320 + 300 * (M_PI / 2 - 1e-9), 240), ray));
    EXPECT_LT((ray - expectedR.col(0)).norm(), 1e-8);

    // Behind the camera: half a turn of azimuth, beyond the image.
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel(expectedR * Eigen::Vector3d(0, 0, -1), pixel));
    // Straight behind, the azimuth is pi or -pi, and rounding in the rotation can decide which.
    // Only the distance from the centre is fixed, 942.5 columns.
    EXPECT_NEAR(std::abs(pixel.x() - 320), 300 * M_PI, 1e-9);
    EXPECT_NEAR(pixel.y(), 240, 1e-9);
    if (!rotation) {
      // Without a rotation the input is exactly (0, 0, -1), so the sign is settled and the column
      // is 1262.5.
      EXPECT_NEAR(pixel.x(), 300 * M_PI + 320, 1e-12);
    }
  }
}

// The unified model with xi = 0 is the pinhole model, but it gets there by other arithmetic, so
// the results are compared with a tolerance and not exactly.
TEST(OmnidirCamera, WithoutXiAndDistortionItIsAPinhole) {
  const auto omni = Camera::create(
      makeDefinition(CameraModel::OMNIDIR, 450, 440, 320, 240, {0, 0, 0, 0, 0, 0}), 640, 480);
  const auto pinhole =
      Camera::create(makeDefinition(CameraModel::PINHOLE, 450, 440, 320, 240), 640, 480);
  Eigen::Vector3d ray;
  ASSERT_TRUE(omni->pixelToRay(Eigen::Vector2d(320, 240), ray));
  EXPECT_EQ(ray, Eigen::Vector3d(0, 0, 1));
  for (double y = 0; y < 480; y += 60) {
    for (double x = 0; x < 640; x += 60) {
      Eigen::Vector3d a, b;
      ASSERT_TRUE(omni->pixelToRay(Eigen::Vector2d(x, y), a));
      ASSERT_TRUE(pinhole->pixelToRay(Eigen::Vector2d(x, y), b));
      EXPECT_LT((a - b).norm(), 1e-12);
      Eigen::Vector2d pa, pb;
      // The factor 2 checks that projection does not depend on being given a unit vector.
      ASSERT_TRUE(omni->rayToPixel(2.0 * a, pa));
      ASSERT_TRUE(pinhole->rayToPixel(2.0 * a, pb));
      EXPECT_LT((pa - pb).norm(), 1e-9);
    }
  }
}

// The skew at index 2 and xi at index 3 have to come back in the places where they were given, so
// that the reported list can be used to create the same lens again.
TEST(OmnidirCamera, DefinitionReportsSkewAndCoefficients) {
  const std::vector<double> c = {-0.1, 0.02, 0.5, 0.8, 0.001, -0.002};
  const auto camera =
      Camera::create(makeDefinition(CameraModel::OMNIDIR, 250, 255, 320, 240, c), 640, 480);
  const auto definition = camera->definition();
  EXPECT_EQ(definition.distortionCoefficients, c);
  EXPECT_EQ(definition.focalLengthX, 250);
  EXPECT_EQ(definition.principalPointY, 240);
  // The skew moves the column by s * yd.
  const auto noSkew = Camera::create(
      makeDefinition(CameraModel::OMNIDIR, 250, 255, 320, 240, {-0.1, 0.02, 0, 0.8, 0.001, -0.002}),
      640, 480);
  Eigen::Vector2d a, b;
  ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0.2, 0.4, 1), a));
  ASSERT_TRUE(noSkew->rayToPixel(Eigen::Vector3d(0.2, 0.4, 1), b));
  EXPECT_NEAR(a.y(), b.y(), 1e-12);
  // (b.y() - 240) / 255 recovers yd from the row. The skew adds 0.5 * yd directly in pixels,
  // without the focal length of 250, and leaves the row alone.
  EXPECT_NEAR(a.x() - b.x(), 0.5 * (b.y() - 240) / 255, 1e-12);
}

}  // namespace
