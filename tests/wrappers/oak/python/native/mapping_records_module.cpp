// Part of the test-only module quorvex_test_records (the file name keeps it
// out of the test programs): replay helpers and the mapping records that only
// the engine makes. The point clouds, meshes and frame sets are the engine's
// own implementations over records built here.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/internal_api_implementation.hpp"
#include "api/output_processor.hpp"
#include "parameters/command_line.hpp"
#include "parameters/parameter_reflection.hpp"
#include "quorvex/mapping.hpp"
#include "quorvex/replay.hpp"
#include "reconstruction/mesh/mesh.hpp"
#include "replay/internal_replay.hpp"
#include "slam/mapper/data_wrappers.hpp"
#include "slam/mapper/frame_set_wrapper.hpp"
#include "slam/mapper/mapping_test_rig.hpp"
#include "support/null_control.hpp"
#include "synthetic/sample.hpp"
#include "tools/common/replay_run.hpp"
#include "util/point_cloud.hpp"

namespace py = pybind11;

namespace mapping_records {
namespace {

using Triple = std::vector<double>;

Eigen::Vector3f vector3f(const Triple &v) {
  if (v.size() != 3) throw std::invalid_argument("three values expected");
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

std::array<float, 3> array3f(const Triple &v) {
  const Eigen::Vector3f f = vector3f(v);
  return {f.x(), f.y(), f.z()};
}

// Colours are one grey value or three RGB values per point.
std::shared_ptr<quorvex::mapping::PointCloud> makePointCloud(
    const std::vector<Triple> &points, const std::vector<Triple> &normals,
    const std::vector<std::vector<int>> &colors) {
  auto cloud = std::make_shared<util::PointCloud>();
  for (const Triple &p : points) cloud->points.push_back(vector3f(p));
  for (const Triple &n : normals) cloud->normals.push_back(vector3f(n));
  for (const std::vector<int> &c : colors) {
    if (c.size() == 1) {
      cloud->colors.addGray(c[0]);
    } else {
      cloud->colors.addRgb(static_cast<uint8_t>(c.at(0)), static_cast<uint8_t>(c.at(1)),
                           static_cast<uint8_t>(c.at(2)));
    }
  }
  return std::make_shared<slam::PointCloudWrapper>(cloud);
}

std::shared_ptr<quorvex::mapping::Mesh> makeMesh(
    const std::vector<Triple> &vertices, const std::vector<Triple> &normals,
    const std::vector<std::vector<std::uint32_t>> &faces,
    const std::vector<std::vector<std::uint32_t>> &faceNormals) {
  auto mesh = std::make_shared<reconstruction::Mesh>();
  for (const Triple &v : vertices) mesh->vertices.push_back(array3f(v));
  for (const Triple &n : normals) mesh->normals.push_back(array3f(n));
  for (const auto &f : faces) mesh->faces.push_back({f.at(0), f.at(1), f.at(2)});
  for (const auto &f : faceNormals) mesh->faceNormals.push_back({f.at(0), f.at(1), f.at(2)});
  return std::make_shared<slam::MeshWrapper>(mesh);
}

// A frame set of the engine's own kind over one or two 640 x 480 grey
// cameras, optionally with a depth image on the first.
std::shared_ptr<quorvex::mapping::FrameSet> makeFrameSet(int cameras, bool depth) {
  std::vector<Eigen::Matrix4d> transforms;
  for (int i = 0; i < cameras; ++i) {
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    t(0, 3) = -0.1 * i;
    transforms.push_back(t);
  }
  mapping_test::Rig rig(transforms);
  const auto primary = mapping_test::publicPinhole(400.0, 640, 480);
  const auto secondary = mapping_test::publicPinhole(400.0, 640, 480);
  const std::shared_ptr<tracker::FrameSet> set = rig.frameSet(depth);
  return std::make_shared<slam::FrameSetWrapper>(
      *set, primary, secondary, depth ? primary : nullptr, true,
      std::make_shared<slam::AlignerCache>(), std::make_shared<slam::UndistorterCache>(),
      slam::KeyFrameMotion{});
}

// Key frames 7, 2 and 5 (inserted in that order); key frame 2 has a stereo
// frame set with a marker and features on its primary frame and a coloured
// point cloud, 5 a depth frame set, 7 neither frame set nor cloud. Map points
// 30, 10 and 20 at (id, 2 id, 3 id).
std::shared_ptr<quorvex::mapping::MapperOutput> makeMapperOutput(bool withMesh, bool finalMap) {
  auto output = std::make_shared<quorvex::mapping::MapperOutput>();
  output->map = std::make_shared<quorvex::mapping::Map>();
  for (int64_t id : {7, 2, 5}) {
    auto keyFrame = std::make_shared<quorvex::mapping::KeyFrame>();
    keyFrame->id = id;
    keyFrame->angularVelocity = {0.1 * id, 0, 0};
    if (id == 2) {
      keyFrame->frameSet = makeFrameSet(2, false);
      keyFrame->pointCloud = makePointCloud({{1, 2, 3}, {4, 5, 6}}, {}, {{10, 20, 30}, {40, 50, 60}});
      quorvex::mapping::Frame &primary = *keyFrame->frameSet->primaryFrame;
      quorvex::mapping::VisualMarker marker;
      marker.id = 42;
      marker.size = 0.25f;
      marker.center = {320, 240};
      marker.corners = {{{300, 260}, {340, 260}, {340, 220}, {300, 220}}};
      marker.hasPose = true;
      marker.pose.position = {0, 0, 1.5};
      marker.pose.orientation = {0, 0, 0, 1};
      primary.visualMarkers.push_back(marker);
      for (int64_t point : {10, 20}) {
        quorvex::FeaturePoint feature;
        feature.id = point;
        feature.pixelCoordinates = {static_cast<float>(point), 1};
        feature.position = {static_cast<double>(point), 2.0 * point, 3.0 * point};
        primary.sparseFeatures.push_back(feature);
      }
    } else if (id == 5) {
      keyFrame->frameSet = makeFrameSet(1, true);
    }
    output->map->keyFrames[id] = keyFrame;
  }
  for (int64_t id : {30, 10, 20}) {
    output->map->mapPoints[id] = {static_cast<double>(id), 2.0 * id, 3.0 * id};
  }
  output->updatedKeyFrames = {7, 5, 2};
  output->updatedMapPoints = {10, 20, 30};
  if (withMesh) {
    output->mesh = makeMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {}, {{0, 1, 2}, {1, 3, 2}},
                            {});
  }
  output->finalMap = finalMap;
  return output;
}

replay::InternalReplay &internalReplay(quorvex::Replay &replay) {
  auto *internal = dynamic_cast<replay::InternalReplay *>(&replay);
  if (!internal) throw std::runtime_error("not an engine replay");
  return *internal;
}

// The replay's parameter `name` as the parameter reader prints it.
std::string replayParameter(quorvex::Replay &replay, const std::string &name) {
  const parameters::ParameterInfo *info = parameters::findParameter(name);
  if (!info) throw std::invalid_argument("no parameter " + name);
  return parameters::valueText(internalReplay(replay).getParameters().parameters, *info);
}

// Hands `output` to the replay engine's output delivery as the mapping side
// would, from a thread of its own; false once the replay's engine is gone.
bool pushMapperOutput(quorvex::Replay &replay,
                      std::shared_ptr<quorvex::mapping::MapperOutput> output) {
  py::gil_scoped_release release;
  auto *api = dynamic_cast<api::InternalAPIImplementation *>(internalReplay(replay).getVio());
  if (!api) return false;
  std::thread producer([&] {
    api->outputProcessor().pushMapperOutput(
        std::make_shared<api::MapperOutputTask>(std::move(output), nullptr));
  });
  producer.join();
  return true;
}

// The output delivery of the engine whose null control was made last, while
// that control lives (an engine's control goes before its delivery).
std::mutex nullEngineMutex;
api::OutputProcessor *nullEngineOutputs = nullptr;

class TrackedNullControl : public quorvex_test::NullControl {
 public:
  explicit TrackedNullControl(api::OutputProcessor *outputs) : outputs_(outputs) {
    std::lock_guard<std::mutex> lock(nullEngineMutex);
    nullEngineOutputs = outputs;
  }
  ~TrackedNullControl() override {
    std::lock_guard<std::mutex> lock(nullEngineMutex);
    if (nullEngineOutputs == outputs_) nullEngineOutputs = nullptr;
  }

