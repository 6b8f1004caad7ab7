/*
 * Solves M X = b for the point X, where each observation adds to M the projector P across its ray
 * and to b that projector times the camera centre. The observations are walked twice, because each
 * derivative needs the finished X and the inverse of M. Both walks get their rays from worldRay().
 */
#include "odometry/triangulation/linear_triangulation.hpp"

#include <Eigen/Dense>

#include "odometry/visual/trail_camera_pose.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

// The unit ray direction of an observation in world coordinates, with the
// norm of the unnormalised direction.
struct WorldRay {
  Eigen::Vector3d homogeneous;
  Eigen::Vector3d direction;
  double norm;
};

WorldRay worldRay(const TrailCameraPose &pose, const Eigen::Vector2d &point) {
  WorldRay ray;
  ray.homogeneous = Eigen::Vector3d(point.x(), point.y(), 1.0);
  const Eigen::Vector3d w = pose.rotation.transpose() * ray.homogeneous;
  const double squaredNorm = w.squaredNorm();
  ray.norm = std::sqrt(squaredNorm);
  // A zero direction stays zero instead of being divided by a zero norm.
  ray.direction = squaredNorm > 0 ? Eigen::Vector3d(w / ray.norm) : w;
  return ray;
}

// Removes the part of a vector along d, which must have unit length: d = (0, 0, 1) gives diag(1,
// 1, 0).
Eigen::Matrix3d rejection(const Eigen::Vector3d &d) {
  return Eigen::Matrix3d::Identity() - d * d.transpose();
}

}  // namespace

uint8_t triangulateLinear(const TriangulationInput &input, TriangulationResult &result) {
  const size_t n = input.cameraPoses.size();
  QUORVEX_ASSERT(input.imagePoints.size() >= n);
  QUORVEX_ASSERT(!input.computeDerivatives || !input.timeShiftColumn ||
                 input.imageVelocities.size() >= n);
  Eigen::Matrix3d M = Eigen::Matrix3d::Zero();
  Eigen::Vector3d b = Eigen::Vector3d::Zero();
  for (size_t i = 0; i < n; ++i) {
    const TrailCameraPose &pose = input.cameraPoses[i];
    const Eigen::Matrix3d P = rejection(worldRay(pose, input.imagePoints[i]).direction);
    M += P;
    // A ray along z from the origin and one along x from (0, 0, 5) give M = diag(1, 2, 1) and b =
    // (0, 0, 5), so X = (0, 0, 5).
    b += P * pose.centre;
  }
  // Closed-form inverse without a test of the determinant: a singular M shows
  // up as a non-finite point.
  const Eigen::Matrix3d Minv = M.inverse();
  const Eigen::Vector3d X = Minv * b;
  if (!X.allFinite()) return triangulation_status::kIllConditioned;
  result.point = X;

  if (input.computeDerivatives) {
    result.positionDerivatives.clear();
    result.orientationDerivatives.clear();
    result.timeShiftDerivative.setZero();
    for (size_t i = 0; i < n; ++i) {
      const TrailCameraPose &pose = input.cameraPoses[i];
      const WorldRay ray = worldRay(pose, input.imagePoints[i]);
      const Eigen::Vector3d &d = ray.direction;
      const Eigen::Matrix3d P = rejection(d);
      // These blocks sum to the identity over the observations, so shifting all centres together
      // shifts X equally.
      result.positionDerivatives.push_back(Minv * P);
      // dX/dd_k = Minv E_k (X - c) with E_k = e_k d^T + d e_k^T.
      const Eigen::Vector3d offset = X - pose.centre;
      // Differentiating M X = b gives dX = -Minv dP (X - c), and dP = -E_k cancels the sign.
      Eigen::Matrix3d dXdd;
      for (int k = 0; k < 3; ++k) {
        Eigen::Vector3d Ek = d * offset(k);
        Ek(k) += d.dot(offset);
        dXdd.col(k) = Minv * Ek;
      }
      // Through the normalisation of the direction.
      const Eigen::Matrix3d dXdw = dXdd * (P / ray.norm);
      Eigen::Matrix<double, 3, 4> G;
      for (int j = 0; j < 4; ++j) G.col(j) = pose.rotationDerivatives[j].transpose() * ray.homogeneous;
      result.orientationDerivatives.push_back(dXdw * G);
      if (input.timeShiftColumn) {
        const Eigen::Vector2d &velocity = input.imageVelocities[i];
        // One time shift moves every image point, so the contributions add up. The third component
        // is 0 because the homogeneous coordinate stays 1.
        result.timeShiftDerivative +=
            dXdw * (pose.rotation.transpose() * Eigen::Vector3d(velocity.x(), velocity.y(), 0.0));
      }
    }
  }
  return isBehindAnyCamera(X, input.cameraPoses) ? triangulation_status::kBehindCamera
                                                 : triangulation_status::kSuccess;
}

}  // namespace odometry
