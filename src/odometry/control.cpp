// Placeholder until the VIO control object is built.
#include "odometry/control.hpp"

#include <stdexcept>

namespace odometry {

std::unique_ptr<Control> Control::create(const Parameters &,
                                         const std::function<void(const Output &)> &,
                                         api::OutputProcessor *) {
  throw std::runtime_error("Quorvex error: the VIO control object is not available yet");
}

}  // namespace odometry
