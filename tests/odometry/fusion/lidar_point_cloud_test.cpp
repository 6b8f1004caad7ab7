// Lidar scans placed along a pose trail: motion compensation against a known
// constant-velocity trajectory, and the selection rules on small scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/fusion/lidar_point_cloud.hpp"
#include "odometry/tracking/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "util/lidar_sample.hpp"
#include "util/point_cloud.hpp"

namespace {

using odometry::LidarScanWorkspace;
using util::LidarSample;

// A pose trail of given poses; poses[0] is the current pose (index -1).
class TrailAdapter : public odometry::VioAdapter {
 public:
  // One entry of the trail. Entries are stored newest first, so times fall as the index rises.
  struct Pose {
    double time;
    Eigen::Vector3d position;
    // World to IMU, (w, x, y, z).
    Eigen::Vector4d orientation;
  };
  std::vector<Pose> poses;

  bool isTracking() const override { return true; }
  bool landmarkPosition(int, bool, double, double, double, Eigen::Vector3d &) const override {
    return false;
  }
  Eigen::Vector3d velocity() const override { return Eigen::Vector3d::Zero(); }
  // The current pose is not counted: four stored poses give a trail size of 3, with valid indices
  // -1 to 2.
  int trailSize() const override { return static_cast<int>(poses.size()) - 1; }
  Eigen::Vector3d trailPosition(int index) const override { return at(index).position; }
  Eigen::Vector4d trailOrientation(int index) const override { return at(index).orientation; }
  double trailTime(int index) const override { return at(index).time; }
  double trailInputTime(int index) const override { return at(index).time; }
  int trailFrameNumber(int) const override { return 0; }

 private:
  // Shifts the index by one, so -1 reads poses[0]. The checked access throws for an index outside
  // the trail, including those below -1, which turn into huge unsigned values.
  const Pose &at(int index) const { return poses.at(static_cast<size_t>(index + 1)); }
};

Eigen::Matrix4d rigid(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = R;
  T.topRightCorner<3, 1>() = t;
  return T;
}

// The device moves at constant velocity and turns at a constant rate.
struct Motion {
  Eigen::Vector3d p0 = Eigen::Vector3d(1.0, -2.0, 0.5);
  Eigen::Vector3d velocity = Eigen::Vector3d(1.5, 0.5, -0.2);
  Eigen::Vector3d axis = Eigen::Vector3d(0.2, 0.3, 1.0).normalized();
  double rate = 0.8;

  // IMU to world at time t.
  Eigen::Matrix4d imuToWorld(double t) const {
    // The fixed tilt of 0.4 rad is applied first, so the orientation is not the identity even at
    // time 0 and a mix-up of the two rotation directions would show.
    const Eigen::Matrix3d R = Eigen::AngleAxisd(rate * t, axis).toRotationMatrix() *
                              Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX()).toRotationMatrix();
    return rigid(R, p0 + velocity * t);
  }

  TrailAdapter::Pose pose(double t) const {
    const Eigen::Matrix4d T = imuToWorld(t);
    // The trail stores world-to-IMU rotations, so the IMU-to-world matrix is transposed here. The
    // position stays that of the device in the world.
    const Eigen::Quaterniond worldToImu(Eigen::Matrix3d(T.topLeftCorner<3, 3>().transpose()));
    return {t, T.topRightCorner<3, 1>(),
            Eigen::Vector4d(worldToImu.w(), worldToImu.x(), worldToImu.y(), worldToImu.z())};
  }
};

// The default time of 0.5 lies midway between the two poses of the fixture, at 0 and 1, so points
// without a time of their own are always inside the trail.
LidarSample::Point point(float x, float y, float z, double time = 0.5, float intensity = 0) {
  LidarSample::Point p;
  p.x = x;
  p.y = y;
  p.z = z;
  p.time = time;
  p.intensity = intensity;
  p.valid = true;
  return p;
}

class LidarScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // A still device by default: the output is the input.
    for (double t : {1.0, 0.0}) {
      adapter.poses.push_back({t, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0)});
    }
  }

  util::PointCloud run(const LidarSample &scan,
                       const Eigen::Matrix4d &target = Eigen::Matrix4d::Identity()) {
    util::PointCloud cloud;
    // A nonzero start value shows whether the function writes the centroid even when it places no
    // points.
    cloud.centroid = Eigen::Vector3f(9, 9, 9);
    odometry::lidarScanToPointCloud(scan, target, cloud, mount, adapter, parameters, workspace);
    return cloud;
  }

  odometry::Parameters parameters;
  odometry::LidarMount mount;
  TrailAdapter adapter;
  // Shared by the runs of one test, so what it remembers, such as a warning already given, carries
  // over from scan to scan.
  LidarScanWorkspace workspace;
};

