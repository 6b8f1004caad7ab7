// The terms of the camera-IMU phase: gyroscope, accelerometer, pose, corner
// and motion-capture residuals against the IMU trajectory spline, and the
// layout of the one unknown vector they are linearised in.
//
// Layout (K knots, C cameras, N_c intrinsics of camera c; B = 6K):
//   6k      knot k: position (3), rotation (3, left increment)
//   B       accelerometer bias and scale (9), B + 9 gyroscope (12)
//   B + 21  gravity (3)
//   B + 24  camera-to-IMU transform per camera (6 each, right increment)
//   then    intrinsics per camera (N_c each)
//   M       target-to-motion-capture (6), M + 6 marker-to-IMU (6),
//   M + 12  motion-capture time offset (s), M + 13 camera time offset (s)
// Couplings are added once, in the rows of the later block (below the
// diagonal), as the accumulator requires.
//
// LinearizeSplineOpt adds Gauss-Newton blocks (J^T W J, J^T W r) to its own
// accumulator and sums the error; ComputeErrorSplineOpt only sums the error.
// The optimiser builds both afresh for every iteration; they read the spline
// and the common data's records (which the optimiser owns) and change
// nothing but their own totals and accumulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "calibcore/io/dataset_io.hpp"
#include "calibcore/lie/se3.hpp"
#include "calibcore/optimization/linearize.hpp"
#include "calibcore/optimization/sparse_hash_accumulator.hpp"
#include "calibcore/spline/se3_spline.hpp"

namespace calibcore {

// Inertial (GyroData, AccelData: rad/s, m/s^2) and pose records carry
// IMU-clock times.

// A pose of the IMU in the target frame, T_w_i.
struct PoseData {
  int64_t timestamp_ns = 0;
  SE3d data;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// A marker pose in the motion-capture frame, T_moc_mark, stamped on the
// motion-capture clock.
struct MocapPoseData {
  int64_t timestamp_ns = 0;
  SE3d data;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// One camera frame's detected target corners, stamped on the camera clock.
struct SplineCornerRecord {
  int64_t timestamp_ns = 0;
  int32_t camera_index = 0;
  std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>> corners;
  std::vector<int32_t> corner_ids;
};

template <typename T>
using AlignedDeque = std::deque<T, Eigen::aligned_allocator<T>>;

// Shared by both evaluation objects: the terms, parameterised by whether
// blocks are accumulated (accum non-null) or only the error is summed.
template <int N, typename Scalar>
class SplineTermsBase : public LinearizeBase<Scalar> {
 public:
  using SplineT = Se3Spline<N, Scalar>;
  using CalibCommonData = typename LinearizeBase<Scalar>::CalibCommonData;

  // Totals over all terms run so far.
  Scalar error = Scalar(0);
  Scalar reprojection_error = Scalar(0);
  int32_t num_points = 0;
  size_t opt_size = 0;
  const SplineT *spline = nullptr;

 protected:
  // A null spline is a programming error.
  SplineTermsBase(size_t opt_size, const SplineT *spline, const CalibCommonData &common_data);

  void gyroTerms(const AlignedDeque<GyroData> &records, SparseHashAccumulator *accum);
  void accelTerms(const AlignedDeque<AccelData> &records, SparseHashAccumulator *accum);
  void poseTerms(const AlignedDeque<PoseData> &records, SparseHashAccumulator *accum);
  // Dispatches on the model of the record's camera.
  void cornerTerms(const SplineCornerRecord &record, SparseHashAccumulator *accum);
  void mocapTerms(const AlignedDeque<MocapPoseData> &records, SparseHashAccumulator *accum);

 private:
  template <class CamT>
  void cornerTermsOfModel(const SplineCornerRecord &record, const CamT &camera,
                          SparseHashAccumulator *accum);
};

template <int N, typename Scalar, typename AccumT>
class LinearizeSplineOpt : public SplineTermsBase<N, Scalar> {
 public:
  using Base = SplineTermsBase<N, Scalar>;
  using typename Base::CalibCommonData;
  using typename Base::SplineT;

  // The accumulator starts with opt_size unknowns and no blocks.
  LinearizeSplineOpt(size_t opt_size, const SplineT *spline, const CalibCommonData &common_data);

  void accumulate_gyro(const AlignedDeque<GyroData> &records) { this->gyroTerms(records, &accum); }
  void accumulate_accel(const AlignedDeque<AccelData> &records) {
    this->accelTerms(records, &accum);
  }
  void accumulate_poses(const AlignedDeque<PoseData> &records) { this->poseTerms(records, &accum); }
  void accumulate_corners(const SplineCornerRecord &record) { this->cornerTerms(record, &accum); }
  void accumulate_mocap(const AlignedDeque<MocapPoseData> &records) {
    this->mocapTerms(records, &accum);
  }

  AccumT accum;
};

template <int N, typename Scalar>
class ComputeErrorSplineOpt : public SplineTermsBase<N, Scalar> {
 public:
  using Base = SplineTermsBase<N, Scalar>;
  using typename Base::CalibCommonData;
  using typename Base::SplineT;

  ComputeErrorSplineOpt(size_t opt_size, const SplineT *spline,
                        const CalibCommonData &common_data);

  void accumulate_gyro(const AlignedDeque<GyroData> &records) { this->gyroTerms(records, nullptr); }
  void accumulate_accel(const AlignedDeque<AccelData> &records) {
    this->accelTerms(records, nullptr);
  }
  void accumulate_poses(const AlignedDeque<PoseData> &records) {
    this->poseTerms(records, nullptr);
  }
  void accumulate_corners(const SplineCornerRecord &record) { this->cornerTerms(record, nullptr); }
  void accumulate_mocap(const AlignedDeque<MocapPoseData> &records) {
    this->mocapTerms(records, nullptr);
  }
};

extern template class SplineTermsBase<5, double>;
extern template class LinearizeSplineOpt<5, double, SparseHashAccumulator>;
extern template class ComputeErrorSplineOpt<5, double>;

}  // namespace calibcore
