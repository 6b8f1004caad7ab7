// The coordinate transformer: map-frame poses from the odometry filter.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "odometry/ekf.hpp"
#include "odometry/output/pose_helpers.hpp"
#include "odometry/session/coordinate_transformer.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"

namespace coordinate_transformer_test {
namespace {

// Reorders to w first, the order the filter uses. Eigen's own coeffs() would put w last.
Eigen::Vector4d wxyz(const Eigen::Quaterniond &q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// A filter with one trail pose and a current pose that has moved on from it, so that mixing up the
// two poses shows in the tests.
struct Filter {
  odometry::Parameters parameters;
  std::unique_ptr<odometry::EKF> ekf;
  Filter() {
    // The trail length has to be set before create, which builds the filter from these parameters.
    parameters.odometry.cameraTrailLength = 4;
    ekf = odometry::EKF::create(parameters);
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, -0.4, 1).normalized()));
    ekf->initialize(Eigen::Vector3d(1, 2, 3), wxyz(q), Eigen::Vector3d(0.5, 0, 0), true, 0.1);
    ekf->setTime(0.0);
    // The trail pose is added before the prediction. At 0.5 m/s for 0.01 s the current position
    // then moves about 5 mm away from it.
    ekf->augmentTrail(-1);
    ekf->predict(0.01, Eigen::Vector3d(0.1, 0, 0), Eigen::Vector3d(0, 0, 9.819));
  }
};

// Rotation and offset are both non-trivial, so a wrong multiplication order or a missing inverse
// changes the result.
Eigen::Matrix4d imuToCamera() {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
  T.block<3, 1>(0, 3) = Eigen::Vector3d(0.05, -0.01, 0.02);
  return T;
}

TEST(CoordinateTransformer, IdentityTransformsKeepTheOdometryFrame) {
  Filter f;
  odometry::CoordinateTransformer transformer(f.parameters);
  // Trail poses need the camera extrinsic first.
  Eigen::Vector3d p;
  Eigen::Vector4d q;
  EXPECT_THAT(quorvex_test::errorOf([&] { transformer.trailPoseInMap(*f.ekf, 0, p, q); }),
              testing::StartsWith("Quorvex error: x:"));
  transformer.setFrameExtrinsic(imuToCamera());
  transformer.update(*f.ekf);
  EXPECT_LT((transformer.ekf().position() - f.ekf->position()).norm(), 1e-9);
  EXPECT_LT((transformer.ekf().velocity() - f.ekf->velocity()).norm(), 1e-9);
  // The absolute dot product is close to 1 for equal rotations whichever sign the quaternions
  // have.
  EXPECT_GT(std::abs(transformer.ekf().orientation().dot(f.ekf->orientation())), 1 - 1e-9);
  // update carries the trail over along with the current pose, so the transformer's own filter
  // holds one trail pose too.
  EXPECT_EQ(transformer.ekf().camPoseCount(), 1);
  transformer.trailPoseInMap(*f.ekf, 0, p, q);
  EXPECT_LT((p - f.ekf->trailPosition(0)).norm(), 1e-9);
  EXPECT_GT(std::abs(q.dot(f.ekf->trailOrientation(0))), 1 - 1e-9);
}

TEST(CoordinateTransformer, MapTransformMovesEveryCameraPose) {
  Filter f;
  odometry::CoordinateTransformer transformer(f.parameters);
  const Eigen::Matrix4d extrinsic = imuToCamera();
  transformer.setFrameExtrinsic(extrinsic);
  // A map frame turned and shifted against the odometry frame.
  Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
  M.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  M.block<3, 1>(0, 3) = Eigen::Vector3d(2, -1, 0.5);
  transformer.odometryToMap = M;
  // Mapping the identity returns odometryToMap exactly, which shows that the member can be set
  // directly and takes effect without an update.
  EXPECT_EQ(transformer.toMapFrame(Eigen::Matrix4d::Identity()), M);

  transformer.update(*f.ekf);
  // The camera's world-to-camera pose in the map frame is the odometry one
  // times odometryToMap, for the current pose and for trail poses alike.
  const Eigen::Matrix4d expected =
      odometry::worldToLocalMatrix(f.ekf->position(), f.ekf->orientation(), extrinsic) * M;
  // The expected matrix applies M first, then the odometry frame's world-to-camera transform.
  // Comparing matrices instead of quaternions also avoids the sign ambiguity.
  const Eigen::Matrix4d actual = odometry::worldToLocalMatrix(
      transformer.ekf().position(), transformer.ekf().orientation(), extrinsic);
  EXPECT_LT((actual - expected).norm(), 1e-9);
  Eigen::Vector3d p;
  Eigen::Vector4d q;
  // The source is the odometry filter, not the transformer's copy, which is already in the map
  // frame and would be transformed twice.
  transformer.trailPoseInMap(*f.ekf, 0, p, q);
  const Eigen::Matrix4d trailExpected =
      odometry::worldToLocalMatrix(f.ekf->trailPosition(0), f.ekf->trailOrientation(0), extrinsic) *
      M;
  EXPECT_LT((odometry::worldToLocalMatrix(p, q, extrinsic) - trailExpected).norm(), 1e-9);
  EXPECT_NEAR(q.norm(), 1.0, 1e-12);
}

}  // namespace
}  // namespace coordinate_transformer_test
