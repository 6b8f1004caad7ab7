/*
 * Turns residual records into Ceres cost functions whose block sizes are fixed at compile time.
 * Two templates forward to the static evaluate of the kind, one of them also passing on borrowed
 * weights, while the variable-camera and depth terms do their own arithmetic. Those terms first
 * build a CameraFramePoint, which carries a map point through the key-frame and camera poses and
 * keeps the matrices its derivatives need; they then project it, weight the difference from the
 * observation and chain the Jacobians. The factories at the end choose the class by record type
 * or, where the number of intrinsics varies, by a run-time count.
 */
#include "slam/optimization/ceres_cost_functions.hpp"

#include <ceres/sized_cost_function.h>

#include "slam/optimization/projection_terms.hpp"
#include "slam/residuals/imu_factor.hpp"
#include "slam/residuals/key_frame_priors.hpp"
#include "slam/residuals/pose_graph_constraint.hpp"
#include "slam/residuals/pose_prior.hpp"
#include "slam/residuals/recovered_imu_block.hpp"
#include "slam/residuals/reprojection_error.hpp"
#include "slam/residuals/reprojection_error_with_depth.hpp"
#include "slam/residuals/residual_math.hpp"
#include "slam/residuals/vio_factor.hpp"
#include "util/logging.hpp"
#include "util/rotation_matrix_jacobian.hpp"
#include "util/skew_symmetric.hpp"

namespace slam {
namespace optimization {

// A kind evaluated by its own body. The kept copy has its block handles
// cleared: Ceres passes the blocks.
template <typename K, int... Sizes>
class GenericCeresErrorTerm final : public ceres::SizedCostFunction<K::kResidualCount, Sizes...> {
 public:
  explicit GenericCeresErrorTerm(const K &record) : data_(record) { data_.blocks = {}; }

  bool Evaluate(const double *const *parameters, double *residuals,
                double **jacobians) const override {
    // Ceres passes the blocks in the order of Sizes, so Sizes must follow the order in which the
    // kind's evaluate indexes its parameters.
    return K::evaluate(data_, parameters, residuals, jacobians);
  }

 private:
  K data_;
};

// A kind that reads the adapter's weights at every evaluation.
template <typename K, int... Sizes>
class GenericCeresErrorTermWithNoiseParameters final
    : public ceres::SizedCostFunction<K::kResidualCount, Sizes...> {
 public:
  GenericCeresErrorTermWithNoiseParameters(const K &record, const ResidualWeights *weights)
      : data_(record), weights_(weights) {
    data_.blocks = {};
  }

  bool Evaluate(const double *const *parameters, double *residuals,
                double **jacobians) const override {
    return K::evaluate(data_, *weights_, parameters, residuals, jacobians);
  }

 private:
  K data_;
  // Borrowed, not copied. The adapter passes the address of its own member, which is destroyed
  // after the ceres::Problem that owns this term.
  const ResidualWeights *weights_;
};

namespace {

namespace rm = residual_math;

// A map point seen from a camera of a key frame: the camera-frame point and
// its derivatives by the key-frame pose, the map point and the camera pose
// (the last two without the rolling-shutter factor).
struct CameraFramePoint {
  Eigen::Vector3d d;   // X − p_a
  Eigen::Vector3d xb;  // body frame
  Eigen::Vector3d xc;  // camera frame, corrected
  // (I + [t·ω]×)·R_c when a motion correction applies, plain R_c otherwise.
  Eigen::Matrix3d rcCorrected;
  Eigen::Matrix3d m;  // R_c′·R_aᵀ

