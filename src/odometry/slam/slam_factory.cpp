#include "odometry/slam/slam_factory.hpp"

#include <mutex>
#include <utility>

#include "util/logging.hpp"

namespace odometry {
namespace {

// Function-local statics: registration runs during static initialisation of
// another object file, in no fixed order relative to this one.
std::mutex &factoryMutex() {
  static std::mutex mutex;
  return mutex;
}

SlamFactory &registeredFactory() {
  static SlamFactory factory;
  return factory;
}

}  // namespace

SlamFactory registerSlamFactory(SlamFactory factory) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  SlamFactory previous = std::move(registeredFactory());
  registeredFactory() = std::move(factory);
  return previous;
}

std::unique_ptr<slam::Slam> createSlam(const Parameters &parameters,
                                       api::OutputProcessor *outputProcessor) {
  SlamFactory factory;
  {
    std::lock_guard<std::mutex> lock(factoryMutex());
    factory = registeredFactory();
  }
  if (!factory) util::throwError("SLAM is not available in this build");
  std::unique_ptr<slam::Slam> slam = factory(parameters, outputProcessor);
  QUORVEX_ASSERT(slam);
  return slam;
}

}  // namespace odometry
