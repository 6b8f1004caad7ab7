// Wrapped SLAM camera models over the real EuRoC cam0 calibration.
#include <memory>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/camera/camera_models.hpp"
#include "support/test_support.hpp"
#include "tracker/euroc_stereo.hpp"

namespace {

using Model = slam::Camera::Model;

std::shared_ptr<const tracker::Camera> eurocCamera(const std::string &dir) {
  const euroc_test::EurocCamera cam0 = euroc_test::readCamera(dir, 0);
  return tracker::Camera::create(cam0.definition, cam0.width, cam0.height);
}

TEST(WrappedModel, FollowsTheTrackerCameraOnTheEurocCalibration) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const auto camera = eurocCamera(dir);
  odometry::ParametersSlam parameters;
  for (int type : {0, 1, 2}) {
    parameters.keyframeCameraModel = type;
    const auto model = Model::fromTrackerCamera(parameters, camera);
    ASSERT_EQ(model->modelType(), type);
    const std::vector<double> identity[3] = {{}, {1, 1, 0, 0}, {1, 0, 0}};
    ASSERT_EQ(model->parameterCount(), static_cast<int>(identity[type].size()));
    for (int i = 0; i < model->parameterCount(); ++i) {
      EXPECT_EQ(model->parameters()[i], identity[type][i]);
    }
    EXPECT_EQ(model->pixelScale(Eigen::Vector2f(100, 100)), Eigen::Matrix2f::Identity());

    for (const Eigen::Vector2d &normalized :
         {Eigen::Vector2d(0, 0), Eigen::Vector2d(0.3, -0.2), Eigen::Vector2d(-0.6, 0.4)}) {
      // Identity parameters: projection returns the normalised point.
      Eigen::Vector2d modelPoint;
      ASSERT_TRUE(model->project(normalized, modelPoint));
      EXPECT_TRUE(modelPoint.isApprox(normalized)) << type;
      Eigen::Vector2f pixel;
      // The model point is handed over as floats; the tracker sees that ray.
      const Eigen::Vector2f handed = modelPoint.cast<float>();
      ASSERT_TRUE(model->modelToPixel(handed, pixel));
      Eigen::Vector2d expected;
      ASSERT_TRUE(camera->rayToPixel(
          Eigen::Vector3d(double(handed.x()), double(handed.y()), 1.0).normalized(), expected));
      EXPECT_EQ(pixel, expected.cast<float>());
      // And back through the tracker camera's unprojection.
      Eigen::Vector2f back;
      ASSERT_TRUE(model->pixelToModel(pixel, back));
      EXPECT_NEAR((back.cast<double>() - normalized).norm(), 0.0, 1e-4) << type;
      Eigen::Vector3d bearing;
      ASSERT_TRUE(model->pixelToBearing(pixel, bearing));
      EXPECT_NEAR(bearing.norm(), 1.0, 1e-12);
    }
  }
  parameters.keyframeCameraModel = 3;
  EXPECT_EQ(quorvex_test::errorOf([&] { Model::fromTrackerCamera(parameters, camera); }),
            "Quorvex error: not supported");
}

TEST(WrappedModel, CopyIsAnIndependentPlainModel) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  std::shared_ptr<const tracker::Camera> camera = eurocCamera(dir);
  slam::Camera wrapped;
  wrapped.id = 4;
  wrapped.model = Model::createWrapped(2, camera);
  wrapped.model->parameters()[1] = 0.05;
  EXPECT_EQ(camera.use_count(), 2);

  slam::Camera copy;
  wrapped.copyTo(copy);
  EXPECT_EQ(copy.id, 4);
  EXPECT_NE(dynamic_cast<slam::BALModel *>(copy.model.get()), nullptr);
  EXPECT_EQ(dynamic_cast<slam::WrappedModel<slam::NormalizedBALModel> *>(copy.model.get()),
            nullptr);
  EXPECT_EQ(copy.model->modelType(), 2);
  EXPECT_EQ(copy.model->parameters()[0], 1.0);
  EXPECT_EQ(copy.model->parameters()[1], 0.05);
  // The copy holds no tracker camera, and the two models change apart.
  EXPECT_EQ(camera.use_count(), 2);
  copy.model->parameters()[0] = 3.0;
  EXPECT_EQ(wrapped.model->parameters()[0], 1.0);
  Eigen::Vector2f pixel;
  ASSERT_TRUE(copy.model->modelToPixel(Eigen::Vector2f(5, 6), pixel));
  EXPECT_EQ(pixel, Eigen::Vector2f(5, 6));
  EXPECT_TRUE(wrapped.model->hasTrackerCamera());
  EXPECT_FALSE(copy.model->hasTrackerCamera());

  // Wrapped again: the copy's type and values over the tracker camera.
  auto rewrapped = Model::createWrapped(*copy.model, camera);
  EXPECT_TRUE(rewrapped->hasTrackerCamera());
  EXPECT_EQ(rewrapped->modelType(), 2);
  EXPECT_EQ(rewrapped->parameters()[0], 3.0);
  EXPECT_EQ(rewrapped->parameters()[1], 0.05);
  Eigen::Vector2f expected;
  ASSERT_TRUE(wrapped.model->modelToPixel(Eigen::Vector2f(0.1f, -0.2f), expected));
  ASSERT_TRUE(rewrapped->modelToPixel(Eigen::Vector2f(0.1f, -0.2f), pixel));
  EXPECT_EQ(pixel, expected);
  EXPECT_EQ(camera.use_count(), 3);

  wrapped.model.reset();
  rewrapped.reset();
  EXPECT_EQ(camera.use_count(), 1);
}

TEST(WrappedModel, ApproximatePinholeOfTheEurocCamera) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const euroc_test::EurocCamera cam0 = euroc_test::readCamera(dir, 0);
  const auto camera = eurocCamera(dir);
  const auto model = Model::createWrapped(1, camera);
  const Eigen::Vector2f a = model->approximatePinhole(cam0.width, cam0.height);
  // The principal coordinate of a normalised model is 0; the top-centre pixel
  // lies at the tracker camera's undistorted y of that pixel, so the scale is
  // (height / 2) / -y: near (height / 2) fy / cy, less the barrel distortion.
  EXPECT_EQ(a.x(), 0.0f);
  Eigen::Vector2d top;
  ASSERT_TRUE(camera->pixelToNormalized(Eigen::Vector2d(cam0.width / 2, 0), top));
  EXPECT_NEAR(a.y(), 0.5 * cam0.height / -static_cast<float>(top.y()), 1e-3);
  const double undistorted =
      0.5 * cam0.height * cam0.definition.focalLengthY / cam0.definition.principalPointY;
  EXPECT_LT(a.y(), undistorted);
  EXPECT_GT(a.y(), 0.8 * undistorted);
}

}  // namespace