// Compares each point with the position computed directly from the motion. Velocity and turn rate
// are constant, so interpolating between poses 0.1 s apart should reproduce the motion without an
// error of its own.
TEST_F(LidarScan, PointsLandWhereTheDeviceWasAtTheirTime) {
  const Motion motion;
  adapter.poses.clear();
  for (double t : {0.3, 0.2, 0.1, 0.0}) adapter.poses.push_back(motion.pose(t));
  mount.imuToLidar =
      rigid(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix(),
            Eigen::Vector3d(0.1, 0.05, -0.2));
  const Eigen::Matrix4d target =
      rigid(Eigen::AngleAxisd(-0.7, Eigen::Vector3d(0, 1, 0.3).normalized()).toRotationMatrix(),
            Eigen::Vector3d(-3.0, 1.0, 2.0));
  // Every point is kept, so the output can be matched with the input one to one.
  parameters.odometry.lidarPointStride = 1;

  // Points 1 ms apart, each with a pose of its own, listed out of time order;
  // and two within 0.5 ms of each other, which share one pose.
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> coordinate(-8.0f, 8.0f);
  LidarSample scan;
  std::vector<double> times;
  // Times from 0.02 to 0.269, all within the trail of 0.0 to 0.3.
  for (int i = 0; i < 250; ++i) times.push_back(0.02 + 0.001 * i);
  std::shuffle(times.begin(), times.end(), rng);
  for (double t : times) scan.points.push_back(point(coordinate(rng), coordinate(rng), 3.0f, t));
  scan.points.push_back(point(2.0f, 1.0f, 4.0f, 0.2705));
  scan.points.push_back(point(2.0f, 1.0f, 4.0f, 0.2709));
  const util::PointCloud cloud = run(scan, target);
  ASSERT_EQ(cloud.points.size(), scan.points.size());

  // Expected in time order, each at its pose 0.25 ms on.
  std::vector<std::pair<double, Eigen::Vector3d>> expected;
  for (const LidarSample::Point &p : scan.points) {
    // A group of points uses the pose 0.25 ms after its first point. The point at 0.2709 comes 0.4
    // ms after the one at 0.2705 and joins its group, so both are placed with the pose at 0.27075.
    // Points 1 ms apart each start a new group.
    const double poseTime = p.time == 0.2709 ? 0.2705 + 0.00025 : p.time + 0.00025;
    // Read from right to left: the lidar point goes to the IMU frame, to the world with the pose
    // of its time, and then to the target frame.
    const Eigen::Vector4d x = target * motion.imuToWorld(poseTime) * mount.imuToLidar.inverse() *
                              Eigen::Vector4d(p.x, p.y, p.z, 1.0);
    expected.emplace_back(p.time, x.head<3>());
  }
  std::sort(expected.begin(), expected.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const Eigen::Vector3d &x = expected[i].second;
    // The cloud stores floats, so the allowed error grows with the distance from the origin.
    EXPECT_LT((cloud.points[i].cast<double>() - x).norm(), 2e-6 * (1.0 + x.norm()));
    sum += x;
  }
  EXPECT_LT((cloud.centroid.cast<double>() - sum / expected.size()).norm(), 1e-4);
  EXPECT_TRUE(cloud.normals.empty());
  EXPECT_TRUE(cloud.colors.empty());
}

