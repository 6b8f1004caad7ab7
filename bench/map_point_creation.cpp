// Map-point creation for one stereo key frame of the real EuRoC pair, one
// core: own-ORB detection (500 key points) on camera 0, stereo optical flow
// with triangulation, and the whole createMapPoints (detection, stereo
// triangulation, deduplication against a local map of about 2,000 points
// seen by the previous key frame, with and without the local-map search).
// Deduplication and search are the whole step's time minus the first two.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/camera/camera.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "slam/map/map.hpp"
#include "slam/map_points/map_point_creator.hpp"
#include "slam/map_points/triangulator.hpp"
#include "support/euroc_camera.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "util/bitmap.hpp"

namespace {

constexpr std::size_t LOCAL_MAP_POINTS = 2000;

struct Scene {
  odometry::Parameters parameters;
  quorvex_bench::EurocCamera cameras[2] = {quorvex_bench::readEurocCamera(0),
                                           quorvex_bench::readEurocCamera(1)};
  std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
  std::shared_ptr<tracker::FrameSet> first = frameSet(0);
  std::shared_ptr<tracker::FrameSet> second = frameSet(1);
  float focalLength = static_cast<float>(cameras[0].camera->meanFocalLength());

  std::shared_ptr<tracker::FrameSet> frameSet(int index) {
    auto set = std::make_shared<tracker::FrameSet>();
    set->resize(2);
    set->reset(index, index, config);
    for (int c = 0; c < 2; ++c) {
      tracker::Frame &frame = *set->frames[c];
      const cv::Mat image = quorvex_bench::readEurocImage(c, index);
      frame.camera = cameras[c].camera;
      frame.present = true;
      std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
      image.copyTo(bitmap->asOpenCvMat());
      frame.bitmap = std::move(bitmap);
    }
    config->buildFrameSet(*set, {0, 1}, {cameras[0].imuToCamera, cameras[1].imuToCamera}, {},
                          parameters);
    return set;
  }

  std::unique_ptr<slam::Map> emptyMap() const {
    auto map = slam::createMap();
    for (int c = 0; c < 2; ++c) {
      slam::Camera &camera = map->addCamera(c);
      camera.pose = util::SE3d::fromMatrix(cameras[c].imuToCamera);
      camera.model = slam::Camera::Model::fromTrackerCamera(parameters.slam, cameras[c].camera);
    }
    return map;
  }

