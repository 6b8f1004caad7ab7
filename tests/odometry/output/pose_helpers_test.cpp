// Pose matrices, the frequency estimate and the sample standard deviation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

#include "odometry/output/pose_helpers.hpp"
#include "odometry/output/rate_statistics.hpp"

namespace {

// The axis may have any non-zero length, as it is normalised here. The components are copied one
// by one because Eigen stores a quaternion's coefficients as x, y, z, w, while the helpers under
// test take w first.
Eigen::Vector4d unitQuaternion(double angle, const Eigen::Vector3d &axis) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis.normalized()));
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// q must have unit length: toRotationMatrix does not normalise, so another length would give a
// block that is not a rotation.
Eigen::Matrix4d rigid(const Eigen::Vector4d &q, const Eigen::Vector3d &t) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
  T.topRightCorner<3, 1>() = t;
  return T;
}

// Both signs are accepted, since converting a matrix back to a quaternion may return q or -q for
// the same rotation.
bool sameRotation(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
  return a.isApprox(b, 1e-12) || a.isApprox(-b, 1e-12);
}

TEST(PoseHelpers, PoseMatrixMapsImuToWorld) {
  // The IMU is turned +90 degrees about z: R(q) maps world into IMU, so the
  // IMU x axis points along world y.
  const Eigen::Vector4d q = unitQuaternion(-M_PI / 2, Eigen::Vector3d::UnitZ());
  const Eigen::Matrix4d M = odometry::poseMatrix(Eigen::Vector3d(1, 2, 3), q);
  // The IMU point (1, 0, 0) turns into (0, 1, 0) in world axes, and adding the position (1, 2, 3)
  // gives (1, 3, 3).
  EXPECT_TRUE((M * Eigen::Vector4d(1, 0, 0, 1)).isApprox(Eigen::Vector4d(1, 3, 3, 1)));
  EXPECT_EQ(M.row(3), Eigen::RowVector4d(0, 0, 0, 1));
}

TEST(PoseHelpers, WorldToLocalAndPoseFromMatricesInvertTheExtrinsicPose) {
  const Eigen::Vector3d p(0.5, -2, 7);
  const Eigen::Matrix4d T =
      rigid(unitQuaternion(0.3, Eigen::Vector3d(1, 2, 3)), Eigen::Vector3d(0.1, -0.05, 0.02));
  // An angle of 3.0 is close to a half turn, where w = cos(1.5) is only about 0.07 and the matrix
  // trace is negative, a harder case for recovering the quaternion.
  for (double angle : {0.0, 0.7, 3.0}) {
    const Eigen::Vector4d q = unitQuaternion(angle, Eigen::Vector3d(-1, 0.5, 2));
    SCOPED_TRACE(angle);
    EXPECT_TRUE(
        (odometry::poseMatrixWithExtrinsics(p, q, T) * odometry::worldToLocalMatrix(p, q, T))
            .isApprox(Eigen::Matrix4d::Identity(), 1e-12));
    // The round trip runs with no extrinsic offset and with a real one, because poseFromMatrices
    // has to remove B again to get back to the IMU pose.
    for (const Eigen::Matrix4d &B : {Eigen::Matrix4d(Eigen::Matrix4d::Identity()), T}) {
      Eigen::Vector3d position;
      Eigen::Vector4d orientation;
      odometry::poseFromMatrices(odometry::worldToLocalMatrix(p, q, B), B, position, orientation);
      EXPECT_TRUE(position.isApprox(p, 1e-12));
      EXPECT_TRUE(sameRotation(orientation, q)) << orientation.transpose();
    }
  }
  // The world-to-sensor transform takes the sensor origin to zero.
  const Eigen::Vector4d q = unitQuaternion(0.4, Eigen::Vector3d::UnitX());
  const Eigen::Matrix4d toCamera = odometry::worldToLocalMatrix(p, q, T);
  const Eigen::Vector4d cameraOrigin = odometry::poseMatrixWithExtrinsics(p, q, T).col(3);
  EXPECT_TRUE((toCamera * cameraOrigin).head<3>().isZero(1e-12));
}

TEST(PoseHelpers, ZeroQuaternionGivesTheIdentity) {
  const Eigen::Matrix4d T =
      rigid(unitQuaternion(0.3, Eigen::Vector3d::UnitY()), Eigen::Vector3d(1, 1, 1));
  // A zero quaternion has no rotation to convert, so the position and the extrinsic are ignored as
  // well and the result is exactly the identity.
  EXPECT_EQ(odometry::worldToLocalMatrix(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d::Zero(), T),
            Eigen::Matrix4d::Identity());
}

TEST(RateStatistics, EstimateFrequency) {
  odometry::TimeRing ring(5);
  EXPECT_EQ(odometry::estimateFrequency(ring), 0.0f);
  ring.push(0.0);
  EXPECT_EQ(odometry::estimateFrequency(ring), 0.0f);
  ring.push(0.1);
  ring.push(0.2);
  // Three times span two intervals: 2 / (0.2 - 0.0) = 10.
  EXPECT_NEAR(odometry::estimateFrequency(ring), 10.0f, 1e-4);
  // Seven pushes into a ring of five drop 0.0 and 0.1. The span is then 0.6 - 0.2 with four
  // intervals, which is again 10.
  for (double t : {0.3, 0.4, 0.5, 0.6}) ring.push(t);
  // Full: the oldest time (0.2) is at the next write position.
  EXPECT_EQ(ring.count(), 5u);
  EXPECT_EQ(ring.at(ring.nextPosition()), 0.2);
  EXPECT_NEAR(odometry::estimateFrequency(ring), 10.0f, 1e-4);

  odometry::TimeRing still(3);
  for (int i = 0; i < 4; ++i) still.push(1.0);
  // Equal times have a span of zero, which must give 0 instead of a division by zero. A negative
  // span, below, is handled the same way.
  EXPECT_EQ(odometry::estimateFrequency(still), 0.0f);
  odometry::TimeRing backwards(3);
  backwards.push(2.0);
  backwards.push(1.0);
  EXPECT_EQ(odometry::estimateFrequency(backwards), 0.0f);
}

TEST(RateStatistics, SampleStandardDeviation) {
  // The mean is 2.5 and the squared deviations add up to 5, divided by n - 1 = 3.
  EXPECT_DOUBLE_EQ(odometry::sampleStandardDeviation(std::vector<double>{1, 2, 3, 4}),
                   std::sqrt(5.0 / 3.0));
  // One value would make the divisor n - 1 zero, so the result is defined as 0, as it is for an
  // empty vector.
  EXPECT_EQ(odometry::sampleStandardDeviation(std::vector<double>{7}), 0);
  EXPECT_EQ(odometry::sampleStandardDeviation(std::vector<double>{}), 0);
  Eigen::VectorXd v(4);
  v << 1, 2, 3, 4;
  EXPECT_DOUBLE_EQ(odometry::sampleStandardDeviation(v), std::sqrt(5.0 / 3.0));
  // A matrix: the mean over all elements, the larger dimension minus 1.
  Eigen::MatrixXd m(2, 3);
  m << 1, 2, 3, 4, 5, 6;
  // The mean is 3.5 and the squared deviations add up to 17.5. The divisor is max(2, 3) - 1 = 2,
  // not the element count minus 1.
  EXPECT_DOUBLE_EQ(odometry::sampleStandardDeviation(m), std::sqrt(17.5 / 2));
}

}  // namespace
