// Defaults, layouts and copies of the map records.
#include <cstddef>
#include <unordered_set>
#include <utility>

#include <gtest/gtest.h>

#include "slam/camera/camera_models.hpp"
#include "slam/map/map.hpp"

namespace {

TEST(MapRecords, NewRecordsAreFullyInitialised) {
  auto map = slam::createMap();
  map->addKeyFrame(1);
  map->addKeyFrame(2);
  const slam::KeyFrameLink &link = map->addKeyFrameLink(1, 2);
  EXPECT_EQ(link.kind, slam::KeyFrameLink::NONE);
  EXPECT_EQ(link.pose.translation, Eigen::Vector3d::Zero());
  for (float c : link.covariance) EXPECT_EQ(c, 0.0f);
  for (float g : link.imuSample.gyroscope) EXPECT_EQ(g, 0.0f);
  // ASSERT ends the test at the first wrong entry, so a large array filled with garbage does not
  // flood the log.
  for (double v : link.recoveredImuFactor.featureMatrix) ASSERT_EQ(v, 0.0);
  EXPECT_EQ(link.recoveredImuFactor.deltaTime, 0.0f);
  for (double v : link.vioFactor.S) ASSERT_EQ(v, 0.0);
  for (double v : link.vioFactor.c) ASSERT_EQ(v, 0.0);

  const slam::LoopClosure &closure = map->addLoopClosure(2, 1);
  EXPECT_EQ(closure.pose.translation, Eigen::Vector3d::Zero());
  // Eigen keeps quaternion coefficients as x, y, z, w, so (0, 0, 0, 1) is the identity rotation.
  EXPECT_EQ(closure.pose.rotation.coeffs(), Eigen::Vector4d(0, 0, 0, 1));
  for (float c : closure.covariance) EXPECT_EQ(c, 0.0f);
  EXPECT_EQ(closure.weight, 1.0);

  const slam::KeyFrameImuState &state = map->addKeyFrameImuState(1);
  EXPECT_EQ(state.velocity, Eigen::Vector3d::Zero());
  EXPECT_EQ(state.gyroscopeBias, Eigen::Vector3d::Zero());
  EXPECT_EQ(state.accelerometerBias, Eigen::Vector3d::Zero());
  const slam::KeyFrameExtras &extras = map->addKeyFrameExtras(1);
  EXPECT_EQ(extras.angularVelocity, Eigen::Vector3d::Zero());
  EXPECT_EQ(extras.referenceRow, 0.0f);

  const slam::KeyFrameVariable &variable = map->addKeyFrameVariable(1);
  EXPECT_EQ(variable.type, 0);
  EXPECT_FALSE(variable.sample.hasOrientation);
  EXPECT_EQ(variable.sample.positionCovariance, Eigen::Matrix3d::Zero());
  const slam::KeyFrameVariable marker(3);
  EXPECT_EQ(marker.type, 3);
  EXPECT_FALSE(marker.sample.hasOrientation);

  // Landmark 8 was not added beforehand; the id and camera index in the record come from the
  // arguments of this call.
  const slam::LandmarkObservation &seen = map->addLandmarkObservation(1, 8, 2);
  EXPECT_EQ(seen.landmarkId, 8);
  EXPECT_EQ(seen.cameraIndex, 2);
  EXPECT_FALSE(seen.hasDepth || seen.usable || seen.poseEstimated);
  EXPECT_EQ(seen.markerSize, 0.0f);
  // A record built outside the map has no landmark yet and says so with -1, unlike the one above.
  EXPECT_EQ(slam::LandmarkObservation().landmarkId, -1);

  const slam::Camera &camera = map->addCamera(3);
  EXPECT_EQ(camera.id, 3);
  // A new camera has an id but no model, so code that projects through it must set one first.
  EXPECT_EQ(camera.model, nullptr);
}

TEST(MapRecords, ParameterBlocksAreContiguous) {
  slam::KeyFrameImuState state;
  state.accelerometerBias.z() = 9.0;
  state.velocity.x() = 1.0;
  // The state reads as nine doubles in a row: velocity at 0 to 2, gyroscope bias at 3 to 5,
  // accelerometer bias at 6 to 8. Reordering the members would break code that indexes data().
  EXPECT_EQ(state.data()[0], 1.0);
  EXPECT_EQ(state.data()[8], 9.0);
  // Comparing addresses shows that data() points into the record itself, so a write through it
  // changes the members.
  EXPECT_EQ(&state.accelerometerBias.z(), state.data() + 8);
  EXPECT_EQ(&state.gyroscopeBias.x(), state.data() + 3);

  slam::KeyFrame kf;
  // The constructor takes w first but storage puts it last, so q[0] is x = 1 and q[3] is w = 4.
  // The quaternion is not of unit length, which does not matter for a layout check.
  kf.pose.rotation = Eigen::Quaterniond(4, 1, 2, 3);  // w, x, y, z
  const double *q = kf.pose.rotation.coeffs().data();
  EXPECT_EQ(q[0], 1);
  EXPECT_EQ(q[3], 4);
  EXPECT_EQ(kf.pose.translation.data() + 2, &kf.pose.translation.z());
}

TEST(MapRecords, LinkSwapExchangesEveryPayload) {
  slam::KeyFrameLink a, b;
  a.kind = slam::KeyFrameLink::ODOMETRY;
  a.covariance[0] = 1.0f;
  b.kind = slam::KeyFrameLink::VIO;
  // An index far into the array, so a swap or copy that handled only its beginning would be
  // noticed.
  b.vioFactor.S[675] = 2.0;
  b.recoveredImuFactor.deltaTime = 0.5f;
  std::swap(a, b);
  EXPECT_EQ(a.kind, slam::KeyFrameLink::VIO);
  EXPECT_EQ(a.vioFactor.S[675], 2.0);
  EXPECT_EQ(a.recoveredImuFactor.deltaTime, 0.5f);
  EXPECT_EQ(b.kind, slam::KeyFrameLink::ODOMETRY);
  EXPECT_EQ(b.covariance[0], 1.0f);
  const slam::KeyFrameLink copy = a;
  EXPECT_EQ(copy.vioFactor.S[675], 2.0);
}

TEST(MapRecords, VariableIdEqualityAndHash) {
  const slam::VariableId a(1, 5), b(1, 5), c(0, 5), d(1, 6);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, d);
  // FNV-1a 64 of the bytes of 5 + (1 << 25) = 0x02000005, lowest first.
  std::uint64_t expected = 0xcbf29ce484222325ULL;
  // The bytes are spelled out rather than read from memory, so the expected value does not depend
  // on the byte order of the machine.
  for (std::uint8_t byte : {0x05, 0x00, 0x00, 0x02}) {
    // FNV-1a mixes the byte in before multiplying; the other order is plain FNV-1 and gives
    // different hashes.
    expected ^= byte;
    expected *= 0x100000001b3ULL;
  }
  EXPECT_EQ(slam::VariableIdHash()(a), expected);
  // The standard hash must agree with VariableIdHash, so containers using either one hash an id
  // alike.
  EXPECT_EQ(std::hash<slam::VariableId>()(a), expected);
  // Negative ids and kinds hash without trouble.
  std::unordered_set<slam::VariableId> set = {a, c, d, {-1, -7}, {5, 0}};
  // Five distinct ids, among them (0, 5) and (5, 0), which differ only in the order of their two
  // fields.
  EXPECT_EQ(set.size(), 5u);
  EXPECT_EQ(set.count(slam::VariableId(-1, -7)), 1u);
}

