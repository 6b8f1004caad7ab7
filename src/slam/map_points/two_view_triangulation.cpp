/*
 * Computes a 3D point from two viewing rays and rejects geometry that cannot be trusted to give a
 * depth. The core works in camera A's coordinates on bearings; triangulateTwoViews wraps it for
 * key points and world poses, unprojecting first and moving the result to the world last. Outputs
 * are written at the end, so a failed call leaves the caller's point as it was.
 */
#include "slam/map_points/two_view_triangulation.hpp"

#include <algorithm>
#include <cmath>

#include "parameters/parameters.hpp"
#include "slam/camera/camera.hpp"

namespace slam {

namespace {

// Below this sine of the angle between the rays the depths along them are
// numerically meaningless.
constexpr double MIN_RAY_SINE = 1e-9;

}  // namespace

bool triangulateWeightedMidpoint(const Eigen::Vector3d &bearingA, const Eigen::Vector3d &bearingB,
                                 const util::SE3d &bInA, Eigen::Vector3d &point, double minDistance,
                                 double maxDistance) {
  const Eigen::Vector3d &t = bInA.translation;
  const Eigen::Vector3d b = bInA.rotationMatrix() * bearingB;
  const Eigen::Vector3d &a = bearingA;
  const double I = b.cross(a).norm();
  const double G = b.cross(t).norm();
  const double H = a.cross(t).norm();
  // The comparisons below are written so that NaN fails them.
  if (!(I > MIN_RAY_SINE) || !std::isfinite(G) || !std::isfinite(H)) return false;
  // Crossing lambdaA * a = t + lambdaB * b with b removes lambdaB and leaves lambdaA = |b x t| /
  // |b x a|; crossing with a gives lambdaB. For t = (1, 0, 0), a = (0, 0, 1) and b pointing from t
  // to (0, 0, 2), lambdaA is 2 and lambdaB about 2.236.
  const double lambdaA = G / I;
  const double lambdaB = H / I;
  const double w = G / (H + G);
  // With no baseline G and H are both 0, and 0 / 0 is caught here.
  if (!std::isfinite(w)) return false;
  const double e1 = (t + lambdaB * b - lambdaA * a).squaredNorm();
  const double e2 = (t + lambdaB * b + lambdaA * a).squaredNorm();
  const double e3 = (t - lambdaB * b - lambdaA * a).squaredNorm();
  const double e4 = (t - lambdaB * b + lambdaA * a).squaredNorm();
  // The depths above are magnitudes without sign. If flipping the sign of either one brings the
  // ray points closer together, the rays meet behind a camera.
  if (!(e1 <= std::min({e2, e3, e4}))) return false;
  // Equals w * (t + lambdaB * b) + (1 - w) * lambdaA * a, because w * lambdaB = (1 - w) * lambdaA.
  // In the example above w is about 0.472 and the result is (0, 0, 2).
  const Eigen::Vector3d x = w * (t + lambdaB * (a + b));
  const double d2 = x.squaredNorm();
  if (!std::isfinite(d2) || d2 <= minDistance * minDistance || d2 > maxDistance * maxDistance) {
    return false;
  }
  point = x;
  return true;
}

util::SE3d cameraToWorld(const util::SE3d &keyFramePose, const Camera &camera) {
  return keyFramePose * camera.pose.inverse();
}

bool triangulateTwoViews(const util::SE3d &poseA, const util::SE3d &poseB,
                         const Eigen::Vector2f &keyPointA, const Eigen::Vector2f &keyPointB,
                         const Camera &cameraA, const Camera &cameraB,
                         const odometry::Parameters &parameters, Eigen::Vector3d &point) {
  Eigen::Vector3d bearingA, bearingB;
  if (!cameraA.model->unprojectToBearing(keyPointA, bearingA)) return false;
  if (!cameraB.model->unprojectToBearing(keyPointB, bearingB)) return false;
  // Camera B's pose seen from camera A. The distance window is measured from A, so swapping the
  // views can change which points are accepted.
  const util::SE3d bInA = poseA.inverse() * poseB;
  Eigen::Vector3d x;
  if (!triangulateWeightedMidpoint(bearingA, bearingB, bInA, x,
                                   parameters.odometry.minTriangulationDistance,
                                   parameters.odometry.maxTriangulationDistance)) {
    return false;
  }
  point = poseA.transformPoint(x);
  return true;
}

}  // namespace slam