// The device stands still and the transforms are identities, so kept points come out with their
// input coordinates and can be recognised by them.
TEST_F(LidarScan, SelectionRules) {
  struct Case {
    const char *name;
    std::vector<LidarSample::Point> points;
    uint32_t stride;
    // Start angle, end angle and greatest distance, in degrees and metres. Angles run from x
    // towards y. Points inside both the angles and the distance are removed.
    std::vector<double> sector;
    float minRange, maxRange;
    std::vector<size_t> kept;
  };
  std::vector<LidarSample::Point> line;
  for (int i = 0; i < 10; ++i) line.push_back(point(1.0f + 0.1f * i, 0, 0));
  // Points on the limits 0.2 and 20 stay, while 0.19, 0.01 and 20.01 go. The far points lie along
  // y and z, so the range cannot be taken from x alone.
  const std::vector<LidarSample::Point> ranges = {point(0.2f, 0, 0), point(0.19f, 0, 0),
                                                  point(0, 20.0f, 0), point(0, 0, 20.01f),
                                                  point(0.01f, 0, 0)};
  // The first point is at 45 degrees and 0.71 m, the second in the same direction but 2.83 m away.
  // The fourth is at about 6 degrees and the fifth at about 338, so only the fourth falls into the
  // sector that wraps from 350 through 0 to 10. The last lies straight along z, has no horizontal
  // direction and stays in both sectors.
  const std::vector<LidarSample::Point> sector = {point(0.5f, 0.5f, 0),  point(2.0f, 2.0f, 0),
                                                  point(-0.5f, 0, 0),    point(0.5f, 0.05f, 0.3f),
                                                  point(0.5f, -0.2f, 0), point(0, 0, 0.5f)};
  std::vector<LidarSample::Point> withInvalid = line;
  // Index 4 is one the stride visits. The expected result is {0, 8}: the stride counts all points,
  // so an invalid one leaves a gap and index 5 does not take its place.
  withInvalid[4].valid = false;
  const Case cases[] = {
      {"stride 4", line, 4, {0.0}, 0.2f, 20.0f, {0, 4, 8}},
      {"stride 4, invalid point", withInvalid, 4, {0.0}, 0.2f, 20.0f, {0, 8}},
      {"stride 1", line, 1, {0.0}, 0.2f, 20.0f, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"range limits inclusive", ranges, 1, {0.0}, 0.2f, 20.0f, {0, 2}},
      {"range limits off", ranges, 1, {0.0}, 0.0f, -1.0f, {0, 1, 2, 3, 4}},
      {"sector 0 to 90 within 1 m", sector, 1, {0.0, 90.0, 1.0}, 0.0f, 0.0f, {1, 2, 4, 5}},
      {"sector 350 to 10 within 1 m", sector, 1, {350.0, 10.0, 1.0}, 0.0f, 0.0f, {0, 1, 2, 4, 5}},
      {"sector with one value", sector, 1, {0.0}, 0.0f, 0.0f, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // All four settings are written for every case, since the parameters outlive the loop pass and
    // would leak into the next case.
    parameters.odometry.lidarPointStride = c.stride;
    parameters.odometry.lidarExclusionSector = c.sector;
    parameters.tracker.minPointDepth = c.minRange;
    parameters.tracker.maxPointDepth = c.maxRange;
    LidarSample scan;
    scan.model = 0;
    scan.points = c.points;
    const util::PointCloud cloud = run(scan);
    ASSERT_EQ(cloud.points.size(), c.kept.size());
    // The points share one time, so this also relies on equal times keeping their input order.
    for (size_t i = 0; i < c.kept.size(); ++i) {
      const LidarSample::Point &p = c.points[c.kept[i]];
      EXPECT_LT((cloud.points[i] - Eigen::Vector3f(p.x, p.y, p.z)).norm(), 1e-6f) << i;
    }
  }
}

TEST_F(LidarScan, IntensityColoursAndMalformedSectors) {
  parameters.odometry.colorLidarByIntensity = true;
  parameters.odometry.lidarPointStride = 1;
  LidarSample scan;
  scan.points = {point(1, 0, 0, 0.5, 300.0f), point(2, 0, 0, 0.6, 12.7f),
                 point(3, 0, 0, 0.7, std::nanf(""))};
  util::PointCloud cloud = run(scan);
  ASSERT_EQ(cloud.colors.getChannelCount(), 1);
  // The intensity is cut to a whole number and wraps at 256: 300 becomes 300 - 256 = 44 and 12.7
  // becomes 12. NaN gives 0.
  EXPECT_EQ(cloud.colors.getBytes(), (std::vector<uint8_t>{44, 12, 0}));

  // Two values: no sector, one warning for the workspace.
  parameters.odometry.lidarExclusionSector = {0.0, 90.0};
  // At 45 degrees and 0.71 m, this point would be the first to go if the two values were taken as
  // a sector from 0 to 90. That it stays shows they are ignored.
  scan.points = {point(0.5f, 0.5f, 0)};
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(scan).points.size(), 1u);
  EXPECT_EQ(run(scan).points.size(), 1u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::StartsWith("Quorvex WARN: ")) << err;
  // The capture spans both runs, so a single line means that the second run stayed silent.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(LidarScan, TrailEnds) {
  parameters.odometry.lidarPointStride = 1;
  // Every point after the current pose: one warning and nothing placed.
  LidarSample late;
  late.points = {point(1, 0, 0, 1.1), point(2, 0, 0, 1.2), point(3, 0, 0, 1.3)};
  testing::internal::CaptureStderr();
  util::PointCloud cloud = run(late);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Quorvex WARN: Lidar times past current pose time\n");
  EXPECT_TRUE(cloud.points.empty());
  // With no points there is no mean to take; the centroid must be zero, not the preset 9 or the
  // NaN of a division by zero.
  EXPECT_EQ(cloud.centroid, Eigen::Vector3f::Zero());

  // Points before the oldest pose are dropped, the ones after the current
  // pose end the scan, the others stay.
  LidarSample mixed;
  // In time order these are -0.1, 0.2, 0.5, 0.9 and 1.5, with poses at 0 and 1. The first is too
  // old and the last too new, which leaves x = 5, 2 and 3.
  mixed.points = {point(1, 0, 0, -0.1), point(2, 0, 0, 0.5), point(3, 0, 0, 0.9),
                  point(4, 0, 0, 1.5), point(5, 0, 0, 0.2)};
  testing::internal::CaptureStderr();
  cloud = run(mixed);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Quorvex WARN: Lidar times past current pose time\n");
  ASSERT_EQ(cloud.points.size(), 3u);
  // The point with x = 5 was listed last but has the earliest time within the trail, so it comes
  // first.
  EXPECT_EQ(cloud.points[0].x(), 5.0f);
  // Only the placed points count: (5 + 2 + 3) / 3.
  EXPECT_EQ(cloud.centroid, Eigen::Vector3f(10.0f / 3.0f, 0, 0));

  // A pair of poses with equal times places its points at the older pose.
  adapter.poses = {{1.0, Eigen::Vector3d(0, 0, 1), Eigen::Vector4d(1, 0, 0, 0)},
                   {0.0, Eigen::Vector3d(0, 0, 2), Eigen::Vector4d(1, 0, 0, 0)},
                   {0.0, Eigen::Vector3d(0, 0, 3), Eigen::Vector4d(1, 0, 0, 0)}};
  LidarSample atPair;
  // Adding the 0.25 ms offset puts the pose time at exactly 0, the time both older poses share.
  // Interpolating between them would divide by a time difference of zero. The expected z of 3 is
  // that of the older one.
  atPair.points = {point(1, 0, 0, -0.00025)};
  cloud = run(atPair);
  ASSERT_EQ(cloud.points.size(), 1u);
  EXPECT_EQ(cloud.points[0], Eigen::Vector3f(1, 0, 3));
}

