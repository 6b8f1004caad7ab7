/*
 * Binds the recovered inertial factor to the shared evaluation template in double precision,
 * passing the residual and Jacobian pointers straight through and always returning true.
 */
#include "slam/map/recovered_imu_factor.hpp"

#include "slam/residuals/recovered_imu_block.hpp"

namespace aft {

bool NonLinearRecoveredImuFactor::evaluate(const NonLinearRecoveredImuFactor &factor,
                                           const double *const *parameters, double *residuals,
                                           double *const *jacobians) {
  slam::optimization::evaluateRecoveredImuFactor<double>(factor, parameters, residuals, jacobians);
  return true;
}

}  // namespace aft
