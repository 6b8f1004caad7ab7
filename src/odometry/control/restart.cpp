// Back-end replacement after a loss of tracking or a failed initialisation.
#include "odometry/control/control_implementation.hpp"

namespace odometry {

void ControlImplementation::restartSession(bool keepState) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (stopping_) return;
  restartSessionLocked(keepState);
}

void ControlImplementation::restartSessionLocked(bool keepState) {
  if (!sampleProcessed_) return;
  // The grace period starts again.
  firstOutputSeen_ = true;
  firstOutputTime_ = lastSampleTime_;
  if (!backEnd_) return;
  ekfBackEnd_ = nullptr;
  backEnd_ = factory_.restart(std::move(backEnd_), barometer_.get(), keepState);
  ekfBackEnd_ = dynamic_cast<EkfBackEnd *>(backEnd_.get());
}

}  // namespace odometry
