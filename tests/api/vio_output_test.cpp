/*
 * Checks what an output gives its user: the JSON text, the pose of a chosen camera, and the
 * headings, pitch and roll of a global pose. The JSON tests change a shared sample output and
 * mostly compare exact texts, so key order and number format are fixed too. A global output takes
 * its cameras from a local output that it does not keep alive; the last test drops the local one
 * halfway to show both behaviours.
 */
#include "api/vio_output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "api/gnss_vio_output.hpp"
#include "util/gnss_converter.hpp"

#include "support/test_support.hpp"

namespace {

using api::GnssVioOutputImpl;
using api::InternalAPI;
using quorvex::Matrix4d;
using quorvex_test::errorOf;

constexpr double PI = 3.141592653589793;

// Row-major transform without rotation, the offset in the last column. As a camera-to-body matrix
// it puts the camera at (x, y, z) in the body frame.
Matrix4d translation(double x, double y, double z) {
  return {{{1, 0, 0, x}, {0, 1, 0, y}, {0, 0, 1, z}, {0, 0, 0, 1}}};
}

std::shared_ptr<const quorvex::Camera> pinhole() {
  return quorvex::Camera::buildPinhole({{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}}, 640, 480);
}

// The values exercise the number format: 1e-05 keeps its exponent, whole numbers gain ".0", and
// the NaN must come out as null, since JSON has no NaN.
InternalAPI::Output sampleOutput() {
  InternalAPI::Output o;
  o.status = quorvex::TrackingStatus::TRACKING;
  o.pose = {1.5, {1, -2, 0.1}, {0, 0, 0, 1}};
  o.velocity = {0.5, 0, 0};
  o.angularVelocity = {0, 0, 0.25};
  o.acceleration = {0, 0, 9.81};
  o.positionCovariance = {{{1e-05, 0, 0}, {0, 0.01, 0}, {0, 0, 2}}};
  o.velocityCovariance[0][1] = std::numeric_limits<double>::quiet_NaN();
  return o;
}

// Keys are in alphabetical order at each level, without white space. The comparison is exact, so a
// new field or another order fails the tests.
const char *const BASE_JSON =
    R"({"acceleration":{"x":0.0,"y":0.0,"z":9.81},"angularVelocity":{"x":0.0,"y":0.0,"z":0.25},)"
    R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":1.0,"y":-2.0,"z":0.1},)"
    R"("positionCovariance":[[1e-05,0.0,0.0],[0.0,0.01,0.0],[0.0,0.0,2.0]],"status":"TRACKING",)"
    R"("time":1.5,"velocity":{"x":0.5,"y":0.0,"z":0.0},)"
    R"("velocityCovariance":[[0.0,null,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]})";

TEST(VioOutputJson, GoldenTexts) {
  InternalAPI::Output output = sampleOutput();
  EXPECT_EQ(output.asJson(), BASE_JSON);

  auto global = api::makeGnssVioOutput();
  global->coordinates = {60.1, 24.9, 12.5};
  global->orientation = {0, 0, 1, 0};
  global->velocity = {1, 2, 3};
  global->angularVelocity = {7, 7, 7};  // not written
  global->enuPositionCovariance = {{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}};
  global->status = quorvex::GnssVioOutputStatus::GNSS;
  output.globalPose = std::move(global);
  EXPECT_EQ(
      output.asJson(),
      R"({"acceleration":{"x":0.0,"y":0.0,"z":9.81},"angularVelocity":{"x":0.0,"y":0.0,"z":0.25},)"
      R"("globalPose":{"coordinates":{"altitude":12.5,"latitude":60.1,"longitude":24.9},)"
      R"("enuPositionCovariance":[[4.0,0.0,0.0],[0.0,4.0,0.0],[0.0,0.0,9.0]],)"
      R"("orientation":{"w":0.0,"x":0.0,"y":0.0,"z":1.0},"status":"GNSS",)"
      R"("velocity":{"x":1.0,"y":2.0,"z":3.0},)"
      R"("velocityCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]},)"
      R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":1.0,"y":-2.0,"z":0.1},)"
      R"("positionCovariance":[[1e-05,0.0,0.0],[0.0,0.01,0.0],[0.0,0.0,2.0]],"status":"TRACKING",)"
      R"("time":1.5,"velocity":{"x":0.5,"y":0.0,"z":0.0},)"
      R"("velocityCovariance":[[0.0,null,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]})");
}

