// The camera-IMU phase of a calibration run, on the same state object that
// went through the camera phase: from the optimised cameras, the detections
// and the initial poses to camera-to-IMU transforms, the camera time offset,
// the IMU biases and gravity, estimated by the spline optimiser.
//
// After the camera phase the run calls, in this order: startImuPhase (with
// the camera-phase calibration), computeInitialPoses (with calib_opt->calib),
// initCamImuExtrinsics, initOptimizationFromCorners, initMocap (only with
// motion capture), then optimizeStep until it returns true or the iteration
// limit is reached. The state owns the spline optimiser, whose record is the
// final calibration, and refreshes `corner_projections` (the target seen
// through the spline poses) after every step for the run's report.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "calibcore/calibration/cam_calib_state.hpp"
#include "calibcore/optimization/spline_optimization.hpp"

namespace calibcore {

class CamImuCalibState : public CamCalibState {
 public:
  using ImuOptimizeOptions = calibcore::ImuOptimizeOptions;
  using SplineOpt = SplineOptimization<5, double>;

  // Knot interval of the IMU trajectory and the optimiser's first damping.
  static constexpr int64_t kKnotIntervalNs = 10000000;
  static constexpr double kInitialLambda = 1e-12;

  using CamCalibState::CamCalibState;
  // The camera phase's iteration stays callable beside this phase's.
  using CamCalibState::optimizeStep;

  // Creates calib_opt from a copy of `calibration`, keeps a second copy when
  // fixed_camera_rig is set, releases the camera-phase optimiser and clears
  // the projections and the mean reprojection error.
  void startImuPhase(const Calibration<double> &calibration);
  // A new calib_opt holding a copy of `calibration` with the IMU noise
  // figures of imu_noise_std and an identity motion-capture alignment.
  void createOptimization(const Calibration<double> &calibration);
  // The rotation (zero translation) that maps the angular velocities camera
  // `camera` saw, through its current T_i_c, onto the gyroscope's: least
  // squares over consecutive frames with initial poses, each paired with the
  // gyroscope sample nearest in time.
  SE3d computeCamImuCorrection(size_t camera) const;
  // Every camera's T_i_c: the base calibration's, or corrected by
  // computeCamImuCorrection (of camera 0 for all with fixed_camera_rig).
  void initCamImuExtrinsics(bool print);
  // The span of frames with corners, then initSplineOptimization. No frame
  // with corners is the tool error "No corners found, cannot initialize.".
  void initOptimizationFromCorners();
  // Fills calib_opt with the corner, pose, IMU and motion-capture samples of
  // [first_ns, last_ns] (narrowed to the detections with at least
  // min_corners_per_frame ids), sets the IMU rate and gravity and
  // initialises it.
  void initSplineOptimization(int64_t first_ns, int64_t last_ns);
  // The marker-to-IMU rotation from motion-capture and gyroscope angular
  // velocities, and the target's place in the motion-capture frame.
  void initMocap();
  // Recomputes corner_projections from the spline poses (frames whose
  // shifted time lies in the optimiser's span), keyed by the frame time.
  // Hides the camera phase's version, which the camera-phase steps call.
  void computeProjections();
  // One spline iteration with its printout, then the projections; true on
  // convergence or without calib_opt.
  bool optimizeStep(const ImuOptimizeOptions &options, bool verbose, const std::string &label);

  int32_t min_corners_per_frame = 4;
  // Accelerometer noise, gyroscope noise, accelerometer bias and gyroscope
  // bias standard deviations.
  std::array<double, 4> imu_noise_std = {0.016, 0.000282, 0.001, 0.0001};
  std::shared_ptr<SplineOpt> calib_opt;
  // The camera-phase record, kept only with fixed_camera_rig: the writer
  // takes the camera-to-camera transforms from it.
  Calibration<double>::Ptr camera_phase_calib;
  // All cameras share one correction and keep the camera phase's geometry.
  bool fixed_camera_rig = false;
};

}  // namespace calibcore
