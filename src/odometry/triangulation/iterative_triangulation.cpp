// Iterative method of TrackTriangulator: Gauss-Newton over all observations
// in inverse-depth coordinates theta = (alpha, beta, rho) of the anchor
// camera (observation 0), started from a two-view triangulation, with every
// step differentiated along with it.
//
// Parameter columns: 7k + m is observation k's trail position component m
// (m < 3) or quaternion component m - 3; column 7n is the time shift. The
// derivatives of the normal equations along a column depend on the change
// of h (the point in camera i, scaled by rho) linearly, and h changes by
// A_i W_j plus pose terms that only the anchor's and observation i's own
// columns have. The A_i W_j part is summed over the observations into two
// small matrices first and applied to all columns at once, so an iteration
// costs O(n) rather than O(n^2).
#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "odometry/triangulation/inverse_depth.hpp"
#include "odometry/triangulation/track_triangulator.hpp"
#include "odometry/triangulation/trail_triangulation.hpp"
#include "odometry/visual/trail_camera_pose.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

// Costs below this (residuals far below a thousandth of a pixel) count as
// converged: an exact fit has no meaningful relative change.
constexpr double kConvergedCost = 1e-20;

void reserveColumns(Eigen::MatrixXd &matrix, Eigen::Index rows, Eigen::Index cols) {
  if (matrix.rows() != rows || matrix.cols() < cols) matrix.resize(rows, cols);
}

// The 9 values of a 3x3 matrix, column by column.
Eigen::Map<const Eigen::Matrix<double, 9, 1>> flat(const Eigen::Matrix3d &m) {
  return Eigen::Map<const Eigen::Matrix<double, 9, 1>>(m.data());
}

}  // namespace

