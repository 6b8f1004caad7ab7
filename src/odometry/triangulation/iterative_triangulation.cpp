// Iterative method of TrackTriangulator: Gauss-Newton over all observations
// in inverse-depth coordinates theta = (alpha, beta, rho) of the anchor
// camera (observation 0), started from a two-view triangulation, with every
// step differentiated along with it.
//
// Parameter columns: 7k + m is observation k's trail position component m
// (m < 3) or quaternion component m - 3; column 7n is the time shift. The
// derivative of a step along column j needs dg_j - dH_j step; each iteration
// first solves for the step, then accumulates that quantity directly. It
// depends on the change dh of h (the point in camera i, scaled by rho)
// linearly, and h changes by A_i W_j plus pose terms that only the anchor's
// and observation i's own columns have. The A_i W_j part is summed over the
// observations into one 3x3 map and applied to all columns at once, so an
// iteration costs O(n) rather than O(n^2).
#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "odometry/triangulation/inverse_depth.hpp"
#include "odometry/triangulation/track_triangulator.hpp"
#include "odometry/triangulation/trail_triangulation.hpp"
#include "odometry/visual/trail_camera_pose.hpp"
#include "parameters/parameters.hpp"
#include "util/eigen_diagnostics.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

// Costs below this (residuals far below a thousandth of a pixel) count as
// converged: an exact fit has no meaningful relative change.
constexpr double kConvergedCost = 1e-20;

void reserveColumns(Eigen::MatrixXd &matrix, Eigen::Index rows, Eigen::Index cols) {
  if (matrix.rows() != rows || matrix.cols() < cols) matrix.resize(rows, cols);
}

// The residual of one observation at the estimate and its derivatives.
struct Residual {
  Eigen::Vector3d h;  // rho times the point in camera i
  double iz2, iz3;    // powers of 1 / h_z
  Eigen::Vector2d residual;
  Eigen::Matrix<double, 2, 3> P;  // d(h_x / h_z, h_y / h_z) / dh
  Eigen::Matrix3d A;              // dh / dtheta
  Eigen::Matrix<double, 2, 3> J;  // d residual / dtheta
};

Residual residualOf(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation,
                    const Eigen::Vector2d &point, const Eigen::Vector3d &ab1, double rho) {
  Residual r;
  r.h = rotation * ab1 + rho * translation;
  const double iz = 1.0 / r.h.z();
  r.iz2 = iz * iz;
  r.iz3 = r.iz2 * iz;
  r.residual = point - Eigen::Vector2d(r.h.x() * iz, r.h.y() * iz);
  r.P << iz, 0, -r.h.x() * r.iz2, 0, iz, -r.h.y() * r.iz2;
  r.A << rotation.leftCols<2>(), translation;
  r.J.noalias() = -r.P * r.A;
  return r;
}

}  // namespace