 private:
  api::OutputProcessor *outputs_;
};

// With `on`, engines built from now on get a control object that ignores
// every input (no odometry, so no SLAM to refuse a mapper callback); off
// restores the engine's own.
void useNullControl(bool on) {
  static api::InternalAPIImplementation::ControlFactory engineFactory;
  static bool installed = false;
  if (on && !installed) {
    engineFactory = api::InternalAPIImplementation::setControlFactory(
        [](const odometry::Parameters &, const std::function<void(const odometry::Output &)> &,
           api::OutputProcessor *outputs) {
          return std::make_unique<TrackedNullControl>(outputs);
        });
    installed = true;
  } else if (!on && installed) {
    api::InternalAPIImplementation::setControlFactory(engineFactory);
    installed = false;
  }
}

std::vector<std::string> nativeReplayJson(const std::string &folder) {
  py::gil_scoped_release release;
  return tools::replayRecording(folder, {}).outputJson;
}

// Hands `output` to the mapper delivery of the engine built last with the
// null control (a depthai session's, say) as its mapping side would, from a
// thread of its own; false when that engine is gone.
bool pushNullEngineMapperOutput(std::shared_ptr<quorvex::mapping::MapperOutput> output) {
  py::gil_scoped_release release;
  api::OutputProcessor *outputs = nullptr;
  {
    std::lock_guard<std::mutex> lock(nullEngineMutex);
    outputs = nullEngineOutputs;
  }
  if (!outputs) return false;
  std::thread producer([&] {
    outputs->pushMapperOutput(std::make_shared<api::MapperOutputTask>(std::move(output), nullptr));
  });
  producer.join();
  return true;
}

bool sampleRecording(const std::string &folder, double seconds) {
  py::gil_scoped_release release;
  return synthetic::ensureSampleRecording(folder, synthetic::sampleSequenceConfig(seconds));
}

}  // namespace
}  // namespace mapping_records

void registerMappingRecords(py::module_ &module) {
  using namespace mapping_records;
  module.def("pointCloud", &makePointCloud, py::arg("points"),
             py::arg("normals") = std::vector<Triple>{},
             py::arg("colors") = std::vector<std::vector<int>>{});
  module.def("mesh", &makeMesh, py::arg("vertices"), py::arg("normals") = std::vector<Triple>{},
             py::arg("faces") = std::vector<std::vector<std::uint32_t>>{},
             py::arg("faceNormals") = std::vector<std::vector<std::uint32_t>>{});
  module.def("frameSet", &makeFrameSet, py::arg("cameras") = 1, py::arg("depth") = false);
  module.def("mapperOutput", &makeMapperOutput, py::arg("mesh") = false,
             py::arg("finalMap") = false);
  module.def("replayParameter", &replayParameter);
  module.def("pushMapperOutput", &pushMapperOutput);
  module.def("pushNullEngineMapperOutput", &pushNullEngineMapperOutput);
  module.def("nativeReplayJson", &nativeReplayJson);
  module.def("useNullControl", &useNullControl);
  module.def("sampleRecording", &sampleRecording);
}
