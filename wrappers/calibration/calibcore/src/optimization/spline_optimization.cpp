/*
 * Fits a pose spline, IMU calibration, gravity, camera parameters and motion-capture alignment
 * jointly to recorded measurements. The add functions collect records; init() then builds a
 * starting trajectory from the poses, lays out the parameters and fills common_data, and must run
 * before optimize(). Each optimize() call linearises once and tries damped steps until one is
 * accepted, ten have failed or the search counts as converged. The terms read the state through
 * pointers in common_data, so steps and their undoing change the objects in place.
 */
#include "calibcore/optimization/spline_optimization.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "calibcore/optimization/poses_optimize.hpp"
#include "calibcore/utils/error.hpp"
#include "calibcore/utils/stop_check.hpp"

namespace calibcore {

namespace spline_optimization_impl {

// The coarse spline that the initial trajectory is sampled from: 0.2 s
// between knots, so that a few poses shape it without fitting every knot.
constexpr int64_t kCoarseIntervalNs = 200000000;

// offset_ns <- trunc(delta * 1e9 + offset_ns), the unknown being seconds.
int64_t shiftedOffsetNs(int64_t offset_ns, double delta_s) {
  // Example: an offset of 1000 ns and a delta of 2.5e-6 s give 3500 ns. Truncation drops
  // fractions, so a step from 0 by less than a nanosecond changes nothing.
  return static_cast<int64_t>(delta_s * 1e9 + static_cast<double>(offset_ns));
}

}  // namespace spline_optimization_impl

template <int N, typename Scalar>
SplineOptimization<N, Scalar>::SplineOptimization(int64_t dtNs, double initialLambda)
    : lambda(initialLambda), spline(dtNs, 0), dt_ns(dtNs) {}

// Widens the time range that init() spans with knots. Poses have to be added in time order,
// because init() walks through them once from the front.
template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::addPoseMeasurement(int64_t t_ns, const SE3Type &T_a_i) {
  min_time = std::min(min_time, t_ns);
  max_time = std::max(max_time, t_ns);
  PoseData record;
  record.timestamp_ns = t_ns;
  record.data = T_a_i;
  pose_measurements.push_back(record);
}

// Takes copies of the corners and their ids. The two lists must have equal length, which is
// asserted only when the record is evaluated.
template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::addCornerMeasurement(
    int64_t t_ns, int32_t camera_index,
    const std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>> &corners,
    const std::vector<int32_t> &corner_ids) {
  min_time = std::min(min_time, t_ns);
  max_time = std::max(max_time, t_ns);
  SplineCornerRecord record;
  record.timestamp_ns = t_ns;
  record.camera_index = camera_index;
  record.corners = corners;
  record.corner_ids = corner_ids;
  corner_measurements.push_back(std::move(record));
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::addAccelMeasurement(int64_t t_ns, const Vec3 &meas) {
  min_time = std::min(min_time, t_ns);
  max_time = std::max(max_time, t_ns);
  AccelData record;
  record.timestamp_ns = t_ns;
  record.data = meas;
  accel_measurements.push_back(record);
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::addGyroMeasurement(int64_t t_ns, const Vec3 &meas) {
  min_time = std::min(min_time, t_ns);
  max_time = std::max(max_time, t_ns);
  GyroData record;
  record.timestamp_ns = t_ns;
  record.data = meas;
  gyro_measurements.push_back(record);
}

// Does not widen the time range, unlike the other add functions: motion-capture records may reach
// beyond the spline, and init() trims them.
template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::addMocapMeasurement(int64_t t_ns, const SE3Type &T_moc_mark) {
  MocapPoseData record;
  record.timestamp_ns = t_ns;
  record.data = T_moc_mark;
  mocap_measurements.push_back(record);
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::init() {
  using spline_optimization_impl::kCoarseIntervalNs;
  // Every knot starts from the first pose: without one there is no start.
  if (pose_measurements.empty())
    raiseError("Cannot initialize the spline optimization: no pose measurements.");
  if (!calib || !mocap_calib)
    raiseError("Cannot initialize the spline optimization: no calibration set.");

  // The first accepted step is therefore compared with a mean error of zero.
  prev_mean_reprojection_error = 0.0;
  consecutive_rejections = 0;

  // Builds the trajectory only once. A later init() keeps the knots already refined and renews
  // just the layout, the trimming and common_data.
  if (spline.numKnots() == 0) {
    spline.setStartTimeNs(min_time);
    // A range of 1 s with 10 ms between knots gives 100 + 6 = 106 knots. The extra ones are needed
    // because N knots act on each moment, including the last.
    const int64_t n = (max_time - min_time) / dt_ns + 6;
    const SE3Type &first = pose_measurements.front().data;
    spline.fillKnots(first, static_cast<size_t>(n));

    // The same second needs 5 + 5 + 1 = 11 coarse knots. The literals 2e8 and 4e8 here and below
    // are one and two coarse intervals in nanoseconds, so they have to change together with
    // kCoarseIntervalNs.
    const size_t c = static_cast<size_t>(static_cast<double>(max_time - min_time) / 2e8 + 5 + 1);
    if (c > 2) {
      SplineT coarse(kCoarseIntervalNs, min_time);
      coarse.setStartTimeNs(min_time);
      coarse.fillKnots(first, c);
      // Coarse knot k takes the last pose at or before a time two coarse
      // intervals earlier (plus two fine ones): roughly where the knot acts.
      size_t i = 0;
      for (size_t k = 0; k < c; ++k) {
        const int64_t knotTime =
            static_cast<int64_t>(static_cast<double>(k) * 2e8 + static_cast<double>(min_time));
        // With 10 ms between fine knots, coarse knot 3 lies at 0.6 s and takes the last pose up to
        // 0.6 - 0.4 + 0.02 = 0.22 s after the start. For the first knots this time lies before the
        // start, and they keep the first pose.
        const int64_t t_k = static_cast<int64_t>(static_cast<double>(knotTime) - 4e8 +
                                                 2.0 * static_cast<double>(dt_ns));
        while (i + 1 < pose_measurements.size() && pose_measurements[i + 1].timestamp_ns <= t_k)
          ++i;
        coarse.getKnotSO3(k) = pose_measurements[i].data.so3();
        coarse.getKnotPos(k) = pose_measurements[i].data.translation();
      }
      // Samples the smooth coarse spline at the fine knot spacing to obtain the starting values of
      // the real knots.
      for (int64_t j = 0; j < n; ++j) {
        const int64_t t = j * dt_ns + min_time;
        spline.getKnotSO3(static_cast<size_t>(j)) = coarse.getSo3Spline().evaluate(t);
        spline.getKnotPos(static_cast<size_t>(j)) =
            coarse.getPosSpline().template evaluate<0>(t);
      }
    }
  }

  // Needs the final number of knots, so it comes after the spline has been filled.
  computeParameterLayout();

  // Only the two ends are examined, so the records must be in time order. With one knot interval
  // of margin, a time offset smaller than that interval cannot push a remaining record out of the
  // spline.
  const int64_t first = spline.minTimeNs() + spline.getTimeIntervalNs();
  const int64_t last = spline.maxTimeNs() - spline.getTimeIntervalNs();
  while (!mocap_measurements.empty() && mocap_measurements.front().timestamp_ns <= first)
    mocap_measurements.pop_front();
  while (!mocap_measurements.empty() && mocap_measurements.back().timestamp_ns >= last)
    mocap_measurements.pop_back();

  // These are raw pointers into the current objects. Replacing calib or mocap_calib afterwards
  // requires another init(); writing through them, as applyInc() does, is fine.
  common_data.calib = calib.get();
  common_data.mocap_calib = mocap_calib.get();
  common_data.calib_corner_pos_3d = &calib_corner_pos_3d;
  common_data.extrinsics_offsets = &extrinsics_offsets;
  common_data.intrinsics_offsets = &intrinsics_offsets;
  common_data.mocap_block_offset = mocap_block_offset;
  common_data.imu_block_offset = imu_block_offset;
  common_data.gravity = &gravity;
  common_data.optimize_gravity = true;
  common_data.pose_weight = pose_var_inv;
  common_data.mocap_weight = pose_var_inv;
  // Inverse variances of the discrete-time noise sigma * sqrt(rate).
  const Scalar rootRate = std::sqrt(calib->imu_rate_hz);
  for (int k = 0; k < 3; ++k) {
    const Scalar g = rootRate * calib->gyroscope_noise_std[k];
    const Scalar a = rootRate * calib->accelerometer_noise_std[k];
    common_data.gyro_weight[k] = Scalar(1) / (g * g);
    common_data.accel_weight[k] = Scalar(1) / (a * a);
  }
  initialized_ = true;
}

// Order of the vector: knots, IMU block of 9 + 12 + 3 = 24 values, camera transforms, intrinsics,
// and a last block of 6 + 6 + 1 + 1 = 14. Ten knots and two cameras with 4 parameters each give an
// IMU offset of 60, transform offsets 84, 90, 96, intrinsics offsets 96, 100, 104 and opt_size
// 118.
template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::computeParameterLayout() {
  CALIBCORE_ASSERT(calib);
  // Cleared both, so that a second layout does not append to the first.
  intrinsics_offsets.clear();
  extrinsics_offsets.clear();
  imu_block_offset = 6 * spline.numKnots();
  extrinsics_offsets.push_back(imu_block_offset + 24);
  for (size_t i = 0; i < calib->T_i_c.size(); ++i)
    extrinsics_offsets.push_back(extrinsics_offsets.back() + 6);
  intrinsics_offsets.push_back(extrinsics_offsets.back());
  for (const CameraVariant &camera : calib->intrinsics)
    intrinsics_offsets.push_back(intrinsics_offsets.back() +
                                 static_cast<size_t>(camera.parameterCount()));
  mocap_block_offset = intrinsics_offsets.back();
  opt_size = mocap_block_offset + 14;
}

// Adds one step to every parameter in place, reading each slice from where
// computeParameterLayout() put it. The whole vector is validated before the first change, so a
// refused increment leaves the state as it was.
template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::applyInc(const VecX &inc) {
  using spline_optimization_impl::shiftedOffsetNs;
  CALIBCORE_ASSERT(calib && mocap_calib);
  CALIBCORE_ASSERT(static_cast<size_t>(inc.size()) == opt_size);
  // The time offsets are converted to integers: a non-finite value has none.
  CALIBCORE_ASSERT(inc.allFinite());
  for (size_t k = 0; k < spline.numKnots(); ++k)
    spline.applyKnotIncrement(k, inc.template segment<6>(static_cast<Eigen::Index>(6 * k)));
  const Eigen::Index B = static_cast<Eigen::Index>(imu_block_offset);
  // Slices of the IMU block: 9 accelerometer values, 12 gyroscope values, then 3 for gravity,
  // which is a plain vector and is simply added to.
  calib->accel_calibration.applyIncrement(inc.template segment<9>(B));
  calib->gyro_calibration.applyIncrement(inc.template segment<12>(B + 9));
  gravity += inc.template segment<3>(B + 21);
  for (size_t c = 0; c < calib->T_i_c.size(); ++c)
    applyPoseIncrement(calib->T_i_c[c], inc.template segment<6>(
                                            static_cast<Eigen::Index>(extrinsics_offsets.at(c))));
  // Every camera takes its (possibly zero) increment, so the model clamps
  // apply on every attempt.
  for (size_t c = 0; c < calib->intrinsics.size(); ++c) {
    CameraVariant &camera = calib->intrinsics[c];
    camera.applyIncrement(inc.segment(static_cast<Eigen::Index>(intrinsics_offsets.at(c)),
                                      camera.parameterCount()));
  }
  // Both time offsets close the block, the motion-capture one before the camera one.
  const Eigen::Index M = static_cast<Eigen::Index>(mocap_block_offset);
  applyPoseIncrement(mocap_calib->T_moc_w, inc.template segment<6>(M));
  applyPoseIncrement(mocap_calib->T_i_mark, inc.template segment<6>(M + 6));
  mocap_calib->mocap_time_offset_ns = shiftedOffsetNs(mocap_calib->mocap_time_offset_ns, inc[M + 12]);
  calib->camera_time_offset_ns = shiftedOffsetNs(calib->camera_time_offset_ns, inc[M + 13]);
}

// Used for the linearisation and for the trial evaluation alike. Both must sum the same terms, or
// the difference of their errors would say nothing about the step. IMU terms are part of every
// run.
template <int N, typename Scalar>
template <class Evaluation>
void SplineOptimization<N, Scalar>::runTerms(Evaluation &evaluation, bool use_pose_terms,
                                             bool use_corner_terms, bool use_mocap_terms) const {
  if (use_pose_terms) evaluation.accumulate_poses(pose_measurements);
  if (use_corner_terms)
    for (const SplineCornerRecord &record : corner_measurements)
      evaluation.accumulate_corners(record);
  if (use_mocap_terms) evaluation.accumulate_mocap(mocap_measurements);
  evaluation.accumulate_accel(accel_measurements);
  evaluation.accumulate_gyro(gyro_measurements);
}

// Performs at most one accepted step and returns whether the search has converged. Outputs hold
// the linearisation values until a step is accepted. Lambda, its growth factor and the previous
// mean error persist, so successive calls continue one search.
template <int N, typename Scalar>
bool SplineOptimization<N, Scalar>::optimize(bool optimize_intrinsics, bool use_pose_terms,
                                             bool use_corner_terms, bool optimize_time_offset,
                                             bool optimize_imu_scale, bool use_mocap_terms,
                                             double huber_threshold, double stop_threshold,
                                             double &error, int32_t &num_points,
                                             double &reprojection_error, bool print_info) {
  if (!initialized_)
    raiseError("Cannot optimize: the spline optimization was not initialized.");
  common_data.optimize_intrinsics = optimize_intrinsics;
  common_data.optimize_time_offset = optimize_time_offset;
  common_data.optimize_imu_scale = optimize_imu_scale;
  common_data.huber_threshold = huber_threshold;

  LinearizeSplineOpt<N, Scalar, SparseHashAccumulator> lopt(opt_size, &spline, common_data);
  runTerms(lopt, use_pose_terms, use_corner_terms, use_mocap_terms);
  const double errorLinearized = lopt.error;
  error = lopt.error;
  num_points = lopt.num_points;
  reprojection_error = lopt.reprojection_error;
  if (print_info)
    std::cout << "[LINEARIZE] Error: " << errorLinearized << " num points " << lopt.num_points
              << std::endl;

  // Assembled once for every attempt, because a rejected step restores the point that was
  // linearised.
  lopt.accum.buildSparseMatrix();
  const Eigen::VectorXd diagonal = lopt.accum.hessianDiagonal();
  const Eigen::VectorXd &b = lopt.accum.gradient();

  bool converged = false;
  // Each rejection raises lambda by a factor that itself doubles, so steps shorten quickly. The
  // tenth in a row ends the search as converged.
  const auto reject = [&] {
    lambda = std::min(lambda * lambda_vee, max_lambda);
    lambda_vee *= 2.0;
    consecutive_rejections += 1;
    if (consecutive_rejections >= 10) converged = true;
  };

  for (int attempt = 0; attempt < 10 && !converged; ++attempt) {
    // Each attempt solves and evaluates the whole problem: the run may stop
    // between them (the state is whole here, every rejected step undone).
    checkStop();
    // Scaling by the diagonal damps each parameter in its own units. The floor covers groups whose
    // terms are switched off: with no gradient and a positive pivot their step is zero.
    const Eigen::VectorXd damping = (lambda * diagonal).cwiseMax(min_lambda);
    Eigen::VectorXd x;
    // A system that cannot be solved gives no step: the attempt is rejected.
    if (!lopt.accum.solve(damping, x) || !x.allFinite()) {
      if (print_info)
        std::cout << "\t[REJECTED] lambda:" << lambda << " linear solve failed" << std::endl;
      reject();
      continue;
    }
    const Eigen::VectorXd inc = -x;
    const double maxInc = inc.size() ? inc.cwiseAbs().maxCoeff() : 0.0;

    // Taken after a successful solve, since a failed one changes nothing. The four copies cover
    // everything that applyInc() modifies.
    const Calibration<Scalar> calibBackup = *calib;
    const MocapCalibration<Scalar> mocapBackup = *mocap_calib;
    const SplineT splineBackup = spline;
    const Vec3 gravityBackup = gravity;
    applyInc(inc);

    // Reads the updated state: spline and common_data still refer to the same objects, now holding
    // the trial values.
    ComputeErrorSplineOpt<N, Scalar> eopt(opt_size, &spline, common_data);
    runTerms(eopt, use_pose_terms, use_corner_terms, use_mocap_terms);
    const double errorNew = eopt.error;

    const auto [rho, accepted] = judgeStep(inc, b, lambda, errorLinearized, errorNew);

    if (print_info)
      std::cout << (accepted ? "\t[ACCEPTED] lambda:" : "\t[REJECTED] lambda:") << lambda
                << " step_quality: " << rho << " max_inc: " << maxInc << " Error: " << errorNew
                << " num points " << eopt.num_points << std::endl;

    // Restores by assigning into the existing objects, which keeps the pointers in common_data
    // valid for the next attempt.
    if (!accepted) {
      reject();
      *calib = calibBackup;
      *mocap_calib = mocapBackup;
      spline = splineBackup;
      gravity = gravityBackup;
      continue;
    }

    // A well predicted step lowers lambda to as little as a third, a poor but accepted one can
    // double it; the growth factor starts over at 2.
    lambda = std::max(lambda * lambdaFactorForQuality(rho), min_lambda);
    lambda_vee = 2.0;
    error = errorNew;
    num_points = eopt.num_points;
    reprojection_error = eopt.reprojection_error;
    const double mean = eopt.reprojection_error / static_cast<double>(eopt.num_points);
    if (std::abs(mean - prev_mean_reprojection_error) < stop_threshold) converged = true;
    prev_mean_reprojection_error = mean;
    consecutive_rejections = 0;
    // The matrix belongs to the old state now, so the next step needs a new linearisation and thus
    // another call.
    break;
  }

  if (print_info && converged) std::cout << "[CONVERGED]" << std::endl;
  return converged;
}

// The definitions are in this source file, so only the combinations instantiated here can be
// linked from elsewhere.
template class SplineOptimization<5, double>;

}  // namespace calibcore
