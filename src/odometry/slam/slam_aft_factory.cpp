#include "odometry/slam/slam_aft_factory.hpp"

#include <mutex>
#include <utility>

namespace odometry {
namespace {

// Function-local statics: registration runs during static initialisation of
// another object file, in no fixed order relative to this one.
std::mutex &slamAftFactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

SlamAftFactory &registeredSlamAftFactory() {
  static SlamAftFactory factory;
  return factory;
}

}  // namespace

SlamAftFactory registerSlamAftFactory(SlamAftFactory factory) {
  std::lock_guard<std::mutex> lock(slamAftFactoryMutex());
  SlamAftFactory previous = std::move(registeredSlamAftFactory());
  registeredSlamAftFactory() = std::move(factory);
  return previous;
}

std::unique_ptr<slam::SlamAft> createSlamAft(const Parameters &parameters,
                                             api::OutputProcessor *outputProcessor,
                                             DebugAPI *debugApi) {
  SlamAftFactory factory;
  {
    std::lock_guard<std::mutex> lock(slamAftFactoryMutex());
    factory = registeredSlamAftFactory();
  }
  if (!factory) return nullptr;
  return factory(parameters, outputProcessor, debugApi);
}

}  // namespace odometry
