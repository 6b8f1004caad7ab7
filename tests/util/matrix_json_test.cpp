#include "util/matrix_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/api_helpers.hpp"

#include "support/test_support.hpp"

namespace {

using nlohmann::json;

using quorvex_test::errorOf;

TEST(MatrixJson, ReadsRowsAsRows) {
  const json doc = json::parse(R"({"I": [[1,0,0],[0,1,0],[0,0,1]],
    "M": [[1,2,3],[4,5,6],[7,8.5,9]],
    "T": [[1,0,0,0.5],[0,1,0,-2],[0,0,1,3],[0,0,0,1]]})");
  EXPECT_EQ(readJsonMatrix3(doc, "I"), Eigen::Matrix3d::Identity());
  const Eigen::Matrix3d m = util::readJsonMatrix3(doc, "M");
  EXPECT_EQ(m(0, 2), 3.0);
  EXPECT_EQ(m(2, 1), 8.5);
  const Eigen::Matrix4d t = readJsonMatrix4(doc, "T");
  EXPECT_EQ(t(0, 3), 0.5);
  EXPECT_EQ(t(1, 3), -2.0);
}

TEST(MatrixJson, ErrorMessages) {
  const json doc = json::parse(R"({"three": [[1,0,0],[0,1,0],[0,0,1]],
    "shortRow": [[1,0,0,0],[0,1,0],[0,0,1,0],[0,0,0,1]],
    "nothing": null, "number": 5,
    "object": {"a": 1, "b": 2, "c": 3},
    "objectRow": [[1,0,0],{"a":1,"b":2,"c":3},[0,0,1]],
    "text": [[1,0,0],[0,"x",0],[0,0,1]]})");
  struct Case {
    int n;
    const char *key;
    std::string message;
  };
  const Case cases[] = {
      {3, "missing", "Json has no key: missing"},
      {4, "three", "Expected 4 rows in matrix `three`, got 3."},
      {4, "shortRow", "Expected 4 cols in row #1 of matrix `shortRow`, got 3."},
      {3, "nothing", "Expected 3 rows in matrix `nothing`, got 0."},
      {3, "number", "Expected 3 rows in matrix `number`, got 1."},
      {3, "object", "Matrix `object` is not an array of rows."},
      {3, "objectRow", "Row #1 of matrix `objectRow` is not an array."},
      {3, "text", "Entry (1, 1) of matrix `text` is not a number."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    const std::string error = errorOf([&] {
      if (c.n == 3) {
        readJsonMatrix3(doc, c.key);
      } else {
        readJsonMatrix4(doc, c.key);
      }
    });
    EXPECT_EQ(error, "Quorvex error: " + c.message);
  }
  EXPECT_EQ(errorOf([] { readJsonMatrix3(json::array(), "k"); }),
            "Quorvex error: Json has no key: k");
}

TEST(MatrixJson, MatrixToJsonAndArrays) {
  EXPECT_EQ(util::matrixToJson(Eigen::Matrix4d::Identity()).dump(),
            "[[1.0,0.0,0.0,0.0],[0.0,1.0,0.0,0.0],[0.0,0.0,1.0,0.0],[0.0,0.0,0.0,1.0]]");
  Eigen::Matrix4d m;
  m << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16;
  const json j = util::matrixToJson(m);
  EXPECT_EQ(j[0][3].get<double>(), 4.0);
  EXPECT_EQ(util::readJsonMatrix4(json{{"m", j}}, "m"), m);

  const quorvex::Matrix4d a = util::toArray4(m);
  EXPECT_EQ(a[1][2], 7.0);
  EXPECT_EQ(util::toEigen4(a), m);
  const Eigen::Matrix3d m3 = m.topLeftCorner<3, 3>();
  const quorvex::Matrix3d a3 = util::toArray3(m3);
  EXPECT_EQ(a3[2][0], 9.0);
  EXPECT_EQ(util::toEigen3(a3), m3);
}

TEST(MatrixJson, QuaternionOrders) {
  EXPECT_EQ(util::toEigenQuaternion(Eigen::Vector4d(1, 0, 0, 0)), Eigen::Vector4d(0, 0, 0, 1));
  const Eigen::Vector4d wxyz(0.1, 0.2, 0.3, 0.4);
  EXPECT_EQ(util::toEigenQuaternion(wxyz), Eigen::Vector4d(0.2, 0.3, 0.4, 0.1));
  EXPECT_EQ(util::fromEigenQuaternion(util::toEigenQuaternion(wxyz)), wxyz);
}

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
  const Eigen::Quaterniond c(pose.orientation.w, pose.orientation.x, pose.orientation.y,
                             pose.orientation.z);
  EXPECT_TRUE((q * c).isApprox(Eigen::Quaterniond::Identity()));
}

TEST(ApiHelpers, TrackerFeaturesFromPreTrackedInput) {
  const tracker::Feature fresh;
  const quorvex::MonocularFeature mono[] = {{7, {1.5f, 2.5f}}, {9, {3.0f, 4.0f}}};
  std::vector<tracker::Feature> out(5);
  api::toTrackerFeatures(mono, 2, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, 7);
  EXPECT_EQ(out[1].id, 9);
  EXPECT_EQ(out[0].point[0].x, 1.5f);
  EXPECT_EQ(out[0].point[0].y, 2.5f);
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
  EXPECT_EQ(api::toEigen(q), Eigen::Vector4d(0.1, 0, 0, 0.9));
  EXPECT_EQ(api::toQuaternion(Eigen::Vector4d(1, 2, 3, 4)).w, 4.0);
  EXPECT_EQ(api::toPixelCoordinates(Eigen::Vector2f(1.5f, 2.5f)).y, 2.5f);
  EXPECT_EQ(api::toEigen(api::toVector3f(Eigen::Vector3f(1, 2, 3))), Eigen::Vector3f(1, 2, 3));
}

}  // namespace