uint8_t TrackTriangulator::triangulateIterative(const TriangulationInput &input,
                                                TriangulationResult &result) {
  const std::vector<TrailCameraPose> &poses = input.cameraPoses;
  const std::vector<Eigen::Vector2d> &points = input.imagePoints;
  const std::vector<Eigen::Vector2d> &velocities = input.imageVelocities;
  const Eigen::Index n = static_cast<Eigen::Index>(poses.size());
  const bool derivatives = input.computeDerivatives;
  const bool timeShift = derivatives && input.timeShiftColumn;
  QUORVEX_ASSERT(static_cast<Eigen::Index>(points.size()) >= n);
  QUORVEX_ASSERT(!timeShift || static_cast<Eigen::Index>(velocities.size()) >= n);

  // 1. Two-view start from observation 0 and observation r.
  const Eigen::Index r = (input.mode == 1 ? n / 2 : n) - 1;
  if (r < 1) return triangulation_status::kStartFailed;
  TrailTriangulationInput start;
  start.firstPose = &poses[0];
  start.secondPose = &poses[r];
  start.firstPoint = &points[0];
  start.secondPoint = &points[r];
  if (timeShift) {
    start.firstVelocity = &velocities[0];
    start.secondVelocity = &velocities[r];
  }
  start.computeDerivatives = derivatives;
  start.timeShiftColumn = timeShift;
  TrailTriangulationJacobian startJacobian;
  Eigen::Vector3d startPoint;
  if (!triangulateFromTrail(start, startPoint, &startJacobian)) {
    return triangulation_status::kStartFailed;
  }
  result.point = startPoint;

  // 2. and 3. The estimate and its derivative.
  Eigen::Vector3d theta = inverseDepth(startPoint);
  const Eigen::Index columns = 7 * n + 1;
  const Eigen::Index timeColumn = 7 * n;
  const TrailCameraPose &anchor = poses[0];
  if (derivatives) {
    result.positionDerivatives.clear();
    result.orientationDerivatives.clear();
    reserveColumns(estimateDerivative_, 3, columns);
    reserveColumns(gradientDerivative_, 3, columns);
    reserveColumns(normalDerivative_, 3, 3 * columns);
    auto W = estimateDerivative_.leftCols(columns);
    const Eigen::Matrix3d D0 = inverseDepthJacobian(startPoint);
    W.setZero();
    W.leftCols<7>().noalias() = D0 * startJacobian.leftCols<7>();
    W.middleCols<7>(7 * r).noalias() = D0 * startJacobian.middleCols<7>(7);
    W.col(timeColumn).noalias() = D0 * startJacobian.col(14);
  }

  // Observation geometry relative to the anchor, fixed over the iterations.
  if (static_cast<Eigen::Index>(geometry_.size()) < n) geometry_.resize(n);
  const Eigen::Matrix3d R0t = anchor.rotation.transpose();
  for (Eigen::Index i = 0; i < n; ++i) {
    const TrailCameraPose &pose = poses[i];
    ObservationGeometry &g = geometry_[i];
    g.rotation = pose.rotation * R0t;
    g.translation = pose.rotation * (anchor.centre - pose.centre);
    if (!derivatives) continue;
    // The centre moves with the quaternion: dc/dq_j = -D_j^T o.
    if (i == 0) {
      for (int m = 0; m < 3; ++m) {
        g.ownRotation[m].setZero();
        g.ownTranslation[m].setZero();
      }
      for (int j = 0; j < 4; ++j) {
        const Eigen::Matrix3d DR0t = pose.rotationDerivatives[j] * R0t;
        g.ownRotation[3 + j] = DR0t + DR0t.transpose();
        g.ownTranslation[3 + j].setZero();
      }
      continue;
    }
    const Eigen::Vector3d &oi = pose.imuToCameraTranslation;
    const Eigen::Vector3d &o0 = anchor.imuToCameraTranslation;
    for (int m = 0; m < 3; ++m) {
      g.ownRotation[m].setZero();
      g.ownTranslation[m] = -pose.rotation.col(m);
      g.anchorRotation[m].setZero();
      g.anchorTranslation[m] = pose.rotation.col(m);
    }
    for (int j = 0; j < 4; ++j) {
      const Eigen::Matrix3d &Di = pose.rotationDerivatives[j];
      const Eigen::Matrix3d &D0 = anchor.rotationDerivatives[j];
      g.ownRotation[3 + j] = Di * R0t;
      g.ownTranslation[3 + j] =
          Di * (anchor.centre - pose.centre) + pose.rotation * (Di.transpose() * oi);
      g.anchorRotation[3 + j] = pose.rotation * D0.transpose();
      g.anchorTranslation[3 + j] = -pose.rotation * (D0.transpose() * o0);
    }
  }

  // 4. Gauss-Newton.
  const uint32_t maxIterations = parameters_.triangulationMaxIterations;
  if (maxIterations == 0) return triangulation_status::kNotConverged;
  const double residualScale = parameters_.triangulationResidualScale;
  Eigen::LDLT<Eigen::Matrix3d> ldlt;
  double previousCost = 1e10;
  for (uint32_t iteration = 0;;) {
    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    Eigen::Vector3d g = Eigen::Vector3d::Zero();
    double S = 0;
    // Sums over the observations of the maps from a change of h to the
    // changes of g and of H (9 values).
    Eigen::Matrix3d gradientMap = Eigen::Matrix3d::Zero();
    Eigen::Matrix<double, 9, 3> normalMap = Eigen::Matrix<double, 9, 3>::Zero();
    const Eigen::Index derivativeColumns = derivatives ? columns : 0;
    auto gDot = gradientDerivative_.leftCols(derivativeColumns);
    Eigen::Map<Eigen::MatrixXd> HDot(normalDerivative_.data(), 9, derivativeColumns);
    if (derivatives) {
      gDot.setZero();
      HDot.setZero();
    }
    const Eigen::Vector3d ab1(theta(0), theta(1), 1.0);
    const double rho = theta(2);
    for (Eigen::Index i = 0; i < n; ++i) {
      const ObservationGeometry &geometry = geometry_[i];
      const Eigen::Vector3d h = geometry.rotation * ab1 + rho * geometry.translation;
      const double iz = 1.0 / h.z();
      const double iz2 = iz * iz;
      const double iz3 = iz2 * iz;
      const Eigen::Vector2d residual = points[i] - Eigen::Vector2d(h.x() * iz, h.y() * iz);
      Eigen::Matrix<double, 2, 3> P;
      P << iz, 0, -h.x() * iz2, 0, iz, -h.y() * iz2;
      Eigen::Matrix3d A;
      A << geometry.rotation.leftCols<2>(), geometry.translation;
      const Eigen::Matrix<double, 2, 3> J = -P * A;
      H.noalias() += J.transpose() * J;
      g.noalias() += J.transpose() * residual;
      S += residual.squaredNorm();
      if (!derivatives) continue;

      // dP^T residual = Q dh.
      Eigen::Matrix3d Q;
      Q << 0, 0, -residual(0) * iz2,  //
          0, 0, -residual(1) * iz2,   //
          -residual(0) * iz2, -residual(1) * iz2,
          2 * (residual(0) * h.x() + residual(1) * h.y()) * iz3;
      // dg = Mg dh (through dP and dr = -P dh).
      const Eigen::Matrix3d Mg = -(A.transpose() * Q + J.transpose() * P);
      // dH = sum_c dh_c F_c with F_c = -(A^T E_c^T J + J^T E_c A), E_c = dP/dh_c.
      Eigen::Matrix<double, 9, 3> Mh;
      for (int c = 0; c < 3; ++c) {
        Eigen::Matrix<double, 2, 3> E = Eigen::Matrix<double, 2, 3>::Zero();
        if (c < 2) {
          E(c, 2) = -iz2;
        } else {
          E << -iz2, 0, 2 * h.x() * iz3, 0, -iz2, 2 * h.y() * iz3;
        }
        const Eigen::Matrix3d half = A.transpose() * E.transpose() * J;
        const Eigen::Matrix3d F = -(half + half.transpose());
        Mh.col(c) = flat(F);
      }
      gradientMap.noalias() += Mg * A;
      normalMap.noalias() += Mh * A;

      // Pose terms of the anchor's and the observation's own columns.
      const Eigen::Vector3d Ptr = P.transpose() * residual;
      const Eigen::Matrix3d PtJ = P.transpose() * J;
      const auto addPoseColumn = [&](Eigen::Index column, const Eigen::Matrix3d &dR,
                                     const Eigen::Vector3d &dt) {
        const Eigen::Vector3d dh = dR * ab1 + rho * dt;
        Eigen::Matrix3d B;
        B << dR.leftCols<2>(), dt;
        gDot.col(column).noalias() += Mg * dh - B.transpose() * Ptr;
        const Eigen::Matrix3d BtPtJ = B.transpose() * PtJ;
        const Eigen::Matrix3d fromB = BtPtJ + BtPtJ.transpose();
        HDot.col(column).noalias() += Mh * dh - flat(fromB);
      };
      for (int m = 0; m < 7; ++m) {
        addPoseColumn(7 * i + m, geometry.ownRotation[m], geometry.ownTranslation[m]);
        if (i > 0) addPoseColumn(m, geometry.anchorRotation[m], geometry.anchorTranslation[m]);
      }
      // The observed point moves with its velocity.
      if (timeShift) gDot.col(timeColumn).noalias() += J.transpose() * velocities[i];
    }

    ldlt.compute(H);
    const Eigen::Vector3d step = ldlt.solve(g);
    if (derivatives) {
      auto W = estimateDerivative_.leftCols(columns);
      gDot.noalias() += gradientMap * W;
      HDot.noalias() += normalMap * W;
      // dW = -H^-1 (dg - dH H^-1 g), the derivative of the step.
      Eigen::Matrix<double, 3, 9> byStep;
      for (int c = 0; c < 3; ++c) byStep.middleCols<3>(3 * c) = step(c) * Eigen::Matrix3d::Identity();
      gDot.noalias() -= byStep * HDot;
      const Eigen::Matrix3d Hinv = ldlt.solve(Eigen::Matrix3d::Identity());
      W.noalias() -= Hinv * gDot;
    }
    theta -= step;

    // The cost of the estimate before this step.
    const double cost = 0.5 * S / (residualScale * residualScale);
    const double relativeChange = std::abs((cost - previousCost) / cost);
    previousCost = cost;
    if (cost < kConvergedCost || relativeChange < parameters_.triangulationRelativeTolerance) break;
    if (++iteration >= maxIterations) return triangulation_status::kNotConverged;
  }

  // 5. Finish.
  if (ldlt.rcond() < parameters_.triangulationMinRcond) {
    return triangulation_status::kIllConditioned;
  }
  const Eigen::Vector3d cameraPoint = inverseDepth(theta);
  const Eigen::Vector3d X = R0t * cameraPoint + anchor.centre;
  result.point = X;
  if (X == anchor.centre || !X.allFinite()) return triangulation_status::kDegenerate;

  if (derivatives) {
    auto W = estimateDerivative_.leftCols(columns);
    auto dX = gradientDerivative_.leftCols(columns);
    dX.noalias() = (R0t * inverseDepthJacobian(theta)) * W;
    // The anchor's centre moves with its position only here.
    for (int i = 0; i < 3; ++i) dX(i, i) += 1.0;
    for (int j = 0; j < 4; ++j) {
      dX.col(3 + j) += anchor.rotationDerivatives[j].transpose() * cameraPoint;
    }
    for (Eigen::Index k = 0; k < n; ++k) {
      result.positionDerivatives.push_back(dX.middleCols<3>(7 * k));
      result.orientationDerivatives.push_back(dX.middleCols<4>(7 * k + 3));
    }
    result.timeShiftDerivative = dX.col(timeColumn);
  }
  return isBehindAnyCamera(X, poses) ? triangulation_status::kBehindCamera
                                     : triangulation_status::kSuccess;
}

}  // namespace odometry
