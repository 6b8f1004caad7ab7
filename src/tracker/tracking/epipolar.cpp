/*
 * Traces where a pixel of one camera can appear in another when its depth is unknown, and tests
 * whether a point lies near that trace. The curve is a polyline of projected samples along the
 * pixel's ray, and the proximity test takes such a polyline. A third function builds the curves
 * for whole point lists and stores them for visualization.
 */
#include "tracker/tracking/epipolar.hpp"

#include <algorithm>

#include "tracker/image/frame.hpp"
#include "tracker/tracking/tracker_visualization.hpp"
#include "util/logging.hpp"

namespace tracker {

void computeEpipolarCurve(const Feature::Point &point, const Camera &cameraA, const Camera &cameraB,
                          const Eigen::Matrix4d &aToB, std::vector<Feature::Point> &curve,
                          float minDistance) {
  curve.clear();
  curve.reserve(EPIPOLAR_CURVE_MAX_POINTS);
  Eigen::Vector3d ray;
  // A pixel without a valid ray leaves the curve empty, and an empty curve is near no point.
  if (!cameraA.pixelToRay(Eigen::Vector2d(point.x, point.y), ray)) return;
  // Written this way round so that a NaN minimum falls back to 0.1.
  float distance = std::max(0.1f, minDistance);
  Eigen::Vector2d previous = Eigen::Vector2d::Zero();
  for (int k = 0; k < EPIPOLAR_CURVE_MAX_POINTS; ++k) {
    const Eigen::Vector3d sample = static_cast<double>(distance) * ray;
    // Doubled before the projection can fail, so a skipped sample still moves on to the next
    // depth: 0.1, 0.2, 0.4 and so on.
    distance *= 2.0f;
    const Eigen::Vector3d inB = aToB.topLeftCorner<3, 3>() * sample + aToB.block<3, 1>(0, 3);
    Eigen::Vector2d pixel;
    if (!cameraB.rayToPixel(inB, pixel)) continue;
    curve.push_back({static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
    // The projections converge to the vanishing point of the ray.
    if (curve.size() >= 2 && (pixel - previous).squaredNorm() < 1.0) return;
    previous = pixel;
  }
}

bool isNearEpipolarCurve(const Feature::Point &point, const std::vector<Feature::Point> &curve,
                         float radius) {
  // Comparisons with the squared radius are strict, so radius 0 matches nothing.
  const float r2 = static_cast<float>(static_cast<double>(radius) * static_cast<double>(radius));
  const Eigen::Vector2f p(point.x, point.y);
  for (size_t n = curve.size(); n-- > 0;) {
    const Eigen::Vector2f v(curve[n].x, curve[n].y);
    const Eigen::Vector2f diff = p - v;
    if (r2 > diff.squaredNorm()) return true;
    // The last vertex starts no segment, so only its own distance counts.
    if (n + 1 == curve.size()) continue;
    const Eigen::Vector2f w = Eigen::Vector2f(curve[n + 1].x, curve[n + 1].y) - v;
    // A degenerate segment gives NaN here and fails the range test.
    const float t = w.dot(diff) / w.squaredNorm();
    // For a segment (0,0) to (10,0) and point (4,3), t is 0.4 and the squared distance 9, so
    // radius 5 matches although both ends are too far away.
    if (t > 0.0f && t < 1.0f && r2 > (diff - t * w).squaredNorm()) return true;
  }
  return false;
}

void computeEpipolarCurves(const std::vector<Feature::Point> &pointsA,
                           const std::vector<Feature::Point> &pointsB, const Frame &frameA,
                           const Frame &frameB, const std::vector<int32_t> &statuses,
                           TrackerVisualization &visualization, float minDistance) {
  visualization.epipolarPointsA.clear();
  visualization.epipolarPointsB.clear();
  visualization.epipolarCurves.clear();
  QUORVEX_ASSERT(frameA.camera && frameB.camera);
  // Goes from camera A through the IMU frame to camera B, which holds only if both frames share
  // one IMU pose.
  const Eigen::Matrix4d aToB = frameB.imuToCamera() * frameA.imuToCamera().inverse();
  std::vector<Feature::Point> curve;
  for (size_t i = 0; i < pointsA.size(); ++i) {
    // An empty status list accepts every point; otherwise it needs an entry per point, or at()
    // throws.
    if (!statuses.empty()) {
      const int32_t status = statuses.at(i);
      if (status != 1 && status != 2) continue;
    }
    const Feature::Point &pointB = pointsB.at(i);
    computeEpipolarCurve(pointsA[i], *frameA.camera, *frameB.camera, aToB, curve, minDistance);
    // The three lists grow together, even for an empty curve, so one index addresses a point pair
    // and its curve.
    visualization.epipolarPointsA.push_back(pointsA[i]);
    visualization.epipolarPointsB.push_back(pointB);
    visualization.epipolarCurves.push_back(curve);
  }
}

}  // namespace tracker
