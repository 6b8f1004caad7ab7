// The plain SLAM camera models: projection and its Jacobians against central
// differences, unprojection, the helpers and the refusals.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/camera/camera_models.hpp"
#include "support/test_support.hpp"

namespace {

using Model = slam::Camera::Model;

// The type is the number given to Model::create, and the parameter count has to fit it. The name
// becomes part of the test name, so it may hold only letters, digits and underscores.
struct ModelCase {
  std::string name;
  int type;
  std::vector<double> parameters;
};

// Found by GoogleTest through the argument's namespace; without it a failing case would be printed
// as raw bytes.
void PrintTo(const ModelCase &c, std::ostream *os) { *os << c.name; }

class CameraModelJacobians : public ::testing::TestWithParam<ModelCase> {};

// Compares each analytic column with (f(x + h) - f(x - h)) / 2h. For pixel values near 500,
// rounding adds about 1e-7 to the quotient at this h, far below the tolerance, which is absolute
// for small derivatives and relative for large ones.
TEST_P(CameraModelJacobians, MatchCentralDifferences) {
  const ModelCase &c = GetParam();
  const auto model =
      Model::create(c.type, c.parameters.data(), static_cast<int>(c.parameters.size()));
  const int n = model->parameterCount();
  // Guards the loops below, which use n to index the case's own parameters.
  ASSERT_EQ(n, static_cast<int>(c.parameters.size()));
  const double h = 1e-6;
  for (const Eigen::Vector2d &point : {Eigen::Vector2d(0, 0), Eigen::Vector2d(0.3, -0.2),
                                       Eigen::Vector2d(-0.6, 0.45), Eigen::Vector2d(1e-3, 0.8)}) {
    Eigen::Vector2d out;
    double pointJacobian[4];
    // Two entries for each parameter, sized for the largest model.
    double parameterJacobian[2 * Model::MAX_PARAMETERS];
    ASSERT_TRUE(model->project(point, out, nullptr, pointJacobian, parameterJacobian));
    for (int j = 0; j < 2; ++j) {
      Eigen::Vector2d plus, minus;
      model->project(point + h * Eigen::Vector2d::Unit(j), plus);
      model->project(point - h * Eigen::Vector2d::Unit(j), minus);
      const Eigen::Vector2d numeric = (plus - minus) / (2 * h);
      // The Jacobians are stored column by column: entries 2j and 2j + 1 are the change of x and y
      // with input j. For the pinhole case the point Jacobian is 450, 0, 0, 460.
      EXPECT_NEAR(pointJacobian[2 * j], numeric.x(), 1e-5 * (1 + std::abs(numeric.x())))
          << "point " << point.transpose() << " column " << j;
      EXPECT_NEAR(pointJacobian[2 * j + 1], numeric.y(), 1e-5 * (1 + std::abs(numeric.y())));
    }
    for (int p = 0; p < n; ++p) {
      std::vector<double> shifted = c.parameters;
      shifted[p] += h;
      Eigen::Vector2d plus, minus;
      model->project(point, plus, shifted.data());
      // The value stands at +h, so going to -h takes two steps.
      shifted[p] -= 2 * h;
      model->project(point, minus, shifted.data());
      const Eigen::Vector2d numeric = (plus - minus) / (2 * h);
      EXPECT_NEAR(parameterJacobian[2 * p], numeric.x(), 1e-5 * (1 + std::abs(numeric.x())))
          << "point " << point.transpose() << " parameter " << p;
      EXPECT_NEAR(parameterJacobian[2 * p + 1], numeric.y(), 1e-5 * (1 + std::abs(numeric.y())));
    }
    // Given parameters replace the model's own; the own ones are untouched.
    if (n > 0) {
      std::vector<double> doubled = c.parameters;
      for (double &v : doubled) v *= 2;
      Eigen::Vector2d withOwn, withGiven;
      model->project(point, withOwn);
      model->project(point, withGiven, doubled.data());
      EXPECT_EQ(model->parameters()[0], c.parameters[0]);
      // At the origin the type 2 model projects to (0, 0) whatever its parameters, so the results
      // can differ only away from it.
      if (point.norm() > 0) {
        EXPECT_NE(withOwn, withGiven);
      }
    }
  }
}

// The Normalized case has no parameters, so only its point Jacobian is checked.
INSTANTIATE_TEST_SUITE_P(Kinds, CameraModelJacobians,
                         ::testing::Values(ModelCase{"Normalized", 0, {}},
                                           ModelCase{"Pinhole", 1, {450.0, 460.0, 320.0, 240.0}},
                                           ModelCase{"Bal", 2, {500.0, -0.2, 0.05}},
                                           ModelCase{"BalStrong", 2, {300.0, 0.4, -0.3}}),
                         [](const auto &info) { return info.param.name; });

// Pinhole parameters are two focal lengths, then the principal point: 450 * 0.1 + 320 = 365 and
// 460 * -0.2 + 240 = 148.
TEST(CameraModel, ProjectionValues) {
  const double pinhole[4] = {450, 460, 320, 240};
  const auto p = Model::create(1, pinhole, 4);
  Eigen::Vector2d out;
  p->project(Eigen::Vector2d(0.1, -0.2), out);
  EXPECT_TRUE(out.isApprox(Eigen::Vector2d(365, 148)));
  Eigen::Vector2d back;
  ASSERT_TRUE(p->unproject(Eigen::Vector2f(320, 240), back));
  EXPECT_EQ(back, Eigen::Vector2d::Zero());
  ASSERT_TRUE(p->unproject(Eigen::Vector2f(365, 148), back));
  EXPECT_TRUE(back.isApprox(Eigen::Vector2d(0.1, -0.2), 1e-6));

  const double bal[3] = {500, 0.1, 0.01};
  const auto b = Model::create(2, bal, 3);
  const double x = 0.3, y = 0.4, r2 = 0.25;
  b->project(Eigen::Vector2d(x, y), out);
  // 1 + 0.025 + 0.000625 = 1.025625, which puts the point at (153.84375, 205.125).
  const double d = 1 + 0.1 * r2 + 0.01 * r2 * r2;
  EXPECT_TRUE(out.isApprox(Eigen::Vector2d(500 * d * x, 500 * d * y)));

  const auto n = Model::create(0, nullptr, 0);
  // Without parameters there is no array at all, so callers have to check the count before
  // reading.
  EXPECT_EQ(n->parameters(), nullptr);
  n->project(Eigen::Vector2d(0.25, -0.5), out);
  EXPECT_EQ(out, Eigen::Vector2d(0.25, -0.5));
  ASSERT_TRUE(n->unproject(Eigen::Vector2f(0.25f, -0.5f), back));
  // Exact comparison works because 0.25 and -0.5 have exact float values.
  EXPECT_EQ(back, Eigen::Vector2d(0.25, -0.5));
  EXPECT_EQ(n->pixelScale(Eigen::Vector2f(1, 1)), Eigen::Matrix2f::Identity());
}

// The points stay where the distorted radius still grows with the true one, so the inverse is
// unique. For k1 = -0.2 and k2 = 0.05 the slope 1 + 3 k1 r^2 + 5 k2 r^4 is still about 0.77 at the
// farthest point, where r^2 = 0.49. Pixels are handed over as floats, which the tolerance has to
// allow for.
TEST(CameraModel, BalUnprojectInvertsProject) {
  for (const std::vector<double> &parameters :
       {std::vector<double>{500, -0.2, 0.05}, std::vector<double>{300, 0.1, 0.02},
        std::vector<double>{800, 0.0, 0.0}}) {
    const auto model = Model::create(2, parameters.data(), 3);
    for (const Eigen::Vector2d &q : {Eigen::Vector2d(0, 0), Eigen::Vector2d(0.2, -0.1),
                                     Eigen::Vector2d(-0.5, 0.4), Eigen::Vector2d(0.01, 0.7)}) {
      Eigen::Vector2d projected, back;
      model->project(q, projected);
      ASSERT_TRUE(model->unproject(projected.cast<float>(), back)) << q.transpose();
      EXPECT_NEAR((back - q).norm(), 0.0, 1e-4) << q.transpose() << " k1 " << parameters[1];
    }
  }
  // Without distortion one step gives (u / f, v / f).
  const double plain[3] = {250, 0, 0};
  Eigen::Vector2d back;
  ASSERT_TRUE(Model::create(2, plain, 3)->unproject(Eigen::Vector2f(50, -25), back));
  EXPECT_TRUE(back.isApprox(Eigen::Vector2d(0.2, -0.1), 1e-7));
}

// Points that cannot be converted are reported by the return value, not by an exception.
TEST(CameraModel, DegenerateCasesGiveFalse) {
  Eigen::Vector2d normalized;
  const double zeroFx[4] = {0, 400, 320, 240};
  EXPECT_FALSE(Model::create(1, zeroFx, 4)->unproject(Eigen::Vector2f(1, 1), normalized));
  // A focal length need not be exactly zero to be refused.
  const double zeroF[3] = {1e-7, 0.1, 0.0};
  EXPECT_FALSE(Model::create(2, zeroF, 3)->unproject(Eigen::Vector2f(1, 1), normalized));
  // d/de of e (1 + k1 e^2) vanishes at e^2 = -1 / (3 k1): 1 - e^2 = 0 for k1 = -1/3.
  const double flat[3] = {1, -1.0 / 3.0, 0};
  // With focal length 1 this pixel lies at radius 1, exactly where the slope is zero and a Newton
  // step would divide by it.
  EXPECT_FALSE(Model::create(2, flat, 3)->unproject(Eigen::Vector2f(1, 0), normalized));
  // A radius beyond the distortion curve's maximum never converges.
  const double folding[3] = {1, -0.5, 0};
  EXPECT_FALSE(Model::create(2, folding, 3)->unproject(Eigen::Vector2f(2, 0), normalized));

  const double pinhole[4] = {400, 400, 320, 240};
  const auto model = Model::create(1, pinhole, 4);
  Eigen::Vector2f modelPoint;
  // A direction almost in the image plane is refused just like one behind the camera.
  EXPECT_FALSE(model->bearingToModel(Eigen::Vector3d(0, 0, 1e-7), modelPoint));
  EXPECT_FALSE(model->bearingToModel(Eigen::Vector3d(0, 0, -1), modelPoint));
  ASSERT_TRUE(model->bearingToModel(Eigen::Vector3d(0, 0, 1), modelPoint));
  EXPECT_EQ(modelPoint, Eigen::Vector2f(320, 240));
  const double bal[3] = {400, 0.1, 0};
  ASSERT_TRUE(Model::create(2, bal, 3)->bearingToModel(Eigen::Vector3d(0, 0, 1), modelPoint));
  // This model has no principal point, so the optical axis lands at (0, 0).
  EXPECT_EQ(modelPoint, Eigen::Vector2f(0, 0));
}

struct FactoryCase {
  std::string name;
  std::function<void()> call;
  // "x:" for the internal consistency error, else the message's text.
  std::string error;
};

void PrintTo(const FactoryCase &c, std::ostream *os) { *os << c.name; }

class CameraModelFactory : public ::testing::TestWithParam<FactoryCase> {};

// Only the start of the message is compared, so an "x:" case accepts any internal consistency
// error, whatever text follows.
TEST_P(CameraModelFactory, Refuses) {
  const std::string error = quorvex_test::errorOf(GetParam().call);
  EXPECT_THAT(error, testing::StartsWith("Quorvex error: " + GetParam().error)) << error;
}

// At namespace scope so that the lambdas below can read it without a capture. The count passed
// along, not the array's size, decides how many values a model gets.
const double FOUR[4] = {1, 2, 3, 4};

INSTANTIATE_TEST_SUITE_P(
    Cases, CameraModelFactory,
    ::testing::Values(
        FactoryCase{"PinholeWithThree", [] { Model::create(1, FOUR, 3); }, "x:"},
        FactoryCase{"BalWithFour", [] { Model::create(2, FOUR, 4); }, "x:"},
        FactoryCase{"NormalizedWithOne", [] { Model::create(0, FOUR, 1); }, "x:"},
        FactoryCase{"TypeThree", [] { Model::create(3, FOUR, 0); }, "not implemented"},
        FactoryCase{"NegativeType", [] { Model::create(-1, nullptr, 0); }, "not implemented"},
        FactoryCase{"SetParametersCount", [] { Model::create(1, FOUR, 4)->setParameters(FOUR, 2); },
                    "x:"},
        FactoryCase{"WrappedTypeThree", [] { Model::createWrapped(3, nullptr); }, "not supported"},
        FactoryCase{"PlainNormalizedModelToPixel",
                    [] {
                      Eigen::Vector2f pixel;
                      // Type 0 refuses the conversions to and from pixels when it is plain,
                      // although its project and unproject work, as ProjectionValues shows.
                      Model::create(0, nullptr, 0)->modelToPixel(Eigen::Vector2f(0, 0), pixel);
                    },
                    "not implemented"},
        FactoryCase{"PlainNormalizedPixelToModel",
                    [] {
                      Eigen::Vector2f point;
                      Model::create(0, nullptr, 0)->pixelToModel(Eigen::Vector2f(0, 0), point);
                    },
                    "not implemented"},
        FactoryCase{"PlainNormalizedApproximatePinhole",
                    [] { Model::create(0, nullptr, 0)->approximatePinhole(640, 480); },
                    "not implemented"}),
    [](const auto &info) { return info.param.name; });

TEST(CameraModel, CreateMakesThePlainKinds) {
  // The temporary model lives until the end of this statement, which is long enough for the check.
  EXPECT_NE(dynamic_cast<slam::NormalizedModel *>(Model::create(0, nullptr, 0).get()), nullptr);
  const auto pinhole = Model::create(1, FOUR, 4);
  EXPECT_NE(dynamic_cast<slam::PinholeModel *>(pinhole.get()), nullptr);
  EXPECT_EQ(pinhole->modelType(), 1);
  EXPECT_EQ(std::vector<double>(pinhole->parameters(), pinhole->parameters() + 4),
            (std::vector<double>{1, 2, 3, 4}));
  const auto bal = Model::create(2, FOUR, 3);
  EXPECT_NE(dynamic_cast<slam::BALModel *>(bal.get()), nullptr);
  EXPECT_EQ(bal->parameterCount(), 3);
}

// The scale is captured at the first pixelScale call, not at creation: 400 is changed to 410
// before it, and 410 then stays although the parameter goes to 900. Both diagonal entries use the
// first focal length; the 420 of the second does not appear.
TEST(CameraModel, PixelScaleKeepsTheFirstFocalLength) {
  const double pinhole[4] = {400, 420, 320, 240};
  const auto model = Model::create(1, pinhole, 4);
  model->parameters()[0] = 410;
  EXPECT_EQ(model->pixelScale(Eigen::Vector2f(3, 4)),
            (Eigen::Matrix2f() << 410, 0, 0, 410).finished());
  model->parameters()[0] = 900;
  EXPECT_EQ(model->pixelScale(Eigen::Vector2f(100, 4)),
            (Eigen::Matrix2f() << 410, 0, 0, 410).finished());
  // A clone captures afresh.
  slam::Camera camera, copy;
  camera.model = Model::create(1, pinhole, 4);
  // Makes the source capture 400, so the 500 read from the copy below shows that the captured
  // value was not taken along.
  camera.model->pixelScale(Eigen::Vector2f(0, 0));
  camera.model->parameters()[0] = 500;
  camera.copyTo(copy);
  EXPECT_EQ(copy.model->pixelScale(Eigen::Vector2f(0, 0))(0, 0), 500.0f);
}

TEST(CameraModel, BearingsAndApproximatePinhole) {
  const double pinhole[4] = {400, 400, 320, 240};
  const auto model = Model::create(1, pinhole, 4);
  Eigen::Vector3d bearing;
  Eigen::Vector2f modelPoint;
  // (720 - 320) / 400 = 1, so the ray is (1, 0, 1) before it is normalised. For a plain model the
  // optional model point equals the pixel.
  ASSERT_TRUE(model->pixelToBearing(Eigen::Vector2f(720, 240), bearing, &modelPoint));
  EXPECT_EQ(modelPoint, Eigen::Vector2f(720, 240));
  EXPECT_TRUE(bearing.isApprox(Eigen::Vector3d(1, 0, 1).normalized()));
  Eigen::Vector2f pixel;
  // The bearing need not have unit length, as it is divided by its z.
  ASSERT_TRUE(model->bearingToPixel(Eigen::Vector3d(2, 0, 2), pixel));
  EXPECT_TRUE(pixel.isApprox(Eigen::Vector2f(720, 240)));
  ASSERT_TRUE(model->unprojectToBearing(Eigen::Vector2f(320, 640), bearing));
  EXPECT_TRUE(bearing.isApprox(Eigen::Vector3d(0, 1, 1).normalized()));
  const double zeroFx[4] = {0, 400, 320, 240};
  // A failed unprojection is passed on as false.
  EXPECT_FALSE(Model::create(1, zeroFx, 4)->pixelToBearing(Eigen::Vector2f(1, 1), bearing));

  // (cy, (height / 2) / cy) for a plain pinhole model.
  const Eigen::Vector2f approximation = model->approximatePinhole(641, 480);
  EXPECT_EQ(approximation, Eigen::Vector2f(240, 1));
  // With cy = 300 the scale is 240 / 300 = 0.8, while the centred cy = 240 above gives 1.
  const double tall[4] = {400, 400, 320, 300};
  EXPECT_EQ(Model::create(1, tall, 4)->approximatePinhole(640, 480), Eigen::Vector2f(300, 0.8f));
}

}  // namespace
