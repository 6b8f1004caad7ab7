// Projection, Jacobians and unprojection of the seven camera models.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "calibcore/camera/camera_model_name.hpp"
#include "calibcore/camera/camera_variant.hpp"
#include "camera_fixtures.hpp"
#include "support/test_support.hpp"

namespace camera_projection_test {

namespace {

using calibcore::CameraVariant;
using calibcore_test::makeCamera;
using calibcore_test::modelCases;
using calibcore_test::pointsWithin;
using Eigen::Vector2d;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Mat24 = Eigen::Matrix<double, 2, 4>;
using Mat2X = Eigen::Matrix<double, 2, Eigen::Dynamic>;

// Drops the validity flag, so the point should lie in the model's domain: a refused projection can
// leave its output unwritten, as kb18 does.
Vector2d projected(const CameraVariant &camera, const Vector4d &p) {
  Vector2d proj;
  camera.project(p, proj);
  return proj;
}

// Both Jacobians of every model against central differences of the
// projection without Jacobians, which must give the same point and validity.
TEST(CameraModels, JacobiansMatchCentralDifferences) {
  for (const auto &c : modelCases()) {
    SCOPED_TRACE(c.name);
    const CameraVariant camera = makeCamera(c);
    // A mismatch here would mean that the name and the model index no longer lead to the same
    // model.
    ASSERT_EQ(camera.modelName(), c.name);
    ASSERT_EQ(camera.parameterCount(), c.param.size());
    for (const Vector4d &p : pointsWithin(c.maxAngle, 40)) {
      SCOPED_TRACE(p.transpose());
      Vector2d proj, plain;
      Mat24 dPoint;
      Mat2X dParam;
      const bool valid = camera.project(p, proj, &dPoint, &dParam);
      // Asking for Jacobians must change neither the flag nor a single bit of the point.
      EXPECT_EQ(camera.project(p, plain), valid);
      EXPECT_EQ(proj, plain);
      // The fourth component of the point takes no part in the projection, so its derivative is
      // exactly zero.
      EXPECT_TRUE(dPoint.col(3).isZero(0));
      // Stops here on a wrong width, since the matrices subtracted below must have equal sizes.
      ASSERT_EQ(dParam.cols(), camera.parameterCount());

      Mat24 numericPoint = Mat24::Zero();
      for (int k = 0; k < 3; ++k) {
        // The step grows with the coordinate, and the constant part keeps it above zero when the
        // coordinate is 0.
        const double h = 1e-6 * std::abs(p[k]) + 1e-7;
        Vector4d plus = p, minus = p;
        plus[k] += h;
        minus[k] -= h;
        numericPoint.col(k) = (projected(camera, plus) - projected(camera, minus)) / (2 * h);
      }
      // The bound is relative for large Jacobians and absolute for small ones.
      EXPECT_LT((dPoint - numericPoint).norm(), 1e-6 * (1 + dPoint.norm()));

      Mat2X numericParam(2, camera.parameterCount());
      for (int k = 0; k < camera.parameterCount(); ++k) {
        // A focal length of 458.654 gets a step of about 4.6e-4, while a zero coefficient gets
        // 1e-7.
        const double h = 1e-6 * std::abs(c.param[k]) + 1e-7;
        Eigen::VectorXd plus = c.param, minus = c.param;
        plus[k] += h;
        minus[k] -= h;
        // Both shifted cameras are built afresh from whole parameter vectors, so the check does
        // not depend on applyIncrement and its clamping.
        const CameraVariant cp = CameraVariant::fromParameters(camera.modelIndex(), plus);
        const CameraVariant cm = CameraVariant::fromParameters(camera.modelIndex(), minus);
        numericParam.col(k) = (projected(cp, p) - projected(cm, p)) / (2 * h);
      }
      EXPECT_LT((dParam - numericParam).norm(), 1e-6 * (1 + dParam.norm()))
          << "\n" << dParam << "\n" << numericParam;
    }
  }
}

// Takes each point to a pixel and back. The distance is lost on the way, so the recovered bearing
// is compared with the point's direction.
TEST(CameraModels, UnprojectInvertsProject) {
  for (const auto &c : modelCases()) {
    SCOPED_TRACE(c.name);
    const CameraVariant camera = makeCamera(c);
    // Counts the points that were really compared, as the loop may skip some.
    int checked = 0;
    for (const Vector4d &p : pointsWithin(c.maxAngle, 60)) {
      Vector2d proj;
      if (!camera.project(p, proj)) continue;
      Vector3d bearing;
      if (c.name == "kb18") {
        // Its Newton iteration starts at the normalised pixel, which fails
        // outside the unit disc (wide angles).
        const Vector2d m((proj[0] - c.param[2]) / c.param[0], (proj[1] - c.param[3]) / c.param[1]);
        // Outside the disc the failure itself is the expected result, and the point does not count
        // as checked.
        if (m.squaredNorm() > 1) {
          EXPECT_FALSE(camera.unproject(proj, bearing));
          continue;
        }
      }
      ASSERT_TRUE(camera.unproject(proj, bearing)) << p.transpose();
      // The bearing must have unit length by itself, before its direction is compared.
      EXPECT_NEAR(bearing.norm(), 1.0, 1e-9);
      // The radial-tangential unprojection stops after five steps.
      const double tolerance = c.name == "pinhole-radtan8" ? 1e-6 : 1e-9;
      EXPECT_LT((bearing - p.head<3>().normalized()).norm(), tolerance) << p.transpose();
      ++checked;
    }
    // Guards against a test that passes because nearly all points were skipped. For kb18, leaving
    // distortion aside, about (1 / 1.3)^2 = 0.59 of the 60 points lie inside the unit disc, or
    // some 35.
    EXPECT_GT(checked, 30);
  }
}

// Independent truth: OpenCV's rational 8-coefficient model and its fisheye
// model, with the real EuRoC cam0 intrinsics.
class OpenCvTruth : public testing::Test {
 protected:
  // Loads the intrinsics for each test of the fixture. The size checks come before the values are
  // indexed.
  void SetUp() override {
    QUORVEX_REQUIRE_DATA(dataSet, "euroc-v1-01-start");
    cv::FileStorage file(dataSet + "/mav0/cam0/sensor.yaml", cv::FileStorage::READ);
    ASSERT_TRUE(file.isOpened());
    std::vector<double> intrinsics, distortion;
    file["intrinsics"] >> intrinsics;
    file["distortion_coefficients"] >> distortion;
    ASSERT_EQ(intrinsics.size(), 4u);
    ASSERT_EQ(distortion.size(), 4u);
    // OpenCV wants a 3 x 3 matrix, while the tested models take the same four numbers as a vector
    // in the order fx, fy, cx, cy.
    K = (cv::Mat_<double>(3, 3) << intrinsics[0], 0, intrinsics[2], 0, intrinsics[1],
         intrinsics[3], 0, 0, 1);
    fxfycxcy = Eigen::Vector4d(intrinsics[0], intrinsics[1], intrinsics[2], intrinsics[3]);
    radtan = distortion;
  }

