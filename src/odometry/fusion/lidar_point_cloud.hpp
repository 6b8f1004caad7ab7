// One lidar scan turned into a point cloud in a frame the caller chooses
// (for SLAM, the camera of the frame handed over). Every point is moved with
// the device pose at its own measurement time, interpolated along the
// odometry pose trail, so that the motion during the sweep is removed. On the
// way the scan is thinned by a column stride (lidarPointStride), limited to a
// range band (minPointDepth, maxPointDepth; <= 0 off), cleared of an optional
// exclusion sector (lidarExclusionSector: start and end angle in degrees
// about the lidar's z axis, radius in metres) and optionally given normals
// (pointCloudNormals, only for the ring-and-column grid of the Hesai
// PandarXT-32) and grey colours from the intensities (colorLidarByIntensity).
//
// Free functions; the caller keeps one workspace per stream and reuses it, so
// a steady stream of scans allocates nothing. Not re-entrant per workspace.
#pragma once

#include <vector>

#include <Eigen/Core>

namespace util {
struct LidarSample;
struct PointCloud;
}  // namespace util

namespace odometry {

class VioAdapter;
struct LidarMount;
struct Parameters;

// Scratch of lidarScanToPointCloud, kept by the caller between calls.
struct LidarScanWorkspace {
  struct Point {
    float x = 0, y = 0, z = 0;
    double time = 0;
    float intensity = 0;
    // Zero when normals are off.
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
  };
  std::vector<Point> points;
  std::vector<Eigen::Vector3f> neighbours;
  // The malformed-sector warning was given.
  bool sectorWarned = false;
};

// Fills `cloud` (emptied first) with the selected points of `scan`, each
// moved by target * (IMU-to-world pose at its time) * (lidar-to-IMU, the
// inverse of the mount's imuToLidar), with normals when they are on and grey
// colours when those are on; the centroid is that of the placed points (zero
// for none). Poses come from the adapter's trail (oldest pose to the current
// one); points older than the oldest pose are dropped; at the first point
// newer than the current pose the warning "Lidar times past current pose
// time" ends the processing with the points placed so far. A sector list of
// fewer than three values is off (two values also warn once per workspace).
// Normals for a model other than 2 raise "Point cloud normal computation only
// supported for HESAI lidar." with the cloud left empty.
void lidarScanToPointCloud(const util::LidarSample &scan, const Eigen::Matrix4d &target,
                           util::PointCloud &cloud, const LidarMount &mount,
                           const VioAdapter &adapter, const Parameters &parameters,
                           LidarScanWorkspace &workspace);

// Normal of the surface through `centre` from its neighbourhood (which
// includes the centre): the direction of least spread of the points, facing
// the lidar (the origin), unit length. False for fewer than 5 points.
bool lidarPointNormal(const Eigen::Vector3f &centre, const std::vector<Eigen::Vector3f> &points,
                      Eigen::Vector3f &normal);

}  // namespace odometry
