// Makes the API's public cameras, mapper-output delivery and the engine's map
// to load available to the SLAM layer, which cannot name this layer itself.
#include <functional>
#include <memory>
#include <utility>

#include "api/api_camera.hpp"
#include "api/output_processor.hpp"
#include "quorvex/mapping.hpp"
#include "slam/mapper/api_services.hpp"

namespace api {
namespace {

// Fills a table of functions during static initialisation and registers it with the SLAM layer,
// which can then reach public cameras and the output processor through it. The camera functions
// wrap an internal model in a public type or take it out again, and the others forward to the
// OutputProcessor their caller passes in.
std::shared_ptr<const quorvex::Camera> createMappingCamera(
    std::shared_ptr<const tracker::Camera> model) {
  return std::make_shared<const InternalAPI::CameraImpl>(std::move(model));
}

std::shared_ptr<const quorvex::Camera> createScaledMappingCamera(
    std::shared_ptr<const tracker::Camera> model, int width, int height) {
  return std::make_shared<const InternalAPI::ScaledCamera>(std::move(model), width, height);
}

// Gives null for a camera that is not a CameraImpl, so the caller has to check the result.
std::shared_ptr<const tracker::Camera> mappingCameraModel(const quorvex::Camera &camera) {
  const auto *impl = dynamic_cast<const InternalAPI::CameraImpl *>(&camera);
  return impl != nullptr ? impl->model() : nullptr;
}

bool processorHasMapperCallback(const OutputProcessor &processor) {
  return processor.hasMapperCallback();
}

// onDone travels inside the task and runs from its destructor, so it also runs when the processor
// drops the output without delivering it.
void pushMappingOutput(OutputProcessor &processor,
                       std::shared_ptr<const quorvex::mapping::MapperOutput> output,
                       std::function<void()> onDone) {
  processor.pushMapperOutput(std::make_shared<MapperOutputTask>(std::move(output), std::move(onDone)));
}

std::shared_ptr<const slam::LoadedMap> processorMapToLoad(const OutputProcessor &processor) {
  return processor.mapToLoad();
}

// The bool exists only so that its initialiser runs the registration; the order relative to
// statics in other source files is not defined.
[[maybe_unused]] const bool mappingServicesRegistered = [] {
  slam::MappingApiServices services;
  services.createCamera = &createMappingCamera;
  services.createScaledCamera = &createScaledMappingCamera;
  services.cameraModel = &mappingCameraModel;
  services.hasMapperCallback = &processorHasMapperCallback;
  services.pushMapperOutput = &pushMappingOutput;
  services.mapToLoad = &processorMapToLoad;
  slam::registerMappingApiServices(services);
  return true;
}();

}  // namespace
}  // namespace api