  // Projects with OpenCV in camera coordinates (zero pose).
  template <typename Project>
  void compare(const CameraVariant &camera, double maxAngle, Project project) {
    // Both sides get the same points, and with a zero pose target and camera coordinates coincide.
    const std::vector<Vector4d> points = pointsWithin(maxAngle, 50);
    std::vector<cv::Point3d> object;
    for (const Vector4d &p : points) object.emplace_back(p[0], p[1], p[2]);
    std::vector<cv::Point2d> image;
    // The callable must write one image point per object point, in the same order.
    project(object, image);
    // Ends the comparison before the loop can index past a shorter result.
    ASSERT_EQ(image.size(), points.size());
    for (size_t i = 0; i < points.size(); ++i) {
      const Vector2d ours = projected(camera, points[i]);
      EXPECT_NEAR(ours[0], image[i].x, 1e-8);
      EXPECT_NEAR(ours[1], image[i].y, 1e-8);
    }
  }

  cv::Mat K;
  Eigen::Vector4d fxfycxcy;
  std::vector<double> radtan;
};

// Pushes the same twelve numbers through the tested model and through OpenCV. The last four are
// small but not zero, so that the denominator of the rational model takes part as well.
TEST_F(OpenCvTruth, Radtan8MatchesTheRationalModel) {
  // EuRoC's k1, k2, p1, p2 plus rational coefficients.
  const std::vector<double> opencv = {radtan[0], radtan[1], radtan[2], radtan[3],
                                      0.01,      0.02,      -0.01,     0.005};
  Eigen::VectorXd param(12);
  // OpenCV's order of coefficients is kept: k1, k2, p1, p2, then k3 to k6.
  param << fxfycxcy, opencv[0], opencv[1], opencv[2], opencv[3], opencv[4], opencv[5], opencv[6],
      opencv[7];
  // Index 6 is pinhole-radtan8.
  const CameraVariant camera = CameraVariant::fromParameters(6, param);
  compare(camera, 0.6, [&](const std::vector<cv::Point3d> &object, std::vector<cv::Point2d> &image) {
    cv::projectPoints(object, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, opencv, image);
  });
}

TEST_F(OpenCvTruth, Kb4MatchesTheFisheyeModel) {
  const std::vector<double> coefficients = {0.02, -0.01, 0.003, -0.0005};
  Eigen::VectorXd param(8);
  param << fxfycxcy, coefficients[0], coefficients[1], coefficients[2], coefficients[3];
  const CameraVariant camera = CameraVariant::fromParameters(2, param);
  compare(camera, 1.4, [&](const std::vector<cv::Point3d> &object, std::vector<cv::Point2d> &image) {
    cv::fisheye::projectPoints(object, image, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K,
                               coefficients);
  });
}

// Validity boundaries of the models' projections.
TEST(CameraModels, ProjectionValidityBoundaries) {
  // Looks the index up by name, so the rows below do not depend on the numbering of the models.
  const auto cameraOf = [](const std::string &name, Eigen::VectorXd param) {
    return CameraVariant::fromParameters(calibcore::cameraModelFromName(name).modelIndex(), param);
  };
  const Eigen::Vector4d pinhole(500, 500, 320, 240);
  Eigen::VectorXd ucm(5), eucm(6), ds(6), kb4 = Eigen::VectorXd::Zero(8), kb18(22);
  // The limit is z > -w * rho, where rho is the distance of the point and w = (1 - 0.5) / 0.5 = 1
  // here. Only the direction straight behind is then refused.
  ucm << pinhole, 0.5;    // w = 1
  // Here w = (1 - 0.75) / 0.75 = 1/3, which puts the limit within the rear half space.
  eucm << pinhole, 0.75, 1.0;  // w = 1/3
  ds << pinhole, 0.0, 0.5;     // w2 = 1
  kb4.head<4>() = pinhole;
  kb18.setConstant(0.01);
  kb18.head<4>() = pinhole;
  // All distortion is zero, so the radtan8 rows below test the depth limit and the given radius
  // bound alone.
  Eigen::VectorXd radtan = Eigen::VectorXd::Zero(12);
  radtan.head<4>() = pinhole;

  // Together with z = -0.5 this gives a point of unit length, as 0.75 + 0.25 = 1.
  const double s = std::sqrt(0.75);
  struct Row {
    const char *what;
    CameraVariant camera;
    Vector4d point;
    bool valid;
  };
  // The rows come in pairs around a limit. For eucm, (0.98, 0, -0.3) has rho = 1.025 and the limit
  // -0.342, so it is valid; (0.9, 0, -0.4) has rho = 0.985 and the limit -0.328, so it is not. A
  // radtan8 bound of 0.5 compares squared radii with 0.25: 0.3 is outside, 0.2 inside. A bound of
  // 0 means none, so even a normalised radius of 5e6 passes.
  const Row rows[] = {
      {"ucm z = -0.5 rho", cameraOf("ucm", ucm), Vector4d(s, 0, -0.5, 1), true},
      {"ucm z = -rho", cameraOf("ucm", ucm), Vector4d(0, 0, -1, 1), false},
      {"eucm z above -rho/3", cameraOf("eucm", eucm), Vector4d(0.98, 0, -0.3, 1), true},
      {"eucm z below -rho/3", cameraOf("eucm", eucm), Vector4d(0.9, 0, -0.4, 1), false},
      {"ds z above -rho", cameraOf("ds", ds), Vector4d(0.1, 0, -0.99, 1), true},
      {"ds straight behind", cameraOf("ds", ds), Vector4d(0, 0, -1, 1), false},
      {"kb4 on the axis", cameraOf("kb4", kb4), Vector4d(0, 0, 2, 1), true},
      {"kb4 on the axis behind", cameraOf("kb4", kb4), Vector4d(0, 0, -2, 1), false},
      {"kb4 off the axis behind", cameraOf("kb4", kb4), Vector4d(1e-3, 0, -2, 1), true},
      {"kb18 in front", cameraOf("kb18", kb18), Vector4d(0.5, 0.2, 1, 1), true},
      {"radtan8 without bound", CameraVariant(calibcore::PinholeRadtan8Camera<double>(radtan, 0)),
       Vector4d(50, 0, 1e-5, 1), true},
      {"radtan8 at z = 1e-5", CameraVariant(calibcore::PinholeRadtan8Camera<double>(radtan, 0)),
       Vector4d(0, 0, 0.99e-5, 1), false},
      {"radtan8 beyond rpmax",
       CameraVariant(calibcore::PinholeRadtan8Camera<double>(radtan, 0.5)),
       Vector4d(std::sqrt(0.3), 0, 1, 1), false},
      {"radtan8 within rpmax",
       CameraVariant(calibcore::PinholeRadtan8Camera<double>(radtan, 0.5)),
       Vector4d(std::sqrt(0.2), 0, 1, 1), true},
      {"pinhole at z = 1e-5", cameraOf("pinhole", pinhole), Vector4d(1, 0, 1e-5, 1), true},
      {"pinhole below z = 1e-5", cameraOf("pinhole", pinhole), Vector4d(0, 0, 0.5e-5, 1), false},
  };
  for (const Row &row : rows) {
    Vector2d proj;
    // The pixel is not looked at; the label tells which row failed.
    EXPECT_EQ(row.camera.project(row.point, proj), row.valid) << row.what;
  }
}

TEST(CameraModels, Kb4NearTheAxisUsesThePinholeFormula) {
  Eigen::VectorXd param(8);
  param << 500, 500, 320, 240, 0.3, 0.2, 0.1, 0.05;
  const CameraVariant camera = CameraVariant::fromParameters(2, param);
  // Divided by its depth the point is (2e-6, -1e-6), close enough to the axis for the special
  // case.
  const Vector4d p(4e-6, -2e-6, 2, 1);
  Vector2d proj;
  Mat24 dPoint;
  Mat2X dParam;
  EXPECT_TRUE(camera.project(p, proj, &dPoint, &dParam));
  EXPECT_NEAR(proj[0], 320 + 500 * 2e-6, 1e-12);
  EXPECT_NEAR(proj[1], 240 - 500 * 1e-6, 1e-12);
  // The pinhole derivative is fx / z = 500 / 2 = 250.
  EXPECT_NEAR(dPoint(0, 0), 250, 1e-12);
  // The general formula would give tiny but nonzero derivatives here, so an exact zero shows that
  // the special case was taken.
  EXPECT_TRUE(dParam.rightCols<4>().isZero(0));
}

// The domain of kb18 ends at z = 0. The three points lie on that plane, behind it and at the
// camera centre, and each must be refused without touching an output.
TEST(CameraModels, Kb18OutsideItsDomainWritesNothing) {
  Eigen::VectorXd param = Eigen::VectorXd::Constant(22, 0.01);
  param.head<4>() << 500, 500, 320, 240;
  const CameraVariant camera = CameraVariant::fromParameters(3, param);
  for (const Vector4d &p : {Vector4d(0.5, 0.2, 0, 1), Vector4d(0.5, 0.2, -1, 1),
                            Vector4d(0, 0, 0, 1)}) {
    // The value -7 serves as a marker: if it is still there after the call, nothing was written.
    Vector2d proj(-7, -7);
    Mat24 dPoint = Mat24::Constant(-7);
    Mat2X dParam = Mat2X::Constant(2, 22, -7);
    // Runs both forms of the call, with and without Jacobians, against the same marker.
    EXPECT_FALSE(camera.project(p, proj));
    EXPECT_FALSE(camera.project(p, proj, &dPoint, &dParam));
    EXPECT_EQ(proj, Vector2d(-7, -7));
    EXPECT_TRUE((dPoint.array() == -7).all());
    EXPECT_TRUE((dParam.array() == -7).all());
  }
  // Within 1e-6 of the axis the normalised point is used as it is.
  const Vector4d p(1e-7, -2e-7, 1, 1);
  const Vector3d n = p.head<3>().normalized();
  Vector2d proj;
  EXPECT_TRUE(camera.project(p, proj));
  // All distortion coefficients are 0.01, yet the result holds no trace of them this close to the
  // axis.
  EXPECT_DOUBLE_EQ(proj[0], 500 * n[0] + 320);
  EXPECT_DOUBLE_EQ(proj[1], 500 * n[1] + 240);
}

// The batch call must agree exactly with transforming and projecting each point alone.
TEST(CameraModels, ProjectPointsTransformsEveryPoint) {
  const auto cases = modelCases();
  const CameraVariant camera = makeCamera(cases[2]);
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Vector3d(0, 1, 0)).toRotationMatrix();
  T.topRightCorner<3, 1>() = Vector3d(0.1, -0.2, 1.5);
  const std::vector<Vector4d> points = {Vector4d(0, 0, 0, 1), Vector4d(0.2, 0.1, 0, 1),
                                        Vector4d(-0.3, 0.4, 0, 1)};
  // Starts with seven entries for three points, so the call has to shrink the vector.
  std::vector<Vector2d> positions(7, Vector2d(1, 1));
  std::vector<bool> valid;
  camera.projectPoints(points, T, positions, valid);
  ASSERT_EQ(positions.size(), 3u);
  ASSERT_EQ(valid.size(), 3u);
  for (size_t i = 0; i < points.size(); ++i) {
    Vector4d q = T * points[i];
    q[3] = 0;  // the fourth component is not used
    Vector2d expected;
    EXPECT_EQ(valid[i], camera.project(q, expected));
    // Exact equality holds because both ways run the same arithmetic.
    EXPECT_EQ(positions[i], expected);
  }

