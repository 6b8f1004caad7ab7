/*
 * Builds a motion-corrected cloud in two passes over one scan. The first pass picks points by
 * validity, range and sector, estimates normals if wanted, and collects the result in the
 * workspace. The second takes those points in time order, walks the pose trail forward once, and
 * places each with a pose interpolated near its time. The cloud's points, normals and colours are
 * appended together, so their indices match.
 */
#include "odometry/fusion/lidar_point_cloud.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "odometry/output/pose_helpers.hpp"
#include "odometry/tracking/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "util/lidar_sample.hpp"
#include "util/logging.hpp"
#include "util/point_cloud.hpp"

namespace odometry {

namespace {

// The ring-and-column grid of the Hesai PandarXT-32 (model 2); points are
// stored column after column.
constexpr int HESAI_MODEL = 2;
constexpr int HESAI_RINGS = 32;
constexpr int HESAI_COLUMNS = 2000;

// Points within this much time share one interpolated pose, taken at the
// middle of that span.
constexpr double POSE_REFRESH_INTERVAL = 0.0005;
// Half the refresh interval: a span that starts at 1.0000 s uses the pose at 1.00025 s for points
// up to 1.0005 s, which bounds the time error to about a quarter of a millisecond.
constexpr double POSE_TIME_OFFSET = 0.00025;

// Dot product above which two quaternions are interpolated linearly.
constexpr double SLERP_LINEAR_LIMIT = 0.9999999999999998;

struct Sector {
  bool active = false;
  Eigen::Vector2f middle = Eigen::Vector2f::Zero();
  // Cosine of half the sector's width.
  float halfWidthCosine = 0;
  float squaredRadius = 0;
};

// An inactive sector is returned for short lists, so the caller excludes nothing.
Sector prepareSector(const std::vector<double> &values, LidarScanWorkspace &workspace) {
  Sector sector;
  if (values.size() < 3) {
    if (values.size() == 2 && !workspace.sectorWarned) {
      workspace.sectorWarned = true;
      util::logWarn(
          "lidarExclusionSector needs a start angle, an end angle and a radius; "
          "the sector is off");
    }
    return sector;
  }
  const float a = static_cast<float>(values[0]);
  float b = static_cast<float>(values[1]);
  // Handles a sector that crosses zero degrees. For 350 to 10, b becomes 370, the middle is 360
  // and wraps to 0, and the half width is 10 degrees; without this step the middle would be 180.
  if (b < a) b += 360.0f;
  const double middle = std::fmod((a + b) * 0.5, 360.0) * 0.01745329238474369;
  sector.active = true;
  sector.middle =
      Eigen::Vector2f(static_cast<float>(std::cos(middle)), static_cast<float>(std::sin(middle)));
  sector.halfWidthCosine = static_cast<float>(std::cos((b - a) * 0.017453292 * 0.5));
  sector.squaredRadius = static_cast<float>(values[2] * values[2]);
  return sector;
}

// Spherical interpolation from a to b at f along the shorter arc.
Eigen::Vector4d slerp(const Eigen::Vector4d &a, Eigen::Vector4d b, double f) {
  double c = a.dot(b);
  // A quaternion and its negative are the same rotation, so flipping b costs nothing and avoids
  // the long way round.
  if (c < 0) {
    b = -b;
    c = -c;
  }
  double wa = 1.0 - f;
  double wb = f;
  // For nearly equal quaternions the sine goes to zero and the division would break down, so the
  // linear weights stay in use.
  if (c < SLERP_LINEAR_LIMIT) {
    const double angle = std::acos(c);
    const double s = std::sin(angle);
    wa = std::sin((1.0 - f) * angle) / s;
    wb = std::sin(f * angle) / s;
  }
  return wa * a + wb * b;
}

// A pair of trail poses, the older one first.
struct PosePair {
  double ta = 0, tb = 0;
  Eigen::Vector3d pa, pb;
  Eigen::Vector4d qa, qb;