TEST(VioOutputJson, ExtendedDocumentKeepsItsOwnKeys) {
  InternalAPI::Output output = sampleOutput();
  output.status = quorvex::TrackingStatus::LOST_TRACKING;
  // Both documents hold time and status: the output's own 1.5 and LOST_TRACKING must replace 0 and
  // INIT. Keys found only here are merged into the sorted order with their values unchanged.
  output.extendedJson = R"({"time":0,"trackingQuality":0.5,"focalLength":0.10000000149011612,)"
                        R"("poseTrail":[{"time":1.0}],"status":"INIT"})";
  EXPECT_EQ(
      output.asJson(),
      R"({"acceleration":{"x":0.0,"y":0.0,"z":9.81},"angularVelocity":{"x":0.0,"y":0.0,"z":0.25},)"
      R"("focalLength":0.10000000149011612,)"
      R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"poseTrail":[{"time":1.0}],)"
      R"("position":{"x":1.0,"y":-2.0,"z":0.1},)"
      R"("positionCovariance":[[1e-05,0.0,0.0],[0.0,0.01,0.0],[0.0,0.0,2.0]],)"
      R"("status":"LOST_TRACKING","time":1.5,"trackingQuality":0.5,)"
      R"("velocity":{"x":0.5,"y":0.0,"z":0.0},)"
      R"("velocityCovariance":[[0.0,null,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]})");
}

TEST(VioOutputJson, Errors) {
  InternalAPI::Output output = sampleOutput();
  output.status = static_cast<quorvex::TrackingStatus>(3);
  EXPECT_EQ(errorOf([&] { output.asJson(); }), "Quorvex error: invalid tracking status");

  // Start from a fresh sample, or the bad tracking status above could raise first and hide the
  // error under test.
  output = sampleOutput();
  auto global = api::makeGnssVioOutput();
  global->status = static_cast<quorvex::GnssVioOutputStatus>(3);
  output.globalPose = std::move(global);
  EXPECT_EQ(errorOf([&] { output.asJson(); }), "Quorvex error: invalid GnssVioOutputStatus status");

  output = sampleOutput();
  // Text after a complete object, an object that never closes, and valid JSON that is not an
  // object.
  for (const char *bad : {R"({"time": 0} trailing)", "{", "[1, 2]"}) {
    output.extendedJson = bad;
    EXPECT_THAT(errorOf([&] { output.asJson(); }), testing::StartsWith("Quorvex error: ")) << bad;
  }

  // An output type without a JSON form.
  struct Bare : quorvex::VioOutput {
    quorvex::CameraPose getCameraPose(int) const override { return {}; }
  };
  EXPECT_EQ(Bare().asJson(), "");
}