  // kb18: a point behind the camera keeps its old position.
  const CameraVariant kb18 = makeCamera(cases[3]);
  positions.assign(1, Vector2d(5, 6));
  // The transform moves the point to z = -3 * cos(0.3) + 1.5 = -1.37, so it is still behind the
  // camera.
  kb18.projectPoints({Vector4d(0, 0, -3, 1)}, T, positions, valid);
  EXPECT_EQ(positions[0], Vector2d(5, 6));
  EXPECT_FALSE(valid[0]);
}

// A missing Jacobian output is a programming error: reported, then raised as
// a tool error instead of ending the process.
TEST(CameraModels, MissingJacobianOutputRaisesTheAssertionReport) {
  // Entry 5 is the pinhole model.
  const CameraVariant camera = makeCamera(modelCases()[5]);
  Vector2d proj;
  Mat24 dPoint;
  Mat2X dParam;
  // Each round leaves out one of the two outputs, and the report must name the one that is
  // missing.
  for (const bool pointMissing : {true, false}) {
    // Capturing has to start before the call, as the report is printed before the error reaches
    // errorOf.
    testing::internal::CaptureStderr();
    const std::string message = quorvex_test::errorOf([&] {
      camera.project(Vector4d(0, 0, 1, 1), proj, pointMissing ? nullptr : &dPoint,
                     pointMissing ? &dParam : nullptr);
    });
    const std::string printed = testing::internal::GetCapturedStderr();
    const std::string expression = pointMissing ? "d_proj_d_p3d" : "d_proj_d_param";
    EXPECT_THAT(message, testing::StartsWith("Quorvex Assertion (" + expression + ") failed at "))
        << message;
    EXPECT_THAT(printed, testing::StartsWith("***** Assertion (" + expression + ") failed in "))
        << printed;
    // The report also names the source file, followed by a colon; the line number after it is left
    // open so that edits there do not break the test.
    EXPECT_NE(printed.find("camera_variant.cpp:"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Quorvex ERROR: Assertion (" + expression + ")"), std::string::npos);
  }
}

}  // namespace

}  // namespace camera_projection_test
