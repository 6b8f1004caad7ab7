#include "odometry/slam/slam_aft_factory.hpp"

#include <mutex>
#include <utility>

namespace odometry {
namespace {

// Function-local statics: registration runs during static initialisation of
// another object file, in no fixed order relative to this one.
std::mutex &factoryMutex() {
  static std::mutex mutex;
  return mutex;
}

SlamAftFactory &registeredFactory() {
  static SlamAftFactory factory;
  return factory;
}

}  // namespace

SlamAftFactory registerSlamAftFactory(SlamAftFactory factory) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  SlamAftFactory previous = std::move(registeredFactory());
  registeredFactory() = std::move(factory);
  return previous;
}

std::unique_ptr<slam::SlamAft> createSlamAft(const Parameters &parameters,
                                             api::OutputProcessor *outputProcessor,
                                             DebugAPI *debugApi) {
  SlamAftFactory factory;
  {
    std::lock_guard<std::mutex> lock(factoryMutex());
    factory = registeredFactory();
  }
  if (!factory) return nullptr;
  return factory(parameters, outputProcessor, debugApi);
}

}  // namespace odometry
