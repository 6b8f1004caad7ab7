// The fixed-size inertial propagation, one implementation per inertial size
// N. Only the ekf_inertial_<N>.cpp units include this header: each
// instantiates one N, so that no unit compiles the heavy fixed-size products
// of more than one size.
//
// Every matrix of the inertial block is fixed-size: the transition Jacobian F
// (N x N), the noise Jacobian G (N x 15), the process noise Q (15 x 15) and
// every product of the inertial block. Only the two cross-covariance products
// (inertial block against trail and landmarks) are dynamic; they go through
// one work buffer sized once. The bias decay is not part of F, so F differs
// from the identity only in its POS, VEL and ORI rows.
#pragma once

#include <cmath>
#include <memory>

#include "odometry/ekf_inertial.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace inertial_detail {

constexpr int NOISE_SIZE = 15;
// POS, VEL and ORI: the only rows of the transition that are not identity rows.
constexpr int MOVING = 10;
// First noise entry of each group.
constexpr int ACCELEROMETER_NOISE = 0;
constexpr int GYROSCOPE_NOISE = 3;
constexpr int GYROSCOPE_BIAS_WALK = 6;
constexpr int ACCELEROMETER_BIAS_WALK = 9;
constexpr int MAGNETOMETER_BIAS_WALK = 12;

inline double square(double x) { return x * x; }

// Variance weight of a bias random walk with mean reversion rate beta over dt;
// without reversion the walk adds its full variance per step.
inline double walkWeight(double beta, double dt) {
  if (beta <= 0) return 1.0;
  return -std::expm1(-2 * beta * dt) / (2 * beta);
}

template <int N>
class EKFInertialImpl final : public EKFInertial {
 public:
  using MatrixN = Eigen::Matrix<double, N, N>;
  using MatrixG = Eigen::Matrix<double, N, NOISE_SIZE>;
  using MatrixQ = Eigen::Matrix<double, NOISE_SIZE, NOISE_SIZE>;

  EKFInertialImpl(const Parameters &parameters, const Eigen::MatrixXd &covariance)
      : parameters_(parameters),
        dim_(static_cast<int>(covariance.rows())),
        s2_(square(parameters.odometry.ekfVarianceScale)) {
    QUORVEX_ASSERT(dim_ >= N && covariance.cols() == dim_);
    work_.resize(dim_ - N, MOVING);
    const ParametersOdometry &p = parameters.odometry;
    Q_.setZero();
    Q_.template block<3, 3>(ACCELEROMETER_NOISE, ACCELEROMETER_NOISE)
        .diagonal()
        .setConstant(square(p.imuNoiseStdA) * s2_);
    Q_.template block<3, 3>(GYROSCOPE_NOISE, GYROSCOPE_NOISE)
        .diagonal()
        .setConstant(square(p.imuNoiseStdB) * s2_);
    F_.setZero();
    G_.setZero();
    product_.setZero();
    covarianceBlock_.setZero();
    noiseProduct_.setZero();
  }