  CameraFramePoint(const double *pa, const double *qa, const double *point,
                   const Eigen::Vector3d &pc, const Eigen::Vector4d &qc,
                   const KeyFrameExtras *motion, float time) {
    const Eigen::Vector4d q = Eigen::Map<const Eigen::Vector4d>(qa);
    d = Eigen::Map<const Eigen::Vector3d>(point) - Eigen::Map<const Eigen::Vector3d>(pa);
    // The key-frame orientation turns body into world coordinates, so its conjugate brings the
    // world offset d into the body frame; this needs a unit quaternion.
    xb = rm::rotate(rm::conjugate(q), d);
    xc = rm::rotate(qc, xb) + pc;
    rcCorrected = rm::rotationMatrix(qc);
    // A NaN time counts as set.
    if (motion && time != 0.0f) {
      const double t = time;
      // First-order motion over the time t. With t·ω = (0, 0, 0.01), no velocity and xc = (1, 0,
      // 4), the shift is (0, 0.01, 0). The next line puts the same factor on the rotation, so that
      // the derivatives built from it match the corrected point. Both right-hand sides are
      // evaluated in full before they are added, which noalias() would undo.
      xc += (t * motion->angularVelocity).cross(xc) + t * motion->velocity;
      rcCorrected += util::skewSymmetric<double>(t * motion->angularVelocity) * rcCorrected;
    }
    // This is ∂x_c/∂X. The key-frame position enters only through d = X − p_a, so its derivative
    // is −m and needs no matrix of its own.
    m = rcCorrected * rm::rotationMatrix(q).transpose();
  }

  // ∂x_c/∂q_a, one column per coefficient x, y, z, w.
  Eigen::Matrix<double, 3, 4> byBodyOrientation(const double *qa) const {
    Eigen::Matrix<double, 9, 4> D;
    util::rotationMatrixQuaternionJacobian<double>(Eigen::Map<const Eigen::Vector4d>(qa), D);
    Eigen::Matrix<double, 3, 4> J;
    // Each column of D holds the nine entries of ∂R/∂q_j. The transpose is taken because the point
    // is turned by R_aᵀ, and it acts on d, the offset before that rotation.
    for (int j = 0; j < 4; ++j)
      J.col(j) = rcCorrected * (rm::rotationDerivative(D, j).transpose() * d);
    return J;
  }

