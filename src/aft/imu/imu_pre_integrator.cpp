#include "aft/imu/imu_pre_integrator.hpp"

#include <Eigen/Cholesky>

#include "aft/imu/imu_factor_conversion.hpp"
#include "slam/residuals/residual_weights.hpp"
#include "util/logging.hpp"
#include "util/quaternion_algebra.hpp"
#include "util/rotation_matrix_jacobian.hpp"

namespace aft {
namespace imu_pre_integrator {
namespace {

// Bias random-walk variances are held at least at this value: a zero walk
// would leave the bias blocks of the covariance zero and no IMU factor could
// be formed from it. Far below any real sensor's walk in the weights' scaled
// units (about 3e-9 with the default settings), it only pins the biases.
constexpr double kMinBiasWalkVariance = 1e-12;
// hasIntegration: the least position uncertainty that counts as motion.
constexpr double kIntegrationBound = 1e-12;

using Vector16 = Eigen::Matrix<double, 16, 1>;
using Matrix16 = Eigen::Matrix<double, 16, 16>;
using Matrix15 = Eigen::Matrix<double, 15, 15>;
using Matrix15x16 = Eigen::Matrix<double, 15, 16>;
using Matrix16x15 = Eigen::Matrix<double, 16, 15>;

// Offsets in the 16-value mean.
constexpr int P = 0, Q = 3, V = 7, BG = 10, BA = 13;

double walkVariance(float walk) {
  const double variance = static_cast<double>(walk) * static_cast<double>(walk);
  return variance > kMinBiasWalkVariance ? variance : kMinBiasWalkVariance;
}

class ImuPreIntegratorEKF : public ImuPreIntegratorBase {
 public:
  explicit ImuPreIntegratorEKF(const slam::ResidualWeights &weights) : weights(weights) {
    const double sa = 1.0 / static_cast<double>(weights.noiseWeightA);
    const double sg = 1.0 / static_cast<double>(weights.noiseWeightB);
    accelerometerNoiseVariance = sa * sa;
    gyroscopeNoiseVariance = sg * sg;
    gyroscopeWalkVariance = walkVariance(weights.scaledD);
    accelerometerWalkVariance = walkVariance(weights.scaledC);
    const double positionWeight = static_cast<double>(weights.combinedNoiseWeight);
    positionNoiseVariance = 1.0 / (positionWeight * positionWeight);
    for (int m = 0; m < 3; ++m) {
      unitRightMultiplications[m] =
          util::quaternionRightMultiplicationMatrix<double>(Eigen::Vector4d::Unit(m));
    }
  }

  void integrate(double dt, const slam::LinkImuSample &sample) override;

  Eigen::MatrixXd covariance() const override { return stateMatrices.leftCols<16>(); }
  Eigen::VectorXd mean() const override { return state; }

  void linearFactor(LinearImuFactor &out) const override;

  bool hasIntegration() const override {
    return (stateMatrices.block<3, 3>(P, P).array().abs() > kIntegrationBound).any();
  }

 protected:
  void resetState() override {
    state << relativePosition, orientation, velocityBiases;
    stateMatrices.leftCols<16>().setZero();
    stateMatrices.rightCols<16>().setIdentity();
  }

 private:
  // The rows of F·M for one step's transition F, which is the identity apart
  // from the blocks given here.
  struct Transition {
    double dt;
    Eigen::Matrix4d orientation;                      // q rows, q columns: Mr(dq)
    Eigen::Matrix<double, 4, 3> gyroBias;             // q rows, bg columns: −G_q,gyro
    Eigen::Matrix<double, 3, 4> velocityOrientation;  // F_vq
    Eigen::Matrix3d velocityGyroBias;                 // −G_v,gyro
    Eigen::Matrix3d velocityAccBias;                  // −dt·R'

    template <typename Derived>
    void applyRows(Eigen::MatrixBase<Derived> &M) const {
      const auto oldQ = M.template middleRows<4>(Q).eval();
      const auto oldV = M.template middleRows<3>(V).eval();
      const auto bg = M.template middleRows<3>(BG);
      const auto ba = M.template middleRows<3>(BA);
      M.template middleRows<3>(P) += dt * oldV;
      M.template middleRows<4>(Q) = orientation * oldQ + gyroBias * bg;
      M.template middleRows<3>(V) +=
          velocityOrientation * oldQ + velocityGyroBias * bg + velocityAccBias * ba;
    }
  };