  void propagate(double dt, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer,
                 bool stationary, Eigen::VectorXd &mean, Eigen::MatrixXd &P,
                 const EkfStateLayout &index) override {
    QUORVEX_ASSERT(mean.size() == dim_ && P.rows() == dim_ && P.cols() == dim_);
    QUORVEX_ASSERT(index.offsets[static_cast<int>(EkfVariable::CAM)] == N);
    // POS, VEL and ORI lead the state.
    QUORVEX_ASSERT(index.offsets[static_cast<int>(EkfVariable::ORI)] + 4 == MOVING);
    const ParametersOdometry &p = parameters_.odometry;
    const int pos = index.offsets[static_cast<int>(EkfVariable::POS)];
    const int vel = index.offsets[static_cast<int>(EkfVariable::VEL)];
    const int ori = index.offsets[static_cast<int>(EkfVariable::ORI)];
    const int bga = index.offsets[static_cast<int>(EkfVariable::BGA)];
    const int baa = index.offsets[static_cast<int>(EkfVariable::BAA)];
    const int bma = index.offsets[static_cast<int>(EkfVariable::BMA)];
    const int bat = index.offsets[static_cast<int>(EkfVariable::BAT)];

    F_.setIdentity();
    G_.setZero();

    // Bias random walks for this step.
    const double scale2 = s2_;
    auto walk = [&](int entry, double walkStd, double beta) {
      Q_.template block<3, 3>(entry, entry)
          .diagonal()
          .setConstant(square(walkStd) * scale2 * walkWeight(beta, dt));
    };
    if (p.gyroscopeBiasRandomWalk > 0) {
      walk(GYROSCOPE_BIAS_WALK, p.gyroscopeBiasRandomWalk, p.gyroscopeBiasDecay);
    }
    if (p.accelerometerBiasRandomWalk > 0) {
      walk(ACCELEROMETER_BIAS_WALK, p.accelerometerBiasRandomWalk, p.accelerometerBiasDecay);
    }
    if (p.misalignmentRandomWalk > 0 && bma != -1) {
      walk(MAGNETOMETER_BIAS_WALK, p.misalignmentRandomWalk, p.misalignmentDecay);
    }

    const bool frozen = stationary && p.holdMotionWhileStationary;
    if (!frozen) {
      const Eigen::Vector4d q = mean.template segment<4>(ori);
      const Eigen::Vector3d omega = gyroscope - mean.template segment<3>(bga);
      Eigen::Matrix4d A;
      TransitionDerivatives dA;
      quaternionTransitionMatrix(omega, dt, A, &dA);
      const Eigen::Vector4d qNext = A * q;
      RotationDerivatives<double> dR;
      const Eigen::Matrix3d R = rotationMatrixWithDerivatives(qNext, dR);
      const Eigen::Matrix3d Rt = R.transpose();

      Eigen::Vector3d a = accelerometer;
      if (bat != -1) a = a.cwiseProduct(mean.template segment<3>(bat));
      a -= mean.template segment<3>(baa);
      const Eigen::Vector3d gravity(0, 0, -p.gravity);

      // Euler step: the position moves with the velocity before the step.
      mean.template segment<3>(pos) += mean.template segment<3>(vel) * dt;
      mean.template segment<3>(vel) += (Rt * a + gravity) * dt;
      mean.template segment<4>(ori) = qNext;
      if (p.accelerometerBiasRandomWalk > 0) {
        mean.template segment<3>(baa) *= std::exp(-p.accelerometerBiasDecay * dt);
      }
      if (p.gyroscopeBiasRandomWalk > 0) {
        mean.template segment<3>(bga) *= std::exp(-p.gyroscopeBiasDecay * dt);
      }
      if (p.misalignmentRandomWalk > 0 && bma != -1) {
        mean.template segment<3>(bma) *= std::exp(-p.misalignmentDecay * dt);
      }

      // Derivative of the new velocity with respect to the propagated
      // orientation; through qNext = A q it becomes F(VEL, ORI).
      Eigen::Matrix<double, 3, 4> velocityByOrientation;
      for (int u = 0; u < 4; ++u) velocityByOrientation.col(u) = dt * (dR[u].transpose() * a);
      F_.template block<3, 3>(pos, vel).diagonal().setConstant(dt);
      F_.template block<3, 4>(vel, ori).noalias() = velocityByOrientation * A;
      F_.template block<4, 4>(ori, ori) = A;
      F_.template block<3, 3>(vel, baa) = -dt * Rt;
      if (bat != -1) {
        F_.template block<3, 3>(vel, bat).noalias() = dt * Rt * accelerometer.asDiagonal();
      }

      G_.template block<3, 3>(vel, ACCELEROMETER_NOISE) = dt * Rt;
      for (int i = 0; i < 3; ++i) {
        G_.template block<4, 1>(ori, GYROSCOPE_NOISE + i).noalias() = dA[i] * q;
      }
      // The gyroscope reading moves the velocity only through qNext, so its
      // derivative chains the velocity-by-qNext derivative with dqNext/domega
      // directly (no second factor A).
      G_.template block<3, 3>(vel, GYROSCOPE_NOISE).noalias() =
          velocityByOrientation * G_.template block<4, 3>(ori, GYROSCOPE_NOISE);
      // omega = gyroscope - BGA.
      F_.template block<4, 3>(ori, bga) = -G_.template block<4, 3>(ori, GYROSCOPE_NOISE);
      F_.template block<3, 3>(vel, bga) = -G_.template block<3, 3>(vel, GYROSCOPE_NOISE);
    }

    G_.template block<3, 3>(bga, GYROSCOPE_BIAS_WALK).setIdentity();
    G_.template block<3, 3>(baa, ACCELEROMETER_BIAS_WALK).setIdentity();
    if (bma != -1) G_.template block<3, 3>(bma, MAGNETOMETER_BIAS_WALK).setIdentity();

    // P(I, I) <- F P(I, I) F^T + G Q G^T.
    covarianceBlock_ = P.template topLeftCorner<N, N>();
    noiseProduct_.noalias() = G_ * Q_;
    if (frozen) {
      // F is the identity: the products with it would reproduce P exactly.
      covarianceBlock_.noalias() += noiseProduct_ * G_.transpose();
      P.template topLeftCorner<N, N>() = covarianceBlock_;
      return;
    }
    product_.noalias() = F_ * covarianceBlock_;
    covarianceBlock_.noalias() = product_ * F_.transpose();
    covarianceBlock_.noalias() += noiseProduct_ * G_.transpose();
    P.template topLeftCorner<N, N>() = covarianceBlock_;

    // Cross-covariances of the inertial block with the trail and landmarks:
    // P(T, I) F^T, and F P(I, T) as its transpose. Only the POS, VEL and ORI
    // rows of F differ from the identity, so only those rows and columns
    // change; the others would be reproduced exactly.
    const int rest = dim_ - N;
    work_.noalias() = P.bottomLeftCorner(rest, N) * F_.template topRows<MOVING>().transpose();
    P.block(N, 0, rest, MOVING) = work_;
    P.block(0, N, MOVING, rest) = work_.transpose();
  }

  Eigen::MatrixXd transitionMatrix() const override {
    Eigen::MatrixXd T = Eigen::MatrixXd::Identity(dim_, dim_);
    T.topLeftCorner(N, N) = F_;
    return T;
  }

 private:
  const Parameters &parameters_;
  int dim_;
  double s2_;
  Eigen::MatrixXd work_;
  MatrixQ Q_;
  MatrixN F_;
  MatrixG G_;
  MatrixN product_;
  MatrixN covarianceBlock_;
  MatrixG noiseProduct_;
};

}  // namespace inertial_detail

// Explicitly instantiated, one N each, in the ekf_inertial_<N>.cpp units.
template <int N>
std::unique_ptr<EKFInertial> makeEKFInertial(const Parameters &parameters,
                                             const Eigen::MatrixXd &covariance) {
  return std::make_unique<inertial_detail::EKFInertialImpl<N>>(parameters, covariance);
}

}  // namespace odometry
