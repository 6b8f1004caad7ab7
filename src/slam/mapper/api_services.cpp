/*
 * Keeps one process-wide table of function pointers and sends each forwarder's call through it.
 * The forwarders fetch the table from services(), which refuses while it is incomplete. The table
 * has no lock, so registration must finish before another thread uses a forwarder.
 */
#include "slam/mapper/api_services.hpp"

#include <utility>

#include "util/logging.hpp"

namespace slam {
namespace {

// Filled once at load time by the API layer.
MappingApiServices registeredServices;

// One missing pointer refuses every service, including those that are set, so a partly filled
// table is found at the first call and not at a null function call later.
const MappingApiServices &services() {
  const MappingApiServices &s = registeredServices;
  if (!s.createCamera || !s.createScaledCamera || !s.cameraModel || !s.hasMapperCallback ||
      !s.pushMapperOutput || !s.mapToLoad) {
    util::throwError("mapping output is not available yet");
  }
  return s;
}

}  // namespace

// Copies the whole table; a second registration replaces the first without merging.
void registerMappingApiServices(const MappingApiServices &services) {
  registeredServices = services;
}

std::shared_ptr<const quorvex::Camera> createPublicCamera(
    std::shared_ptr<const tracker::Camera> model) {
  return services().createCamera(std::move(model));
}

std::shared_ptr<const quorvex::Camera> createScaledPublicCamera(
    std::shared_ptr<const tracker::Camera> model, int width, int height) {
  return services().createScaledCamera(std::move(model), width, height);
}

std::shared_ptr<const tracker::Camera> publicCameraModel(const quorvex::Camera &camera) {
  return services().cameraModel(camera);
}

bool hasMapperCallback(const api::OutputProcessor &processor) {
  return services().hasMapperCallback(processor);
}

void pushMapperOutput(api::OutputProcessor &processor,
                      std::shared_ptr<const quorvex::mapping::MapperOutput> output,
                      std::function<void()> onDone) {
  services().pushMapperOutput(processor, std::move(output), std::move(onDone));
}

std::shared_ptr<const LoadedMap> engineMapToLoad(const api::OutputProcessor &processor) {
  return services().mapToLoad(processor);
}

}  // namespace slam