  // ∂x_c/∂q_c without the rolling-shutter factor.
  Eigen::Matrix<double, 3, 4> byCameraOrientation(const Eigen::Vector4d &qc) const {
    Eigen::Matrix<double, 9, 4> D;
    util::rotationMatrixQuaternionJacobian<double>(qc, D);
    Eigen::Matrix<double, 3, 4> J;
    // Here the rotation is applied to xb, the point before the camera rotation, and without a
    // transpose, because q_c turns body into camera coordinates.
    for (int j = 0; j < 4; ++j) J.col(j) = rm::rotationDerivative(D, j) * xb;
    return J;
  }
};

// Ceres expects row-major Jacobians while the matrices here are column-major, so a plain memory
// copy would transpose them. Eigen rejects a row-major column vector, hence the special case for
// one column, which evaluateDepthTerm<0> instantiates with its 3×1 placeholder block.
template <int Rows, int Columns>
void writeRowMajor(double *target, const Eigen::Matrix<double, Rows, Columns> &value) {
  using Layout =
      Eigen::Matrix<double, Rows, Columns, Columns == 1 ? Eigen::ColMajor : Eigen::RowMajor>;
  Eigen::Map<Layout> output(target);
  output = value;
}

// Blocks in order: key-frame position and orientation, map point, camera position and orientation,
// N intrinsics. The camera pose is read from the parameters at each evaluation, whereas the depth
// terms take it from the record.
template <int N>
class ReprojectionErrorWithVariableCamera final
    : public ceres::SizedCostFunction<2, 3, 4, 3, 3, 4, N> {
 public:
  using Record = ProblemAdapter::ResidualBlock::VariableCameraReprojectionError;

  explicit ReprojectionErrorWithVariableCamera(const Record &record) : data_(record) {
    data_.blocks = {};
  }

  bool Evaluate(const double *const *parameters, double *residuals,
                double **jacobians) const override {
    const Eigen::Vector3d pc = Eigen::Map<const Eigen::Vector3d>(parameters[3]);
    const Eigen::Vector4d qc = Eigen::Map<const Eigen::Vector4d>(parameters[4]);
    const CameraFramePoint point(parameters[0], parameters[1], parameters[2], pc, qc,
                                 data_.cameraMotion, data_.rollingShutterTime);
    const double inverseZ = 1.0 / point.xc.z();
    const Eigen::Vector2d n(point.xc.x() * inverseZ, point.xc.y() * inverseZ);

    Eigen::Vector2d pixel;
    Eigen::Matrix2d byNormalized;
    Eigen::Matrix<double, 2, N> byIntrinsics;
    const bool wantIntrinsics = jacobians && jacobians[5];
    // Derivatives are requested only when Ceres wants them: jacobians is null for a cost-only
    // evaluation, and a single entry is null for a block held constant. A refused point makes
    // Ceres treat the evaluation as failed, which rejects a trial step but ends the solve when it
    // happens at the starting values.
    if (!(*data_.projection)(n, parameters[5], pixel, jacobians ? &byNormalized : nullptr,
                             wantIntrinsics ? byIntrinsics.data() : nullptr)) {
      return false;
    }
    const Eigen::Matrix2d W = data_.weight.cast<double>();
    const Eigen::Vector2d r = W * (pixel - data_.observation.cast<double>());
    residuals[0] = r(0);
    residuals[1] = r(1);
    if (!jacobians) return true;

    // Derivative of (x/z, y/z) by the camera-frame point. For xc = (2, 1, 4), inverseZ is 0.25 and
    // n is (0.5, 0.25), so the rows are (0.25, 0, −0.125) and (0, 0.25, −0.0625).
    Eigen::Matrix<double, 2, 3> D;
    D << inverseZ, 0.0, -n(0) * inverseZ,  //
        0.0, inverseZ, -n(1) * inverseZ;
    // Derivative of the weighted residual by the camera-frame point; the pose and map-point
    // Jacobians below are this matrix times the derivative of that point.
    const Eigen::Matrix<double, 2, 3> WB = W * byNormalized * D;
    if (jacobians[0]) writeRowMajor<2, 3>(jacobians[0], -WB * point.m);
    if (jacobians[1])
      writeRowMajor<2, 4>(jacobians[1], WB * point.byBodyOrientation(parameters[1]));
    if (jacobians[2]) writeRowMajor<2, 3>(jacobians[2], WB * point.m);
    if (jacobians[3]) writeRowMajor<2, 3>(jacobians[3], WB);
    if (jacobians[4]) writeRowMajor<2, 4>(jacobians[4], WB * point.byCameraOrientation(qc));
    if (jacobians[5]) writeRowMajor<2, N>(jacobians[5], W * byIntrinsics);
    return true;
  }

 private:
  Record data_;
};

// The body of the depth terms; N = 0 has no intrinsics block and no
// projection (its prediction is the normalised point).
template <int N>
bool evaluateDepthTerm(
    const ProblemAdapter::ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth &data,
    const double *const *parameters, double *residuals, double **jacobians) {
  const CameraFramePoint point(parameters[0], parameters[1], parameters[2], data.cameraPosition,
                               data.cameraOrientation, data.cameraMotion, data.rollingShutterTime);
  const double x = point.xc.x(), y = point.xc.y(), z = point.xc.z();
  const double inverseZ = 1.0 / z;
  const Eigen::Vector2d n(x * inverseZ, y * inverseZ);

  // The third component is the inverse depth, so the observation and its weight must use 1/z as
  // well: a point at z = 4 predicts 0.25.
  Eigen::Vector3d prediction(n(0), n(1), inverseZ);
  Eigen::Matrix3d J3 = Eigen::Matrix3d::Identity();
  Eigen::Matrix<double, 2, (N > 0 ? N : 1)> byIntrinsics;
  const bool wantIntrinsics = N > 0 && jacobians && jacobians[3];
  // Without a projection the first two components stay the normalised point and J3 stays the
  // identity. The test on N also keeps parameters[3] from being read when there are only three
  // blocks.
  if (N > 0 && data.projection) {
    Eigen::Vector2d pixel;
    Eigen::Matrix2d byNormalized;
    if (!(*data.projection)(n, parameters[3], pixel, jacobians ? &byNormalized : nullptr,
                            wantIntrinsics ? byIntrinsics.data() : nullptr)) {
      return false;
    }
    prediction.head<2>() = pixel;
    J3.topLeftCorner<2, 2>() = byNormalized;
  }
  const Eigen::Matrix3d W = data.weight.cast<double>();
  const Eigen::Vector3d r = W * (prediction - data.observation.cast<double>());
  for (int i = 0; i < 3; ++i) residuals[i] = r(i);
  if (!jacobians) return true;

  // Rows are the derivatives of x/z, y/z and 1/z. At z = 4 the last entry is −1/16 = −0.0625:
  // moving the point away lowers the inverse depth.
  Eigen::Matrix3d D3;
  D3 << inverseZ, 0.0, -x * inverseZ * inverseZ,  //
      0.0, inverseZ, -y * inverseZ * inverseZ,    //
      0.0, 0.0, -inverseZ * inverseZ;
  const Eigen::Matrix3d WB = W * J3 * D3;
  if (jacobians[0]) writeRowMajor<3, 3>(jacobians[0], -WB * point.m);
  if (jacobians[1]) writeRowMajor<3, 4>(jacobians[1], WB * point.byBodyOrientation(parameters[1]));
  if (jacobians[2]) writeRowMajor<3, 3>(jacobians[2], WB * point.m);
  if (wantIntrinsics) {
    // The inverse depth does not depend on the intrinsics.
    Eigen::Matrix<double, 3, (N > 0 ? N : 1)> block;
    block.setZero();
    if (data.projection) block.template topRows<2>() = W.topLeftCorner<2, 2>() * byIntrinsics;
    writeRowMajor<3, (N > 0 ? N : 1)>(jacobians[3], block);
  }
  return true;
}

template <int N>
class ErrDepthAndVariableIntrinsics final : public ceres::SizedCostFunction<3, 3, 4, 3, N> {
 public:
  using Record = ProblemAdapter::ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth;

