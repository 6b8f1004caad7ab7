// How the control object builds its back end and rebuilds it after a loss of
// tracking. The default follows the parameters (the factor-graph session
// with useFactorGraphBackEnd, else the EKF session with useEkfBackEnd, else
// none); a caller may hand in its own, e.g. to drive the control object with
// a scripted back end.
#pragma once

#include <functional>
#include <memory>

#include "odometry/back_end.hpp"
#include "odometry/control.hpp"

namespace odometry {

struct BackEndFactory {
  // May return null: the run then has no back end.
  std::function<std::unique_ptr<BackEnd>(const Parameters &, api::OutputProcessor *, Barometer *)>
      create;
  // Must destroy `old` (the factory's own product) and return its successor.
  std::function<std::unique_ptr<BackEnd>(std::unique_ptr<BackEnd> old, Barometer *, bool keepState)>
      restart;

  static BackEndFactory fromParameters(const Parameters &parameters);
};

// Control::create with the given factory.
std::unique_ptr<Control> createControl(const Parameters &parameters,
                                       const std::function<void(const Output &)> &outputCallback,
                                       api::OutputProcessor *outputProcessor,
                                       BackEndFactory factory);

}  // namespace odometry
