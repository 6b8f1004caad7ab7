// The dense mesh fed by SLAM: the SLAM driver on a ring of key frames with
// point clouds of a round room, and the synthetic stereo room recording
// replayed with the mesh preset. Both save the mesh when the run ends.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "obj_reader.hpp"
#include "parameters/parameters.hpp"
#include "slam/driver/slam_input_stream.hpp"
#include "slam/driver/sync_slam.hpp"
#include "support/test_support.hpp"
#include "synthetic/sample.hpp"
#include "synthetic/scene.hpp"
#include "tools/common/evaluation.hpp"
#include "tools/common/replay_run.hpp"

namespace {

constexpr double WALL_RADIUS = 4.0;

// The wall of a round room seen from the camera: points in camera coordinates.
util::PointCloud wallCloud(const util::SE3d &cameraToWorld) {
  util::PointCloud cloud;
  const Eigen::Matrix3d r = cameraToWorld.rotationMatrix();
  const Eigen::Vector3d o = cameraToWorld.translation;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      const Eigen::Vector3d local((x - 31.5) / 50.0, (y - 23.5) / 50.0, 1.0);
      const Eigen::Vector3d d = (r * local).normalized();
      // |o + t d| = R in the horizontal plane.
      const double a = d.head<2>().squaredNorm(), b = o.head<2>().dot(d.head<2>());
      const double c = o.head<2>().squaredNorm() - WALL_RADIUS * WALL_RADIUS;
      const double t = (-b + std::sqrt(b * b - a * c)) / a;
      const Eigen::Vector3d p = o + t * d;
      if (std::fabs(p.z()) > 1.5) continue;
      cloud.points.push_back((r.transpose() * (p - o)).cast<float>());
    }
  }
  return cloud;
}

TEST(MeshThroughSlam, DriverSavesTheMeshOfItsKeyFrames) {
  const std::string meshPath = quorvex_test::makeTempDir("quorvex-mesh-driver") + "/mesh/ring.obj";
  {
    odometry::Parameters parameters;
    parameters.slam.mapSavePath = "";
    parameters.slam.reconstructionEnabled = true;
    parameters.slam.meshSavePath = meshPath;
    // Key frames take their point clouds from the input.
    parameters.odometry.useLidar = true;
    slam_input_stream::Stream stream;
    std::unique_ptr<slam::SyncSlam> driver;
    slam::Slam::Result result;
    // The first inputs of the ring, where the driver places its key frames
    // exactly on the odometry poses.
    for (int n = 0; n < 6; ++n) {
      auto input = stream.ringInput(n);
      input->pointCloud = wallCloud(slam_input_stream::ringPose(n));
      if (!driver) driver = slam::createSyncSlam(parameters, *input, nullptr, nullptr);
      ASSERT_TRUE(driver->process(*input, result));
    }
  }
  const obj_reader::ObjFile obj = obj_reader::readObj(meshPath);
  ASSERT_TRUE(obj.ok) << "no mesh at " << meshPath;
  ASSERT_GT(obj.faceVertices.size(), 200u);
  // On the wall, or behind it where nothing was observed (the inside of a
  // surface may hold a shell); none in the room's free space.
  std::size_t near = 0, freeSpace = 0;
  for (const auto &v : obj.vertices) {
    const double r = std::hypot(v[0], v[1]);
    if (std::fabs(r - WALL_RADIUS) < 0.15 && std::fabs(v[2]) < 1.6) ++near;
    if (r < WALL_RADIUS - 0.15 || r > WALL_RADIUS + 0.7) ++freeSpace;
  }
  EXPECT_GT(near, obj.vertices.size() / 3) << near << " of " << obj.vertices.size();
  EXPECT_LT(freeSpace, obj.vertices.size() / 50) << freeSpace << " of " << obj.vertices.size();
}

// Distance from p to the nearest wall, floor, ceiling or box of the room.
double distanceToRoom(const Eigen::Vector3d &p, const synthetic::RoomConfig &room) {
  double best =
      std::min((p - room.min).cwiseAbs().minCoeff(), (room.max - p).cwiseAbs().minCoeff());
  for (const auto &box : room.boxes) {
    const Eigen::Vector3d centre = (box.first + box.second) / 2.0;
    const Eigen::Vector3d half = (box.second - box.first) / 2.0;
    const Eigen::Vector3d q = (p - centre).cwiseAbs() - half;
    const double d = q.cwiseMax(0.0).norm() + std::min(q.maxCoeff(), 0.0);
    best = std::min(best, std::fabs(d));
  }
  return best;
}

TEST(MeshThroughSlam, ReplayedRoomGivesAMeshOnItsSurfaces) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string folder = quorvex_test::makeTempDir("quorvex-mesh-slam") + "/sample";
  ASSERT_TRUE(synthetic::ensureSampleRecording(folder, synthetic::sampleSequenceConfig(4.0)));
  const std::string meshPath =
      quorvex_test::makeTempDir("quorvex-mesh-slam-out") + "/mesh/room.obj";

  tools::ReplayRunOptions options;
  // The recording's stereo pair is distorted: its depth needs the pair
  // rectified on the way in.
  options.configurationYaml = "useSlam: true\npooledFrameInput: true\nundistortImages: true\n"
                              "parameterSets: [mesh-reconstruction]\nmeshSavePath: " +
                              meshPath + "\n";
  const tools::ReplayRun run = tools::replayRecording(folder, options);
  ASSERT_GT(run.outputs, 50u);

  const obj_reader::ObjFile obj = obj_reader::readObj(meshPath);
  ASSERT_TRUE(obj.ok) << "no mesh at " << meshPath;
  ASSERT_GT(obj.faceVertices.size(), 500u);

  // The engine's world differs from the room's by a yaw and a shift.
  const tools::MatchedPoses matched = tools::matchByTime(run.estimate, run.truth);
  const tools::Similarity toRoom =
      tools::align(matched.estimate, matched.truth, tools::Alignment::POSITION_YAW);
  const synthetic::RoomConfig room;
  std::size_t near = 0;
  for (const auto &v : obj.vertices) {
    const Eigen::Vector3d p =
        toRoom.scale * toRoom.rotation * Eigen::Vector3d(v[0], v[1], v[2]) + toRoom.translation;
    if (distanceToRoom(p, room) < 0.15) ++near;
  }
  std::printf("mesh: %zu vertices, %zu faces, %.1f%% within 0.15 m of the room\n",
              obj.vertices.size(), obj.faceVertices.size(),
              100.0 * static_cast<double>(near) / static_cast<double>(obj.vertices.size()));
  EXPECT_GT(near, obj.vertices.size() * 7 / 10);
}

}  // namespace
