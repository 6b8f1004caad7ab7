// The camera phase of a calibration run: from a dataset's target detections
// to camera intrinsics and camera-to-camera transforms.
//
// The run creates one state, hands it the dataset and calls, in this order:
// loadOrDetectCorners, initCamIntrinsics, computeInitialPoses (with
// poses_opt->calib), estimateInitialExtrinsics, prepareOptimization, then
// optimizeStep until it returns true or the iteration limit is reached.
// The state owns the detections, the initial poses, the optimiser (whose
// record is the calibration being estimated) and the projections of the
// target with the current estimate, which the run's report reads. With a
// work folder, detections and initial poses are cached there
// ("detected_corners.cereal", "init_poses.cereal") and read back instead of
// being recomputed; a run that fails removes the caches it wrote
// (removeWrittenCaches), so that no rerun trusts them. Everything runs on the
// caller's thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "calibcore/calibration.hpp"
#include "calibcore/calibration/calibration_pattern.hpp"
#include "calibcore/calibration/corner_key.hpp"
#include "calibcore/calibration/detect_corners.hpp"
#include "calibcore/calibration/initial_pose.hpp"
#include "calibcore/calibration/optimize_options.hpp"
#include "calibcore/io/dataset_io.hpp"
#include "calibcore/optimization/poses_optimize.hpp"

namespace calibcore {

// Target points projected into one image: a position and a success flag per
// point.
struct ProjectedPoints {
  std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>> points;
  std::vector<bool> valid;
};

using ProjectedPointsMap =
    std::map<CornerKey, ProjectedPoints, std::less<CornerKey>,
             Eigen::aligned_allocator<std::pair<const CornerKey, ProjectedPoints>>>;
using CornerAnglesMap =
    std::map<CornerKey, std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>>,
             std::less<CornerKey>>;

// Removes poses whose translation norm is at most 0.001 (no estimate) and
// prints "Removed k/n invalid poses." when some were removed.
void removeInvalidPoses(InitialPoseMap &poses);

class CamCalibState {
 public:
  using OptimizeOptions = CameraOptimizeOptions;

  // `pattern_json` is the target definition (its errors propagate);
  // `cam_model` one model name or one per camera, comma-separated;
  // `work_folder` empty or ending in "/".
  CamCalibState(const std::string &pattern_json, const std::string &cam_model,
                const std::string &work_folder, int32_t min_pose_inliers, bool verbose);
  virtual ~CamCalibState();
  CamCalibState(const CamCalibState &) = delete;
  CamCalibState &operator=(const CamCalibState &) = delete;

  void setDataset(VioDataset::Ptr dataset);
  // Total corner count of the detections, read from the cache or detected
  // (and then cached); 0 means nothing to calibrate.
  uint64_t loadOrDetectCorners();
  // A starting record: the base calibration's, or one camera per model name
  // initialised from lines or homographies of its detections.
  void initCamIntrinsics();
  // Initial camera poses of every detection with `calib`'s cameras, or the
  // cached ones (whatever `calib` holds).
  void computeInitialPoses(Calibration<double>::Ptr &calib);
  // Camera-to-camera-0 transforms chained over frames two cameras share, or
  // the base calibration's.
  void estimateInitialExtrinsics();
  // Frame poses and corner entries of the optimiser from the initial poses.
  void prepareOptimization();
  // One optimiser iteration with its printout; true on convergence or
  // without an optimiser.
  bool optimizeStep(const OptimizeOptions &options, bool verbose, const std::string &prefix);
  // The target's projections with the current estimate, per frame and camera.
  void computeProjections();
  // Removes the cache files this state wrote (caches it read stay): the run
  // calls it when it fails after they were written. A file that cannot be
  // removed is one warning line.
  void removeWrittenCaches();

  bool verbose = false;
  int32_t min_pose_inliers = 5;
  uint64_t min_init_corners = 9;
  VioDataset::Ptr dataset;
  std::string work_folder;
  CalibrationPattern::Ptr pattern;
  std::string cam_model;
  // The cache files written so far, in order.
  std::vector<std::string> written_caches;
  CornerDetectionMap corner_detections;
  CornerDetectionMap rejected_detections;
  ProjectedPointsMap corner_projections;
  ProjectedPointsMap gap_point_projections;
  InitialPoseMap initial_poses;
  std::shared_ptr<PosesOptimization> poses_opt;
  // Per key and target corner: polar angle from the optical axis and azimuth.
  CornerAnglesMap corner_angles;
  // The mean reprojection error (pixels) of the state the last iteration of
  // either phase left; NaN before the phase's first iteration, and when no
  // corner was measured.
  double mean_reprojection_error = std::numeric_limits<double>::quiet_NaN();

  // Detector instances for loadOrDetectCorners; empty: the pattern's own.
  CornerDetectionPool::DetectorFactory detector_factory;

 protected:
  // The verbose iteration report of both phases: the banner with every
  // camera's intrinsics and transform, and the closing error summary.
  void printCameras(const Calibration<double> &calib) const;
  static void printIterationSummary(double error, int points, double reprojection,
                                    long long milliseconds, bool converged);
};

}  // namespace calibcore
