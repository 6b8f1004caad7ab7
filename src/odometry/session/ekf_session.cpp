// Placeholder until the EKF odometry session is built.
#include <stdexcept>

#include "odometry/back_end.hpp"

namespace odometry {

std::unique_ptr<EkfBackEnd> EkfBackEnd::create(const Parameters &, api::OutputProcessor *,
                                               Barometer *) {
  throw std::runtime_error("Quorvex error: the EKF odometry session is not available yet");
}

std::unique_ptr<EkfBackEnd> EkfBackEnd::restart(std::unique_ptr<BackEnd>, Barometer *, bool) {
  throw std::runtime_error("Quorvex error: the EKF odometry session is not available yet");
}

}  // namespace odometry