  explicit ErrDepthAndVariableIntrinsics(const Record &record) : data_(record) {
    data_.blocks = {};
  }

  bool Evaluate(const double *const *parameters, double *residuals,
                double **jacobians) const override {
    return evaluateDepthTerm<N>(data_, parameters, residuals, jacobians);
  }

 private:
  Record data_;
};

// A separate class because Ceres does not accept a parameter block of size zero, so the template
// above cannot be used with N = 0.
class ErrDepthAndZeroVariableIntrinsics final : public ceres::SizedCostFunction<3, 3, 4, 3> {
 public:
  using Record = ProblemAdapter::ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth;

  explicit ErrDepthAndZeroVariableIntrinsics(const Record &record) : data_(record) {
    data_.blocks = {};
  }

  bool Evaluate(const double *const *parameters, double *residuals,
                double **jacobians) const override {
    return evaluateDepthTerm<0>(data_, parameters, residuals, jacobians);
  }

 private:
  Record data_;
};

}  // namespace

// The numbers after the kind are the sizes of record.blocks in order. Ceres checks them against
// the blocks the adapter passes, so a change to a record's block list has to be made here too.
ceres::CostFunction *makeCostFunction(const Kinds::ReprojectionError &record) {
  return new GenericCeresErrorTerm<Kinds::ReprojectionError, 3, 4, 3, 3, 4>(record);
}
ceres::CostFunction *makeCostFunction(const Kinds::ReprojectionErrorWithDepth &record) {
  return new GenericCeresErrorTerm<Kinds::ReprojectionErrorWithDepth, 3, 4, 3>(record);
}
ceres::CostFunction *makeCostFunction(const Kinds::PoseGraphConstraint &record) {
  return new GenericCeresErrorTerm<Kinds::PoseGraphConstraint, 3, 4, 3, 4>(record);
}
// The last block, of size 1, is the scalar weight that the adapter registers and bounds to the
// range 0 to 1.
ceres::CostFunction *makeCostFunction(const Kinds::RobustPoseGraphConstraint &record) {
  return new GenericCeresErrorTerm<Kinds::RobustPoseGraphConstraint, 3, 4, 3, 4, 1>(record);
}
ceres::CostFunction *makeCostFunction(const Kinds::PosePrior &record) {
  return new GenericCeresErrorTerm<Kinds::PosePrior, 3, 4>(record);
}
ceres::CostFunction *makeCostFunction(const Kinds::AbsolutePositionPrior &record) {
  return new GenericCeresErrorTerm<Kinds::AbsolutePositionPrior, 3, 4>(record);
}
ceres::CostFunction *makeCostFunction(const Kinds::GravityPrior &record) {
  return new GenericCeresErrorTerm<Kinds::GravityPrior, 4>(record);
}
// Two groups of position, orientation and nine-value velocity and bias block, one group per key
// frame.
ceres::CostFunction *makeCostFunction(const Kinds::VioFactor &record) {
  return new GenericCeresErrorTerm<Kinds::VioFactor, 3, 4, 9, 3, 4, 9>(record);
}
ceres::CostFunction *makeCostFunction(const ImuBlock<aft::NonLinearRecoveredImuFactor> &record) {
  return new GenericCeresErrorTerm<ImuBlock<aft::NonLinearRecoveredImuFactor>, 3, 4, 9, 3, 4, 9>(
      record);
}
ceres::CostFunction *makeCostFunction(const Kinds::ImuFactor &record,
                                      const ResidualWeights *weights) {
  return new GenericCeresErrorTermWithNoiseParameters<Kinds::ImuFactor, 3, 4, 9, 3, 4, 9>(record,
                                                                                          weights);
}
// The gauge fix h·(r_x·y − r_y·x + r_w·z − r_z·w) is the kind's own body.
ceres::CostFunction *makeCostFunction(const Kinds::GaugeFixConstraint &record,
                                      const ResidualWeights *weights) {
  return new GenericCeresErrorTermWithNoiseParameters<Kinds::GaugeFixConstraint, 4>(record,
                                                                                    weights);
}

// The block size is a template argument, so the run-time count has to select an instantiation. The
// projection is asserted here because Evaluate dereferences it without a test. throwError must not
// return, since no value follows it.
ceres::CostFunction *makeVariableCameraTerm(const Kinds::VariableCameraReprojectionError &record) {
  switch (record.intrinsicCount) {
    case 3:
      QUORVEX_ASSERT(record.projection != nullptr);
      return new ReprojectionErrorWithVariableCamera<3>(record);
    case 4:
      QUORVEX_ASSERT(record.projection != nullptr);
      return new ReprojectionErrorWithVariableCamera<4>(record);
    default:
      util::throwError("unsupported number of intrinsics %d", record.intrinsicCount);
  }
}

// A null projection is accepted here, as evaluateDepthTerm tests for it. The count also decides
// between three and four blocks, and the adapter must pass a list of the same length.
ceres::CostFunction *makeVariableIntrinsicsDepthTerm(
    const Kinds::VariableIntrinsicsReprojectionErrorWithDepth &record) {
  switch (record.intrinsicCount) {
    case 0:
      return new ErrDepthAndZeroVariableIntrinsics(record);
    case 3:
      return new ErrDepthAndVariableIntrinsics<3>(record);
    case 4:
      return new ErrDepthAndVariableIntrinsics<4>(record);
    default:
      util::throwError("unsupported number of intrinsics %d", record.intrinsicCount);
  }
}

}  // namespace optimization
}  // namespace slam
