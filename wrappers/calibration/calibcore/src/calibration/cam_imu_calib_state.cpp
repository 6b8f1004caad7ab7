/*
 * Carries a calibration from camera-only results into a joint optimisation of cameras, IMU and
 * optional motion capture over a continuous trajectory. startImuPhase builds calib_opt, the state
 * the later steps share. initCamImuExtrinsics then turns the camera extrinsics to agree with the
 * gyroscope, and initOptimizationFromCorners finds the usable time span, loads the measurements
 * and initialises the spline. initMocap needs that spline, because it evaluates a pose on it.
 * optimizeStep runs the solver, reports the result and refreshes corner_projections. Both rotation
 * alignments work alike: angular rates from successive poses are paired with gyroscope samples and
 * a rotation is fitted between them.
 */
#include "calibcore/calibration/cam_imu_calib_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <vector>

#include <Eigen/Geometry>

#include "calibcore/utils/error.hpp"

namespace calibcore {

namespace cam_imu_calib_state_impl {

using Vec3List = std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>>;

// A precondition of the phase's call order, reported with our own place.
#define CALIBCORE_PHASE_REQUIRE(condition)                                                \
  do {                                                                                    \
    if (!(condition))                                                                     \
      ::calibcore::raiseError("assert failed: '%s' at %s:%d", #condition, __FILE__, __LINE__); \
  } while (false)

// Declared noreturn so that callers can go on as if the gyroscope data were present, with no
// fallback value to return.
[[noreturn]] void noImuData() { raiseError("No IMU data found. Use `--visual_only`."); }

// Per time, the angular velocity of the gyroscope sample nearest to it; the
// first sample is never chosen and the earlier one wins a tie.
Vec3List pairWithGyroscope(const std::vector<int64_t> &times,
                           const AlignedVector<GyroData> &gyro) {
  // The result has one rate per requested time, in the same order, which fitRotation relies on
  // when it pairs by index. An empty list of times gives an empty result without touching the
  // gyroscope data.
  Vec3List rates;
  for (int64_t t : times) {
    if (gyro.size() < 2) noImuData();
    size_t best = 0;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (size_t k = 1; k < gyro.size(); ++k) {
      // The subtraction is done on integers before the conversion to double. Large nanosecond
      // timestamps converted first could lose their lowest digits, since a double holds integers
      // exactly only up to 2^53.
      const double distance = std::abs(static_cast<double>(gyro[k].timestamp_ns - t));
      if (distance < bestDistance) {
        bestDistance = distance;
        best = k;
      }
    }
    if (best == 0) noImuData();
    rates.push_back(gyro[best].data);
  }
  return rates;
}

// The rotation closest (through its quaternion's angle and axis) to the
// least-squares linear map M with target ~ M * source.
Eigen::Matrix3d fitRotation(const Vec3List &target, const Vec3List &source) {
  // Entry j of one list belongs to entry j of the other, so lists of different length have no
  // meaning here.
  CALIBCORE_ASSERT(target.size() == source.size());
  // A sums target * source^T and B sums source * source^T, which makes M = A * B^-1 the
  // least-squares solution. With empty lists B stays zero and its inverse is not finite; callers
  // detect this through their allFinite test on the returned matrix.
  Eigen::Matrix3d A = Eigen::Matrix3d::Zero(), B = Eigen::Matrix3d::Zero();
  for (size_t j = 0; j < source.size(); ++j) {
    A += target[j] * source[j].transpose();
    B += source[j] * source[j].transpose();
  }
  const Eigen::Matrix3d M = A * B.inverse();
  // M is a general linear map, so the quaternion taken from it need not have unit length. Going
  // through angle and axis removes that scale, because the angle comes from a ratio and the axis
  // is normalised, and the returned matrix is a proper rotation.
  const Eigen::Quaterniond q(M);
  return Eigen::AngleAxisd(q).toRotationMatrix();
}

// Angular velocity (rad/s) between two orientations, rotated by q.
Eigen::Vector3d angularVelocity(const SO3d &q, const SO3d &R0, const SO3d &R1, double dt) {
  // R0^-1 * R1 is the turn seen from the first orientation's own frame, and its logarithm is a
  // rotation vector in radians. A turn of 0.02 rad over dt = 0.05 s gives 0.4 rad/s. dt is in
  // seconds and must not be zero.
  return q * ((R0.inverse() * R1).log() / dt);
}

}  // namespace cam_imu_calib_state_impl

// Starts the phase from a given calibration. The copies are made before poses_opt is released, so
// the argument may refer to data owned by it. Stale projections are dropped, and the error becomes
// NaN until optimizeStep computes a new one.
void CamImuCalibState::startImuPhase(const Calibration<double> &calibration) {
  createOptimization(calibration);
  // A separate copy, so later changes to calib_opt->calib leave the camera-phase values intact.
  if (fixed_camera_rig) camera_phase_calib = std::make_shared<Calibration<double>>(calibration);
  poses_opt.reset();
  corner_projections.clear();
  mean_reprojection_error = std::numeric_limits<double>::quiet_NaN();
}

// Replaces any earlier optimisation with a new one that works on its own copy of the calibration,
// so the caller's object is not modified.
void CamImuCalibState::createOptimization(const Calibration<double> &calibration) {
  calib_opt = std::make_shared<SplineOpt>(kKnotIntervalNs, kInitialLambda);
  calib_opt->calib = std::make_shared<Calibration<double>>(calibration);
  CALIBCORE_PHASE_REQUIRE(calib_opt->calib);
  Calibration<double> &calib = *calib_opt->calib;
  // imu_noise_std is ordered accelerometer noise, gyroscope noise, accelerometer bias, gyroscope
  // bias. The index therefore does not follow the order of these four assignments.
  calib.gyroscope_noise_std.setConstant(imu_noise_std[1]);
  calib.accelerometer_noise_std.setConstant(imu_noise_std[0]);
  calib.gyroscope_bias_std.setConstant(imu_noise_std[3]);
  calib.accelerometer_bias_std.setConstant(imu_noise_std[2]);
  calib_opt->mocap_calib = std::make_shared<MocapCalibration<double>>();
}

// Returns the rotation to multiply from the left onto the camera's current T_i_c. The camera rates
// are first turned into the IMU frame with the current estimate, so the fit measures only the
// remaining misalignment; if the estimate already agrees with the gyroscope, the result is close
// to identity.
SE3d CamImuCalibState::computeCamImuCorrection(size_t camera) const {
  using namespace cam_imu_calib_state_impl;
  CALIBCORE_PHASE_REQUIRE(calib_opt && calib_opt->calib && dataset);
  const SO3d q_ic = calib_opt->calib->T_i_c.at(camera).so3();
  const std::vector<int64_t> &ts = dataset->cameraTimestamps(camera);

  std::vector<int64_t> timestamps;
  Vec3List cameraRates;
  for (size_t i = 1; i < ts.size(); ++i) {
    const auto p0 = initial_poses.find(CornerKey{ts[i - 1], camera});
    const auto p1 = initial_poses.find(CornerKey{ts[i], camera});
    // Both ends of an interval need a pose. If only frame 3 lacks one, the intervals 2-3 and 3-4
    // are both dropped and the others still count.
    if (p0 == initial_poses.end() || p1 == initial_poses.end()) continue;
    const double dt = static_cast<double>(ts[i] - ts[i - 1]) * 1e-9;
    // The interval's rate is matched to the gyroscope at its start time. Pushing to both lists
    // together keeps them aligned by index.
    timestamps.push_back(ts[i - 1]);
    cameraRates.push_back(angularVelocity(q_ic, p0->second.target_pose.so3(),
                                          p1->second.target_pose.so3(), dt));
  }
  const Vec3List imuRates = pairWithGyroscope(timestamps, dataset->gyroData());
  const Eigen::Matrix3d R = fitRotation(imuRates, cameraRates);
  if (!R.allFinite()) raiseError("Failed to compute cam-IMU correction.");
  // Angular rates say nothing about the lever arm between camera and IMU, so the correction has no
  // translation of its own.
  return SE3d(Eigen::Quaterniond(R), Eigen::Vector3d::Zero());
}

// Needs createOptimization to have run. Run it before the spline is initialised, since the pose
// measurements and the gravity estimate are derived from T_i_c at that moment.
void CamImuCalibState::initCamImuExtrinsics(bool print) {
  CALIBCORE_PHASE_REQUIRE(calib_opt);
  CALIBCORE_PHASE_REQUIRE(calib_opt->calib && dataset);
  std::vector<SE3d> &T_i_c = calib_opt->calib->T_i_c;
  const size_t cameraCount = dataset->cameraCount();

  // A base calibration takes precedence: its extrinsics are copied as they are and no gyroscope
  // data is needed.
  if (const Calibration<double> *base = dataset->baseCalibration()) {
    for (size_t i = 0; i < cameraCount; ++i) T_i_c.at(i) = base->T_i_c.at(i);
    if (print) std::cout << "Initialized IMU-to-cam extrinsics from base calibration." << std::endl;
    return;
  }
  // With a fixed rig, one correction from camera 0 is applied to all cameras. The relative poses
  // survive, because (C * T0)^-1 * (C * Tk) equals T0^-1 * Tk. Correcting each camera separately,
  // as the other branch does, would let the rig change shape.
  if (fixed_camera_rig) {
    const SE3d correction = computeCamImuCorrection(0);
    for (size_t i = 0; i < cameraCount; ++i) T_i_c.at(i) = correction * T_i_c.at(i);
  } else {
    for (size_t i = 0; i < cameraCount; ++i) T_i_c.at(i) = computeCamImuCorrection(i) * T_i_c.at(i);
  }
  if (print) {
    std::cout << "Done Camera-IMU extrinsics initialization:" << std::endl;
    for (size_t i = 0; i < cameraCount; ++i)
      std::cout << "T_i_c" << i << ":\n" << T_i_c[i].matrix() << std::endl;
  }
}

// Finds the first and last image times at which some camera has corners, then hands over to
// initSplineOptimization. With frames at 10, 20 and 30 and corners only in the last two, the span
// is 20 to 30. Image timestamps are expected in ascending order, as last is simply the latest one
// visited.
void CamImuCalibState::initOptimizationFromCorners() {
  CALIBCORE_PHASE_REQUIRE(calib_opt && calib_opt->calib && dataset);
  const std::vector<int64_t> &frames = dataset->imageTimestamps();
  const size_t cameraCount = calib_opt->calib->intrinsics.size();
  bool found = false;
  int64_t first = 0, last = 0;
  for (int64_t t : frames) {
    for (size_t c = 0; c < cameraCount; ++c) {
      const auto detection = corner_detections.find(CornerKey{t, c});
      if (detection == corner_detections.end() || detection->second.corners.empty()) continue;
      if (!found) first = t;
      found = true;
      last = t;
    }
  }
  if (!found) {
    // Without measurements the optimiser cannot be built: the phase ends here.
    std::cout << "No corners found, cannot initialize." << std::endl;
    raiseError("No corners found, cannot initialize.");
  }
  initSplineOptimization(first, last);
}

// Fills the optimiser with measurements and initialises it. The given span is an outer limit: it
// shrinks to the detections that have enough corners, and the resulting lo and hi, both inclusive,
// bound the measurements added below.
void CamImuCalibState::initSplineOptimization(int64_t first_ns, int64_t last_ns) {
  CALIBCORE_PHASE_REQUIRE(calib_opt && calib_opt->calib && dataset);
  SplineOpt &opt = *calib_opt;
  opt.calib_corner_pos_3d.assign(pattern->corner_points_3d.begin(),
                                 pattern->corner_points_3d.end());
  // A detection with exactly min_corners_per_frame corners is accepted. This is stricter than the
  // caller's test for non-empty corners, so the span can still turn out empty here.
  const auto usable = [&](const CornerDetections &detection) {
    return static_cast<int64_t>(detection.corner_ids.size()) >=
           static_cast<int64_t>(min_corners_per_frame);
  };

  bool spanFound = false;
  int64_t lo = 0, hi = 0;
  for (const auto &[key, detection] : corner_detections) {
    const int64_t t = key.frame_time_ns;
    if (!usable(detection) || t < first_ns || t > last_ns) continue;
    lo = spanFound ? std::min(lo, t) : t;
    hi = spanFound ? std::max(hi, t) : t;
    spanFound = true;
  }
  if (!spanFound) {
    std::cout << "No corners found, cannot initialize." << std::endl;
    raiseError("No corners found, cannot initialize.");
  }
  const AlignedVector<GyroData> &gyro = dataset->gyroData();
  const AlignedVector<AccelData> &accel = dataset->accelData();
  // Two gyroscope samples are the least that give an interval for the rate below, and the gravity
  // fallback reads accel[0].
  if (gyro.size() < 2 || accel.empty()) cam_imu_calib_state_impl::noImuData();

  for (const auto &[key, detection] : corner_detections) {
    const int64_t t = key.frame_time_ns;
    if (!usable(detection) || t < lo || t > hi) continue;
    opt.addCornerMeasurement(t, static_cast<int32_t>(key.camera_index), detection.corners,
                             detection.corner_ids);
  }

  const std::vector<SE3d> &T_i_c = opt.calib->T_i_c;
  bool gravityFound = false;
  bool firstPoseFound = false;
  int64_t firstPoseTime = 0;
  SO3d firstPoseRotation;
  for (int64_t t : dataset->imageTimestamps()) {
    if (t < lo) continue;
    // Stopping early, rather than skipping, relies on ascending image timestamps.
    if (t > hi) break;
    for (size_t c = 0; c < T_i_c.size(); ++c) {
      const auto pose = initial_poses.find(CornerKey{t, c});
      if (pose == initial_poses.end()) continue;
      // target_pose places the camera in the target frame; multiplying by the inverse of T_i_c
      // gives the IMU's pose there.
      const SE3d T_a_i = pose->second.target_pose * T_i_c[c].inverse();
      opt.addPoseMeasurement(t, T_a_i);
      if (!firstPoseFound) {
        firstPoseFound = true;
        firstPoseTime = t;
        firstPoseRotation = T_a_i.so3();
      }
      if (!gravityFound && accel.size() >= 2) {
        for (size_t j = 1; j < accel.size(); ++j) {
          // The interval is half open, so a time equal to a sample matches only the pair that
          // starts with it. The later sample of the pair is used. If no pair encloses this pose's
          // time, the next pose is tried.
          if (accel[j - 1].timestamp_ns <= t && t < accel[j].timestamp_ns) {
            opt.gravity = T_a_i.so3() * accel[j].data;
            gravityFound = true;
            break;
          }
        }
      }
      // One pose per image time is enough: the lowest-numbered camera that has one supplies it.
      break;
    }
  }
  // No accelerometer pair around any pose time: the sample nearest to the
  // first pose.
  if (!gravityFound && firstPoseFound) {
    size_t nearest = 0;
    for (size_t j = 1; j < accel.size(); ++j)
      if (std::abs(static_cast<double>(accel[j].timestamp_ns - firstPoseTime)) <
          std::abs(static_cast<double>(accel[nearest].timestamp_ns - firstPoseTime)))
        nearest = j;
    opt.gravity = firstPoseRotation * accel[nearest].data;
  }

  for (const AccelData &a : accel)
    if (a.timestamp_ns >= lo && a.timestamp_ns <= hi) opt.addAccelMeasurement(a.timestamp_ns, a.data);
  for (const GyroData &g : gyro)
    if (g.timestamp_ns >= lo && g.timestamp_ns <= hi) opt.addGyroMeasurement(g.timestamp_ns, g.data);
  // Times and poses are matched by index, so the loop below ends with the shorter list.
  const std::vector<int64_t> &mocapTimes = dataset->poseTimestamps();
  const AlignedVector<SE3d> &mocapPoses = dataset->poses();
  for (size_t k = 0; k < mocapTimes.size() && k < mocapPoses.size(); ++k)
    if (mocapTimes[k] >= lo && mocapTimes[k] <= hi)
      opt.addMocapMeasurement(mocapTimes[k], mocapPoses[k]);

  // The mean of the first (up to) 100 gyroscope intervals.
  const size_t intervals = std::min<size_t>(100, gyro.size() - 1);
  double sum = 0.0;
  for (size_t k = 0; k < intervals; ++k)
    sum += static_cast<double>(gyro[k + 1].timestamp_ns - gyro[k].timestamp_ns) * 1e-9;
  // The rate is the inverse of the mean interval. For 100 intervals of 5 ms, sum is 0.5 s, the
  // mean 0.005 s and the rate 200 Hz.
  const double rate = 1.0 / (sum / static_cast<double>(intervals));
  opt.calib->imu_rate_hz = rate;

  // Comes after the measurements have been added and before computeProjections, which returns with
  // an empty map while the optimiser is not initialised.
  opt.init();
  computeProjections();
  std::printf("Initialized optimization. IMU frequency: %.0fHz\n", rate);
  std::fflush(stdout);
}

// Estimates how the mocap marker sits on the IMU and how the mocap world relates to the spline's
// world. Missing state or fewer than two mocap poses only prints a message and returns, while a
// failed fit raises an error.
void CamImuCalibState::initMocap() {
  using namespace cam_imu_calib_state_impl;
  if (!calib_opt || !calib_opt->calib || !calib_opt->mocap_calib || !dataset) {
    std::cerr << "Initalize optimization first." << std::endl;
    return;
  }
  const std::vector<int64_t> &times = dataset->poseTimestamps();
  const AlignedVector<SE3d> &poses = dataset->poses();
  const size_t n = std::min(times.size(), poses.size());
  if (n < 2) {
    std::cerr << "The dataset contains no mocap data. Aborting mocap optimization." << std::endl;
    return;
  }
  MocapCalibration<double> &mocap = *calib_opt->mocap_calib;
  SO3d q_im = mocap.T_i_mark.so3();
  if (const Calibration<double> *base = dataset->baseCalibration()) {
    q_im = base->T_i_output.so3();
    std::cout << "Initialized mocap transform from dataset." << std::endl;
  }

  std::vector<int64_t> timestamps;
  Vec3List mocapRates;
  for (size_t i = 1; i < n; ++i) {
    const double dt = static_cast<double>(times[i] - times[i - 1]) * 1e-9;
    // Repeated or backward timestamps are skipped, since a zero dt would put a division by zero
    // into the fit.
    if (!(dt > 0.0)) continue;
    timestamps.push_back(times[i - 1]);
    mocapRates.push_back(angularVelocity(q_im, poses[i - 1].so3(), poses[i].so3(), dt));
  }
  const Vec3List imuRates = pairWithGyroscope(timestamps, dataset->gyroData());
  const Eigen::Matrix3d R = fitRotation(imuRates, mocapRates);
  // A rotation that is no number would poison the whole optimisation.
  if (!R.allFinite()) raiseError("Failed to initialize mocap.");
  mocap.T_i_mark = SE3d(Eigen::Quaterniond(R), Eigen::Vector3d::Zero()) * mocap.T_i_mark;

  // Looks for one usable mocap pose from the middle of the recording onwards; with n = 10 it
  // starts at k = 5. The first one inside the spline's time range decides T_moc_w, and if there is
  // none the error below is raised.
  for (size_t k = n / 2; k < n; ++k) {
    if (times[k] < calib_opt->min_time || times[k] > calib_opt->max_time) continue;
    const SE3d T_w_i = calib_opt->getSpline().poseAt(times[k]);
    const SE3d T_w_mark = T_w_i * mocap.T_i_mark;
    // This is poses[k] * T_w_mark^-1, the transform that makes the spline's marker pose coincide
    // with the mocap pose at this sample. It depends on T_i_mark, so that must be set first.
    mocap.T_moc_w = (T_w_mark * poses[k].inverse()).inverse();
    return;
  }
  raiseError("Failed to initialize mocap.");
}

// Rebuilds the predicted pixel positions from the current spline and calibration. The map is
// cleared first, so an early return leaves it empty rather than outdated.
void CamImuCalibState::computeProjections() {
  corner_projections.clear();
  if (!calib_opt || !calib_opt->calib || !dataset || !calib_opt->initialized()) return;
  const SplineOpt &opt = *calib_opt;
  const Calibration<double> &calib = *opt.calib;
  for (int64_t t : dataset->imageTimestamps()) {
    // The pose is read at the image time shifted by the camera offset, but the result is stored
    // under the unshifted time, to match the keys of the detections. With an offset of 5 ms, the
    // frame at 1000 ms uses the pose at 1005 ms. Frames whose shifted time lies outside the spline
    // get no entry.
    const int64_t s = t + calib.camera_time_offset_ns;
    if (s < opt.min_time || s > opt.max_time) continue;
    const SE3d T_w_i = opt.getSpline().poseAt(s);
    for (size_t c = 0; c < calib.intrinsics.size(); ++c) {
      const Eigen::Matrix4d T_c_w = (T_w_i * calib.T_i_c.at(c)).inverse().matrix();
      ProjectedPoints projected;
      for (const Eigen::Vector4d &point : pattern->corner_points_3d) {
        Eigen::Vector2d pixel = Eigen::Vector2d::Zero();
        // A point that fails to project is still stored, with its flag false, so index i in both
        // lists stays the index of the pattern's corner i.
        projected.valid.push_back(calib.intrinsics[c].project(T_c_w * point, pixel));
        projected.points.push_back(pixel);
      }
      corner_projections[CornerKey{t, c}] = std::move(projected);
    }
  }
}

// Runs one call of the solver and returns whether it converged. Without an optimisation it returns
// true, so a caller that repeats until convergence stops at once.
bool CamImuCalibState::optimizeStep(const ImuOptimizeOptions &options, bool verbose,
                                    const std::string &label) {
  if (!calib_opt) return true;
  const auto t0 = std::chrono::steady_clock::now();
  double error = 0.0, reprojection = 0.0;
  int32_t points = 0;
  const bool converged = calib_opt->optimize(
      options.optimize_intrinsics, options.use_pose_terms, options.use_corner_terms,
      options.optimize_time_offset, options.optimize_imu_scale, options.use_mocap_terms,
      options.huber_threshold, options.stop_threshold, error, points, reprojection, verbose);
  const auto t1 = std::chrono::steady_clock::now();
  // Whole milliseconds, rounded down: 1999999 ns counts as 1. The clock is read before any
  // printing, so output time is not included.
  const long long milliseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / 1000000;
  const double n = static_cast<double>(points);
  // The solver's reprojection figure is a total over points. With no points, 0 / 0 gives NaN,
  // which the isfinite test below turns into a message.
  mean_reprojection_error = reprojection / n;

  if (!verbose) {
    // No corner measured: no figure to print (the run then stops).
    if (std::isfinite(mean_reprojection_error))
      std::printf("\r%sMean reprojection error: %.8f", label.c_str(), mean_reprojection_error);
    else
      std::printf("\r%sMean reprojection error: none (no corner reprojected)", label.c_str());
    std::fflush(stdout);
  } else {
    // The references are taken after the solver has run, so the printed values are the updated
    // ones.
    const Calibration<double> &calib = *calib_opt->calib;
    const MocapCalibration<double> &mocap = *calib_opt->mocap_calib;
    const Eigen::Vector3d &g = calib_opt->gravity;
    printCameras(calib);
    if (options.use_mocap_terms) {
      std::cout << "IMU-to-mocap:\n" << mocap.T_i_mark.inverse().matrix() << std::endl;
      std::cout << "Mocap time offset (s): "
                << static_cast<double>(mocap.mocap_time_offset_ns) * 1e-9 << std::endl;
    }
    if (options.optimize_time_offset)
      std::cout << "IMU-camera time offset (s): "
                << static_cast<double>(calib.camera_time_offset_ns) * 1e-9 << std::endl;
    // The scale part is held as a deviation from identity, which is why identity is added when
    // printing; a zero matrix is shown as a scale of one.
    const auto [accelBias, accelScale] = calib.accel_calibration.biasAndScale();
    const auto [gyroBias, gyroScale] = calib.gyro_calibration.biasAndScale();
    std::cout << "Accelerometer bias additive: [" << accelBias.transpose() << "]" << std::endl;
    if (options.optimize_imu_scale)
      std::cout << "Accelerometer bias scale:\n"
                << (Eigen::Matrix3d::Identity() + accelScale) << std::endl;
    std::cout << "Gyroscope bias additive: [" << gyroBias.transpose() << "]" << std::endl;
    if (options.optimize_imu_scale)
      std::cout << "Gyroscope bias scale:\n"
                << (Eigen::Matrix3d::Identity() + gyroScale) << std::endl;
    std::cout << "Gravity: [" << g.transpose() << "], norm: " << g.norm() << std::endl;
    if (options.use_mocap_terms)
      std::cout << "Gravity mocap: [" << (mocap.T_moc_w.so3() * g).transpose() << "]" << std::endl;
    printIterationSummary(error, points, reprojection, milliseconds, converged);
  }

  // The solver may have moved the spline and the calibration, so the stored projections are
  // recomputed before returning, whether or not it converged.
  computeProjections();
  return converged;
}

#undef CALIBCORE_PHASE_REQUIRE

}  // namespace calibcore