TEST(VioOutput, CameraPoses) {
  InternalAPI::Output output;
  output.pose = {2.0, {1, 2, 3}, {0, 0, 0, 1}};
  output.velocity = {0.5, 0, 0};
  output.angularVelocity = {0, 0, 1};
  output.cameras = {pinhole(), pinhole()};
  output.cameraToBodyMatrices = {translation(0, 0, 0), translation(1, 0, 0)};

  // The body is at (1, 2, 3) unrotated and this camera sits 1 along body x, so its x is 1 + 1 = 2.
  const quorvex::CameraPose second = output.getCameraPose(1);
  EXPECT_EQ(second.camera, output.cameras[1]);
  EXPECT_EQ(second.pose.time, 2.0);
  EXPECT_DOUBLE_EQ(second.pose.position.x, 2);
  // v + ω × d with d = (1, 0, 0).
  EXPECT_DOUBLE_EQ(second.velocity.x, 0.5);
  EXPECT_DOUBLE_EQ(second.velocity.y, 1);

  EXPECT_THROW(output.getCameraPose(-1), std::out_of_range);
  EXPECT_THROW(output.getCameraPose(2), std::out_of_range);
  // Both lists must hold the index.
  output.cameraToBodyMatrices.push_back(translation(0, 0, 0));
  // There are now three matrices but still two cameras, so index 2 must stay out of range.
  EXPECT_THROW(output.getCameraPose(2), std::out_of_range);
}

// Angles are in degrees. Headings run clockwise from north, with x east and y north: velocity (-1,
// -1, 0) gives 225, and an almost vertical velocity gives 0. A heading or pitch of -1 means there
// is no forward vector; a length of 1e-13 counts as none.
TEST(GnssVioOutput, HeadingPitchAndRoll) {
  const double c45 = std::cos(PI / 4), s45 = std::sin(PI / 4);
  // Marks a roll the row does not check. It is filtered out below, because EXPECT_NEAR fails on
  // NaN.
  const double skip = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *name;
    quorvex::Vector3d velocity;
    std::array<double, 4> odometryWxyz;
    // Given in the odometry frame. The inverse odometry orientation takes it to the body, then
    // orientation takes it to east-north-up: in the "turned" row (0, 1, 0) becomes body (1, 0, 0),
    // which is east, heading 90.
    std::array<double, 3> forward;
    quorvex::Quaternion orientation;
    double velocityHeading, globalHeading, globalPitch, globalRoll;
  };
  const auto aboutX = [](double degrees) {
    const double h = degrees * PI / 360;
    return quorvex::Quaternion{std::sin(h), 0, 0, std::cos(h)};
  };
  // Compass names describe the velocity, not the forward vector. Roll is half a turn off the angle
  // about x: 30 - 180 = -150 and -45 + 180 = 135. With body x vertical it is expected to be 0.
  const Case cases[] = {
      {"east", {1, 0, 0}, {1, 0, 0, 0}, {0, 1, 0}, {0, 0, 0, 1}, 90, 0, 0, skip},
      {"north", {0, 1, 0}, {1, 0, 0, 0}, {1, 0, 0}, {0, 0, 0, 1}, 0, 90, 0, skip},
      {"south-west", {-1, -1, 0}, {1, 0, 0, 0}, {0, 0, 1}, {0, 0, 0, 1}, 225, 0, 90, skip},
      {"south", {0, -2, 0}, {1, 0, 0, 0}, {0, 0, 0}, {0, 0, 0, 1}, 180, -1, -1, skip},
      {"vertical", {0.00001, 0, 3}, {1, 0, 0, 0}, {0, 0, 1e-13}, {0, 0, 0, 1}, 0, -1, -1, skip},
      // Odometry turned a quarter left: body y points to the odometry -x.
      {"turned", {0, 0, 0}, {c45, 0, 0, s45}, {0, 1, 0}, {0, 0, 0, 1}, 0, 90, 0, skip},
      {"roll +30", {0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0}, aboutX(30), 0, -1, -1, -150},
      {"roll -45", {0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0}, aboutX(-45), 0, -1, -1, 135},
      // Body x straight up.
      {"x up", {0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0}, {0, -s45, 0, c45}, 0, -1, -1, 0},
  };
  for (const Case &c : cases) {
    GnssVioOutputImpl g;
    g.velocity = c.velocity;
    g.odometryOrientation = c.odometryWxyz;
    g.forward = c.forward;
    g.orientation = c.orientation;
    EXPECT_NEAR(g.getVelocityHeading(), c.velocityHeading, 1e-9) << c.name;
    EXPECT_NEAR(g.getGlobalHeading(), c.globalHeading, 1e-9) << c.name;
    EXPECT_NEAR(g.getGlobalPitch(), c.globalPitch, 1e-9) << c.name;
    if (!std::isnan(c.globalRoll)) {
      EXPECT_NEAR(g.getGlobalRoll(), c.globalRoll, 1e-9) << c.name;
    }
  }
}