  slam::ResidualWeights weights;
  double accelerometerNoiseVariance = 0.0;
  double gyroscopeNoiseVariance = 0.0;
  double gyroscopeWalkVariance = 0.0;
  double accelerometerWalkVariance = 0.0;
  double positionNoiseVariance = 0.0;
  Vector16 state = Vector16::Zero();
  // [P | Φ]: the covariance of the mean and the Jacobian of the mean with
  // respect to the mean at the last reset.
  Eigen::Matrix<double, 16, 32> stateMatrices = Eigen::Matrix<double, 16, 32>::Zero();
  Eigen::Matrix4d unitRightMultiplications[3];
};

void ImuPreIntegratorEKF::integrate(double dt, const slam::LinkImuSample &sample) {
  if (!(dt > 0)) return;
  const Eigen::Vector3d gyroscope =
      Eigen::Map<const Eigen::Vector3f>(sample.gyroscope.data()).cast<double>();
  const Eigen::Vector3d accelerometer =
      Eigen::Map<const Eigen::Vector3f>(sample.accelerometer.data()).cast<double>();
  const Eigen::Vector3d p = state.segment<3>(P), v = state.segment<3>(V);
  const Eigen::Vector4d q = state.segment<4>(Q);
  const Eigen::Vector3d bg = state.segment<3>(BG), ba = state.segment<3>(BA);
  const Eigen::Vector3d omega = gyroscope - bg, a = accelerometer - ba;

  const Eigen::Vector4d dq = util::quaternionExp<double>(omega * dt);
  Transition F;
  F.dt = dt;
  F.orientation = util::quaternionRightMultiplicationMatrix(dq);
  const Eigen::Vector4d q1 = F.orientation * q;
  Eigen::Matrix<double, 9, 4> D;
  const Eigen::Matrix3d R1 = util::rotationMatrixQuaternionJacobian<double>(q1, D);
  const Eigen::Vector3d v1 =
      v + (R1 * a + Eigen::Vector3d(0, 0, -static_cast<double>(weights.gravity))) * dt;
  const Eigen::Vector3d p1 = p + v * dt;

  // Orientation against gyroscope noise: (dt/2)·(q ⊗ e_m ⊗ dq).
  Eigen::Matrix<double, 4, 3> Gq;
  for (int m = 0; m < 3; ++m)
    Gq.col(m) = (0.5 * dt) * (F.orientation * (unitRightMultiplications[m] * q));
  // Column j of Da is (∂R/∂q_j at q')·a.
  Eigen::Matrix<double, 3, 4> Da;
  for (int j = 0; j < 4; ++j) {
    Da.col(j) =
        D.block<3, 1>(0, j) * a(0) + D.block<3, 1>(3, j) * a(1) + D.block<3, 1>(6, j) * a(2);
  }
  F.velocityOrientation = dt * Da * F.orientation;
  const Eigen::Matrix3d Gvg = F.velocityOrientation * Gq;
  const Eigen::Matrix3d Gva = dt * R1;
  F.gyroBias = -Gq;
  F.velocityGyroBias = -Gvg;
  F.velocityAccBias = -Gva;

  // P = F·P·Fᵀ + G·Q·Gᵀ (F applied to the rows, and again to the rows of the
  // transpose: P is symmetric), Φ = F·Φ.
  F.applyRows(stateMatrices);
  auto covariance = stateMatrices.leftCols<16>();
  const Matrix16 halfway = covariance.transpose();
  covariance = halfway;
  F.applyRows(covariance);
  covariance.block<4, 4>(Q, Q) += gyroscopeNoiseVariance * Gq * Gq.transpose();
  const Eigen::Matrix<double, 4, 3> qv = gyroscopeNoiseVariance * Gq * Gvg.transpose();
  covariance.block<4, 3>(Q, V) += qv;
  covariance.block<3, 4>(V, Q) += qv.transpose();
  covariance.block<3, 3>(V, V) += gyroscopeNoiseVariance * Gvg * Gvg.transpose() +
                                  accelerometerNoiseVariance * Gva * Gva.transpose();
  covariance.block<3, 3>(BG, BG).diagonal().array() += gyroscopeWalkVariance;
  covariance.block<3, 3>(BA, BA).diagonal().array() += accelerometerWalkVariance;
  covariance.block<3, 3>(P, P).diagonal().array() += positionNoiseVariance * dt * dt;

  state.segment<3>(P) = p1;
  state.segment<4>(Q) = q1;
  state.segment<3>(V) = v1;
  relativePosition = p1;
  orientation = q1;
  velocityBiases.head<3>() = v1;
  integratedTime = static_cast<float>(static_cast<double>(integratedTime) + dt);
}

void ImuPreIntegratorEKF::linearFactor(LinearImuFactor &out) const {
  const Eigen::Vector4d qs = startPose.rotation.coeffs();
  // Tangent maps: T from the 16-value end mean to tangent coordinates at the
  // end orientation, N from tangent coordinates at the start to the mean.
  Matrix15x16 T = Matrix15x16::Zero();
  T.block<3, 3>(0, 0).setIdentity();
  T.block<3, 4>(3, 3) = util::quaternionProductVectorJacobian(orientation).transpose();
  T.block<9, 9>(6, 7).setIdentity();
  Matrix16x15 N = Matrix16x15::Zero();
  N.block<3, 3>(0, 0).setIdentity();
  N.block<4, 3>(3, 3) = util::quaternionProductVectorJacobian(qs);
  N.block<9, 9>(7, 6).setIdentity();
  const Matrix15 P15 = T * stateMatrices.leftCols<16>() * T.transpose();
  const Matrix15 Phi15 = T * stateMatrices.rightCols<16>() * N;

  // W = L⁻¹ with P15 = L·Lᵀ, so that WᵀW = P15⁻¹.
  const Eigen::LLT<Matrix15> llt(P15);
  if (llt.info() != Eigen::Success || !P15.allFinite()) {
    util::throwError("IMU pre-integration covariance is not positive definite");
  }
  Matrix15 W = Matrix15::Identity();
  llt.matrixL().solveInPlace(W);

  Eigen::Map<Eigen::Matrix<double, 15, 30>> A(out.jacobian.data());
  A.leftCols<15>() = -W * Phi15;
  A.rightCols<15>() = W;
  Eigen::Matrix<double, 30, 1> x;
  x << startPose.translation, Eigen::Vector3d::Zero(), startVelocityBiases,
      startPose.translation + relativePosition, Eigen::Vector3d::Zero(), velocityBiases;
  Eigen::Map<Eigen::Matrix<double, 15, 1>>(out.offset.data()) = -A * x;
  Eigen::Map<Eigen::Vector4d>(out.linearizationRotation1.data()) = qs;
  Eigen::Map<Eigen::Vector4d>(out.linearizationRotation2.data()) = orientation;
}

}  // namespace
}  // namespace imu_pre_integrator

void ImuPreIntegratorBase::reset(const util::SE3d &pose, const slam::VelocityBias &velocities) {
  startPose = pose;
  relativePosition.setZero();
  orientation = pose.rotation.coeffs();
  startVelocityBiases = velocities;
  velocityBiases = velocities;
  integratedTime = 0.0f;
  resetState();
}

void ImuPreIntegratorBase::predict(util::SE3d &pose, slam::VelocityBias &velocities) const {
  pose = endPose();
  velocities = velocityBiases;
}

util::SE3d ImuPreIntegratorBase::endPose() const {
  util::SE3d end;
  end.translation = startPose.translation + relativePosition;
  end.rotation.coeffs() = orientation;
  return end;
}

void ImuPreIntegratorBase::worldFrameFactor(WorldFrameImuFactor &out) const {
  LinearImuFactor linear;
  linearFactor(linear);
  const util::SE3d end = endPose();
  const double zeros[15] = {};
  toWorldFrameImuFactor({&linear, &startPose, &end, startVelocityBiases.data(),
                         velocityBiases.data(), integratedTime, zeros},
                        out);
}

void ImuPreIntegratorBase::recoveredFactor(NonLinearRecoveredImuFactor &out) const {
  LinearImuFactor linear;
  linearFactor(linear);
  const util::SE3d end = endPose();
  const double zeros[15] = {};
  recoverImuFactor({&linear, &startPose, &end, startVelocityBiases.data(), velocityBiases.data(),
                    integratedTime, zeros},
                   out);
}

std::unique_ptr<ImuPreIntegrator> createImuPreIntegrator(const slam::ResidualWeights &weights) {
  return std::make_unique<imu_pre_integrator::ImuPreIntegratorEKF>(weights);
}

}  // namespace aft
