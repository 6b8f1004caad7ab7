/*
 * Predicts where one 3-D point appears in each camera that observed it and linearises that
 * prediction over the filter state, two rows per observation. List lengths, column count and
 * column bounds are settled first, so the loop can write its blocks without further tests. Each
 * pass projects the point, then adds up the ways the state moves the image: observing pose, poses
 * behind a triangulated point, time shift and landmark.
 */
#include "odometry/visual/visual_measurement.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "odometry/ekf_state_layout.hpp"
#include "odometry/triangulation/triangulation_records.hpp"
#include "odometry/visual/trail_camera_pose.hpp"
#include "util/logging.hpp"

namespace odometry {

int32_t buildVisualMeasurement(const VisualMeasurementRequest &request, Eigen::MatrixXd &H,
                               Eigen::VectorXd &h, const EkfStateLayout &layout) {
  const std::vector<EKFStateIndex::FramePair> &pairs = request.pairs;
  const size_t N = pairs.size();
  QUORVEX_ASSERT(request.poses.size() >= N);
  const TriangulationResult &point = request.point;
  // Empty lists mark a point that was not derived from the trail; the poses then enter each row
  // only through the observing camera.
  const bool triangulated = !point.positionDerivatives.empty();
  if (triangulated &&
      (point.positionDerivatives.size() < N || point.orientationDerivatives.size() < N)) {
    throw std::out_of_range("Quorvex error: fewer point derivatives than listed observations");
  }
  if (request.timeShift && request.velocities.size() < N) {
    throw std::out_of_range("Quorvex error: fewer image velocities than listed observations");
  }

  Eigen::Index cols = request.stateDimension;
  if (request.compact) {
    cols = 0;
    for (const EKFStateIndex::FramePair &pair : pairs) {
      const int k = pair.frameIndex - 1;
      cols = std::max<Eigen::Index>(
          cols, std::max(layout.posePositionIndex(k) + 3, layout.poseOrientationIndex(k) + 4));
    }
    // This replaces the pose maximum instead of extending it, so the landmark has to lie behind
    // the listed poses; the assertions below catch pose columns left outside.
    if (request.landmarkColumn >= 1) cols = request.landmarkColumn + 3;
    // Observations of the current pose alone lie before the time shift.
    if (request.timeShift) {
      cols = std::max<Eigen::Index>(cols, layout.index(EkfVariable::SFT) + 1);
    }
  }
  // Every column written must lie inside H.
  for (const EKFStateIndex::FramePair &pair : pairs) {
    const int k = pair.frameIndex - 1;
    QUORVEX_ASSERT(layout.posePositionIndex(k) >= 0 && layout.posePositionIndex(k) + 3 <= cols);
    QUORVEX_ASSERT(layout.poseOrientationIndex(k) >= 0 &&
                   layout.poseOrientationIndex(k) + 4 <= cols);
  }
  const int32_t timeShiftColumn = layout.index(EkfVariable::SFT);
  QUORVEX_ASSERT(!request.timeShift || (timeShiftColumn >= 0 && timeShiftColumn < cols));
  QUORVEX_ASSERT(request.landmarkColumn < 1 || request.landmarkColumn + 3 <= cols);

  H.setZero(static_cast<Eigen::Index>(2 * N), cols);
  h.setZero(static_cast<Eigen::Index>(2 * N));
  const Eigen::Vector3d &X = point.point;
  for (size_t l = 0; l < N; ++l) {
    const TrailCameraPose &pose = request.poses[l];
    const Eigen::Vector3d d = X - pose.centre;
    const Eigen::Vector3d p = pose.rotation * d;
    const double z = p.z();
    if (z == 0) return 1;
    // A not-a-number depth must not reach the filter either.
    if (!(z > 0) || !std::isfinite(z)) return 2;
    const Eigen::Index row = static_cast<Eigen::Index>(2 * l);
    h(row) = p.x() / z;
    h(row + 1) = p.y() / z;
    Eigen::Matrix<double, 2, 3> J;
    // Derivative of (x/z, y/z) by the camera-frame point: p = (1, 2, 2) gives h = (0.5, 1) and J
    // rows (0.5, 0, -0.25) and (0, 0.5, -0.5).
    J << 1 / z, 0, -p.x() / (z * z), 0, 1 / z, -p.y() / (z * z);
    const Eigen::Matrix<double, 2, 3> JR = J * pose.rotation;
    auto rows = H.middleRows<2>(row);

    const int k = pairs[l].frameIndex - 1;
    rows.middleCols<3>(layout.posePositionIndex(k)) -= JR;
    const Eigen::Vector3d &t = pose.imuToCameraTranslation;
    for (int j = 0; j < 4; ++j) {
      // Differentiating p = R(X - c) gives D d and -R dc/dq; with dc/dq = -D^T t the second term
      // turns positive.
      const Eigen::Matrix3d &D = pose.rotationDerivatives[j];
      // The centre moves with the orientation too: c = p - R_c^T t.
      rows.col(layout.poseOrientationIndex(k) + j) +=
          J * (D * d + pose.rotation * (D.transpose() * t));
    }
    if (triangulated) {
      // X came from the listed views together, so each row depends on every listed pose. Adding
      // keeps the direct terms above and lets pairs that share a pose sum up in its columns.
      for (size_t m = 0; m < N; ++m) {
        const int km = pairs[m].frameIndex - 1;
        rows.middleCols<3>(layout.posePositionIndex(km)) += JR * point.positionDerivatives[m];
        rows.middleCols<4>(layout.poseOrientationIndex(km)) += JR * point.orientationDerivatives[m];
      }
    }
    if (request.timeShift) {
      // The measured point drifts with the shift too; as the residual is measured minus h, that
      // drift enters H with a minus sign.
      rows.col(timeShiftColumn) += JR * point.timeShiftDerivative - request.velocities[l];
    }
    if (request.landmarkColumn >= 1) rows.middleCols<3>(request.landmarkColumn) += JR;
  }
  return 0;
}

}  // namespace odometry
