// Tracker control's own per-frame work, without the tracker: the flow
// prediction over 200 posed points (half of them with known landmarks, the
// rest at the default depth) and the stillness decision over 200 tracks of a
// stereo pair (ray maps, comparison, reference renewal every other frame).
// The real EuRoC stereo calibration (iterative undistortion) when the data
// is present, pinhole cameras otherwise. Counter: heap allocations per frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "odometry/tracking/flow_prediction.hpp"
#include "odometry/tracking/optical_flow_predictor_callbacks.hpp"
#include "odometry/tracking/visual_stationarity.hpp"
#include "parameters/parameters.hpp"
#include "support/allocation_counter.hpp"
#include "support/data_sets.hpp"
#include "support/euroc_camera.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_set_config.hpp"

namespace {

constexpr int POINTS = 200;

struct BoundFrame {
  std::unique_ptr<tracker::FrameSetConfig::CameraEntry> entry =
      std::make_unique<tracker::FrameSetConfig::CameraEntry>();
  std::unique_ptr<tracker::Frame> frame = tracker::Frame::create();
};

// Camera `index` of the EuRoC rig (unless `pinhole`; missing data ends the program),
// else a pinhole camera 0.11 m apart.
void loadCamera(int index, bool pinhole, BoundFrame &bound) {
  tracker::Camera::Definition d;
  int width = 752, height = 480;
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
  imuToCamera(0, 3) = -0.11 * index;
  d.focalLengthX = d.focalLengthY = 458.0;
  d.principalPointX = 376.0;
  d.principalPointY = 240.0;
  d.model = tracker::CameraModel::PINHOLE;
  if (!pinhole) {
    // The real-calibration case measures nothing without its data.
    const quorvex_bench::EurocCamera euroc = quorvex_bench::readEurocCamera(index);
    d = euroc.definition;
    width = euroc.width;
    height = euroc.height;
    imuToCamera = euroc.imuToCamera;
  }
  bound.entry->index = static_cast<std::uint64_t>(index);
  bound.entry->width = width;
  bound.entry->height = height;
  bound.entry->imuToCamera = imuToCamera;
  bound.frame->camera = tracker::Camera::create(d, width, height);
  bound.frame->present = true;
  bound.frame->cameraEntry = bound.entry.get();
}

// A back end moving forward, knowing the landmarks of the even track ids.
class MovingBackEnd : public odometry::OpticalFlowPredictorCallbacks {
 public:
  MovingBackEnd() : landmarks_(POINTS + 1, Eigen::Vector3d::Zero()) {
    latest_.topRightCorner<3, 1>() = Eigen::Vector3d(0.05, 0.01, 0.0);
    latest_.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(0.02, Eigen::Vector3d(0.3, 1.0, 0.1).normalized()).toRotationMatrix();
    for (int id = 0; id <= POINTS; ++id) {
      landmarks_[static_cast<std::size_t>(id)] =
          Eigen::Vector3d(-2.0 + 0.02 * id, -1.0 + 0.01 * id, 5.0 + 0.01 * id);
    }
  }
  bool isTracking() const override { return true; }
  Eigen::Matrix4d latestCameraPose(const Eigen::Matrix4d &imuToCamera) const override {
    return latest_ * imuToCamera.inverse();
  }
  Eigen::Matrix4d previousCameraPose(const Eigen::Matrix4d &imuToCamera) const override {
    return imuToCamera.inverse();
  }
  bool landmarkPosition(int id, bool, double, double, double,
                        Eigen::Vector3d &point) const override {
    if (id < 0 || id > POINTS || id % 2 != 0) return false;
    point = landmarks_[static_cast<std::size_t>(id)];
    return true;
  }

 private:
  Eigen::Matrix4d latest_ = Eigen::Matrix4d::Identity();
  std::vector<Eigen::Vector3d> landmarks_;
};

// Argument 0: what runs (0 both, 1 prediction only, 2 stillness only);
// argument 1: pinhole cameras instead of the real calibration.
void BM_TrackerControlOwnWork(benchmark::State &state) {
  const odometry::Parameters parameters;
  const bool predict = state.range(0) != 2;
  const bool still = state.range(0) != 1;
  BoundFrame frames[2];
  loadCamera(0, state.range(1) != 0, frames[0]);
  loadCamera(1, state.range(1) != 0, frames[1]);
  const std::vector<const tracker::Frame *> trackingFrames = {frames[0].frame.get(),
                                                              frames[1].frame.get()};
  const MovingBackEnd backEnd;

  std::vector<tracker::Feature::Point> points;
  std::vector<int> ids;
  std::vector<tracker::Feature> tracks;
  for (int k = 0; k < POINTS; ++k) {
    const tracker::Feature::Point p = {60.0f + static_cast<float>(k % 20) * 32.0f,
                                       40.0f + static_cast<float>(k / 20) * 40.0f};
    points.push_back(p);
    ids.push_back(k + 1);
    tracker::Feature f;
    f.id = k + 1;
    f.cameraIndex = {k % 2, -1};
    f.status = {1, 0};
    f.point[0] = p;
    tracks.push_back(f);
  }
  std::vector<tracker::Feature::Point> predicted;
  odometry::VisualStationarity stationarity(parameters);

  int frame = 0;
  const auto step = [&] {
    // Moving and still frame sets alternate: every other one renews the
    // reference.
    const float dx = (frame % 2 == 0) ? 5.0f : 0.0f;
    for (tracker::Feature &t : tracks) t.point[0].x += dx;
    if (predict) {
      const odometry::FlowPrediction prediction(backEnd, parameters, false, 0.0);
      const tracker::FlowPredictor predictor = prediction.function();
      predictor(points, ids, trackingFrames[0], trackingFrames[0], 1, 0, predicted);
    }
    if (still) {
      const auto result = stationarity.update(tracks, trackingFrames, 0.05 * frame);
      benchmark::DoNotOptimize(result);
    }
    benchmark::DoNotOptimize(predicted.data());
    for (tracker::Feature &t : tracks) t.point[0].x -= dx;
    ++frame;
  };
  for (int i = 0; i < 10; ++i) step();  // buffers reach their size

  const std::int64_t allocationsBefore = quorvex_bench::heapAllocationCount();
  for (auto _ : state) step();
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(quorvex_bench::heapAllocationCount() - allocationsBefore),
      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TrackerControlOwnWork)
    ->ArgNames({"part", "pinhole"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
