// Stereo fusion method of TrackTriangulator.
//
// Every stereo frame of the track carries a point triangulated from its two
// views (inverse-depth form in the first view's camera, with covariance and
// Jacobian with respect to the two normalised image points). The points are
// moved into the anchor camera, weighted there by the inverse of their
// propagated inverse-depth covariance and averaged; the derivatives follow
// every parameter through the points and the weights.
#include <algorithm>

#include <Eigen/Dense>

#include "odometry/triangulation/inverse_depth.hpp"
#include "odometry/triangulation/track_triangulator.hpp"
#include "odometry/visual/trail_camera_pose.hpp"
#include "parameters/parameters.hpp"
#include "util/eigen_diagnostics.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

// Grows a work matrix to at least the given size; the contents are not kept.
void reserveFusionColumns(Eigen::MatrixXd &matrix, Eigen::Index rows, Eigen::Index cols) {
  if (matrix.rows() != rows || matrix.cols() < cols) matrix.resize(rows, cols);
}

}  // namespace

QUORVEX_SMALL_EIGEN_ASSIGNMENTS_BEGIN
uint8_t TrackTriangulator::triangulateStereoFrames(const TriangulationInput &input,
                                                   TriangulationResult &result) {
  const std::vector<EKFStateIndex::FramePair> &observations = input.observations;
  const std::vector<TrailCameraPose> &poses = input.cameraPoses;
  const size_t n = observations.size();
  const bool timeShift = parameters_.estimateTimeShift;
  QUORVEX_ASSERT(poses.size() >= n);
  QUORVEX_ASSERT(!timeShift || input.imageVelocities.size() >= n);

  // A frame listed twice pairs its first two observations.
  stereoPairs_.clear();
  pairedFrames_.clear();
  for (size_t a = 0; a < n; ++a) {
    const int32_t frame = observations[a].frameIndex;
    const auto position = std::lower_bound(pairedFrames_.begin(), pairedFrames_.end(), frame);
    if (position != pairedFrames_.end() && *position == frame) continue;
    for (size_t b = a + 1; b < n; ++b) {
      if (observations[b].frameIndex != frame) continue;
      stereoPairs_.emplace_back(a, b);
      pairedFrames_.insert(position, frame);
      break;
    }
  }
  if (stereoPairs_.empty()) return triangulation_status::kIllConditioned;

  const Eigen::Index pairCount = static_cast<Eigen::Index>(stereoPairs_.size());
  const Eigen::Index columns = 7 * pairCount + 1;
  const Eigen::Index timeColumn = 7 * pairCount;
  reserveFusionColumns(informationVectorDerivative_, 3, columns);
  reserveFusionColumns(informationMatrixDerivative_, 3, 3 * columns);
  auto dB = informationVectorDerivative_.leftCols(columns);
  // Block t of the information matrix derivative as column t of 9 values.
  Eigen::Map<Eigen::MatrixXd> dA(informationMatrixDerivative_.data(), 9, columns);
  dB.setZero();
  dA.setZero();

  const TrailCameraPose &anchor = poses[stereoPairs_.front().first];
  const Eigen::Vector3d &cA = anchor.centre;
  const Eigen::Matrix3d &RA = anchor.rotation;

  Eigen::Matrix3d information = Eigen::Matrix3d::Zero();
  Eigen::Vector3d informationVector = Eigen::Vector3d::Zero();
  for (Eigen::Index p = 0; p < pairCount; ++p) {
    const size_t a = stereoPairs_[p].first;
    const size_t second = stereoPairs_[p].second;
    const TrailCameraPose &pose = poses[a];
    if (!pose.hasStereo) continue;
    const Eigen::Vector3d &m = pose.stereoPoint;
    const Eigen::Vector3d u = inverseDepth(m);
    if (u.squaredNorm() < 1e-5) continue;
    const Eigen::Matrix3d M = RA * pose.rotation.transpose();
    const Eigen::Vector3d offset = pose.centre - cA;
    const Eigen::Vector3d v = M * u + RA * offset;
    // A not-a-number depth passes here and fails the finiteness test below.
    if (v.z() < 0.01) continue;
    const Eigen::Vector3d w = inverseDepth(v);
    const Eigen::Matrix3d Jv = inverseDepthJacobian(v);
    const Eigen::Matrix3d Jm = inverseDepthJacobian(m);
    const Eigen::Matrix3d G = Jv * M * Jm;
    const Eigen::Matrix3d &S = pose.stereoCovariance;
    const Eigen::Matrix3d C = G * S * G.transpose();
    if (C.norm() < 1e-10) continue;
    // Closed-form inverse without a test of the determinant.
    const Eigen::Matrix3d W = C.inverse();
    if (!W.allFinite()) continue;
    information += W;
    informationVector += W * w;

    // Contribution of one parameter column: v moves by dv, M by dM and the
    // stereo point's inverse-depth Jacobian by dJm. With G changing by dG,
    // dW = -W (dG S G^T + G S dG^T) W = -(Y + Y^T) for Y = W dG Z^T and
    // Z = W G S (S and W symmetric). The terms of Y from dM and dJm,
    // W J(v) dM J(m) Z^T and W J(v) M dJm Z^T, are formed by the caller from
    // products that do not depend on the column; the change of J(v) along dv
    // is [[-s, 0, b0], [0, -s, b1], [0, 0, c]] (s, b and c linear in dv).
    const Eigen::Matrix3d Zt = (W * G * S).transpose();
    const Eigen::Matrix3d JmZt = Jm * Zt;
    const Eigen::Matrix3d MJmZt = M * JmZt;
    const Eigen::Matrix3d W01MJmZt = W.leftCols<2>() * MJmZt.topRows<2>();
    const Eigen::Matrix3d WJv = W * Jv;
    // For the pair's own orientation (dM = RA D^T) and the anchor's
    // (dM = DA Ra^T).
    const Eigen::Matrix3d WJvRA = WJv * RA;
    const Eigen::Matrix3d RatJmZt = pose.rotation.transpose() * JmZt;
    const Eigen::Vector3d Ratu = pose.rotation.transpose() * u;
    const double iz = 1.0 / v.z();
    const double iz2 = iz * iz;
    const double iz3 = iz2 * iz;
    // The changes dW of the pair's information and dw of its point along a
    // column, given dv and the extra term of Y (or null).
    const auto change = [&](const Eigen::Vector3d &dv, const Eigen::Matrix3d *extra,
                            Eigen::Matrix3d &dW, Eigen::Vector3d &dw) {
      const double shrink = dv.z() * iz2;
      const Eigen::Vector3d b(-dv.x() * iz2 + 2 * v.x() * dv.z() * iz3,
                              -dv.y() * iz2 + 2 * v.y() * dv.z() * iz3, 2 * dv.z() * iz3);
      Eigen::Matrix3d Y = W.lazyProduct(b) * MJmZt.row(2) - shrink * W01MJmZt;
      if (extra) Y += *extra;
      dW = -(Y + Y.transpose());
      dw.noalias() = Jv.lazyProduct(dv);
    };
    const auto add = [&](Eigen::Index column, const Eigen::Matrix3d &dW, const Eigen::Vector3d &dw,
                         double sign) {
      Eigen::Map<Eigen::Vector3d>(dB.col(column).data()) +=
          sign * (dW.lazyProduct(w) + W.lazyProduct(dw));
      Eigen::Map<Eigen::Matrix3d>(dA.col(column).data()) += sign * dW;
    };
    const auto addColumn = [&](Eigen::Index column, const Eigen::Vector3d &dv,
                               const Eigen::Matrix3d *extra) {
      Eigen::Matrix3d dW;
      Eigen::Vector3d dw;
      change(dv, extra, dW, dw);
      add(column, dW, dw, 1.0);
    };
    const Eigen::Index own = 7 * p;
    if (p > 0) {
      // The anchor's centre moves v exactly opposite to the pair's own
      // centre; for pair 0 the two cancel.
      for (int i = 0; i < 3; ++i) {
        Eigen::Matrix3d dW;
        Eigen::Vector3d dw;
        change(RA.col(i), nullptr, dW, dw);
        add(own + i, dW, dw, 1.0);
        add(i, dW, dw, -1.0);
      }
    }
    for (int j = 0; j < 4; ++j) {
      const Eigen::Matrix3d Dt = pose.rotationDerivatives[j].transpose();
      const Eigen::Matrix3d &DA = anchor.rotationDerivatives[j];
      // dM = RA D^T: dv = RA D^T u.
      const Eigen::Vector3d dvOwn = RA * (Dt * u);
      const Eigen::Matrix3d extraOwn = WJvRA * (Dt * JmZt);
      // dM = DA Ra^T, dt = DA (c_a - c_A): dv = DA (Ra^T u + c_a - c_A).
      const Eigen::Vector3d dvAnchor = DA * (Ratu + offset);
      const Eigen::Matrix3d extraAnchor = (WJv * DA) * RatJmZt;
      if (p > 0) {
        addColumn(own + 3 + j, dvOwn, &extraOwn);
        addColumn(3 + j, dvAnchor, &extraAnchor);
      } else {
        // The pair's own pose is the anchor: both roles in one column.
        const Eigen::Matrix3d extra = extraOwn + extraAnchor;
        addColumn(3 + j, dvOwn + dvAnchor, &extra);
      }
    }
    if (timeShift) {
      // Both views move with their image velocities.
      Eigen::Vector4d velocities;
      velocities << input.imageVelocities[a], input.imageVelocities[second];
      const Eigen::Vector3d dm = pose.stereoJacobian * velocities;
      const Eigen::Matrix3d extra = (WJv * M) * (inverseDepthJacobianChange(m, dm) * Zt);
      addColumn(timeColumn, M * (Jm * dm), &extra);
    }
  }
  if (information.norm() < 1e-10) return triangulation_status::kIllConditioned;

  const Eigen::Matrix3d informationInverse = information.inverse();
  const Eigen::Vector3d fused = informationInverse * informationVector;
  const Eigen::Vector3d Y = inverseDepth(fused);
  const Eigen::Vector3d X = cA + RA.transpose() * Y;
  // A singular information matrix gives no usable point.
  if (!X.allFinite()) return triangulation_status::kIllConditioned;
  result.point = X;
  if (isBehindAnyCamera(X, poses)) return triangulation_status::kBehindCamera;

  // d fused = A^-1 (dB - dA fused), then back to world coordinates.
  Eigen::Matrix<double, 3, 9> byFused;
  for (int c = 0; c < 3; ++c) byFused.middleCols<3>(3 * c) = fused(c) * Eigen::Matrix3d::Identity();
  dB.noalias() -= byFused.lazyProduct(dA);
  reserveFusionColumns(pointDerivative_, 3, columns);
  auto dX = pointDerivative_.leftCols(columns);
  const Eigen::Matrix3d toWorld = RA.transpose() * inverseDepthJacobian(fused) * informationInverse;
  dX.noalias() = toWorld.lazyProduct(dB);
  // The anchor frame itself moves with the anchor pose.
  for (int i = 0; i < 3; ++i) dX(i, i) += 1.0;
  for (int j = 0; j < 4; ++j) dX.col(3 + j) += anchor.rotationDerivatives[j].transpose() * Y;

  result.positionDerivatives.assign(n, Eigen::Matrix3d::Zero());
  result.orientationDerivatives.assign(n, Eigen::Matrix<double, 3, 4>::Zero());
  for (Eigen::Index p = 0; p < pairCount; ++p) {
    const size_t a = stereoPairs_[p].first;
    result.positionDerivatives[a] = dX.middleCols<3>(7 * p);
    result.orientationDerivatives[a] = dX.middleCols<4>(7 * p + 3);
  }
  result.timeShiftDerivative =
      timeShift ? Eigen::Vector3d(dX.col(timeColumn)) : Eigen::Vector3d::Zero();
  return triangulation_status::kSuccess;
}
QUORVEX_SMALL_EIGEN_ASSIGNMENTS_END

}  // namespace odometry
