// What SLAM needs of the API layer, which this layer cannot name: public
// cameras over engine camera models, the delivery of mapper outputs through
// the output processor, and the map the engine read when it was built, which
// the engine's output processor (the one object of the engine SLAM is handed)
// holds. The API layer registers the implementations at load time
// (api/mapper_services.cpp); until then every call refuses with "Quorvex
// error: mapping output is not available yet".
#pragma once

#include <functional>
#include <memory>

namespace api {
class OutputProcessor;
}
namespace quorvex {
class Camera;
namespace mapping {
struct MapperOutput;
}
}  // namespace quorvex
namespace tracker {
class Camera;
}

namespace slam {

class LoadedMap;

struct MappingApiServices {
  // A public camera over the model.
  std::shared_ptr<const quorvex::Camera> (*createCamera)(
      std::shared_ptr<const tracker::Camera> model) = nullptr;
  // The model presented at width x height pixels.
  std::shared_ptr<const quorvex::Camera> (*createScaledCamera)(
      std::shared_ptr<const tracker::Camera> model, int width, int height) = nullptr;
  // The model inside a camera of createCamera or createScaledCamera; null for
  // any other camera.
  std::shared_ptr<const tracker::Camera> (*cameraModel)(const quorvex::Camera &camera) = nullptr;
  bool (*hasMapperCallback)(const api::OutputProcessor &processor) = nullptr;
  // Queues the output for the mapper callback; onDone runs exactly once,
  // after delivery or when the output is dropped.
  void (*pushMapperOutput)(api::OutputProcessor &processor,
                           std::shared_ptr<const quorvex::mapping::MapperOutput> output,
                           std::function<void()> onDone) = nullptr;
  // The map of mapLoadPath the engine read when it was built; null when none.
  std::shared_ptr<const LoadedMap> (*mapToLoad)(const api::OutputProcessor &processor) = nullptr;
};

void registerMappingApiServices(const MappingApiServices &services);

// Forwarders to the registered services.
std::shared_ptr<const quorvex::Camera> createPublicCamera(
    std::shared_ptr<const tracker::Camera> model);
std::shared_ptr<const quorvex::Camera> createScaledPublicCamera(
    std::shared_ptr<const tracker::Camera> model, int width, int height);
std::shared_ptr<const tracker::Camera> publicCameraModel(const quorvex::Camera &camera);
bool hasMapperCallback(const api::OutputProcessor &processor);
void pushMapperOutput(api::OutputProcessor &processor,
                      std::shared_ptr<const quorvex::mapping::MapperOutput> output,
                      std::function<void()> onDone);
std::shared_ptr<const LoadedMap> engineMapToLoad(const api::OutputProcessor &processor);

}  // namespace slam