TEST(MapRecords, CameraCopiesCloneTheModel) {
  auto map = slam::createMap();
  slam::Camera &camera = map->addCamera(1);
  const double pinhole[4] = {400, 410, 320, 240};
  camera.model = slam::Camera::Model::create(1, pinhole, 4);
  camera.pose.translation = Eigen::Vector3d(0.1, 0, 0);
  // Adding an existing camera keeps pose and model.
  EXPECT_EQ(&map->addCamera(1), &camera);
  EXPECT_NE(camera.model, nullptr);

  auto other = slam::createMap();
  slam::Camera &target = other->addCamera(5);
  // Gives the target a model of another type first, so the copy has to replace it and not merely
  // fill in parameters.
  target.model = slam::Camera::Model::create(0, nullptr, 0);
  camera.copyTo(target);
  // The id is copied as well: the camera was added as 5 and now reads 1.
  EXPECT_EQ(target.id, 1);
  EXPECT_EQ(target.pose.translation, camera.pose.translation);
  ASSERT_NE(target.model, nullptr);
  EXPECT_NE(target.model.get(), camera.model.get());
  EXPECT_EQ(target.model->modelType(), 1);
  // Writes through the copy and then reads the source: a shared parameter array would turn its 400
  // into 1.
  target.model->parameters()[0] = 1.0;
  EXPECT_EQ(camera.model->parameters()[0], 400.0);

  const slam::Camera copied = camera;
  EXPECT_NE(copied.model.get(), camera.model.get());
  EXPECT_EQ(copied.model->parameters()[1], 410.0);
  slam::Camera empty;
  slam::Camera assigned = camera;
  assigned = empty;
  // Plain assignment accepts a source without a model and drops the one held before, whereas
  // copyTo requires a model and throws.
  EXPECT_EQ(assigned.model, nullptr);
  EXPECT_THROW(empty.copyTo(assigned), std::runtime_error);
}

}  // namespace
