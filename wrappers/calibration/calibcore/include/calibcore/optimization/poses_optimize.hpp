// The camera phase's optimiser: Levenberg-Marquardt over the rig pose of
// every frame, the camera-to-IMU transform of every camera and every
// camera's intrinsics, from the corner reprojection residuals.
//
// PosesOptimization owns the estimate (the calibration record by shared
// pointer, the frame poses, the corner entries and the target corners); the
// camera-phase state fills it and calls `optimize` once per iteration.
// LinearizePosesOpt builds one iteration's normal equations, and
// ComputeErrorPosesOpt the robust error of a trial state; both are made
// fresh per iteration and only read the optimiser.
//
// Variables: 6 per frame pose (packed from 0 in `frame_poses` order), then 6
// per camera-to-IMU transform, then the intrinsics of each camera in its
// model's parameter order; a 6-block is a translation increment then a
// rotation increment, applied on the right: T <- T * (Exp(dr), dt).
// Variables without terms (camera 0's transform, fixed intrinsics) keep their
// values because their gradient entries are zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "calibcore/calibration.hpp"
#include "calibcore/lie/se3.hpp"
#include "calibcore/optimization/linearize.hpp"
#include "calibcore/optimization/sparse_hash_accumulator.hpp"

namespace calibcore {

// One (frame, camera) detection taking part in the optimisation.
struct CornerEntry {
  struct Key {
    int64_t frame_time_ns = 0;
    int32_t camera_index = 0;
  };
  Key key;
  std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>> corners;
  // Index into the target's corners, one per position.
  std::vector<int32_t> corner_ids;
};

// Frame time (ns) -> rig pose in the target frame, T_w_i.
using FramePoseMap = std::unordered_map<int64_t, SE3d, std::hash<int64_t>, std::equal_to<int64_t>,
                                        Eigen::aligned_allocator<std::pair<const int64_t, SE3d>>>;

// T <- T * (Exp(inc.tail(3)), inc.head(3)): the rotation is right-multiplied
// and normalised, the translation increment is rotated by the old rotation.
void applyPoseIncrement(SE3d &T, const Eigen::Matrix<double, 6, 1> &inc);

// Number of variables of a camera's intrinsics block (its model's N).
size_t intrinsicsBlockSize(const CameraVariant &camera);

// Damping factor after an accepted step of quality rho:
// max(1/3, 1 - (2 rho - 1)^3); a factor that is not a number counts as 1/3.
double lambdaFactorForQuality(double rho);

// The verdict on one damped trial step of increment inc (x = -inc solved the
// damped system with gradient b): its quality rho, actual over predicted
// decrease, and whether it is kept. A diverged trial (non-finite error, or a
// quality that is not a number although something changed) is never kept.
struct StepVerdict {
  double rho = 0.0;
  bool accepted = false;
};
StepVerdict judgeStep(const Eigen::VectorXd &inc, const Eigen::VectorXd &b, double lambda,
                      double errorLinearized, double errorNew);

class LinearizePosesOpt : public LinearizeBase<double> {
 public:
  LinearizePosesOpt(size_t opt_size, const FramePoseMap *frame_poses,
                    const CalibCommonData &common_data);

  // Adds one entry's blocks to `accum` and its sums to the totals. The
  // entry's frame must have a pose and an offset, its camera an index below
  // the offset lists (std::out_of_range otherwise).
  void linearize(const CornerEntry &entry);

  SparseHashAccumulator accum;
  double error = 0.0;
  double reprojection_error = 0.0;
  int32_t num_points = 0;
  size_t opt_size = 0;
  const FramePoseMap *frame_poses = nullptr;

 private:
  template <class CamT>
  void linearizeEntry(const CornerEntry &entry, const CamT &camera, int32_t optimized_param_count);
};

class ComputeErrorPosesOpt : public LinearizeBase<double> {
 public:
  ComputeErrorPosesOpt(size_t opt_size, const FramePoseMap *frame_poses,
                       const CalibCommonData &common_data);

  // Adds one entry's error sums to the totals.
  void evaluate(const CornerEntry &entry);

  double error = 0.0;
  double reprojection_error = 0.0;
  int32_t num_points = 0;
  size_t opt_size = 0;
  const FramePoseMap *frame_poses = nullptr;
};

class PosesOptimization {
 public:
  using Vec4 = Eigen::Vector4d;

  PosesOptimization();
  virtual ~PosesOptimization();
  PosesOptimization(const PosesOptimization &) = delete;
  PosesOptimization &operator=(const PosesOptimization &) = delete;

  // A new default record with one camera per name (aliases resolved) and
  // num_cams identity transforms. The previous record stays with whoever
  // else holds it.
  void resetCalib(size_t num_cams, const std::vector<std::string> &cam_types);

  // Lays out the variables of `frame_poses` and `calib`.
  void init();

  // One iteration: linearise, then up to ten damped attempts until one is
  // accepted. A step is accepted when its error is finite and it does not
  // raise the error (a quality of 0/0 counts as accepted); a rejected step,
  // a failed solve or a non-finite increment restores the state exactly.
  // The out-values hold the totals of the state the iteration leaves.
  // True on convergence: the mean reprojection error moved by less than
  // stop_threshold, or ten rejections in a row.
  bool optimize(bool optimize_intrinsics, bool optimize_extrinsic_translation,
                double huber_threshold, double stop_threshold, double &error, int &num_points,
                double &reprojection_error, bool print_info);

  Calibration<double>::Ptr calib;
  LinearizeBase<double>::CalibCommonData common_data;
  double lambda = 1e-6;
  double min_lambda = 1e-12;
  double max_lambda = 100.0;
  double lambda_vee = 2.0;
  double prev_mean_reprojection_error = 0.0;
  uint64_t consecutive_rejections = 0;
  size_t opt_size = 0;
  std::unordered_map<int64_t, size_t> pose_offsets;
  std::vector<size_t> intrinsics_offsets;
  std::vector<size_t> extrinsics_offsets;
  FramePoseMap frame_poses;
  std::vector<CornerEntry> corner_data;
  std::vector<Vec4, Eigen::aligned_allocator<Vec4>> calib_corner_pos_3d;

 protected:
  // Error totals of the current state (the error-only pass); tests replace it.
  virtual void computeError(double &error, int32_t &num_points, double &reprojection_error) const;

 private:
  void applyIncrement(const Eigen::VectorXd &inc);
};

}  // namespace calibcore
