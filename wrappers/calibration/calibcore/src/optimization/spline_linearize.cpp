/*
 * Sums the errors of a pose spline against gyroscope, accelerometer, pose, corner and
 * motion-capture records, together with the Hessian and gradient blocks. Each term function takes
 * an accumulator that may be null; then only the error is summed, so linearisation and
 * re-evaluation share their residual code. Knot i owns six columns from 6 * i, position first and
 * rotation from + 3, and the remaining blocks start at offsets held in common_data. Row blocks lie
 * at or after column blocks, which fills the lower triangle that the solver reads.
 */
#include "calibcore/optimization/spline_linearize.hpp"

#include <array>
#include <type_traits>

#include "calibcore/utils/error.hpp"
#include "calibcore/utils/sophus_utils.hpp"

namespace calibcore {

namespace spline_linearize_impl {

using Vec3 = Eigen::Vector3d;
using Vec6 = Eigen::Matrix<double, 6, 1>;
using Mat3 = Eigen::Matrix3d;
using Mat6 = Eigen::Matrix<double, 6, 6>;

// Narrows an offset to the accumulator's index type without a range check.
inline int32_t at(size_t index) { return static_cast<int32_t>(index); }

}  // namespace spline_linearize_impl

template <int N, typename Scalar>
SplineTermsBase<N, Scalar>::SplineTermsBase(size_t optSize, const SplineT *splinePtr,
                                            const CalibCommonData &commonData)
    : opt_size(optSize), spline(splinePtr) {
  CALIBCORE_ASSERT(spline);
  // The calibration, offset tables and gravity behind common_data are reached through pointers, so
  // a later change of the state is seen by the terms without building a new object.
  this->common_data = commonData;
}

// Adds the weighted squared gyroscope residuals, which couple the rotation halves of N knots with
// the 12 gyroscope parameters. Records must lie within the spline's time range, both ends
// included; anything outside fails the assertion rather than being skipped.
template <int N, typename Scalar>
void SplineTermsBase<N, Scalar>::gyroTerms(const AlignedDeque<GyroData> &records,
                                           SparseHashAccumulator *accum) {
  using namespace spline_linearize_impl;
  const CalibCommonData &cd = this->common_data;
  const GyroBiasCalibration<Scalar> &calib = cd.calib->gyro_calibration;
  const Vec3 w = cd.gyro_weight;
  // The gyroscope parameters follow the 9 accelerometer parameters inside the IMU block.
  const int32_t G = at(cd.imu_block_offset + 9);
  typename SplineT::SO3JacobianStruct J;
  typename SplineT::Mat312 Jb;
  for (const GyroData &record : records) {
    const int64_t t_ns = record.timestamp_ns;
    CALIBCORE_ASSERT(t_ns >= spline->minTimeNs());
    CALIBCORE_ASSERT(t_ns <= spline->maxTimeNs());
    if (!accum) {
      const Vec3 r = spline->gyroResidual(t_ns, record.data, calib);
      error += w.dot(r.cwiseAbs2());
      continue;
    }
    const Vec3 r = spline->gyroResidual(t_ns, record.data, calib, &J, &Jb);
    // Leaves only the first three parameters free. The cleared columns produce zero rows in the
    // Hessian and zeros in the gradient, so the damped solve does not move the other nine.
    if (!cd.optimize_imu_scale) Jb.template rightCols<9>().setZero();
    error += w.dot(r.cwiseAbs2());

    std::array<int32_t, N> k;
    for (int i = 0; i < N; ++i) {
      const size_t start_i = 6 * (J.start_idx + i);
      CALIBCORE_ASSERT(start_i < opt_size);
      // Only the rotation half of a knot enters: with start_idx = 4 the first block begins at
      // column 6 * 4 + 3 = 27.
      k[i] = at(start_i + 3);
    }
    for (int i = 0; i < N; ++i) {
      const Mat3 WJi = w.asDiagonal() * J.knot_jacobians[i];
      for (int j = 0; j <= i; ++j) {
        const Mat3 block = J.knot_jacobians[j].transpose() * WJi;
        // Rows of knot i, columns of knot j: transpose of J_j^T W J_i.
        accum->addHessianBlock(k[i], k[j], Mat3(block.transpose()));
      }
      const Eigen::Matrix<double, 12, 3> biasKnot = Jb.transpose() * WJi;
      accum->addHessianBlock(G, k[i], biasKnot);
      accum->addGradientBlock(k[i], Vec3(WJi.transpose() * r));
    }
    // W is diagonal, so Jb^T W serves the Hessian as well as the gradient of the bias block.
    const Eigen::Matrix<double, 12, 3> JbTW = Jb.transpose() * w.asDiagonal();
    accum->addHessianBlock(G, G, Eigen::Matrix<double, 12, 12>(JbTW * Jb));
    accum->addGradientBlock(G, Eigen::Matrix<double, 12, 1>(JbTW * r));
  }
}

// Adds the weighted squared accelerometer residuals. They depend on position and rotation, so
// whole six-column knot blocks are used, together with the 9 accelerometer parameters and, if
// enabled, the gravity vector. As with the gyroscope, a record outside the time range fails the
// assertion.
template <int N, typename Scalar>
void SplineTermsBase<N, Scalar>::accelTerms(const AlignedDeque<AccelData> &records,
                                            SparseHashAccumulator *accum) {
  using namespace spline_linearize_impl;
  const CalibCommonData &cd = this->common_data;
  const CalibAccelBias<Scalar> &bias = cd.calib->accel_calibration;
  const Vec3 &g = *cd.gravity;
  const Vec3 w = cd.accel_weight;
  const int32_t B = at(cd.imu_block_offset);
  // Gravity comes after the 9 accelerometer and 12 gyroscope parameters: 9 + 12 = 21.
  const int32_t V = at(cd.imu_block_offset + 21);
  typename SplineT::AccelPosSO3JacobianStruct J;
  typename SplineT::Mat39 Jb;
  Mat3 Jg;
  for (const AccelData &record : records) {
    const int64_t t = record.timestamp_ns;
    CALIBCORE_ASSERT_STREAM(t >= spline->minTimeNs(),
                            "t " << t << " spline.minTime() " << spline->minTimeNs());
    CALIBCORE_ASSERT_STREAM(t <= spline->maxTimeNs(),
                            "t " << t << " spline.maxTime() " << spline->maxTimeNs());
    if (!accum) {
      const Vec3 r = spline->accelResidual(t, record.data, bias, g, nullptr);
      error += w.dot(r.cwiseAbs2());
      continue;
    }
    const Vec3 r = spline->accelResidual(t, record.data, bias, g, &J, &Jb, &Jg);
    // Keeps the first three parameters free and freezes the other six through zero columns.
    if (!cd.optimize_imu_scale) Jb.template rightCols<6>().setZero();
    error += w.dot(r.cwiseAbs2());

    std::array<int32_t, N> n;
    for (int i = 0; i < N; ++i) {
      const size_t start_i = 6 * (J.start_idx + i);
      CALIBCORE_ASSERT(start_i < opt_size);
      n[i] = at(start_i);
    }
    const Eigen::Matrix<double, 9, 3> JbTW = Jb.transpose() * w.asDiagonal();
    const Mat3 JgTW = Jg.transpose() * w.asDiagonal();
    for (int i = 0; i < N; ++i) {
      const Eigen::Matrix<double, 3, 6> &Ji = J.knot_jacobians[i];
      const Eigen::Matrix<double, 6, 3> JiTW = Ji.transpose() * w.asDiagonal();
      for (int j = 0; j <= i; ++j)
        accum->addHessianBlock(n[i], n[j], Mat6(JiTW * J.knot_jacobians[j]));
      accum->addHessianBlock(B, n[i], Eigen::Matrix<double, 9, 6>(JbTW * Ji));
      // The gravity rows lie below those of the knots and of the accelerometer parameters, so
      // gravity is the row side in each of its coupling blocks.
      if (cd.optimize_gravity)
        accum->addHessianBlock(V, n[i], Eigen::Matrix<double, 3, 6>(JgTW * Ji));
      accum->addGradientBlock(n[i], Vec6(JiTW * r));
    }
    accum->addHessianBlock(B, B, Eigen::Matrix<double, 9, 9>(JbTW * Jb));
    if (cd.optimize_gravity) {
      accum->addHessianBlock(V, B, Eigen::Matrix<double, 3, 9>(JgTW * Jb));
      accum->addHessianBlock(V, V, Mat3(JgTW * Jg));
    }
    accum->addGradientBlock(B, Eigen::Matrix<double, 9, 1>(JbTW * r));
    if (cd.optimize_gravity) accum->addGradientBlock(V, Vec3(JgTW * r));
  }
}

// Pulls the spline towards measured poses with one weight shared by the translation residual and
// the rotation residual. A record before the start fails the assertion, whereas one after the end
// is passed over.
template <int N, typename Scalar>
void SplineTermsBase<N, Scalar>::poseTerms(const AlignedDeque<PoseData> &records,
                                           SparseHashAccumulator *accum) {
  using namespace spline_linearize_impl;
  const double w = this->common_data.pose_weight;
  typename SplineT::PosSpline::JacobianStruct J_pos;
  typename SplineT::SO3JacobianStruct J_rot;
  for (const PoseData &record : records) {
    const int64_t time_ns = record.timestamp_ns;
    CALIBCORE_ASSERT_STREAM(time_ns >= spline->minTimeNs(),
                            "time " << time_ns << " spline.minTimeNs() " << spline->minTimeNs());
    // Like the other terms, a record past the spline's end is skipped.
    if (time_ns > spline->maxTimeNs()) continue;
    const Vec3 r_p = spline->getPosSpline().template evaluate<0>(time_ns, accum ? &J_pos : nullptr) -
                     record.data.translation();
    const Vec3 r_R = spline->rotationResidual(time_ns, record.data.so3(), accum ? &J_rot : nullptr);
    error += w * (r_R.squaredNorm() + r_p.squaredNorm());
    if (!accum) continue;
    // Both halves of a knot are addressed through the position spline's start index, which is
    // right only while the two splines pick the same knots.
    CALIBCORE_ASSERT(J_pos.start_idx == J_rot.start_idx);

    std::array<int32_t, N> n;
    for (int i = 0; i < N; ++i) {
      const size_t start_i = 6 * (J_pos.start_idx + i);
      CALIBCORE_ASSERT(start_i < opt_size);
      n[i] = at(start_i);
    }
    for (int i = 0; i < N; ++i) {
      // The position is a weighted sum of knot positions, so its Jacobian for a knot is one number
      // times the identity.
      const double ci = J_pos.knot_jacobians[i];
      const Mat3 &JRi = J_rot.knot_jacobians[i];
      for (int j = 0; j <= i; ++j) {
        accum->addHessianBlock(n[i], n[j],
                               Mat3(w * ci * J_pos.knot_jacobians[j] * Mat3::Identity()));
        // Position and rotation residuals are independent, so there are no blocks linking the two
        // halves of a knot.
        accum->addHessianBlock(n[i] + 3, n[j] + 3,
                               Mat3(w * JRi.transpose() * J_rot.knot_jacobians[j]));
      }
      accum->addGradientBlock(n[i], Vec3(w * ci * r_p));
      accum->addGradientBlock(n[i] + 3, Vec3(w * JRi.transpose() * r_R));
    }
  }
}

// Picks the concrete camera model for the record, which fixes the intrinsics block size at compile
// time.
template <int N, typename Scalar>
void SplineTermsBase<N, Scalar>::cornerTerms(const SplineCornerRecord &record,
                                             SparseHashAccumulator *accum) {
  const CameraVariant &camera =
      this->common_data.calib->intrinsics.at(static_cast<size_t>(record.camera_index));
  camera.visit([&](const auto &model) { cornerTermsOfModel(record, model, accum); });
}

// Projects the corners of one image through the spline pose at the image time plus the camera time
// offset. Point blocks are gathered for a left increment of the target-to-camera transform and
// then mapped to knots, camera transform, intrinsics and time offset.
template <int N, typename Scalar>
template <class CamT>
void SplineTermsBase<N, Scalar>::cornerTermsOfModel(const SplineCornerRecord &record,
                                                    const CamT &camera,
                                                    SparseHashAccumulator *accum) {
  using namespace spline_linearize_impl;
  constexpr int NI = CamT::N;
  const CalibCommonData &cd = this->common_data;
  CALIBCORE_ASSERT(record.corners.size() == record.corner_ids.size());
  const size_t c = static_cast<size_t>(record.camera_index);
  const int64_t t = record.timestamp_ns + cd.calib->camera_time_offset_ns;
  // The end is excluded here, unlike in the IMU terms. The offset is itself being estimated, so a
  // record near an end can drop in or out between evaluations, and num_points changes with it.
  if (t < spline->minTimeNs() || t >= spline->maxTimeNs()) return;

  typename SplineT::PoseJacobianStruct Jpose;
  const SE3d T_w_i = spline->poseAt(t, accum ? &Jpose : nullptr);
  const SE3d &T_i_c = cd.calib->T_i_c.at(c);
  const Eigen::Matrix4d target_to_camera = (T_w_i * T_i_c).inverse().matrix();

  typename LinearizeBase<Scalar>::template PoseCalibH<NI> blocks;
  double e = 0.0, reprojection = 0.0;
  int32_t points = 0;
  for (size_t k = 0; k < record.corners.size(); ++k)
    this->linearize_point(record.corners[k], record.corner_ids[k], target_to_camera, camera,
                          accum ? &blocks : nullptr, e, points, reprojection);
  error += e;
  reprojection_error += reprojection;
  num_points += points;
  // An error-only evaluation stops here; blocks and Jpose were not requested, so nothing below may
  // be used.
  if (!accum) return;

  // A right increment xi of the spline pose moves the target-to-camera
  // transform by the left increment D xi; a right increment of T_i_c by -I;
  // a time shift of tau seconds by D d tau.
  const Vec6 d = spline->bodyTwist(t);
  const Mat6 D = -T_i_c.inverse().Adj();
  const Mat6 &Hp = blocks.pose_hessian;
  // Hessian with respect to a right increment of the spline pose. Knot blocks follow as Ji^T E Jj
  // and the time offset terms as d^T E, since a time shift moves the pose along its twist d.
  const Mat6 E = D.transpose() * Hp * D;
  const Vec6 Dd = D * d;
  const int32_t X = at(cd.extrinsics_offsets->at(c));
  const int32_t Q = at(cd.intrinsics_offsets->at(c));
  // The camera time offset is the last of the 14 values of the motion-capture block, and with that
  // the last parameter of the whole vector.
  const int32_t O = at(cd.mocap_block_offset + 13);
  const size_t s = Jpose.start_idx;

  std::array<Mat6, N> DJ;
  for (int i = 0; i < N; ++i) DJ[i] = D * Jpose.knot_jacobians[i];
  for (int i = 0; i < N; ++i) {
    const Mat6 &Ji = Jpose.knot_jacobians[i];
    const int32_t ni = at(6 * (s + i));
    const Mat6 JiTE = Ji.transpose() * E;
    for (int j = 0; j <= i; ++j)
      accum->addHessianBlock(ni, at(6 * (s + j)), Mat6(JiTE * Jpose.knot_jacobians[j]));
    // The minus sign is the camera transform's Jacobian -I. Unlike in the pose-only linearisation,
    // camera 0 gets terms for its transform too.
    accum->addHessianBlock(X, ni, Mat6(-Hp * DJ[i]));
    if (cd.optimize_intrinsics)
      accum->addHessianBlock(Q, ni, Eigen::Matrix<double, NI, 6>(blocks.intr_pose_hessian * DJ[i]));
    if (cd.optimize_time_offset)
      accum->addHessianBlock(O, ni, Eigen::Matrix<double, 1, 6>(d.transpose() * E * Ji));
    accum->addGradientBlock(ni, Vec6(DJ[i].transpose() * blocks.pose_gradient));
  }
  accum->addHessianBlock(X, X, Hp);
  accum->addGradientBlock(X, Vec6(-blocks.pose_gradient));
  if (cd.optimize_intrinsics) {
    accum->addHessianBlock(Q, X, Eigen::Matrix<double, NI, 6>(-blocks.intr_pose_hessian));
    accum->addHessianBlock(Q, Q, blocks.intr_hessian);
    accum->addGradientBlock(Q, blocks.intr_gradient);
  }
  if (cd.optimize_time_offset) {
    accum->addHessianBlock(O, X, Eigen::Matrix<double, 1, 6>(-Dd.transpose() * Hp));
    // This coupling exists only when both groups are free; otherwise it would write into
    // intrinsics columns that have no diagonal block of their own.
    if (cd.optimize_intrinsics)
      accum->addHessianBlock(
          O, Q, Eigen::Matrix<double, 1, NI>(Dd.transpose() * blocks.intr_pose_hessian.transpose()));
    accum->addHessianBlock(O, O, Eigen::Matrix<double, 1, 1>(d.transpose() * E * d));
    accum->addGradientBlock(O, Eigen::Matrix<double, 1, 1>(Dd.transpose() * blocks.pose_gradient));
  }
}

// Compares each motion-capture pose with the chain T_moc_w * T_w_i * T_i_mark at the shifted
// record time. The residual is the decoupled logarithm of measurement^-1 * estimate, so it
// vanishes when both agree. Records whose shifted time leaves the spline are skipped, and
// num_points is not touched: this term shows up in error alone.
template <int N, typename Scalar>
void SplineTermsBase<N, Scalar>::mocapTerms(const AlignedDeque<MocapPoseData> &records,
                                            SparseHashAccumulator *accum) {
  using namespace spline_linearize_impl;
  const CalibCommonData &cd = this->common_data;
  const MocapCalibration<Scalar> &mocap = *cd.mocap_calib;
  const double w = cd.mocap_weight;
  const int32_t M = at(cd.mocap_block_offset);
  typename SplineT::PoseJacobianStruct J;
  for (const MocapPoseData &record : records) {
    const int64_t t = record.timestamp_ns + mocap.mocap_time_offset_ns;
    if (t < spline->minTimeNs() || t >= spline->maxTimeNs()) continue;
    const SE3d T_w_i = spline->poseAt(t, accum ? &J : nullptr);
    const SE3d estimate = mocap.T_moc_w * T_w_i * mocap.T_i_mark;
    const Vec6 r = decoupledPoseLog(SE3d(record.data.inverse() * estimate));
    error += w * r.squaredNorm();
    if (!accum) continue;

    // Derivatives of r: G for a right increment of the error pose, and
    // through it for the spline pose, T_moc_w, T_i_mark and the time offset.
    const Mat6 G = decoupledPoseJacobianInv(r);
    // A right increment of the spline pose has to be moved past T_i_mark to the right end of the
    // chain, which the adjoint of T_i_mark^-1 does. An increment of T_moc_w must also pass T_w_i,
    // hence the longer product in u. T_i_mark already stands at the end, so G alone is its
    // Jacobian.
    const Mat6 m = G * mocap.T_i_mark.inverse().Adj();
    const Mat6 u = G * (T_w_i * mocap.T_i_mark).inverse().Adj();
    // Shifting time by one second moves the pose along its body twist, so the offset's Jacobian is
    // the pose Jacobian times that twist.
    const Vec6 jt = m * spline->bodyTwist(t);

    for (int i = 0; i < N; ++i) {
      const size_t start_i = 6 * (J.start_idx + i);
      CALIBCORE_ASSERT(start_i < opt_size);
      const Mat6 mJi = m * J.knot_jacobians[i];
      const Mat6 mJiTw = w * mJi.transpose();
      for (int j = 0; j <= i; ++j) {
        const size_t start_j = 6 * (J.start_idx + j);
        CALIBCORE_ASSERT(start_j < opt_size);
        accum->addHessianBlock(at(start_i), at(start_j),
                               Mat6(mJiTw * m * J.knot_jacobians[j]));
      }
      accum->addGradientBlock(at(start_i), Vec6(mJiTw * r));
      // Within the block T_moc_w sits at M, T_i_mark at M + 6 and the time offset, in seconds, at
      // M + 12. SplineOptimization::applyInc() reads the increment in the same order, so both must
      // change together.
      accum->addHessianBlock(M, at(start_i), Mat6(w * u.transpose() * mJi));
      accum->addHessianBlock(M + 6, at(start_i), Mat6(w * G.transpose() * mJi));
      accum->addHessianBlock(M + 12, at(start_i), Eigen::Matrix<double, 1, 6>(w * jt.transpose() * mJi));
    }
    accum->addHessianBlock(M, M, Mat6(w * u.transpose() * u));
    accum->addHessianBlock(M + 6, M, Mat6(w * G.transpose() * u));
    accum->addHessianBlock(M + 6, M + 6, Mat6(w * G.transpose() * G));
    accum->addHessianBlock(M + 12, M, Eigen::Matrix<double, 1, 6>(w * jt.transpose() * u));
    accum->addHessianBlock(M + 12, M + 6, Eigen::Matrix<double, 1, 6>(w * jt.transpose() * G));
    accum->addHessianBlock(M + 12, M + 12, Eigen::Matrix<double, 1, 1>(w * jt.transpose() * jt));
    accum->addGradientBlock(M, Vec6(w * u.transpose() * r));
    accum->addGradientBlock(M + 6, Vec6(w * G.transpose() * r));
    accum->addGradientBlock(M + 12, Eigen::Matrix<double, 1, 1>(w * jt.transpose() * r));
  }
}

template <int N, typename Scalar, typename AccumT>
LinearizeSplineOpt<N, Scalar, AccumT>::LinearizeSplineOpt(size_t optSize, const SplineT *splinePtr,
                                                          const CalibCommonData &commonData)
    : Base(optSize, splinePtr, commonData) {
  // Covers the whole increment vector, including parameters that receive no terms in this run.
  accum.reset(static_cast<int32_t>(optSize));
}

template <int N, typename Scalar>
ComputeErrorSplineOpt<N, Scalar>::ComputeErrorSplineOpt(size_t optSize, const SplineT *splinePtr,
                                                        const CalibCommonData &commonData)
    : Base(optSize, splinePtr, commonData) {}

// The template bodies live in this source file, so another spline order or scalar type needs its
// own instantiation lines here.
template class SplineTermsBase<5, double>;
template class LinearizeSplineOpt<5, double, SparseHashAccumulator>;
template class ComputeErrorSplineOpt<5, double>;

}  // namespace calibcore
