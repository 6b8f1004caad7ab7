// The tracker driver over the real 752 x 480 EuRoC stereo frames, repeated,
// with the default parameters, on one core (OpenCV's own threads off). Every
// iteration is one new stereo frame set: pyramids, temporal and stereo flow,
// RANSAC, culling and detection. Counters: tracks handed out per frame set
// and how many of them are stereo. The variants switch parts off to show
// where the time goes.
#include <benchmark/benchmark.h>

#include "support/data_sets.hpp"
#include "support/euroc_camera.hpp"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "tracker/tracking/tracker.hpp"
#include "util/bitmap.hpp"

namespace {

constexpr int FRAME_PAIRS = 10;

struct Camera {
  std::shared_ptr<const tracker::Camera> model;
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
  std::vector<cv::Mat> images;
};

bool loadCamera(int index, Camera &camera) {
  const quorvex_bench::EurocCamera euroc = quorvex_bench::readEurocCamera(index);
  camera.model = euroc.camera;
  camera.imuToCamera = euroc.imuToCamera;
  for (int i = 0; i < FRAME_PAIRS; ++i) {
    camera.images.push_back(quorvex_bench::readEurocImage(index, i));
  }
  return true;
}

// Still rig: points stay put between frame sets and move between the cameras
// as a point 3 m ahead would, as the odometry predicts before it knows depth.
void predict(const std::vector<tracker::Feature::Point> &points, const std::vector<int> &,
             const tracker::Frame *source, const tracker::Frame *target, int sourceSelector, int,
             std::vector<tracker::Feature::Point> &out) {
  out.assign(points.begin(), points.end());
  if (sourceSelector != 0) return;
  const Eigen::Matrix4d sourceToTarget = target->imuToCamera() * source->imuToCamera().inverse();
  for (auto &p : out) {
    Eigen::Vector3d ray;
    if (!source->camera->pixelToRay(Eigen::Vector2d(p.x, p.y), ray) || !(ray.z() > 0.0)) continue;
    const Eigen::Vector4d point((ray * (3.0 / ray.z())).homogeneous());
    Eigen::Vector2d pixel;
    if (target->camera->rayToPixel((sourceToTarget * point).head<3>(), pixel)) {
      p = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
    }
  }
}

void runDriver(benchmark::State &state, const odometry::Parameters &parameters) {
  cv::setNumThreads(0);
  Camera cameras[2];
  if (!loadCamera(0, cameras[0]) || !loadCamera(1, cameras[1])) {
    quorvex_bench::dataMissing("EuRoC stereo frames incomplete");
  }
  const std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
  const std::vector<Eigen::Matrix4d> extrinsics = {cameras[0].imuToCamera, cameras[1].imuToCamera};
  int index = 0;
  // A new frame set per call, its bitmaps referring to the loaded images.
  const auto makeFrameSet = [&]() {
    auto set = std::make_shared<tracker::FrameSet>();
    set->resize(2);
    set->reset(0.05 * index, index, config);
    set->index = index;
    for (int c = 0; c < 2; ++c) {
      tracker::Frame &frame = *set->frames[c];
      frame.present = true;
      frame.camera = cameras[c].model;
      frame.bitmap = util::Bitmap::createReference(cameras[c].images[index % FRAME_PAIRS]);
    }
    config->buildFrameSet(*set, {0, 1}, extrinsics, {}, parameters);
    ++index;
    return set;
  };

  auto tracker = tracker::Tracker::create(parameters);
  const tracker::FlowPredictor predictor = predict;
  std::vector<tracker::OverlapRect> pairs;
  std::vector<tracker::Feature> out;
  const auto process = [&](const std::shared_ptr<tracker::FrameSet> &set) {
    tracker::Tracker::Input input;
    input.frameSet = set;
    input.cameraPairs = &pairs;
    input.flowPredictor = &predictor;
    out.clear();
    tracker->process(input, out);
  };

  // The camera pairs as the VIO control derives them from the first set.
  std::shared_ptr<tracker::FrameSet> set = makeFrameSet();
  {
    std::vector<const tracker::Frame *> frames;
    set->getTrackingFrames(frames);
    std::vector<tracker::FrameOverlap> overlaps;
    tracker::FrameSet::getOverlappingFramePairs(frames, overlaps);
    for (const auto &o : overlaps) {
      pairs.push_back({o.frameIndex, o.otherFrameIndex, o.x0, o.y0, o.x1, o.y1});
    }
  }
  // Warm up: the first sets only start the bookkeeping and the detection.
  for (int i = 0; i < 2 * FRAME_PAIRS; ++i) {
    process(set);
    set = makeFrameSet();
  }

  double tracks = 0;
  double stereo = 0;
  for (auto _ : state) {
    process(set);
    state.PauseTiming();
    tracks += static_cast<double>(out.size());
    for (const auto &f : out) stereo += (f.status[1] == 1 || f.status[1] == 2) ? 1.0 : 0.0;
    set = makeFrameSet();
    state.ResumeTiming();
  }
  state.counters["tracks"] = benchmark::Counter(tracks, benchmark::Counter::kAvgIterations);
  state.counters["stereo"] = benchmark::Counter(stereo, benchmark::Counter::kAvgIterations);
}

void BM_TrackerDriver(benchmark::State &state) {
  const odometry::Parameters parameters;
  runDriver(state, parameters);
}
BENCHMARK(BM_TrackerDriver)->Unit(benchmark::kMillisecond);

// The same without any RANSAC model.
void BM_TrackerDriverWithoutRansac(benchmark::State &state) {
  odometry::Parameters parameters;
  parameters.tracker.useStereoPoseRansac = false;
  parameters.tracker.useMonoRansac = false;
  runDriver(state, parameters);
}
BENCHMARK(BM_TrackerDriverWithoutRansac)->Unit(benchmark::kMillisecond);

}  // namespace
