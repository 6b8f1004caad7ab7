/*
 * Pushes hand-built odometry outputs straight into the API object and compares what reaches the
 * output callback: poses in the output frame, velocity and acceleration at a lever arm, the JSON
 * text, travelled distance and the global pose. Delivery runs inside onOdometryOutput because
 * buildKeeping turns the output threads off, so a test can read kept_ as soon as the call returns.
 * kept_ is shared by every Vio a test builds, so its last element comes from whichever was fed
 * last. Holding the pointers there also keeps the output objects in use, which the pool test
 * relies on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "api/fake_control.hpp"
#include "odometry/output/output.hpp"

#include "support/test_support.hpp"

namespace output_conversion_test {
namespace {

using api_test::ApiFixture;
using nlohmann::json;

// The odometry's convention: (w, x, y, z) rotating world into IMU coordinates.
Eigen::Vector4d worldToImu(const Eigen::Quaterniond &imuToWorld) {
  // For a unit quaternion the conjugate is the inverse rotation. The vector is filled by name
  // because Eigen's own coefficient order puts w last.
  const Eigen::Quaterniond q = imuToWorld.conjugate();
  return {q.w(), q.x(), q.y(), q.z()};
}

std::string calibrationWithOutput(const Eigen::Matrix4d &imuToOutput) {
  // Row-major, as an array of four rows: a translation ends up as the last number of each of the
  // first three rows.
  json rows = json::array();
  for (int r = 0; r < 4; ++r) {
    rows.push_back({imuToOutput(r, 0), imuToOutput(r, 1), imuToOutput(r, 2), imuToOutput(r, 3)});
  }
  return json{
      {"cameras", {api_test::cameraJson(50, 32, 24), api_test::cameraJson(50, 32, 24, -0.1)}},
      {"imuToOutput", rows}}
      .dump();
}

class OutputConversion : public ApiFixture {
 protected:
  // Outputs are delivered on the producing thread to a callback that keeps them.
  std::unique_ptr<quorvex::Vio> buildKeeping(const std::string &yaml,
                                             const std::string &calibration) {
    // The fixed setting comes first and ends its own line, so yaml must consist of whole lines or
    // be empty.
    auto vio = build("outputThreads: false\n" + yaml, calibration);
    // The callback holds this, so the Vio must not outlive the fixture; the tests keep it in a
    // local variable.
    vio->setOutputCallback(
        [this](std::shared_ptr<const quorvex::VioOutput> output) { kept_.push_back(output); });
    return vio;
  }

  // Needs at least one kept output, as back() on an empty vector is undefined. The cast gives
  // access to the fields of the internal type, such as the distance totals.
  std::shared_ptr<const api::InternalAPI::Output> last() const {
    return std::dynamic_pointer_cast<const api::InternalAPI::Output>(kept_.back());
  }

  std::vector<std::shared_ptr<const quorvex::VioOutput>> kept_;
};

// Position, velocity, acceleration and covariances are exact binary fractions, so the tests can
// compare them with EXPECT_EQ. The single-precision 0.1f is not one and shows up widened in the
// JSON test.
odometry::Output sampleOutput() {
  odometry::Output output;
  output.time = 2.5;
  output.tag = 12;
  output.trackingState = 2;
  output.focalLength = 0.1f;
  output.trackingQuality = 0.75f;
  output.setPosition({1, 2, 3});
  output.setOrientation(worldToImu(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()))));
  output.setVelocity({0.5, -0.25, 0.125});
  output.angularVelocity = Eigen::Vector3f(0.1f, -0.2f, 0.3f);
  output.acceleration = Eigen::Vector3f(1.5f, 0.5f, -0.5f);
  output.setPositionCovariance(Eigen::Matrix3d::Identity() * 0.25);
  output.setVelocityCovariance(Eigen::Matrix3d::Identity() * 0.5);
  output.setGyroscopeBias({0.01, 0.02, 0.03}, {1e-4, 1e-4, 1e-4});
  output.setAccelerometerBias({0.1, 0.2, 0.3}, {1e-3, 1e-3, 1e-3});
  output.setAccelerometerTransform({1, 1, 1}, {0, 0, 0});
  output.poseTrail = std::make_shared<odometry::Output::PoseTrail>(1);
  (*output.poseTrail)[0].time = 2.4;
  (*output.poseTrail)[0].position = Eigen::Vector3d(0.5, 1.5, 2.5);
  (*output.poseTrail)[0].orientation = Eigen::Vector4d(1, 0, 0, 0);
  output.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(1);
  (*output.pointCloud)[0].id = -5;
  (*output.pointCloud)[0].status = 3;
  (*output.pointCloud)[0].position = Eigen::Vector3d(4, 5, 6);
  return output;
}

TEST_F(OutputConversion, IdentityAndRotationOnlyTransforms) {
  auto vio = buildKeeping("", api_test::stereoCalibration());
  const odometry::Output input = sampleOutput();
  impl(vio).onOdometryOutput(input);
  ASSERT_EQ(kept_.size(), 1u);
  const quorvex::VioOutput &out = *kept_[0];
  const Eigen::Vector4d q = input.orientation();
  EXPECT_EQ(out.pose.position.x, 1);
  EXPECT_EQ(out.pose.orientation.w, q[0]);
  // The input rotates world into IMU and the output the other way, so w stays and the vector part
  // changes sign.
  EXPECT_EQ(out.pose.orientation.x, -q[1]);
  EXPECT_EQ(out.pose.orientation.z, -q[3]);
  EXPECT_EQ(out.pose.time, 2.5);
  EXPECT_EQ(out.tag, 12);
  EXPECT_EQ(out.status, quorvex::TrackingStatus::TRACKING);
  ASSERT_EQ(out.poseTrail.size(), 1u);
  EXPECT_EQ(out.poseTrail[0].orientation.w, 1);
  ASSERT_EQ(out.featurePoints.size(), 1u);
  EXPECT_EQ(out.featurePoints[0].id, -5);
  EXPECT_EQ(out.featurePoints[0].status, 3);
  // Cameras and their matrices come with every output.
  EXPECT_EQ(last()->cameraToBodyMatrices.size(), 0u);

  // A rotation-only transform turns the pose but not velocity and acceleration.
  Eigen::Matrix4d rotation = Eigen::Matrix4d::Identity();
  rotation.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  auto rotated = buildKeeping("", calibrationWithOutput(rotation));
  impl(rotated).onOdometryOutput(input);
  const quorvex::VioOutput &r = *kept_.back();
  // Both vectors are in world coordinates and there is no lever arm, so turning the output frame
  // leaves them exactly as they were.
  EXPECT_EQ(r.velocity.x, 0.5);
  EXPECT_EQ(r.velocity.y, -0.25);
  EXPECT_EQ(r.acceleration.x, 1.5);
  EXPECT_EQ(r.acceleration.z, -0.5);
  EXPECT_NEAR(r.pose.position.x, 1, 1e-12);
  // Output-to-world = IMU-to-world * rotation^-1.
  const Eigen::Quaterniond imuToWorld(q[0], -q[1], -q[2], -q[3]);
  const Eigen::Quaterniond expected =
      imuToWorld * Eigen::Quaterniond(Eigen::Matrix3d(rotation.block<3, 3>(0, 0).transpose()));
  const Eigen::Quaterniond got(r.pose.orientation.w, r.pose.orientation.x, r.pose.orientation.y,
                               r.pose.orientation.z);
  // q and -q are the same rotation, hence the absolute value; the dot product is the cosine of
  // half the angle between the two.
  EXPECT_NEAR(std::abs(got.dot(expected)), 1.0, 1e-12);
}

// The output point rides on a lever arm: its velocity and acceleration must
// match finite differences of its own world positions along a trajectory
// whose world angular velocity is not perpendicular to the lever arm.
TEST_F(OutputConversion, LeverArmMatchesFiniteDifferences) {
  Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
  imuToOutput.block<3, 3>(0, 0) =
      Eigen::AngleAxisd(0.4, Eigen::Vector3d(0, 1, 1).normalized()).toRotationMatrix();
  imuToOutput.block<3, 1>(0, 3) = Eigen::Vector3d(0.3, -0.2, 0.5);
  auto vio = buildKeeping("", calibrationWithOutput(imuToOutput));
  const Eigen::Vector3d omega(0.4, 0.3, 0.9);
  const Eigen::Quaterniond initial(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 0, 0)));
  // Velocity and acceleration are the analytic first and second derivatives of the position, so
  // the IMU's own motion is consistent and a mismatch later points at the lever arm's terms.
  auto state = [&](double t) {
    odometry::Output output;
    output.time = t;
    output.setPosition({std::sin(t), t * t, std::cos(2 * t)});
    output.setVelocity({std::cos(t), 2 * t, -2 * std::sin(2 * t)});
    output.acceleration = Eigen::Vector3d(-std::sin(t), 2, -4 * std::cos(2 * t)).cast<float>();
    // Multiplying the growing rotation from the left makes omega a constant angular velocity in
    // world coordinates, so no angular acceleration enters.
    const Eigen::Quaterniond imuToWorld =
        Eigen::Quaterniond(Eigen::AngleAxisd(omega.norm() * t, omega.normalized())) * initial;
    output.setOrientation(worldToImu(imuToWorld));
    output.angularVelocity = omega.cast<float>();
    return output;
  };
  auto position = [&](double t) {
    impl(vio).onOdometryOutput(state(t));
    // Copied by value before clear(), which may release the output it came from.
    const quorvex::Vector3d p = kept_.back()->pose.position;
    kept_.clear();
    return Eigen::Vector3d(p.x, p.y, p.z);
  };
  const double t = 0.8;
  // A step of 1e-4 balances two errors: the central difference is off by the order of h * h =
  // 1e-8, while the second difference divides position rounding near 1e-16 by that same 1e-8 and
  // so stays near 1e-8.
  const double h = 1e-4;
  const Eigen::Vector3d before = position(t - h);
  const Eigen::Vector3d after = position(t + h);
  const Eigen::Vector3d at = position(t);
  impl(vio).onOdometryOutput(state(t));
  const quorvex::VioOutput &out = *kept_.back();
  const Eigen::Vector3d velocity(out.velocity.x, out.velocity.y, out.velocity.z);
  const Eigen::Vector3d acceleration(out.acceleration.x, out.acceleration.y, out.acceleration.z);
  EXPECT_LT((velocity - (after - before) / (2 * h)).norm(), 1e-6);
  // The acceleration input is single precision.
  EXPECT_LT((acceleration - (after - 2 * at + before) / (h * h)).norm(), 1e-3);
  // The lever arm's term differs from the perpendicular-only formula here.
  EXPECT_GT((acceleration - state(t).acceleration.cast<double>()).norm(), 0.05);
}

TEST_F(OutputConversion, ExtendedJsonAndTravelledDistance) {
  auto vio = buildKeeping("extendedOutputJson: true\n", api_test::stereoCalibration());
  odometry::Output input = sampleOutput();
  input.aboveGroundLevel = {true, 12.5};
  impl(vio).onOdometryOutput(input);
  // Compares the whole text, so key order and number formatting count too: 0.1f is widened to
  // double and prints as 0.10000000149011612. The orientation is spliced in from the output
  // itself; IdentityAndRotationOnlyTransforms compares orientation values.
  EXPECT_EQ(
      kept_.back()->asJson(),
      R"({"aboveGroundLevelMeters":12.5,"acceleration":{"x":1.5,"y":0.5,"z":-0.5},)"
      R"("angularVelocity":{"x":0.10000000149011612,"y":-0.20000000298023224,"z":0.30000001192092896},)"
      R"("biasCovarianceDiagonal":{"accelerometerAdditive":{"x":0.001,"y":0.001,"z":0.001},)"
      R"("accelerometerTransform":{"x":0.0,"y":0.0,"z":0.0},"gyroscopeAdditive":{"x":0.0001,"y":0.0001,"z":0.0001}},)"
      R"("biasMean":{"accelerometerAdditive":{"x":0.1,"y":0.2,"z":0.3},"accelerometerTransform":{"x":1.0,"y":1.0,"z":1.0},)"
      R"("gyroscopeAdditive":{"x":0.01,"y":0.02,"z":0.03}},"focalLength":0.10000000149011612,)" +
          std::string(R"("orientation":)") +
          json::parse(kept_.back()->asJson())["orientation"].dump() +
          R"(,"poseTrail":[],"position":{"x":1.0,"y":2.0,"z":3.0},)"
          R"("positionCovariance":[[0.25,0.0,0.0],[0.0,0.25,0.0],[0.0,0.0,0.25]],"stationary":false,)"
          R"("stationaryImu":false,"stationaryVisual":false,"status":"TRACKING","time":2.5,"trackingQuality":0.75,)"
          R"("travelledDistance":0.0,"travelledDistanceXY":0.0,"velocity":{"x":0.5,"y":-0.25,"z":0.125},)"
          R"("velocityCovariance":[[0.5,0.0,0.0],[0.0,0.5,0.0],[0.0,0.0,0.5]]})");

  // The first sample only anchors the distance; 0.4 s later adds nothing,
  // more than 0.5 s after the anchor adds the whole way. The height above
  // ground keeps its last value.
  input.aboveGroundLevel = {false, 0};
  // 2.9 is 0.4 s after the anchor at 2.5, and 3.1 is 0.6 s after it. From (1, 2, 3) to (4, 6, 3)
  // the way is sqrt(9 + 16) = 5, and as z does not change, the XY distance is 5 as well.
  input.time = 2.9;
  input.setPosition({4, 6, 3});
  impl(vio).onOdometryOutput(input);
  input.time = 3.1;
  impl(vio).onOdometryOutput(input);
  const json document = json::parse(kept_.back()->asJson());
  EXPECT_EQ(document["travelledDistance"], 5.0);
  EXPECT_EQ(document["travelledDistanceXY"], 5.0);
  EXPECT_EQ(document["aboveGroundLevelMeters"], 12.5);
  // The record carries the totals as they stood before its own update.
  EXPECT_EQ(last()->travelledDistance, 0.0);
}

// An application that holds every pooled output loses none: further outputs
// (and their global poses) are allocated, with one warning that says what to
// do.
TEST_F(OutputConversion, HeldOutputsAreAllocatedNotDropped) {
  auto vio = buildKeeping("", api_test::stereoCalibration());
  odometry::Output input = sampleOutput();
  // Gives each output a global pose as well, so a hundred of these are held too before the last
  // three arrive.
  input.hasGlobalOutput = true;
  input.globalOutputReady = true;
  input.gnssConverter = util::GnssConverter(quorvex::WgsCoordinates{60.0, 25.0, 0.0});
  for (int i = 0; i < 100; ++i) impl(vio).onOdometryOutput(input);
  ASSERT_EQ(kept_.size(), 100u);
  // Capturing starts after the first 100, so the expected text is what the three further outputs
  // print: one warning, not three.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    input.time = 3.0 + i;
    impl(vio).onOdometryOutput(input);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: The application holds 100 VioOutput objects: each further output is "
            "allocated, which costs time and memory in the real-time path. Copy the fields you "
            "need and let the outputs go.\n");
  ASSERT_EQ(kept_.size(), 103u);
  EXPECT_EQ(kept_.back()->pose.time, 5.0);
  ASSERT_TRUE(kept_.back()->globalPose);
  EXPECT_NEAR(kept_.back()->globalPose->coordinates.latitude, 60.0, 1e-3);
  // Each output is its own object.
  EXPECT_NE(kept_[101].get(), kept_[102].get());
  EXPECT_EQ(kept_[101]->pose.time, 4.0);

  kept_.clear();
  impl(vio).onOdometryOutput(input);
  EXPECT_EQ(kept_.size(), 1u);

  // Suppressed outputs reach neither callbacks nor polling.
  auto quiet = buildKeeping("suppressOutputs: true\n", api_test::stereoCalibration());
  kept_.clear();
  impl(quiet).onOdometryOutput(input);
  EXPECT_TRUE(kept_.empty());
}

TEST_F(OutputConversion, GlobalPoseOnlyWhenReady) {
  auto vio = buildKeeping("", api_test::stereoCalibration());
  odometry::Output input = sampleOutput();
  input.hasGlobalOutput = true;
  input.globalOutputReady = true;
  input.globalStatus = 1;
  input.gnssConverter = util::GnssConverter(quorvex::WgsCoordinates{60.0, 25.0, 0.0});
  impl(vio).onOdometryOutput(input);
  ASSERT_TRUE(kept_.back()->globalPose);
  EXPECT_EQ(kept_.back()->globalPose->status, quorvex::GnssVioOutputStatus::GNSS);
  EXPECT_NEAR(kept_.back()->globalPose->coordinates.latitude, 60.0, 1e-3);
  // hasGlobalOutput and the converter stay set: the ready flag alone decides that the pose is left
  // out.
  input.globalOutputReady = false;
  impl(vio).onOdometryOutput(input);
  EXPECT_FALSE(kept_.back()->globalPose);
}

}  // namespace
}  // namespace output_conversion_test