TEST(GnssVioOutput, EnuCameraPoseFollowsItsSourceOutput) {
  auto output = std::make_shared<InternalAPI::Output>();
  output->cameras = {pinhole()};
  output->cameraToBodyMatrices = {translation(1, 0, 0)};

  auto g = api::makeGnssVioOutput();
  g->output = output;
  g->time = 4.0;
  g->coordinates = {60.00001, 25, 0};
  g->orientation = {0, 0, 0, 1};
  g->velocity = {0.5, 0, 0};
  g->angularVelocity = {0, 0, 1};

  const quorvex::WgsCoordinates origin{60, 25, 0};
  // Expected body position. The orientation is the identity, so the camera's offset of 1 along x
  // adds to it unturned.
  const Eigen::Vector3d enu = util::GnssConverter(origin).wgsToEnu(g->coordinates);
  const quorvex::CameraPose pose = g->getEnuCameraPose(0, origin);
  EXPECT_EQ(pose.camera, output->cameras[0]);
  EXPECT_EQ(pose.pose.time, 4.0);
  EXPECT_NEAR(pose.pose.position.x, enu.x() + 1, 1e-12);
  EXPECT_NEAR(pose.pose.position.y, enu.y(), 1e-12);
  EXPECT_NEAR(pose.velocity.y, 1, 1e-12);
  EXPECT_THROW(g->getEnuCameraPose(-1, origin), std::out_of_range);
  // An origin that is no place gives no pose; the poles are places.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One bad field per origin. These raise invalid_argument, while a bad camera index raises
  // out_of_range.
  for (const quorvex::WgsCoordinates &bad :
       {quorvex::WgsCoordinates{nan, 25, 0}, quorvex::WgsCoordinates{90.0000001, 25, 0},
        quorvex::WgsCoordinates{60, INFINITY, 0}, quorvex::WgsCoordinates{60, 25, -INFINITY}}) {
    EXPECT_THROW(g->getEnuCameraPose(0, bad), std::invalid_argument);
  }
  EXPECT_NE(quorvex_test::errorOf([&] {
              g->getEnuCameraPose(0, {90.0000001, 25, 0});
            })
                .find("Quorvex error: getEnuCameraPose: the origin's latitude must be a finite "
                      "number of degrees within -90 ... 90, not 90.0000001"),
            std::string::npos);
  EXPECT_TRUE(std::isfinite(g->getEnuCameraPose(0, {-90, 180, 0}).pose.position.x));

  const quorvex::CameraPose atOrigin = g->getEnuCameraPose(0, g->coordinates);
  EXPECT_NEAR(atOrigin.pose.position.x, 1, 1e-9);
  EXPECT_NEAR(atOrigin.pose.position.y, 0, 1e-9);

  // Drops the last owner of the local output. The call then falls back to the body's pose: the
  // index no longer matters, the camera is empty, and the velocity is 0 although g holds 0.5 along
  // x.
  output.reset();
  for (int index : {-1, 0, 7}) {
    const quorvex::CameraPose body = g->getEnuCameraPose(index, origin);
    EXPECT_FALSE(body.camera);
    EXPECT_EQ(body.pose.time, 4.0);
    EXPECT_EQ(body.pose.position.x, enu.x());
    EXPECT_EQ(body.pose.position.y, enu.y());
    EXPECT_EQ(body.pose.position.z, enu.z());
    EXPECT_EQ(body.pose.orientation.w, 1.0);
    EXPECT_EQ(body.velocity.x, 0.0);
  }
}

}  // namespace