TEST_F(LidarScan, NormalsOnTheRingGrid) {
  parameters.tracker.pointCloudNormals = true;
  parameters.odometry.lidarPointStride = 4;
  LidarSample scan;
  scan.model = 1;
  scan.points = {point(1, 0, 0)};
  util::PointCloud cloud;
  // A leftover point, to show that the cloud is emptied before the error is raised.
  cloud.points.push_back(Eigen::Vector3f::Ones());
  // Called directly because run returns its cloud by value, which would be lost when the error is
  // thrown.
  EXPECT_EQ(quorvex_test::errorOf([&] {
              odometry::lidarScanToPointCloud(scan, Eigen::Matrix4d::Identity(), cloud, mount,
                                              adapter, parameters, workspace);
            }),
            "Quorvex error: Point cloud normal computation only supported for HESAI lidar.");
  EXPECT_TRUE(cloud.points.empty());

  // A plane 5 m ahead: 32 rings 5 cm apart, columns 2 mm apart (8 mm at
  // the stride).
  scan.model = 2;
  scan.points.clear();
  // Column by column with 32 points each, the order in which the ring grid is read; the index
  // formula of the lambda below depends on it.
  for (int column = 0; column < 2000; ++column) {
    for (int ring = 0; ring < 32; ++ring) {
      scan.points.push_back(point(0.002f * static_cast<float>(column) - 2.0f,
                                  0.05f * static_cast<float>(ring) - 0.8f, 5.0f));
    }
  }
  const auto at = [&](int column, int ring) -> LidarSample::Point & {
    return scan.points[static_cast<size_t>(column * 32 + ring)];
  };
  // An invalid point and a point off the plane each remove themselves and
  // their four neighbours.
  at(40, 10).valid = false;
  // 20 cm behind the plane. Columns 40 and 80 are multiples of the stride, so both altered points
  // are visited, and they are far enough apart that their neighbourhoods do not overlap.
  at(80, 20).z = 5.2f;
  const Eigen::Matrix3d R = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitX()).toRotationMatrix();
  cloud = run(scan, rigid(R, Eigen::Vector3d(1, 2, 3)));
  // Rings 1 to 30, visited columns 4 to 1992.
  EXPECT_EQ(cloud.points.size(), 30u * 498u - 10u);
  ASSERT_EQ(cloud.normals.size(), cloud.points.size());
  // Normals point back to the sensor, hence -z for a plane ahead along +z. Being directions, they
  // take the rotation of the target but not its translation.
  const Eigen::Vector3f facing = (R * Eigen::Vector3d(0, 0, -1)).cast<float>();
  for (const Eigen::Vector3f &n : cloud.normals) ASSERT_LT((n - facing).norm(), 1e-4f);

  // Neighbourhoods of fewer than five points give no normal.
  Eigen::Vector3f normal;
  // The four points lie exactly on the plane z = 1, so a plane could be fitted; the refusal comes
  // from their number alone.
  EXPECT_FALSE(odometry::lidarPointNormal(Eigen::Vector3f(0, 0, 1),
                                          {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(1, 0, 1),
                                           Eigen::Vector3f(0, 1, 1), Eigen::Vector3f(1, 1, 1)},
                                          normal));
}

}  // namespace
