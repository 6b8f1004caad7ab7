/*
 * Pins down the small conversions between the public quorvex types, the tracker's features and
 * Eigen vectors. One test checks that building a pose conjugates the orientation, another fills
 * one reused feature vector from mono and then stereo input, and the last checks the component
 * order of the plain copies.
 */
#include "api/api_helpers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

namespace {

TEST(ApiHelpers, MakeTimedVectorsConjugates) {
  const quorvex::Pose pose =
      api::makeTimedVectors(2.5, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(0.5, 0.5, 0.5, 0.5));
  EXPECT_EQ(pose.time, 2.5);
  EXPECT_EQ(pose.position.z, 3.0);
  EXPECT_EQ(pose.orientation.x, -0.5);
  EXPECT_EQ(pose.orientation.y, -0.5);
  EXPECT_EQ(pose.orientation.z, -0.5);
  EXPECT_EQ(pose.orientation.w, 0.5);
  // The conjugate rotates the other way: q * conj(q) is the identity.
  const Eigen::Quaterniond q(0.5, 0.5, 0.5, 0.5);
  // Eigen's four-scalar constructor takes w first, unlike the Vector4d form used by these helpers,
  // which keeps w last.
  const Eigen::Quaterniond c(pose.orientation.w, pose.orientation.x, pose.orientation.y,
                             pose.orientation.z);
  EXPECT_TRUE((q * c).isApprox(Eigen::Quaterniond::Identity()));
}

TEST(ApiHelpers, TrackerFeaturesFromPreTrackedInput) {
  const tracker::Feature fresh;
  const quorvex::MonocularFeature mono[] = {{7, {1.5f, 2.5f}}, {9, {3.0f, 4.0f}}};
  // Starts longer than the input, so the size check below proves that the call shrinks the vector
  // to the count.
  std::vector<tracker::Feature> out(5);
  api::toTrackerFeatures(mono, 2, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, 7);
  EXPECT_EQ(out[1].id, 9);
  EXPECT_EQ(out[0].point[0].x, 1.5f);
  EXPECT_EQ(out[0].point[0].y, 2.5f);
  // Mono input has no second view, so the second point stays at (-1, -1).
  EXPECT_EQ(out[0].point[1].x, -1.0f);
  EXPECT_EQ(out[0].point[1].y, -1.0f);
  // Every other field keeps its not-set value.
  for (const tracker::Feature &f : out) {
    EXPECT_EQ(f.externalId, -1);
    EXPECT_EQ(f.cameraIndex, fresh.cameraIndex);
    EXPECT_EQ(f.status, (std::array<int32_t, 2>{0, 0}));
    EXPECT_EQ(f.depth, -1.0f);
    EXPECT_EQ(f.age, 0u);
    EXPECT_EQ(f.frameIndex, -1);
    EXPECT_EQ(f.keypointIndex, (std::array<int32_t, 2>{-1, -1}));
  }

  const quorvex::StereoFeature stereo[] = {{3, {1, 2}, {5, 6}}};
  api::toTrackerFeatures(stereo, 1, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 3);
  EXPECT_EQ(out[0].point[1].x, 5.0f);
  EXPECT_EQ(out[0].point[1].y, 6.0f);

  // A null array with a count of 0 is accepted and empties what the stereo call left; with a count
  // of 2 it throws.
  api::toTrackerFeatures(static_cast<const quorvex::MonocularFeature *>(nullptr), 0, out);
  EXPECT_TRUE(out.empty());
  EXPECT_THROW(api::toTrackerFeatures(static_cast<const quorvex::StereoFeature *>(nullptr), 2, out),
               std::runtime_error);
}

TEST(ApiHelpers, ElementWiseCopies) {
  quorvex::Vector3d v;
  v.x = 1;
  v.y = 2;
  v.z = 3;
  EXPECT_EQ(api::toEigen(v), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(api::toVector3d(Eigen::Vector3d(4, 5, 6)).y, 5.0);
  quorvex::Quaternion q;
  q.x = 0.1;
  q.w = 0.9;
  // y and z were left unset and are expected as 0; w lands in the last slot.
  EXPECT_EQ(api::toEigen(q), Eigen::Vector4d(0.1, 0, 0, 0.9));
  EXPECT_EQ(api::toQuaternion(Eigen::Vector4d(1, 2, 3, 4)).w, 4.0);
  EXPECT_EQ(api::toPixelCoordinates(Eigen::Vector2f(1.5f, 2.5f)).y, 2.5f);
  EXPECT_EQ(api::toEigen(api::toVector3f(Eigen::Vector3f(1, 2, 3))), Eigen::Vector3f(1, 2, 3));
}

}  // namespace