  static void dropPyramids(const tracker::FrameSet &set) {
    for (const auto &frame : set.frames) frame->pyramid.reset();
  }
};

// Key frame 1 with the map points of the first stereo pair, filled up with
// random ones (random descriptors) to LOCAL_MAP_POINTS, all seen by it and
// by key frame 0 before it, which makes them key frame 1's neighbourhood.
std::unique_ptr<slam::Map> localMap(Scene &scene, std::uint32_t &counter) {
  auto map = scene.emptyMap();
  map->addKeyFrame(0);
  map->addKeyFrame(1);
  map->setPreviousKeyFrame(1, 0);
  auto creator = slam::createMapPointCreator(&counter, *scene.first, scene.parameters, nullptr);
  slam::TrackToMapPoint tables;
  creator->createMapPoints(*map, map->keyFrame(1), nullptr, *scene.first, nullptr,
                           map->camera(0), scene.focalLength, 1, tables, tables, util::SE3d(),
                           true, false);
  std::mt19937 random(4);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const slam::Camera &camera = map->camera(0);
  while (map->mapPointCount() < LOCAL_MAP_POINTS) {
    const double z = 4.0 + 2.0 * u(random);
    const Eigen::Vector3d inCamera(0.6 * z * u(random), 0.4 * z * u(random), z);
    Eigen::Vector2f model;
    if (!camera.model->bearingToModel(inCamera.normalized(), model)) continue;
    const int32_t id = static_cast<int32_t>(counter++);
    map->addMapPoint(id).position = camera.pose.inverse().transformPoint(inCamera);
    std::uint8_t bytes[32];
    for (auto &b : bytes) b = static_cast<std::uint8_t>(random() & 0xff);
    map->addDescriptor(id, slam::DescriptorObservationBase(), bytes, 32);
    slam::MapPointObservation &o = map->addObservation(1, id);
    o.depth = static_cast<float>(z);
    o.keyPoints.push_back({0, model.x(), model.y()});
  }
  for (const int32_t id : map->keyFrameMapPoints(1)) {
    const slam::MapPointObservation copy = map->observation(1, id);
    map->addObservation(0, id) = copy;
  }
  return map;
}

void BM_Detection(benchmark::State &state) {
  Scene scene;
  auto detector = slam::createDescriptors(scene.parameters)
                      ->createDetector(scene.cameras[0].width, scene.cameras[0].height, 500, 0.0f,
                                       scene.parameters);
  const cv::Mat &image = scene.second->frames[0]->bitmap->asOpenCvMat();
  slam::SingleCameraDescriptorSource source;
  for (auto _ : state) {
    detector->detect(image, source, nullptr);
    benchmark::DoNotOptimize(source.keyPoints.data());
  }
  state.counters["keyPoints"] = static_cast<double>(source.size());
}
BENCHMARK(BM_Detection)->Unit(benchmark::kMillisecond);

void BM_StereoTriangulation(benchmark::State &state) {
  Scene scene;
  auto map = scene.emptyMap();
  map->addKeyFrame(1);
  auto detector = slam::createDescriptors(scene.parameters)
                      ->createDetector(scene.cameras[0].width, scene.cameras[0].height, 500, 0.0f,
                                       scene.parameters);
  slam::SingleCameraDescriptorSource source, leftover;
  detector->detect(scene.second->frames[0]->bitmap->asOpenCvMat(), source, nullptr);
  std::uint32_t counter = 1;
  auto triangulator = slam::createTriangulator(*scene.second, &counter, scene.parameters);
  std::vector<int32_t> ids;
  std::size_t made = 0;
  for (auto _ : state) {
    state.PauseTiming();
    map->removeKeyFrameObservations(1);
    Scene::dropPyramids(*scene.second);
    state.ResumeTiming();
    made = triangulator->triangulateStereo(*map, *scene.second, map->camera(0), map->camera(1),
                                           scene.focalLength, source, leftover, ids,
                                           map->keyFrame(1));
  }
  state.counters["keyPoints"] = static_cast<double>(source.size());
  state.counters["mapPoints"] = static_cast<double>(made);
}
BENCHMARK(BM_StereoTriangulation)->Unit(benchmark::kMillisecond);

// The whole step for key frame 2 (the second pair) after key frame 1.
void BM_CreateMapPoints(benchmark::State &state) {
  Scene scene;
  scene.parameters.slam.stereoLocalMapSearch = state.range(0) != 0;
  std::uint32_t counter = 1;
  // Key frame 2 leaves again after every round, with the points only it
  // sees; points merged into its new ones stay with key frame 1, so the
  // local map keeps its size. (A copied map would lose the wrapped camera
  // models.)
  const std::unique_ptr<slam::Map> map = localMap(scene, counter);
  const std::size_t localPoints = map->mapPointCount();
  auto creator = slam::createMapPointCreator(&counter, *scene.second, scene.parameters, nullptr);
  slam::TrackToMapPoint trackToMapPoint, mapPointToTrack;
  std::uint64_t count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (map->findKeyFrame(2) != nullptr) map->removeKeyFrame(2);
    slam::KeyFrame &kf = map->addKeyFrame(2);
    map->setPreviousKeyFrame(2, 1);
    Scene::dropPyramids(*scene.second);
    state.ResumeTiming();
    count = creator->createMapPoints(*map, kf, kf.previous, *scene.second, nullptr,
                                     map->camera(0), scene.focalLength, 1, trackToMapPoint,
                                     mapPointToTrack, util::SE3d(), true, false);
  }
  state.counters["localMap"] = static_cast<double>(localPoints);
  state.counters["createdOrMerged"] = static_cast<double>(count);
  state.counters["mapPoints"] = static_cast<double>(map->mapPointCount());
}
BENCHMARK(BM_CreateMapPoints)->Arg(0)->Arg(1)->ArgName("localMapSearch")
    ->Unit(benchmark::kMillisecond);

}  // namespace