// The derivative of the Gauss-Newton step along parameter column j is
// -H^-1 (dg_j - dH_j step); this writes dg_j - dH_j step for every column.
// With dh the change of h along the column, dg_j = Mg dh - B^T P^T r and
// dH_j = sum_c dh_c F_c - (B^T P^T J + J^T P B), B = d A along the column
// (pose columns only).
void TrackTriangulator::differentiateStep(Eigen::Index n, const Eigen::Vector3d &ab1, double rho,
                                          const Eigen::Vector3d &step,
                                          const std::vector<Eigen::Vector2d> &points,
                                          const std::vector<Eigen::Vector2d> &velocities,
                                          bool timeShift, Eigen::Index columns) {
  auto V = gradientDerivative_.leftCols(columns);
  V.setZero();
  double *const out = gradientDerivative_.data();
  const Eigen::Index timeColumn = 7 * n;
  // Sum over the observations of the map from dh = A W_j to column j.
  Eigen::Matrix3d generic = Eigen::Matrix3d::Zero();
  for (Eigen::Index i = 0; i < n; ++i) {
    const ObservationGeometry &geometry = geometry_[i];
    const Residual r = residualOf(geometry.rotation, geometry.translation, points[i], ab1, rho);
    const Eigen::Vector2d &res = r.residual;
    // K maps dh to dg - dH step. dP^T res = Q dh, so dg = -(A^T Q + J^T P) dh.
    Eigen::Matrix3d Q;
    Q << 0, 0, -res(0) * r.iz2,  //
        0, 0, -res(1) * r.iz2,   //
        -res(0) * r.iz2, -res(1) * r.iz2, 2 * (res(0) * r.h.x() + res(1) * r.h.y()) * r.iz3;
    Eigen::Matrix3d K = -(r.A.transpose() * Q + r.J.transpose() * r.P);
    // dH step = sum_c dh_c F_c step with F_c = -(A^T E_c^T J + J^T E_c A)
    // and E_c = dP/dh_c.
    const Eigen::Vector2d Js = r.J * step;
    const Eigen::Vector3d As = r.A * step;
    for (int c = 0; c < 3; ++c) {
      Eigen::Matrix<double, 2, 3> E = Eigen::Matrix<double, 2, 3>::Zero();
      if (c < 2) {
        E(c, 2) = -r.iz2;
      } else {
        E << -r.iz2, 0, 2 * r.h.x() * r.iz3, 0, -r.iz2, 2 * r.h.y() * r.iz3;
      }
      K.col(c) += r.A.transpose() * (E.transpose() * Js) + r.J.transpose() * (E * As);
    }
    generic.noalias() += K * r.A;

    // Pose terms of the anchor's and the observation's own columns.
    const Eigen::Matrix3d PtJ = r.P.transpose() * r.J;
    const Eigen::Vector3d a = r.P.transpose() * res - PtJ * step;
    const Eigen::Matrix3d L = PtJ.transpose();
    const auto addPoseColumn = [&](Eigen::Index column, const Eigen::Matrix3d &dR,
                                   const Eigen::Vector3d &dt, bool rotates) {
      Eigen::Vector3d dh = rho * dt;
      Eigen::Vector3d Bs = step(2) * dt;
      if (rotates) {
        dh.noalias() += dR * ab1;
        Bs.noalias() += dR.leftCols<2>() * step.head<2>();
      }
      Eigen::Vector3d value = K * dh + L * Bs;
      value(2) -= dt.dot(a);
      if (rotates) value.head<2>().noalias() -= dR.leftCols<2>().transpose() * a;
      Eigen::Map<Eigen::Vector3d>(out + 3 * column) += value;
    };
    for (int m = 0; m < 7; ++m) {
      // Observation 0's own centre columns cancel (anchor and observation at once).
      if (i > 0 || m >= 3) {
        addPoseColumn(7 * i + m, geometry.ownRotation[m], geometry.ownTranslation[m], m >= 3);
      }
      if (i > 0) addPoseColumn(m, geometry.anchorRotation[m], geometry.anchorTranslation[m], m >= 3);
    }
    // The observed point moves with its velocity.
    if (timeShift) {
      Eigen::Map<Eigen::Vector3d>(out + 3 * timeColumn) += r.J.transpose() * velocities[i];
    }
  }
  V.noalias() += generic.lazyProduct(estimateDerivative_.leftCols(columns));
}

QUORVEX_SMALL_EIGEN_ASSIGNMENTS_BEGIN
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
    const Eigen::Vector3d ab1(theta(0), theta(1), 1.0);
    const double rho = theta(2);
    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    Eigen::Vector3d g = Eigen::Vector3d::Zero();
    double S = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
      const Residual r =
          residualOf(geometry_[i].rotation, geometry_[i].translation, points[i], ab1, rho);
      H.noalias() += r.J.transpose() * r.J;
      g.noalias() += r.J.transpose() * r.residual;
      S += r.residual.squaredNorm();
    }
    ldlt.compute(H);
    const Eigen::Vector3d step = ldlt.solve(g);
    if (derivatives) {
      differentiateStep(n, ab1, rho, step, points, velocities, timeShift, columns);
      const Eigen::Matrix3d Hinv = ldlt.solve(Eigen::Matrix3d::Identity());
      estimateDerivative_.leftCols(columns).noalias() -=
          Hinv.lazyProduct(gradientDerivative_.leftCols(columns));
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
QUORVEX_SMALL_EIGEN_ASSIGNMENTS_END

}  // namespace odometry
