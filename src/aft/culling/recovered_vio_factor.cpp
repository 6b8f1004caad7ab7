#include "aft/culling/recovered_vio_factor.hpp"

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include "util/plane_basis.hpp"
#include "util/quaternion_algebra.hpp"

namespace aft {
namespace mapCullingHelpers {

using VioFactor = slam::ProblemAdapter::ResidualBlock::VioFactor;
using Vector9 = Eigen::Matrix<double, 9, 1>;

void vioFactorRelativeState(const util::SE3d &poseB, const util::SE3d &poseA,
                            const Vector9 &velocityBiasB, const Vector9 &velocityBiasA,
                            const VioFactor &factor, Eigen::Matrix<double, 26, 1> &h,
                            Eigen::Matrix<double, 26, 30> &J) {
  // The factor kind itself with S = I and c = 0 evaluates h and its ambient
  // Jacobian, so the linearisation and later evaluations share one h.
  VioFactor unit = factor;
  Eigen::Map<Eigen::Matrix<double, 26, 26>>(unit.S.data()).setIdentity();
  unit.c.fill(0.0);
  const Eigen::Vector3d pB = poseB.translation;
  const Eigen::Vector3d pA = poseA.translation;
  const Eigen::Vector4d qB = poseB.rotation.coeffs();
  const Eigen::Vector4d qA = poseA.rotation.coeffs();
  const double *values[6] = {pB.data(), qB.data(), velocityBiasB.data(),
                             pA.data(), qA.data(), velocityBiasA.data()};
  Eigen::Matrix<double, 26, 3, Eigen::RowMajor> dpB, dpA;
  Eigen::Matrix<double, 26, 4, Eigen::RowMajor> dqB, dqA;
  Eigen::Matrix<double, 26, 9, Eigen::RowMajor> dvB, dvA;
  double *jacobians[6] = {dpB.data(), dqB.data(), dvB.data(), dpA.data(), dqA.data(), dvA.data()};
  VioFactor::evaluate(unit, values, h.data(), jacobians);

  // Columns in the order of the prior: A's position, orientation, velocity and
  // biases, then B's.
  J.block<26, 3>(0, 0) = dpA;
  J.block<26, 3>(0, 3) = dqA * util::quaternionProductVectorJacobian<double>(qA);
  J.block<26, 9>(0, 6) = dvA;
  J.block<26, 3>(0, 15) = dpB;
  J.block<26, 3>(0, 18) = dqB * util::quaternionProductVectorJacobian<double>(qB);
  J.block<26, 9>(0, 21) = dvB;
}

bool linearizeRecoveredFactor(const util::SE3d &poseB, const util::SE3d &poseA,
                              const Vector9 &velocityBiasB, const Vector9 &velocityBiasA,
                              const Eigen::MatrixXd &H, const Eigen::VectorXd &b,
                              VioFactor &factor) {
  if (H.rows() != 30 || H.cols() != 30 || b.size() != 30) return false;
  if (!H.allFinite() || !b.allFinite()) return false;
  const Eigen::Vector4d qB = poseB.rotation.coeffs();
  const Eigen::Vector4d qA = poseA.rotation.coeffs();
  const Eigen::Vector4d q0 =
      util::quaternionProduct<double>(util::quaternionConjugate<double>(qB), qA);
  Eigen::Map<Eigen::Vector4d>(factor.qRef.data()) = q0;
  const Eigen::Vector3d gB =
      util::quaternionRotateVector<double>(util::quaternionConjugate<double>(qB),
                                           Eigen::Vector3d(0, 0, -1));
  const Eigen::Matrix<double, 3, 2> G = util::orthonormalBasisOfPlane(gB);
  // Row by row: the two basis vectors.
  Eigen::Map<Eigen::Matrix<double, 2, 3, Eigen::RowMajor>>(factor.B.data()) = G.transpose();

  Eigen::Matrix<double, 26, 1> h;
  Eigen::Matrix<double, 26, 30> J;
  vioFactorRelativeState(poseB, poseA, velocityBiasB, velocityBiasA, factor, h, J);

  // P = (J⁺)ᵀ from Jᵀ = Q·R: P = R1⁻¹·Q1ᵀ, so that P·Jᵀ = I. The factorisations
  // run on dynamic-size matrices: their fixed-size instantiations for these
  // sizes cost more compile time than the rest of the layer's batch.
  const Eigen::HouseholderQR<Eigen::MatrixXd> qr(J.transpose());
  const Eigen::MatrixXd Q = qr.householderQ();
  const Eigen::MatrixXd R1 = qr.matrixQR().topLeftCorner(26, 26);
  const Eigen::Matrix<double, 26, 30> P =
      R1.triangularView<Eigen::Upper>().solve(Q.leftCols(26).transpose());

  const Eigen::MatrixXd information = P * H * P.transpose();
  const Eigen::LLT<Eigen::MatrixXd> llt(information);
  if (llt.info() != Eigen::Success) return false;
  const Eigen::Matrix<double, 26, 26> S = llt.matrixU();
  const Eigen::Matrix<double, 26, 1> t = llt.matrixL().solve(P * b);
  const Eigen::Matrix<double, 26, 1> r0 = -t - S * h;
  if (!S.allFinite() || !r0.allFinite() || !h.allFinite()) return false;
  Eigen::Map<Eigen::Matrix<double, 26, 26>>(factor.S.data()) = S;
  Eigen::Map<Eigen::Matrix<double, 26, 1>>(factor.c.data()) = r0;
  return true;
}

}  // namespace mapCullingHelpers
}  // namespace aft
