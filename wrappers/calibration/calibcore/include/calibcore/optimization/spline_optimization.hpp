// The camera-IMU phase's optimiser: Levenberg-Marquardt over the IMU
// trajectory (an order-N pose spline in the target frame), the IMU bias and
// scale records, gravity, the camera-to-IMU transforms, the intrinsics, the
// camera time offset and the motion-capture calibration, from the terms of
// spline_linearize.hpp.
//
// The camera-IMU state creates it, sets `calib`, `mocap_calib`,
// `calib_corner_pos_3d` and `gravity`, adds the measurements, calls `init`
// once and then `optimize` once per iteration. It holds the trajectory, the
// queues of measurements and gravity; the calibration records are shared
// with the state. Nothing may be added after `init`: the spline's span and
// the layout would no longer match the measurements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "calibcore/calibration.hpp"
#include "calibcore/optimization/linearize.hpp"
#include "calibcore/optimization/spline_linearize.hpp"
#include "calibcore/spline/se3_spline.hpp"

namespace calibcore {

template <int N, typename Scalar>
class SplineOptimization {
 public:
  using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
  using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
  using VecX = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
  using SE3Type = SE3<Scalar>;
  using SplineT = Se3Spline<N, Scalar>;

  // dt_ns: the knot interval (positive); lambda: the initial damping.
  SplineOptimization(int64_t dt_ns, double lambda);

  // Each widens [min_time, max_time] (motion capture excepted) and appends.
  void addPoseMeasurement(int64_t t_ns, const SE3Type &T_a_i);
  void addCornerMeasurement(int64_t t_ns, int32_t camera_index,
                            const std::vector<Eigen::Vector2d,
                                              Eigen::aligned_allocator<Eigen::Vector2d>> &corners,
                            const std::vector<int32_t> &corner_ids);
  void addAccelMeasurement(int64_t t_ns, const Vec3 &meas);
  void addGyroMeasurement(int64_t t_ns, const Vec3 &meas);
  void addMocapMeasurement(int64_t t_ns, const SE3Type &T_moc_mark);

  // Builds the initial spline over [min_time, max_time] from the pose
  // measurements (through a coarse 0.2 s spline), drops motion-capture
  // samples within one knot interval of its ends, lays out the unknowns and
  // fills `common_data`. Without a pose measurement, or without `calib` or
  // `mocap_calib`, it raises the tool's error.
  void init();

  void computeParameterLayout();
  // Applies an increment of opt_size entries, block by block.
  void applyInc(const VecX &inc);

  // One iteration: linearise the chosen terms, then up to ten damped
  // attempts until one is accepted. A step is accepted when its error is
  // finite and not higher (a quality of 0/0 counts as accepted); a rejected
  // step or a failed solve restores the state exactly. The out-values hold
  // the totals of the state the iteration leaves. True on convergence: the
  // mean reprojection error moved by less than stop_threshold, or ten
  // rejections in a row. Before `init` it raises the tool's error.
  bool optimize(bool optimize_intrinsics, bool use_pose_terms, bool use_corner_terms,
                bool optimize_time_offset, bool optimize_imu_scale, bool use_mocap_terms,
                double huber_threshold, double stop_threshold, double &error, int32_t &num_points,
                double &reprojection_error, bool print_info);

  size_t numKnots() const { return spline.numKnots(); }
  int64_t getDtNs() const { return dt_ns; }
  int64_t minTimeNs() const { return spline.minTimeNs(); }
  int64_t maxTimeNs() const { return spline.maxTimeNs(); }
  const SplineT &getSpline() const { return spline; }
  SplineT &getSpline() { return spline; }
  bool initialized() const { return initialized_; }

  double pose_var = 1e-4;
  double pose_var_inv = 1.0 / 1e-4;
  typename Calibration<Scalar>::Ptr calib;
  typename MocapCalibration<Scalar>::Ptr mocap_calib;
  double lambda;
  double min_lambda = 1e-18;
  double max_lambda = 100.0;
  double lambda_vee = 2.0;
  double prev_mean_reprojection_error = 0.0;
  uint64_t consecutive_rejections = 0;
  int64_t min_time = std::numeric_limits<int64_t>::max();
  int64_t max_time = std::numeric_limits<int64_t>::min();
  AlignedDeque<PoseData> pose_measurements;
  AlignedDeque<GyroData> gyro_measurements;
  AlignedDeque<AccelData> accel_measurements;
  std::deque<SplineCornerRecord> corner_measurements;
  AlignedDeque<MocapPoseData> mocap_measurements;
  typename LinearizeBase<Scalar>::CalibCommonData common_data;
  std::vector<size_t> intrinsics_offsets;
  std::vector<size_t> extrinsics_offsets;
  size_t mocap_block_offset = 0;
  size_t imu_block_offset = 0;
  size_t opt_size = 0;
  SplineT spline;
  Vec3 gravity = Vec3::Zero();
  std::vector<Vec4, Eigen::aligned_allocator<Vec4>> calib_corner_pos_3d;
  int64_t dt_ns;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

 private:
  // Runs the chosen terms in the fixed order on either evaluation object.
  template <class Evaluation>
  void runTerms(Evaluation &evaluation, bool use_pose_terms, bool use_corner_terms,
                bool use_mocap_terms) const;

  bool initialized_ = false;
};

extern template class SplineOptimization<5, double>;

}  // namespace calibcore
