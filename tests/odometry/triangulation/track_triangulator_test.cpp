/*
 * Checks how TrackTriangulator chooses between stereo fusion, the linear and the iterative method,
 * how it rejects input lists of unequal length, and how isBehindAnyCamera treats its limits. The
 * choice is read from the returned status, so the scene and parameters are arranged to make each
 * method answer differently.
 */
#include <gtest/gtest.h>

#include <limits>

#include "odometry/triangulation/track_triangulator.hpp"
#include "parameters/parameters.hpp"
#include "odometry/triangulation/triangulation_scene.hpp"

namespace {

using odometry::TrackTriangulator;
using odometry::TriangulationInput;
using odometry::TriangulationResult;
namespace status = odometry::triangulation_status;

TEST(TrackTriangulator, DispatchesByStereoAndTheTwoSwitches) {
  // A track without a frame listed twice: stereo fusion reports 4, the linear
  // method succeeds, and the iterative method without iterations reports 5.
  const triangulation_test::Scene scene = triangulation_test::makeScene(4, 3.0, 0.0, 1);
  const std::vector<odometry::EKFStateIndex::FramePair> observations = {
      {1, 0}, {2, 0}, {3, 0}, {4, 0}};
  struct Case {
    bool stereo, fuse, linear;
    uint8_t expected;
  };
  // Fusion needs both the stereo track and the fuse switch, and then wins over the linear switch.
  // If either is missing, the linear switch decides between the other two methods.
  for (const Case &c : {Case{true, true, false, status::kIllConditioned},
                        Case{true, true, true, status::kIllConditioned},
                        Case{true, false, true, status::kSuccess},
                        Case{true, false, false, status::kNotConverged},
                        Case{false, true, true, status::kSuccess},
                        Case{false, true, false, status::kNotConverged}}) {
    odometry::Parameters parameters;
    parameters.odometry.fuseStereoPoints = c.fuse;
    parameters.odometry.useLinearTriangulation = c.linear;
    // Without iterations the iterative method cannot succeed even on exact data, which tells it
    // apart from the linear one.
    parameters.odometry.triangulationMaxIterations = 0;
    TrackTriangulator triangulator(parameters.odometry);
    const TriangulationInput input{observations, scene.points, scene.velocities, scene.poses,
                                   0,            c.stereo,     true,             true};
    TriangulationResult result;
    EXPECT_EQ(triangulator.triangulate(input, result), c.expected)
        << c.stereo << c.fuse << c.linear;
  }
}

TEST(TrackTriangulator, ShortInputListsAreInternalErrors) {
  const triangulation_test::Scene scene = triangulation_test::makeScene(4, 3.0, 0.0, 1);
  // Two points against four velocities and poses.
  const std::vector<Eigen::Vector2d> fewPoints(scene.points.begin(), scene.points.begin() + 2);
  const std::vector<odometry::EKFStateIndex::FramePair> stereoPairs = {
      {1, 0}, {2, 0}, {1, 1}, {2, 1}, {3, 0}};
  odometry::Parameters linear, iterative;
  linear.odometry.useLinearTriangulation = true;
  struct Case {
    const odometry::Parameters *parameters;
    TriangulationInput input;
  };
  for (const Case &c :
       {Case{&linear, {{}, fewPoints, scene.velocities, scene.poses, 0, false, true, true}},
        Case{&iterative, {{}, fewPoints, scene.velocities, scene.poses, 0, false, true, true}},
        // Five observations, four camera poses.
        Case{&iterative, {stereoPairs, scene.points, scene.velocities, scene.poses, 0, true, true, true}}}) {
    TrackTriangulator triangulator(c.parameters->odometry);
    TriangulationResult result;
    try {
      triangulator.triangulate(c.input, result);
      // Without this a call that returns normally would skip the catch block and the case would
      // pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
      // Compares just the start of the message, leaving the rest free to change.
      EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:")) << e.what();
    }
  }
}

TEST(TrackTriangulator, BehindAnyCameraIsStrictlyNegativeDepth) {
  std::vector<odometry::TrailCameraPose> poses(2);
  // With identity rotations a camera's depth is the point's z minus the centre's z. For z = 4.999
  // that is 4.999 in camera 0 and -0.001 in camera 1, so one camera is enough for true, while z =
  // 5 gives depth 0 and false.
  for (auto &pose : poses) pose.rotation.setIdentity();
  poses[1].centre = Eigen::Vector3d(0, 0, 5);
  // Camera 1 looks along +z from z = 5.
  EXPECT_FALSE(odometry::isBehindAnyCamera(Eigen::Vector3d(1, 2, 5), poses));
  EXPECT_TRUE(odometry::isBehindAnyCamera(Eigen::Vector3d(1, 2, 4.999), poses));
  EXPECT_TRUE(odometry::isBehindAnyCamera(Eigen::Vector3d(1, 2, -0.001), poses));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Comparisons with NaN are false, so a depth that is not a number does not count as behind. An
  // empty pose list gives false as well.
  EXPECT_FALSE(odometry::isBehindAnyCamera(Eigen::Vector3d(0, 0, nan), poses));
  EXPECT_FALSE(odometry::isBehindAnyCamera(Eigen::Vector3d(1, 2, -1), {}));
}

}  // namespace
