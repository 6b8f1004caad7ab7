/*
 * Estimates where the camera stands relative to the target by running RANSAC over pairs of viewing
 * rays and 3D target corners. Working on rays keeps the solver independent of the camera model.
 * estimateInitialPose handles one detection and returns its inlier count; computeInitialPoses
 * applies it to a whole map of detections and adds predicted corner positions for those with
 * enough inliers.
 */
#include "calibcore/calibration/initial_pose.hpp"

#include <cmath>
#include <memory>

#include <opengv/absolute_pose/CentralAbsoluteAdapter.hpp>
#include <opengv/sac/Ransac.hpp>
#include <opengv/sac_problems/absolute_pose/AbsolutePoseSacProblem.hpp>

#include "calibcore/utils/error.hpp"
#include "calibcore/utils/stop_check.hpp"

namespace calibcore {

// The pose maps camera coordinates to target coordinates, which is why computeInitialPoses inverts
// it before projecting. The early returns of 0 leave it untouched.
uint64_t estimateInitialPose(const CameraVariant &camera, const Corners2d &corners,
                             const std::vector<int32_t> &corner_ids,
                             const CalibrationPattern &pattern, SE3d &pose) {
  if (corners.size() != corner_ids.size())
    raiseError("Detection with %zu corners and %zu corner ids", corners.size(), corner_ids.size());
  opengv::bearingVectors_t bearings;
  opengv::points_t points;
  for (size_t i = 0; i < corners.size(); ++i) {
    const int32_t id = corner_ids[i];
    if (id < 0 || static_cast<size_t>(id) >= pattern.corner_points_3d.size())
      raiseError("Corner id %d is not on the target (%zu corners)", static_cast<int>(id),
                 pattern.corner_points_3d.size());
    Eigen::Vector3d bearing;
    // A corner that cannot be unprojected is dropped together with its 3D point, so bearings and
    // points stay paired by index.
    if (!camera.unproject(corners[i], bearing)) continue;
    const double squaredNorm = bearing.squaredNorm();
    // OpenGV expects unit bearings; the test avoids dividing a zero vector by zero.
    if (squaredNorm > 0.0) bearing /= std::sqrt(squaredNorm);
    bearings.push_back(bearing);
    points.push_back(pattern.corner_points_3d[static_cast<size_t>(id)].head<3>());
  }

  // Fewer than a sample's four correspondences cannot give a model.
  if (bearings.size() < 4) return 0;

  namespace sacp = opengv::sac_problems::absolute_pose;
  // The adapter refers to both vectors rather than copying them, so they must outlive the RANSAC
  // run.
  opengv::absolute_pose::CentralAbsoluteAdapter adapter(bearings, points);
  opengv::sac::Ransac<sacp::AbsolutePoseSacProblem> ransac;
  ransac.sac_model_ =
      std::make_shared<sacp::AbsolutePoseSacProblem>(adapter, sacp::AbsolutePoseSacProblem::KNEIP,
                                                     /*randomSeed=*/false);
  const double fx = camera.parameterVector()[0];
  // OpenGV measures error as one minus the cosine of an angle. The limit is the angle of a
  // one-pixel offset in both u and v: fx = 500 gives about 0.00283 rad and a threshold of about
  // 4e-6.
  ransac.threshold_ = 1.0 - std::cos(std::atan(std::sqrt(2.0) / fx));
  ransac.max_iterations_ = 50;
  if (!ransac.computeModel(0)) return 0;

  const opengv::transformation_t &model = ransac.model_coefficients_;
  const Eigen::Matrix3d rotation = model.leftCols<3>();
  pose = SE3d(Eigen::Quaterniond(rotation).normalized(), model.col(3));
  return ransac.inliers_.size();
}

void computeInitialPoses(const Calibration<double> &calib, const CalibrationPattern &pattern,
                         const CornerDetectionMap &corners, InitialPoseMap &poses,
                         uint64_t min_count) {
  poses.clear();
  std::vector<CornerKey> keys;
  keys.reserve(corners.size());
  for (const auto &entry : corners) keys.push_back(entry.first);

  const std::vector<Eigen::Vector4d> points(pattern.corner_points_3d.begin(),
                                            pattern.corner_points_3d.end());
  for (const CornerKey &key : keys) {
    checkStop();
    const CornerDetections &detection = corners.at(key);
    InitialPose record;
    if (detection.corners.size() >= min_count) {
      if (key.camera_index >= calib.intrinsics.size())
        raiseError("No intrinsics for camera %llu",
                   static_cast<unsigned long long>(key.camera_index));
      const CameraVariant &camera = calib.intrinsics[key.camera_index];
      const uint64_t inliers = estimateInitialPose(camera, detection.corners, detection.corner_ids,
                                                   pattern, record.target_pose);
      // Every key gets a record. Below min_count the pose may already be set, while reprojections
      // and inlier_count keep their initial values, so a set pose alone does not show success.
      if (inliers >= min_count) {
        std::vector<Eigen::Vector2d> projected;
        std::vector<bool> valid;
        // All target corners are projected, not just the detected ones, so reprojections is
        // indexed by corner id.
        camera.projectPoints(points, record.target_pose.inverse().matrix(), projected, valid);
        record.reprojections.assign(projected.begin(), projected.end());
        record.inlier_count = inliers;
      }
    }
    poses.emplace(key, std::move(record));
  }
}

}  // namespace calibcore