  // A larger trail index is an older pose. With k = 0 the newer pose has index -1, the current
  // pose.
  void load(const VioAdapter &adapter, int k) {
    ta = adapter.trailTime(k);
    tb = adapter.trailTime(k - 1);
    pa = adapter.trailPosition(k);
    pb = adapter.trailPosition(k - 1);
    qa = adapter.trailOrientation(k);
    qb = adapter.trailOrientation(k - 1);
  }
};

// The intensity truncated to an integer (whose low byte becomes the grey
// value); 0 for values no integer holds.
int grayOf(float intensity) {
  // The negated comparison also catches NaN, for which the cast to int would be undefined.
  if (!(std::abs(intensity) < 2147483520.0f)) return 0;
  return static_cast<int>(intensity);
}

}  // namespace

bool lidarPointNormal(const Eigen::Vector3f &centre, const std::vector<Eigen::Vector3f> &points,
                      Eigen::Vector3f &normal) {
  if (points.size() < 5) return false;
  Eigen::Vector3f mean = Eigen::Vector3f::Zero();
  for (const Eigen::Vector3f &q : points) mean += q;
  mean /= static_cast<float>(points.size());
  Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
  for (const Eigen::Vector3f &q : points) scatter += (q - mean) * (q - mean).transpose();
  // Eigen sorts singular values in decreasing order, so the third column of U is the direction of
  // least spread.
  const Eigen::JacobiSVD<Eigen::Matrix3f> svd(scatter, Eigen::ComputeFullU);
  normal = svd.matrixU().col(2);
  // The vector from the surface to the lidar is -centre; a normal pointing away from it is turned
  // round.
  if (-centre.dot(normal) < 0) normal = -normal;
  const float norm = normal.norm();
  if (norm > 0) normal /= norm;
  return true;
}

void lidarScanToPointCloud(const util::LidarSample &scan, const Eigen::Matrix4d &target,
                           util::PointCloud &cloud, const LidarMount &mount,
                           const VioAdapter &adapter, const Parameters &parameters,
                           LidarScanWorkspace &workspace) {
  const ParametersTracker &tp = parameters.tracker;
  const ParametersOdometry &op = parameters.odometry;
  // Emptied before the model check below, so the cloud holds nothing from an earlier scan when
  // that check throws.
  cloud.points.clear();
  cloud.normals.clear();
  cloud.colors.clear();
  cloud.centroid.setZero();
  workspace.points.clear();
  const bool normals = tp.pointCloudNormals;
  if (normals && scan.model != HESAI_MODEL) {
    util::throwError("Point cloud normal computation only supported for HESAI lidar.");
  }
  const Sector sector = prepareSector(op.lidarExclusionSector, workspace);

  // Selection.
  const size_t pointCount = scan.points.size();
  const bool grid = scan.model == HESAI_MODEL;
  // One ring turns the grid index into a plain running index, so both layouts share the loops
  // below.
  const int rings = grid ? HESAI_RINGS : 1;
  const int64_t columns = grid ? HESAI_COLUMNS : static_cast<int64_t>(pointCount);
  const int64_t stride = std::max<int64_t>(1, op.lidarPointStride);
  const float maxRange = tp.maxPointDepth;
  const float minRange = tp.minPointDepth;
  const int radius = tp.normalRadius;
  const float neighbourDistance2 = tp.normalNeighbourDistance * tp.normalNeighbourDistance;
  for (int ring = 0; ring < rings; ++ring) {
    for (int64_t column = 0; column < columns; column += stride) {
      // Ring 5 of column 3 is point 3 * 32 + 5 = 101. A scan shorter than the full grid is caught
      // by the bounds test.
      const size_t i = static_cast<size_t>(column * rings + ring);
      if (i >= pointCount || !scan.points[i].valid) continue;
      const util::LidarSample::Point &point = scan.points[i];
      const Eigen::Vector3f p(point.x, point.y, point.z);
      const float d2 = p.squaredNorm();
      if (maxRange > 0 && d2 > maxRange * maxRange) continue;
      if (minRange > 0 && d2 < minRange * minRange) continue;
      // The radius is compared with the full 3D distance, while the angle is measured in the xy
      // plane only.
      if (sector.active && d2 <= sector.squaredRadius) {
        Eigen::Vector2f g(p.x(), p.y());
        const float horizontal = g.norm();
        if (horizontal > 0) g /= horizontal;
        // Both vectors have unit length, so a larger dot product means a smaller angle to the
        // sector's middle.
        if (g.dot(sector.middle) > sector.halfWidthCosine) continue;
      }
      Eigen::Vector3f normal = Eigen::Vector3f::Zero();
      if (normals) {
        workspace.neighbours.clear();
        workspace.neighbours.push_back(p);
        for (int j = -radius; j <= radius; ++j) {
          for (int k = -radius; k <= radius; ++k) {
            // Keeps a disc of grid cells. Radius 1 leaves four neighbours, which with the centre
            // is exactly the minimum of 5 points, so a single missing one loses the normal.
            if ((j == 0 && k == 0) || j * j + k * k > radius * radius) continue;
            const int neighbourRing = ring + k;
            // Neighbours are a whole stride apart, so thinning the columns also widens the patch.
            // They are not tested against the range band or the sector.
            const int64_t neighbourColumn = column + j * stride;
            if (neighbourRing < 0 || neighbourRing >= rings) continue;
            if (neighbourColumn < 0 || neighbourColumn >= columns) continue;
            const size_t n = static_cast<size_t>(neighbourColumn * rings + neighbourRing);
            if (n >= pointCount || !scan.points[n].valid) continue;
            const util::LidarSample::Point &q = scan.points[n];
            const Eigen::Vector3f neighbour(q.x, q.y, q.z);
            if ((neighbour - p).squaredNorm() < neighbourDistance2) {
              workspace.neighbours.push_back(neighbour);
            }
          }
        }
        // A point without a normal is dropped entirely, which keeps normals and points paired.
        if (!lidarPointNormal(p, workspace.neighbours, normal)) continue;
      }
      workspace.points.push_back({point.x, point.y, point.z, point.time, point.intensity, normal});
    }
  }

  // The grid is read ring by ring, so times jump back at each new ring. The placement below only
  // moves forward along the trail and needs ascending times.
  std::sort(workspace.points.begin(), workspace.points.end(),
            [](const LidarScanWorkspace::Point &a, const LidarScanWorkspace::Point &b) {
              return a.time < b.time;
            });

  // Placement along the trail, from its oldest pair of poses towards the
  // current pose.
  const int trailSize = adapter.trailSize();
  if (trailSize < 1 || workspace.points.empty()) return;
  const Eigen::Matrix4d lidarToImu = mount.imuToLidar.inverse();
  int k = trailSize - 1;
  PosePair pair;
  pair.load(adapter, k);
  // Minus infinity makes the first point compute a pose before M is used.
  double refreshed = -std::numeric_limits<double>::infinity();
  double D = 0;
  Eigen::Matrix4f M = Eigen::Matrix4f::Identity();
  Eigen::Vector3f sum = Eigen::Vector3f::Zero();
  const bool colors = op.colorLidarByIntensity;
  for (const LidarScanWorkspace::Point &point : workspace.points) {
    if (point.time > refreshed + POSE_REFRESH_INTERVAL) {
      refreshed = point.time;
      D = point.time + POSE_TIME_OFFSET;
      // The refresh time is already set, so the remaining points of this span skip the pose work
      // and are dropped by the else branch.
      if (D < pair.ta) continue;
      bool pastCurrent = false;
      // Moves on until the newer pose is not before D. The old newer pose becomes the older one,
      // so D stays inside the pair.
      while (pair.tb < D) {
        if (k - 1 < 0) {
          pastCurrent = true;
          break;
        }
        pair.load(adapter, --k);
      }
      if (pastCurrent) {
        util::logWarn("Lidar times past current pose time");
        break;
      }
      // Poses of equal time: the older one.
      const double f = pair.tb > pair.ta ? (D - pair.ta) / (pair.tb - pair.ta) : 0.0;
      const Eigen::Vector3d p = pair.pa + (pair.pb - pair.pa) * f;
      const Eigen::Vector4d q = slerp(pair.qa, pair.qb, f).normalized();
      // Read from right to left: lidar to IMU, IMU to world at time D, world to the caller's
      // frame. The product is formed in double and only then narrowed to float, so large world
      // coordinates can cancel first.
      M = (target * poseMatrix(p, q) * lidarToImu).cast<float>();
    } else if (D < pair.ta) {
      continue;
    }
    const Eigen::Vector3f placed =
        M.topLeftCorner<3, 3>() * Eigen::Vector3f(point.x, point.y, point.z) +
        M.topRightCorner<3, 1>();
    cloud.points.push_back(placed);
    sum += placed;
    // Normals are directions, so they take the rotation without the translation.
    if (normals) cloud.normals.push_back(M.topLeftCorner<3, 3>() * point.normal);
    if (colors) cloud.colors.addGray(grayOf(point.intensity));
  }
  // Also reached after the early break, so the mean covers just the points placed; the test avoids
  // dividing by zero.
  if (!cloud.points.empty()) cloud.centroid = sum / static_cast<float>(cloud.points.size());
}

}  // namespace odometry
