/*
 * Refines frame poses, camera transforms and camera intrinsics against observed corners by damped
 * least squares. init() gives each parameter block its place in one increment vector. optimize()
 * linearises the corner entries once, solves the damped system, applies the step and compares the
 * re-evaluated error with the linearised one. A rejected step is undone and retried with stronger
 * damping; the first accepted step ends the call, so a caller iterates by calling optimize()
 * again. The damping state stays in the object between calls. resetCalib() can change the block
 * sizes, so init() has to follow it.
 */
#include "calibcore/optimization/poses_optimize.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "calibcore/camera/camera_model_name.hpp"
#include "calibcore/utils/error.hpp"
#include "calibcore/utils/stop_check.hpp"

namespace calibcore {

namespace poses_optimize_impl {

// The layout tables hold size_t while the accumulator indexes with int32_t. The range is not
// checked here, so the total parameter count has to stay below 2^31.
int32_t blockIndex(size_t offset) { return static_cast<int32_t>(offset); }

// T_c_w of an entry: (T_w_i T_i_c)^-1 as a 4 x 4 matrix.
Eigen::Matrix4d targetToCamera(const SE3d &T_w_i, const SE3d &T_i_c) {
  return (T_w_i * T_i_c).inverse().matrix();
}

}  // namespace poses_optimize_impl

// Right increment with its two parts kept apart: the first three values move the translation along
// T's own axes, the last three turn the rotation. For a T turned 90 degrees about z, a head of (1,
// 0, 0) moves the translation by (0, 1, 0).
void applyPoseIncrement(SE3d &T, const Eigen::Matrix<double, 6, 1> &inc) {
  // Computed before the rotation is overwritten, because it needs the old one.
  const Eigen::Vector3d translation = T.translation() + T.so3() * inc.head<3>();
  T.so3() = T.so3() * SO3d::exp(inc.tail<3>());
  T.translation() = translation;
}

size_t intrinsicsBlockSize(const CameraVariant &camera) {
  return static_cast<size_t>(camera.parameterCount());
}

// Scales lambda after an accepted step by how well the model predicted the gain: rho = 1 gives q =
// 1 and the floor of 1/3, rho = 0.5 gives 1 and leaves lambda alone, rho = 0 gives 2. A NaN rho,
// the 0/0 of a step without predicted or actual change, also yields 1/3.
double lambdaFactorForQuality(double rho) {
  const double q = 2.0 * rho - 1.0;
  const double factor = std::max(1.0 / 3.0, 1.0 - q * q * q);
  return std::isnan(factor) ? 1.0 / 3.0 : factor;
}

// Compares the actual with the predicted decrease of the error. b is the gradient and inc the
// already negated solution, so -inc.dot(b) is normally positive. With inc = -1, b = 2 and lambda =
// 0.5, predicted is 0.5 * -1 * (-0.5 - 2) = 1.25; an error falling from 10 to 9 then gives rho =
// 0.8.
StepVerdict judgeStep(const Eigen::VectorXd &inc, const Eigen::VectorXd &b, double lambda,
                      double errorLinearized, double errorNew) {
  const double predicted = 0.5 * inc.dot(lambda * inc - b);
  const double actual = errorLinearized - errorNew;
  StepVerdict verdict;
  verdict.rho = actual / predicted;
  // A 0/0 makes rho NaN, which fails every comparison, so the step without any change is tested
  // for separately.
  verdict.accepted = std::isfinite(errorNew) &&
                     (verdict.rho >= 0.0 || (actual == 0.0 && predicted == 0.0));
  return verdict;
}

// ---- Linearisation -----------------------------------------------------

LinearizePosesOpt::LinearizePosesOpt(size_t optSize, const FramePoseMap *framePoses,
                                     const CalibCommonData &commonData)
    : opt_size(optSize), frame_poses(framePoses) {
  // Calibration, offset tables and frame poses are reached through pointers: they must outlive
  // this object and stay unchanged while entries are being linearised.
  common_data = commonData;
  accum.reset(static_cast<int32_t>(opt_size));
}

// Resolves the camera variant to its concrete model once per entry, so that the block sizes of
// linearizeEntry() are fixed at compile time.
void LinearizePosesOpt::linearize(const CornerEntry &entry) {
  const CameraVariant &camera =
      common_data.calib->intrinsics.at(static_cast<size_t>(entry.key.camera_index));
  camera.visit(
      [&](const auto &model) { linearizeEntry(entry, model, camera.optimized_param_count); });
}

// Sums the points of one entry into small blocks expressed in a left increment of T_c_w, then
// carries them over to the real parameters by the chain rule. The Jacobians are thus applied once
// per entry instead of once per corner.
template <class CamT>
void LinearizePosesOpt::linearizeEntry(const CornerEntry &entry, const CamT &camera,
                                       int32_t optimized_param_count) {
  constexpr int N = CamT::N;
  CALIBCORE_ASSERT(entry.corners.size() == entry.corner_ids.size());
  const int64_t t = entry.key.frame_time_ns;
  const size_t c = static_cast<size_t>(entry.key.camera_index);
  const SE3d &T_w_i = frame_poses->at(t);
  const SE3d &T_i_c = common_data.calib->T_i_c.at(c);
  const Eigen::Matrix4d T_c_w = poses_optimize_impl::targetToCamera(T_w_i, T_i_c);

  PoseCalibH<N> blocks;
  double e = 0.0, r = 0.0;
  int32_t n = 0;
  for (size_t j = 0; j < entry.corners.size(); ++j)
    linearize_point(entry.corners[j], entry.corner_ids[j], T_c_w, camera, &blocks, e, n, r);
  error += e;
  reprojection_error += r;
  num_points += n;

  // Increments of the frame pose and of the transform on the right turn
  // T_c_w into Exp(-Adj(T_i_c^-1) d) T_c_w and Exp(-e) T_c_w.
  const Eigen::Matrix<double, 6, 6> adj = T_i_c.inverse().Adj();
  const Eigen::Matrix<double, 6, 6> J_p = -adj;
  const int32_t o_p = poses_optimize_impl::blockIndex(common_data.pose_offsets->at(t));
  const int32_t o_e = poses_optimize_impl::blockIndex(common_data.extrinsics_offsets->at(c));
  const int32_t o_i = poses_optimize_impl::blockIndex(common_data.intrinsics_offsets->at(c));

  // Blocks go in with the row offset at or after the column offset. The layout of frames,
  // transforms, intrinsics makes that the lower triangle, the half that solve() reads.
  accum.addHessianBlock(o_p, o_p, J_p.transpose() * blocks.pose_hessian * J_p);
  accum.addGradientBlock(o_p, J_p.transpose() * blocks.pose_gradient);

  // Camera 0 defines the rig frame: its transform gets no terms.
  if (c > 0) {
    // The transform's Jacobian is -I, so its coupling with the frame pose is (-I)^T H (-adj) = H *
    // adj. For the same reason its own Hessian block is H unchanged and its gradient only changes
    // sign.
    const Eigen::Matrix<double, 6, 6> extrinsicPose = blocks.pose_hessian * adj;
    if (common_data.optimize_extrinsic_translation) {
      accum.addHessianBlock(o_e, o_p, extrinsicPose);
      accum.addHessianBlock(o_e, o_e, blocks.pose_hessian);
      accum.addGradientBlock(o_e, -blocks.pose_gradient);
    } else {
      // Rotation rows only; they couple with the whole frame pose.
      accum.addHessianBlock(o_e + 3, o_p, extrinsicPose.template bottomRows<3>());
      accum.addHessianBlock(o_e + 3, o_e + 3,
                            blocks.pose_hessian.template bottomRightCorner<3, 3>());
      accum.addGradientBlock(o_e + 3, -blocks.pose_gradient.template tail<3>());
    }
  }

  // Without this branch the intrinsics get neither Hessian nor gradient, and the damped solve
  // returns zero for them.
  if (common_data.optimize_intrinsics) {
    Eigen::Matrix<double, N, 6> X = blocks.intr_pose_hessian;
    Eigen::Matrix<double, N, N> Y = blocks.intr_hessian;
    Eigen::Matrix<double, N, 1> g = blocks.intr_gradient;
    const int32_t k = optimized_param_count;
    // Holds the last N - k parameters fixed by clearing their rows, columns and gradient. With N =
    // 6 and k = 4 the last two stay put; a k of 0 or of at least N leaves every parameter free.
    if (k >= 1 && k <= N - 1) {
      const int m = N - k;
      X.bottomRows(m).setZero();
      Y.bottomRows(m).setZero();
      Y.rightCols(m).setZero();
      // One by one: for a 6-vector GCC 12 takes Eigen's 8-wide AVX-512
      // store, which never runs here, for a write out of bounds.
      for (int i = k; i < N; ++i) g[i] = 0.0;
    }
    accum.addHessianBlock(o_i, o_p, X * J_p);
    if (c > 0) {
      if (common_data.optimize_extrinsic_translation)
        accum.addHessianBlock(o_i, o_e, -X);
      else
        accum.addHessianBlock(o_i, o_e + 3, -X.template rightCols<3>());
    }
    accum.addHessianBlock(o_i, o_i, Y);
    accum.addGradientBlock(o_i, g);
  }
}

ComputeErrorPosesOpt::ComputeErrorPosesOpt(size_t optSize, const FramePoseMap *framePoses,
                                           const CalibCommonData &commonData)
    : opt_size(optSize), frame_poses(framePoses) {
  common_data = commonData;
}

// Computes the same residuals as linearizeEntry() at the current state, but passes a null block
// pointer as no derivatives are wanted. Sharing linearize_point() keeps the two errors comparable,
// which judgeStep() relies on.
void ComputeErrorPosesOpt::evaluate(const CornerEntry &entry) {
  CALIBCORE_ASSERT(entry.corners.size() == entry.corner_ids.size());
  const size_t c = static_cast<size_t>(entry.key.camera_index);
  const CameraVariant &camera = common_data.calib->intrinsics.at(c);
  const Eigen::Matrix4d T_c_w = poses_optimize_impl::targetToCamera(
      frame_poses->at(entry.key.frame_time_ns), common_data.calib->T_i_c.at(c));
  double e = 0.0, r = 0.0;
  int32_t n = 0;
  camera.visit([&](const auto &model) {
    using CamT = std::decay_t<decltype(model)>;
    for (size_t j = 0; j < entry.corners.size(); ++j)
      linearize_point(entry.corners[j], entry.corner_ids[j], T_c_w, model,
                      static_cast<PoseCalibH<CamT::N> *>(nullptr), e, n, r);
  });
  error += e;
  reprojection_error += r;
  num_points += n;
}

// ---- Optimiser ---------------------------------------------------------

PosesOptimization::PosesOptimization() = default;
PosesOptimization::~PosesOptimization() = default;

// Starts a fresh calibration with identity transforms. The member is replaced last, so an
// exception from an unknown model name would leave the previous calibration in place.
void PosesOptimization::resetCalib(size_t num_cams, const std::vector<std::string> &cam_types) {
  CALIBCORE_ASSERT(cam_types.size() == num_cams);
  auto record = std::make_shared<Calibration<double>>();
  for (const std::string &name : cam_types) record->intrinsics.push_back(cameraModelFromName(name));
  record->T_i_c.assign(num_cams, SE3d());
  calib = std::move(record);
}

// Lays out frame poses, then transforms, then intrinsics. Two frames and two cameras with 4 and 6
// parameters give pose offsets 0 and 6, transform offsets 12, 18, 24, intrinsics offsets 24, 28,
// 34 and opt_size 34. The last entry of each camera table is the end of its section. Run it again
// whenever frames or cameras change.
void PosesOptimization::init() {
  CALIBCORE_ASSERT(calib);
  pose_offsets.clear();
  extrinsics_offsets.clear();
  intrinsics_offsets.clear();
  size_t offset = 0;
  for (const auto &frame : frame_poses) {
    pose_offsets[frame.first] = offset;
    offset += 6;
  }
  extrinsics_offsets.push_back(offset);
  for (size_t i = 0; i < calib->T_i_c.size(); ++i) {
    offset += 6;
    extrinsics_offsets.push_back(offset);
  }
  intrinsics_offsets.push_back(offset);
  for (const CameraVariant &camera : calib->intrinsics) {
    offset += intrinsicsBlockSize(camera);
    intrinsics_offsets.push_back(offset);
  }
  opt_size = offset;
}

void PosesOptimization::computeError(double &error, int32_t &num_points,
                                     double &reprojection_error) const {
  ComputeErrorPosesOpt evaluation(opt_size, &frame_poses, common_data);
  for (const CornerEntry &entry : corner_data) evaluation.evaluate(entry);
  error = evaluation.error;
  num_points = evaluation.num_points;
  reprojection_error = evaluation.reprojection_error;
}

void PosesOptimization::applyIncrement(const Eigen::VectorXd &inc) {
  for (auto &frame : frame_poses)
    applyPoseIncrement(frame.second, inc.segment<6>(pose_offsets.at(frame.first)));
  for (size_t i = 0; i < calib->T_i_c.size(); ++i)
    applyPoseIncrement(calib->T_i_c[i], inc.segment<6>(extrinsics_offsets.at(i)));
  // Every camera takes its (possibly zero) increment, so the model clamps
  // apply on every attempt.
  for (size_t i = 0; i < calib->intrinsics.size(); ++i) {
    CameraVariant &camera = calib->intrinsics[i];
    camera.applyIncrement(inc.segment(static_cast<Eigen::Index>(intrinsics_offsets.at(i)),
                                      static_cast<Eigen::Index>(intrinsicsBlockSize(camera))));
  }
}

// Makes at most one accepted step and returns whether the search has converged. The output values
// describe the linearisation point until a step is accepted, then the new state.
bool PosesOptimization::optimize(bool optimize_intrinsics, bool optimize_extrinsic_translation,
                                 double huber_threshold, double stop_threshold, double &error,
                                 int &num_points, double &reprojection_error, bool print_info) {
  CALIBCORE_ASSERT(calib && common_data.calib == calib.get());
  common_data.optimize_intrinsics = optimize_intrinsics;
  common_data.optimize_extrinsic_translation = optimize_extrinsic_translation;
  common_data.huber_threshold = huber_threshold;

  LinearizePosesOpt lopt(opt_size, &frame_poses, common_data);
  for (const CornerEntry &entry : corner_data) lopt.linearize(entry);
  const double errorLinearized = lopt.error;
  error = lopt.error;
  num_points = lopt.num_points;
  reprojection_error = lopt.reprojection_error;
  if (print_info)
    std::cout << "[LINEARIZE] Error: " << errorLinearized << " num points " << lopt.num_points
              << std::endl;

  // The matrix has to be assembled before its diagonal is read or a system solved. It is built
  // once and reused by every attempt, since a rejected step returns to the same linearisation
  // point.
  lopt.accum.buildSparseMatrix();
  const Eigen::VectorXd diagonal = lopt.accum.hessianDiagonal();
  const Eigen::VectorXd &b = lopt.accum.gradient();

  bool converged = false;
  // The growth factor doubles with each rejection: starting from 2, three rejections multiply
  // lambda by 2 * 4 * 8 = 64, up to max_lambda. Ten in a row count as convergence.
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
    const FramePoseMap posesBackup = frame_poses;
    const Calibration<double> calibBackup = *calib;

    // The floor gives parameters without terms a usable pivot, so the system stays solvable and
    // their step is zero.
    const Eigen::VectorXd damping = (lambda * diagonal).cwiseMax(min_lambda);
    Eigen::VectorXd x;
    // A system that cannot be solved gives no step: the attempt is rejected.
    if (!lopt.accum.solve(damping, x) || !x.allFinite()) {
      if (print_info)
        std::cout << "\t[REJECTED] lambda:" << lambda << " linear solve failed" << std::endl;
      reject();
      continue;
    }
    // solve() returns x for (H + D) x = b with b the gradient, so the descent step is its
    // negative.
    const Eigen::VectorXd inc = -x;
    const double maxInc = inc.size() ? inc.cwiseAbs().maxCoeff() : 0.0;
    applyIncrement(inc);

    double errorNew = 0.0, reprojectionNew = 0.0;
    int32_t pointsNew = 0;
    computeError(errorNew, pointsNew, reprojectionNew);

    const auto [rho, accepted] = judgeStep(inc, b, lambda, errorLinearized, errorNew);

    if (print_info)
      std::cout << (accepted ? "\t[ACCEPTED] lambda:" : "\t[REJECTED] lambda:") << lambda
                << " step_quality: " << rho << " max_inc: " << maxInc << " Error: " << errorNew
                << " num points " << pointsNew << std::endl;

    if (!accepted) {
      reject();
      frame_poses = posesBackup;
      *calib = calibBackup;
      continue;
    }

    lambda = std::max(lambda * lambdaFactorForQuality(rho), min_lambda);
    lambda_vee = 2.0;
    error = errorNew;
    num_points = pointsNew;
    reprojection_error = reprojectionNew;
    const double mean = reprojectionNew / static_cast<double>(pointsNew);
    // Convergence is judged by the change of the mean reprojection error between accepted steps:
    // 0.520 followed by 0.515 stops at a threshold of 0.01.
    if (std::abs(mean - prev_mean_reprojection_error) < stop_threshold) converged = true;
    prev_mean_reprojection_error = mean;
    consecutive_rejections = 0;
    break;
  }

  if (print_info && converged) std::cout << "[CONVERGED]" << std::endl;
  return converged;
}

}  // namespace calibcore
