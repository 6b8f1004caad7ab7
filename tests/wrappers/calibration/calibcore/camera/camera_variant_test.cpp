// Names, parameter handling and unprojection edges of the camera models.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "calibcore/camera/camera_model_name.hpp"
#include "calibcore/camera/camera_variant.hpp"
#include "camera_fixtures.hpp"
#include "support/test_support.hpp"

namespace camera_variant_test {

namespace {

using calibcore::cameraModelFromName;
using calibcore::CameraVariant;
using calibcore::parseCameraModels;
using Eigen::Vector2d;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;

// The error text of a call, with its "Quorvex ERROR: " line checked.
std::string toolErrorOf(const std::function<void()> &call) {
  // Capturing must begin before the call and end before the comparison, so that the text belongs
  // to this call alone.
  testing::internal::CaptureStderr();
  const std::string message = quorvex_test::errorOf(call);
  const std::string printed = testing::internal::GetCapturedStderr();
  // An empty message means that no error was raised. Cutting off the prefix would then throw,
  // because the string is shorter than the prefix.
  if (!message.empty()) {
    // The printed line puts "ERROR: " after the program name: "Quorvex invalid camera type ds" is
    // printed as "Quorvex ERROR: invalid camera type ds".
    EXPECT_EQ(printed, "Quorvex ERROR: " + message.substr(std::string("Quorvex ").size()) + "\n");
  }
  return message;
}

// Several names lead to one model, and some of them also limit how many parameters are optimised.
// The parameter vector keeps its full length in either case.
TEST(CameraModelNames, ShortNamesAndAliases) {
  struct Row {
    const char *name;
    const char *model;
    size_t index;
    int32_t optimizedParamCount;
    int parameterCount;
  };
  // A count of -1 sets no limit. For the limited names the count includes the four pinhole values:
  // kb2 gives 4 + 2 = 6, kb3 gives 7, pinhole-radtan6 gives 10 and pinhole-radtan4 gives 8.
  const Row rows[] = {
      {"eucm", "eucm", 0, -1, 6},
      {"ds", "ds", 1, -1, 6},
      {"kb4", "kb4", 2, -1, 8},
      {"kb18", "kb18", 3, -1, 22},
      {"ucm", "ucm", 4, -1, 5},
      {"pinhole", "pinhole", 5, -1, 4},
      {"pinhole-radtan8", "pinhole-radtan8", 6, -1, 12},
      {"kb2", "kb4", 2, 6, 8},
      {"kannala-brandt2", "kb4", 2, 6, 8},
      {"kb3", "kb4", 2, 7, 8},
      {"kannala-brandt3", "kb4", 2, 7, 8},
      {"kannala-brandt4", "kb4", 2, -1, 8},
      {"opencv-fisheye", "kb4", 2, -1, 8},
      {"fisheye", "kb4", 2, -1, 8},
      {"kannala-brandt18", "kb18", 3, -1, 22},
      {"brown-conrady", "pinhole-radtan8", 6, -1, 12},
      {"opencv", "pinhole-radtan8", 6, -1, 12},
      {"pinhole-radtan6", "pinhole-radtan8", 6, 10, 12},
      {"pinhole-radtan4", "pinhole-radtan8", 6, 8, 12},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const CameraVariant camera = cameraModelFromName(row.name);
    EXPECT_EQ(camera.modelName(), row.model);
    EXPECT_EQ(camera.modelIndex(), row.index);
    EXPECT_EQ(camera.optimized_param_count, row.optimizedParamCount);
    EXPECT_EQ(camera.parameterCount(), row.parameterCount);
    // A camera made from a name alone has all parameters at zero and needs starting values before
    // use.
    EXPECT_EQ(camera.parameterVector(), VectorXd::Zero(row.parameterCount));
  }
  const CameraVariant radtan = cameraModelFromName("opencv");
  // The zero bound means no limit on the radius, which fits a model without distortion.
  EXPECT_EQ(std::get<6>(radtan.model).getRpmax(), 0.0);

  // Names are matched exactly: case counts, blanks are not trimmed, and neither an empty name nor
  // a part of a name is accepted.
  for (const char *bad : {"Pinhole", " kb4", "kb4 ", "", "radtan"}) {
    EXPECT_EQ(toolErrorOf([&] { cameraModelFromName(bad); }),
              std::string("Quorvex invalid camera type ") + bad);
  }
}

TEST(CameraModelNames, ParsingTheModelList) {
  using List = std::vector<std::string>;
  // A single name is repeated for each camera.
  EXPECT_EQ(parseCameraModels("kb4", 3), List({"kb4", "kb4", "kb4"}));
  // With a count of 0 the list is taken as it stands, without a check of its length.
  EXPECT_EQ(parseCameraModels("kb4,ds", 0), List({"kb4", "ds"}));
  EXPECT_EQ(parseCameraModels("kb4,ds", 2), List({"kb4", "ds"}));
  // The list keeps the names as written; aliases are not replaced by the model's short name.
  EXPECT_EQ(parseCameraModels("fisheye", 1), List({"fisheye"}));
  EXPECT_EQ(parseCameraModels("kb2,opencv,ucm", 3), List({"kb2", "opencv", "ucm"}));
  EXPECT_EQ(toolErrorOf([] { parseCameraModels("kb4,ds", 3); }),
            "Quorvex Number of cameras 3 does not match number of camera types 2.");
  // The trailing comma yields an empty second name. That name is reported, and not the mismatch
  // between two names and one camera.
  EXPECT_EQ(toolErrorOf([] { parseCameraModels("kb4,", 1); }), "Quorvex invalid camera type ");
  EXPECT_EQ(toolErrorOf([] { parseCameraModels("", 0); }), "Quorvex invalid camera type ");
  // The blank after the comma stays part of the name, hence the two spaces in the message.
  EXPECT_EQ(toolErrorOf([] { parseCameraModels("kb4, ds", 2); }),
            "Quorvex invalid camera type  ds");
}

// The first four parameters come from the caller, and the others are set to fixed values that
// depend on the model.
TEST(CameraVariant, InitFromPinholeSetsStartingValues) {
  struct Row {
    const char *name;
    std::vector<double> rest;
  };
  const Row rows[] = {
      {"eucm", {0.5, 1.0}}, {"ds", {0.0, 0.5}},           {"kb4", {0, 0, 0, 0}},
      {"kb18", std::vector<double>(18, 0.01)},             {"ucm", {0.5}},
      {"pinhole", {}},      {"pinhole-radtan8", std::vector<double>(8, 0.0)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    CameraVariant camera = cameraModelFromName(row.name);
    // Moves all parameters away from zero first, so that the zeros expected below must really be
    // written by the call.
    camera.applyIncrement(VectorXd::Constant(camera.parameterCount(), 0.3));
    camera.initFromPinhole(500, 500, 320, 240);
    const VectorXd param = camera.parameterVector();
    // Must stop on a wrong size, since the loop below indexes by the expected one.
    ASSERT_EQ(param.size(), 4 + static_cast<int>(row.rest.size()));
    EXPECT_EQ(param.head<4>(), Eigen::Vector4d(500, 500, 320, 240));
    for (size_t i = 0; i < row.rest.size(); ++i) EXPECT_EQ(param[4 + i], row.rest[i]);
  }
  // rpmax is cleared, not recomputed.
  VectorXd radtan = VectorXd::Zero(12);
  radtan.head<4>() << 400, 400, 300, 200;
  radtan[4] = -0.3;
  // Building the camera from parameters works out a bound for this barrel distortion, so there is
  // something to clear.
  CameraVariant camera = CameraVariant::fromParameters(6, radtan);
  EXPECT_GT(std::get<6>(camera.model).getRpmax(), 0.0);
  camera.initFromPinhole(500, 500, 320, 240);
  EXPECT_EQ(std::get<6>(camera.model).getRpmax(), 0.0);
}

// Adds an increment to each model's parameters and checks the result, including the limits that
// the projection parameters of the unified models must respect.
TEST(CameraVariant, IncrementsAddAndClamp) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char *name;
    std::vector<double> start;
    std::vector<double> inc;
    std::vector<double> expected;
  };
  // The fifth value of ds stays within -1 and 1, so 0.2 + 1.5 ends at 1; its sixth stays within 0
  // and 1, so 0.5 + 0.7 also ends at 1. For eucm the fifth is held to 0 and 1, while the sixth has
  // the lower limit 1e-5 and may grow to 1.5. A NaN passes through the clamp instead of turning
  // into a limit, and kb4 and pinhole values are not clamped.
  const Row rows[] = {
      {"ds", {1, 1, 1, 1, 0.2, 0.5}, {1, 2, 3, 4, 1.5, 0}, {2, 3, 4, 5, 1, 0.5}},
      {"ds", {1, 1, 1, 1, 0.2, 0.5}, {0, 0, 0, 0, -1.5, 0.7}, {1, 1, 1, 1, -1, 1}},
      {"ds", {1, 1, 1, 1, 0.2, 0.5}, {0, 0, 0, 0, 0, -0.7}, {1, 1, 1, 1, 0.2, 0}},
      {"eucm", {1, 1, 1, 1, 0.5, 1}, {0, 0, 0, 0, 0.7, -4}, {1, 1, 1, 1, 1, 1e-5}},
      {"eucm", {1, 1, 1, 1, 0.5, 1}, {0, 0, 0, 0, -0.7, 0.5}, {1, 1, 1, 1, 0, 1.5}},
      {"ucm", {1, 1, 1, 1, 0.5}, {0, 0, 0, 0, 0.6}, {1, 1, 1, 1, 1}},
      {"ucm", {1, 1, 1, 1, 0.5}, {0, 0, 0, 0, nan}, {1, 1, 1, 1, nan}},
      {"kb4", {1, 1, 1, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 5, -5, 7, -7}, {1, 1, 1, 1, 5, -5, 7, -7}},
      {"pinhole", {1, 2, 3, 4}, {-1, -2, -3, -4}, {0, 0, 0, 0}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const auto toVector = [](const std::vector<double> &v) {
      // Copies the mapped values into a vector of its own.
      return VectorXd(Eigen::Map<const VectorXd>(v.data(), v.size()));
    };
    CameraVariant camera =
        CameraVariant::fromParameters(cameraModelFromName(row.name).modelIndex(), toVector(row.start));
    camera.applyIncrement(toVector(row.inc));
    const VectorXd param = camera.parameterVector();
    for (size_t i = 0; i < row.expected.size(); ++i) {
      // NaN compares unequal to itself, so it needs its own check.
      if (std::isnan(row.expected[i])) {
        EXPECT_TRUE(std::isnan(param[i]));
      } else {
        EXPECT_DOUBLE_EQ(param[i], row.expected[i]) << i;
      }
    }
  }
}

TEST(CameraVariant, Radtan8IncrementRefreshesRpmax) {
  VectorXd param = VectorXd::Zero(12);
  param.head<4>() << 400, 400, 300, 200;
  param[4] = -0.3;
  // The bound 0.123 is stored as given and does not match the distortion, so a refresh can be told
  // from a kept value.
  CameraVariant camera(calibcore::PinholeRadtan8Camera<double>(param, 0.123));
  EXPECT_EQ(std::get<6>(camera.model).getRpmax(), 0.123);
  // Even an increment of zeros triggers the refresh.
  camera.applyIncrement(VectorXd::Zero(12));
  const double refreshed = std::get<6>(camera.model).getRpmax();
  EXPECT_EQ(refreshed, std::get<6>(camera.model).computeRpmax());
  // For r (1 - 0.3 r^2) the growth ends at r^2 = 1 / 0.9, and 0.85 times that radius is about
  // 0.90.
  EXPECT_GT(refreshed, 0.5);
  // The refresh follows the parameters: without distortion there is no bound.
  VectorXd inc = VectorXd::Zero(12);
  // Brings the coefficient from -0.3 back to 0.
  inc[4] = 0.3;
  camera.applyIncrement(inc);
  EXPECT_EQ(std::get<6>(camera.model).getRpmax(), 0.0);
  EXPECT_EQ(camera.parameterVector().size(), 12);
}

// An increment of the wrong length is refused instead of being read past its
// end.
TEST(CameraVariant, IncrementOfTheWrongLengthIsAToolError) {
  for (const auto &c : calibcore_test::modelCases()) {
    SCOPED_TRACE(c.name);
    CameraVariant camera = calibcore_test::makeCamera(c);
    const VectorXd before = camera.parameterVector();
    // Tries an empty increment, one that is a value short and one that is a value long.
    for (const int size : {0, camera.parameterCount() - 1, camera.parameterCount() + 1}) {
      EXPECT_EQ(toolErrorOf([&] { camera.applyIncrement(VectorXd::Ones(size)); }),
                "Quorvex Camera increment of " + std::to_string(size) +
                    " values does not match the " + std::to_string(camera.parameterCount()) +
                    " parameters of model " + c.name + ".");
    }
    // The refused increments must not have changed a single parameter.
    EXPECT_EQ(camera.parameterVector(), before);
  }
  EXPECT_EQ(toolErrorOf([] { CameraVariant::fromParameters(2, VectorXd::Ones(6)); }),
            "Quorvex Camera model kb4 takes 8 parameters, got 6.");
  // The models are numbered 0 to 6, so 7 is the first invalid index.
  EXPECT_EQ(toolErrorOf([] { CameraVariant::fromParameters(7, VectorXd::Ones(4)); }),
            "Quorvex Invalid camera model index 7.");
}

// Changing a copy must leave its source alone, while the count of optimised parameters travels
// with the copy.
TEST(CameraVariant, CopiesAreIndependent) {
  CameraVariant a = calibcore_test::makeCamera(calibcore_test::modelCases()[3]);
  a.optimized_param_count = 7;
  CameraVariant b = a;
  b.applyIncrement(VectorXd::Ones(22));
  EXPECT_EQ(b.optimized_param_count, 7);
  // Compares with a fresh fixture, not with a value read from the camera before the change.
  EXPECT_EQ(a.parameterVector(), calibcore_test::modelCases()[3].param);
  EXPECT_NE(b.parameterVector(), a.parameterVector());
}

TEST(CameraUnprojection, Edges) {
  Vector3d bearing;
  // Pinhole: the principal point looks along the axis.
  const CameraVariant pinhole = CameraVariant::fromParameters(5, Eigen::Vector4d(500, 500, 320, 240));
  EXPECT_TRUE(pinhole.unproject(Vector2d(320, 240), bearing));
  EXPECT_EQ(bearing, Vector3d(0, 0, 1));

  // kb4: within 1e-5 (normalised) of the centre the bearing is not normalised.
  VectorXd kb4(8);
  kb4 << 500, 500, 320, 240, 0.1, 0.01, 0, 0;
  const CameraVariant fisheye = CameraVariant::fromParameters(2, kb4);
  // The pixel is (8e-6, 4e-6) from the centre in normalised units, a radius of 8.9e-6 and thus
  // just below the threshold.
  EXPECT_TRUE(fisheye.unproject(Vector2d(320.004, 240.002), bearing));
  EXPECT_NEAR(bearing[0], 0.004 / 500, 1e-15);
  EXPECT_NEAR(bearing[1], 0.002 / 500, 1e-15);
  // The third component is exactly 1, so the vector is slightly longer than unit length.
  EXPECT_EQ(bearing[2], 1.0);

  // Unified models with alpha <= 0.5 are valid everywhere.
  VectorXd ucm(5), eucm(6);
  // The bound on r^2 is 1 / (2 alpha - 1), which exists only for alpha above 0.5; the value 0.5
  // itself is the edge case.
  ucm << 500, 500, 320, 240, 0.5;
  eucm << 500, 500, 320, 240, 0.4, 2.0;
  for (const CameraVariant &camera :
       {CameraVariant::fromParameters(4, ucm), CameraVariant::fromParameters(0, eucm)}) {
    // The pixels far outside an image check that large radii neither fail nor overflow.
    for (const Vector2d &pixel : {Vector2d(320, 240), Vector2d(-1e4, 3e4), Vector2d(1e6, 1e6)}) {
      EXPECT_TRUE(camera.unproject(pixel, bearing)) << camera.modelName();
      EXPECT_TRUE(bearing.allFinite());
    }
  }

  // Radial-tangential: rpmax bounds the undistorted radius.
  VectorXd radtan = VectorXd::Zero(12);
  radtan.head<4>() << 500, 500, 320, 240;
  // The second argument sets the bound directly: 0 switches it off, and 0.5 limits the radius
  // although there is no distortion.
  const CameraVariant unbounded(calibcore::PinholeRadtan8Camera<double>(radtan, 0));
  const CameraVariant bounded(calibcore::PinholeRadtan8Camera<double>(radtan, 0.5));
  // Its normalised radius is 0.6, beyond the bound of 0.5; the pixel at 0.4 further down is within
  // it.
  const Vector2d radius06(320 + 0.6 * 500, 240);
  EXPECT_TRUE(unbounded.unproject(radius06, bearing));
  EXPECT_TRUE(unbounded.unproject(Vector2d(1e5, -1e5), bearing));
  EXPECT_FALSE(bounded.unproject(radius06, bearing));
  EXPECT_TRUE(bounded.unproject(Vector2d(320 + 0.4 * 500, 240), bearing));
  // Without distortion it is the pinhole unprojection, and there is no bound.
  Vector3d pinholeBearing;
  for (const Vector2d &pixel : {Vector2d(10, 20), Vector2d(700, 400)}) {
    unbounded.unproject(pixel, bearing);
    pinhole.unproject(pixel, pinholeBearing);
    EXPECT_LT((bearing - pinholeBearing).norm(), 1e-15);
  }
  // Without distortion the radius never stops growing, and this is reported as 0.
  EXPECT_EQ(std::get<6>(unbounded.model).computeRpmax(), 0.0);
}

TEST(CameraUnprojection, Kb18FailsOutsideTheFrontHemisphere) {
  VectorXd param = VectorXd::Zero(22);
  param.head<4>() << 300, 300, 320, 240;
  const CameraVariant camera = CameraVariant::fromParameters(3, param);
  Vector3d bearing;
  // Without distortion the model is equidistant: the normalised radius is
  // the angle of incidence.
  EXPECT_TRUE(camera.unproject(Vector2d(320 + 300 * 0.9, 240), bearing));
  // The third component of a unit bearing is the cosine of its angle from the axis.
  EXPECT_NEAR(std::acos(bearing[2]), 0.9, 1e-9);
  EXPECT_NEAR(bearing.norm(), 1.0, 1e-12);
  // The iteration starts at the normalised pixel itself, which must lie in
  // the unit disc.
  EXPECT_FALSE(camera.unproject(Vector2d(320 + 300 * 1.2, 240), bearing));
  // This pixel is far outside the disc, with a normalised radius of 3 * sqrt(2) = 4.24.
  EXPECT_FALSE(camera.unproject(Vector2d(320 + 300 * 3.0, 240 + 300 * 3.0), bearing));

  // The distortion's own Jacobian against central differences.
  const auto kb18 = calibcore_test::makeCamera(calibcore_test::modelCases()[3]);
  // The distortion function belongs to the concrete model, which is alternative 3 of the variant.
  const calibcore::KannalaBrandtCamera18<double> &model = std::get<3>(kb18.model);
  // The squared radius is 0.09 + 0.16 = 0.25, well inside the unit disc, so the shifted points
  // stay inside too.
  const Vector2d xy(0.3, -0.4);
  Vector2d distorted;
  Eigen::Matrix2d jacobian;
  ASSERT_TRUE(model.distort(xy, distorted, jacobian));
  for (int k = 0; k < 2; ++k) {
    Vector2d plus = xy, minus = xy, dp, dm;
    Eigen::Matrix2d unused;
    plus[k] += 1e-6;
    minus[k] -= 1e-6;
    model.distort(plus, dp, unused);
    model.distort(minus, dm, unused);
    // The two points are 2e-6 apart, hence the divisor.
    EXPECT_LT((jacobian.col(k) - (dp - dm) / 2e-6).norm(), 1e-8);
  }
  // The squared radius is 0.64 + 0.49 = 1.13, outside the unit disc, so the distortion must refuse
  // it.
  EXPECT_FALSE(model.distort(Vector2d(0.8, 0.7), distorted, jacobian));
}

// The unified model's image circle bounds the normalised radius r^2 by
// 1/(2 alpha - 1); a pixel beyond it has no bearing and is invalid, also where
// the radius scaled by (1 - alpha) is still inside that bound.
TEST(CameraUnprojection, UnifiedImageCircle) {
  VectorXd param(5);
  param << 500, 500, 320, 240, 0.8;
  const CameraVariant camera = CameraVariant::fromParameters(4, param);
  // For alpha = 0.8 this is sqrt(1 / 0.6) = 1.291.
  const double bound = std::sqrt(1 / (2 * 0.8 - 1));
  Vector3d bearing;
  // The pixels at 0.999 and 1.001 times the bound enclose the circle closely from both sides.
  EXPECT_TRUE(camera.unproject(Vector2d(320 + 500 * 0.999 * bound, 240), bearing));
  EXPECT_TRUE(bearing.allFinite());
  Vector2d proj;
  // Projecting the bearing again must return to the pixel, so a bearing that is finite but wrong
  // would show.
  EXPECT_TRUE(camera.project(Vector4d(bearing[0], bearing[1], bearing[2], 1), proj));
  EXPECT_NEAR(proj[0], 320 + 500 * 0.999 * bound, 1e-6);
  EXPECT_FALSE(camera.unproject(Vector2d(320 + 500 * 1.001 * bound, 240), bearing));
  // Scaled by 1 - alpha = 0.2 the radius 2.0 becomes 0.4, which is inside the bound, yet the pixel
  // itself lies outside the circle.
  EXPECT_FALSE(camera.unproject(Vector2d(320 + 500 * 2.0, 240), bearing));
  // The forward projection agrees: the last valid direction lands on the circle.
  const double w = (1 - 0.8) / 0.8;
  // Stays just above the limit, because z = -w itself is not valid.
  const double z = -w + 1e-9;
  EXPECT_TRUE(camera.project(Vector4d(std::sqrt(1 - z * z), 0, z, 1), proj));
  // At the limit the radius is sqrt(1 - 0.0625) / (0.8 - 0.2 * 0.25) = 0.968 / 0.75 = 1.291, the
  // same circle as for the unprojection.
  EXPECT_NEAR((proj[0] - 320) / 500, bound, 1e-6);
}

TEST(CameraModels, Kb4ThetaFromRadiusTakesThreeNewtonSteps) {
  VectorXd param(8);
  param << 500, 500, 320, 240, 0, 0, 0, 0;
  const calibcore::KannalaBrandtCamera4<double> equidistant(param);
  // With zero coefficients the start value theta = r is already the solution, so the steps do not
  // move it.
  EXPECT_EQ(equidistant.thetaFromRadius(0.7), 0.7);

  // Strong distortion: three steps from theta = r, no more.
  param.tail<4>() << -0.3, 0.05, 0.01, -0.002;
  const calibcore::KannalaBrandtCamera4<double> strong(param);
  // The distorted radius as an odd polynomial of the angle, written out here independently of the
  // model.
  const auto d = [&](double t) {
    const double t2 = t * t;
    return t * (1 + t2 * (-0.3 + t2 * (0.05 + t2 * (0.01 + t2 * -0.002))));
  };
  // Its derivative: the coefficients are multiplied by 3, 5, 7 and 9, so -0.3 becomes -0.9 and
  // 0.05 becomes 0.25.
  const auto dd = [&](double t) {
    const double t2 = t * t;
    return 1 + t2 * (-0.9 + t2 * (0.25 + t2 * (0.07 + t2 * 9 * -0.002)));
  };
  const double r = 1.0;
  double theta = r;
  // Repeats the three steps by hand, from the same start value.
  for (int i = 0; i < 3; ++i) theta += (r - d(theta)) / dd(theta);
  EXPECT_DOUBLE_EQ(strong.thetaFromRadius(r), theta);
  const double fourth = theta + (r - d(theta)) / dd(theta);
  // A fourth step would still change the result, so a model that iterated further would fail here.
  EXPECT_NE(strong.thetaFromRadius(r), fourth);
  // Mild distortion converges within the three steps.
  EXPECT_NEAR(d(strong.thetaFromRadius(0.2)), 0.2, 1e-12);
}

TEST(CameraModels, Radtan8ValidityRadius) {
  // Barrel distortion r (1 - 0.5 r^2) stops growing at r^2 = 2/3; the radius
  // is 0.85 times the point where the ascent levels off.
  VectorXd param = VectorXd::Zero(12);
  param.head<4>() << 500, 500, 320, 240;
  param[4] = -0.5;
  const calibcore::PinholeRadtan8Camera<double> camera(param);
  // Without a second argument the constructor computes the bound itself.
  EXPECT_EQ(camera.getRpmax(), camera.computeRpmax());
  // The derivative 1 - 1.5 r^2 is zero at r = 0.816, and 0.85 times that is 0.694. The tolerance
  // allows for a point that is found only roughly.
  EXPECT_NEAR(camera.getRpmax(), 0.85 * std::sqrt(2.0 / 3.0), 0.02);
  // A stored value other than -1 is kept; computeRpmax ignores it.
  const calibcore::PinholeRadtan8Camera<double> kept(param, 0.25);
  EXPECT_EQ(kept.getRpmax(), 0.25);
  // Both cameras have the same distortion, so the computed bound is the same whatever was stored.
  EXPECT_EQ(kept.computeRpmax(), camera.getRpmax());
}

}  // namespace

}  // namespace camera_variant_test
