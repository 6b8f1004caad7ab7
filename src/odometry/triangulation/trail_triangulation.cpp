#include "odometry/triangulation/trail_triangulation.hpp"

#include <Eigen/Dense>

#include "odometry/visual/trail_camera_pose.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

using Matrix32 = Eigen::Matrix<double, 3, 2>;
using Matrix23 = Eigen::Matrix<double, 2, 3>;

}  // namespace

bool triangulateFromTrail(const TrailTriangulationInput &input, Eigen::Vector3d &point,
                          TrailTriangulationJacobian *jacobian) {
  QUORVEX_ASSERT(input.firstPose && input.secondPose && input.firstPoint && input.secondPoint);
  QUORVEX_ASSERT(!input.computeDerivatives || jacobian);
  const TrailCameraPose &first = *input.firstPose;
  const TrailCameraPose &second = *input.secondPose;
  const Eigen::Matrix3d &R1 = first.rotation;
  const Eigen::Matrix3d R = R1 * second.rotation.transpose();
  const Eigen::Vector3d delta = second.centre - first.centre;
  // The second centre seen from the first camera.
  const Eigen::Vector3d t = R1 * delta;
  if (std::abs(t.x()) < 0.001 && std::abs(t.y()) < 0.001 && std::abs(t.z()) < 0.001) return false;

  const Eigen::Vector3d h1(input.firstPoint->x(), input.firstPoint->y(), 1.0);
  const Eigen::Vector3d h2(input.secondPoint->x(), input.secondPoint->y(), 1.0);
  const double n1 = h1.norm();
  const double n2 = h2.norm();
  const Eigen::Vector3d u = h1 / n1;
  const Eigen::Vector3d v = h2 / n2;

  // lambda1 u + lambda2 R v = t in the least-squares sense; the rank-revealing
  // decomposition gives the minimum-norm solution for parallel rays.
  Matrix32 A;
  A.col(0) = u;
  A.col(1) = R * v;
  // The pseudo-inverse of A is the top of that of [A | 0]; decomposing A
  // itself with the square matrix's rank threshold makes the same rank
  // decision and needs no heap storage unless the rays are parallel.
  Eigen::CompleteOrthogonalDecomposition<Matrix32> decomposition;
  decomposition.setThreshold(3 * Eigen::NumTraits<double>::epsilon());
  decomposition.compute(A);
  const Matrix23 P = decomposition.solve(Eigen::Matrix3d::Identity());
  const Eigen::Vector2d lambda = P * t;
  const Eigen::Vector3d X = lambda(0) * u;
  if (!X.allFinite()) return false;
  point = X;
  if (!input.computeDerivatives) return true;

  // Derivative of the pseudo-inverse for a change dA of A at constant rank.
  const Eigen::Matrix3d residualProjector = Eigen::Matrix3d::Identity() - A * P;
  const Eigen::Matrix2d nullProjector = Eigen::Matrix2d::Identity() - P * A;
  const Eigen::Matrix2d PPt = P * P.transpose();
  const Eigen::Matrix3d PtP = P.transpose() * P;
  const auto pseudoInverseChange = [&](const Matrix32 &dA) -> Matrix23 {
    return -P * dA * P + PPt * dA.transpose() * residualProjector +
           nullProjector * dA.transpose() * PtP;
  };

  TrailTriangulationJacobian &J = *jacobian;
  const Eigen::Matrix3d R2t = second.rotation.transpose();
  for (int i = 0; i < 3; ++i) {
    // The centres enter through t only: dA = 0.
    const double d = P.row(0).dot(R1.col(i));
    J.col(i) = -d * u;
    J.col(7 + i) = d * u;
  }
  for (int j = 0; j < 4; ++j) {
    const Eigen::Matrix3d &D1 = first.rotationDerivatives[j];
    Matrix32 dA = Matrix32::Zero();
    dA.col(1) = D1 * (R2t * v);
    const Eigen::Vector2d dLambda = pseudoInverseChange(dA) * t + P * (D1 * delta);
    J.col(3 + j) = dLambda(0) * u;

    dA.col(1) = R1 * (second.rotationDerivatives[j].transpose() * v);
    J.col(10 + j) = (pseudoInverseChange(dA) * t)(0) * u;
  }
  if (input.timeShiftColumn) {
    QUORVEX_ASSERT(input.firstVelocity && input.secondVelocity);
    const Eigen::Vector3d xDot1(input.firstVelocity->x(), input.firstVelocity->y(), 0.0);
    const Eigen::Vector3d xDot2(input.secondVelocity->x(), input.secondVelocity->y(), 0.0);
    const Eigen::Vector3d uDot = (xDot1 - u * u.dot(xDot1)) / n1;
    const Eigen::Vector3d vDot = (xDot2 - v * v.dot(xDot2)) / n2;
    Matrix32 dA;
    dA.col(0) = uDot;
    dA.col(1) = R * vDot;
    const double dLambda1 = (pseudoInverseChange(dA) * t)(0);
    J.col(14) = lambda(0) * uDot + dLambda1 * u;
  } else {
    J.col(14).setZero();
  }
  return true;
}

}  // namespace odometry
