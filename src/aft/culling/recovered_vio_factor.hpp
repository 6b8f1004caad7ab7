// Turns the marginal prior that the back end's culling computes over two key
// frames into a VIO factor between them (the record of the VIO factor
// residual kind). The factor acts on the 26-value relative state h of that
// kind, which is unchanged by a common shift and a common yaw of both key
// frames; the prior's information is projected onto the remaining 26
// directions and stored in square-root form, so that S·h + c reproduces the
// prior to first order around the given states and can be re-linearised as
// they move.
//
// B is the earlier key frame (1 of the record, the reference: everything is
// in its axes), A the later one (2). H and b are the information-form prior
// (H·δ = b) over the tangent coordinates of A's position, orientation (q ⊗
// exp(2δ)), velocity and biases, then the same of B.
#pragma once

#include <Eigen/Core>

#include "slam/residuals/vio_factor.hpp"
#include "util/se3.hpp"

namespace aft {
namespace mapCullingHelpers {

// Fills every field of `factor` except its block handles. Returns false, with
// the record's contents undefined, when H or b is not 30 x 30 / 30 values, when
// the projected information is not positive definite, or when the result is
// not finite: the caller drops the factor.
bool linearizeRecoveredFactor(const util::SE3d &poseB, const util::SE3d &poseA,
                              const Eigen::Matrix<double, 9, 1> &velocityBiasB,
                              const Eigen::Matrix<double, 9, 1> &velocityBiasA,
                              const Eigen::MatrixXd &H, const Eigen::VectorXd &b,
                              slam::ProblemAdapter::ResidualBlock::VioFactor &factor);

// The relative state h of the VIO factor kind at the given states (with the
// factor's qRef and B) and its derivative J (26 x 30) with respect to the
// tangent coordinates in the order of H.
void vioFactorRelativeState(const util::SE3d &poseB, const util::SE3d &poseA,
                            const Eigen::Matrix<double, 9, 1> &velocityBiasB,
                            const Eigen::Matrix<double, 9, 1> &velocityBiasA,
                            const slam::ProblemAdapter::ResidualBlock::VioFactor &factor,
                            Eigen::Matrix<double, 26, 1> &h, Eigen::Matrix<double, 26, 30> &J);

}  // namespace mapCullingHelpers
}  // namespace aft
