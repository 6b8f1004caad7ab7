// AprilGrid corner detection of one 752x480 frame, the work every frame of a
// calibration dataset gets (detector built per frame, as the tool does), on
// one core and on the ten-worker pool.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "calibcore/calibration/calibration_pattern.hpp"
#include "calibcore/calibration/detect_corners.hpp"
#include "wrappers/calibration/calibcore/calibration/target_renderer.hpp"

namespace {

// Six by six tags with four corners each give at most 144 corners. Taking the spacing as a
// fraction of the tag size, the gap is 0.012 and the board is 6 * 0.04 + 5 * 0.012 = 0.30 wide,
// which puts its middle at the (0.15, 0.15) used in frame(). The rendered board comes from the
// defaults of aprilGridAlbedo, not from this string, so a change here needs a matching change
// there.
const char *GRID =
    R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.04, "tagSpacing": 0.3})";

calibcore::ManagedImage<uint16_t>::Ptr frame() {
  // Rendered on the first call only. Initialisation of a function-local static is thread-safe,
  // which matters if pool workers reach it at once through RepeatedFrame::imageData.
  static const auto image = [] {
    const int w = 752, h = 480;
    const auto camera = calibration_test::pinholeCamera(w, h);
    const Eigen::Matrix4d T = calibration_test::viewOfTarget({0.15, 0.15}, 0.5, 0.2, -0.15);
    return calibration_test::toManaged(
        calibration_test::renderTarget(calibration_test::aprilGridAlbedo({}), camera, T, w, h, 2));
  }();
  return image;
}

void BM_AprilGridFrame(benchmark::State &state) {
  calibcore::CalibrationPattern pattern(GRID);
  auto target = pattern.instantiate();
  const auto image = frame();
  calibcore::CornerDetections good, rejected;
  for (auto _ : state) {
    target->detect(image, good, rejected, 0, 0);
    benchmark::DoNotOptimize(good.corners.data());
  }
  state.counters["corners"] = static_cast<double>(good.size());
}
BENCHMARK(BM_AprilGridFrame)->Unit(benchmark::kMillisecond);

// One frame repeated: frames per second of the whole pool.
class RepeatedFrame : public calibcore::VioDataset {
 public:
  // Distinct rising timestamps, 1 to n, let one image stand for n frames.
  explicit RepeatedFrame(size_t n) {
    for (size_t i = 0; i < n; ++i) times_.push_back(static_cast<int64_t>(i + 1));
  }
  size_t cameraCount() const override { return 1; }
  bool hasImu() const override { return false; }
  const std::vector<int64_t> &cameraTimestamps(size_t) const override { return times_; }
  const std::vector<int64_t> &imageTimestamps() const override { return times_; }
  const std::vector<int64_t> &recordedTimestamps() const override { return times_; }
  const calibcore::AlignedVector<calibcore::AccelData> &accelData() const override {
    return accel_;
  }
  const calibcore::AlignedVector<calibcore::GyroData> &gyroData() const override { return gyro_; }
  const std::vector<int64_t> &poseTimestamps() const override { return empty_; }
  const calibcore::AlignedVector<calibcore::SE3d> &poses() const override { return poses_; }
  int64_t mocapTimeOffsetNs() const override { return 0; }
  // Ignores the timestamp and returns one entry, in line with a cameraCount of 1. Handing out the
  // ready image keeps rendering out of the pool's timing once it exists.
  std::vector<calibcore::CameraImage> imageData(int64_t) override { return {{frame()}}; }
  void resolution(int32_t &w, int32_t &h) const override { w = 752, h = 480; }
  const calibcore::Calibration<double> *baseCalibration() const override { return nullptr; }

 private:
  std::vector<int64_t> times_, empty_;
  calibcore::AlignedVector<calibcore::AccelData> accel_;
  calibcore::AlignedVector<calibcore::GyroData> gyro_;
  calibcore::AlignedVector<calibcore::SE3d> poses_;
};

void BM_TenWorkerPool(benchmark::State &state) {
  calibcore::CalibrationPattern pattern(GRID);
  const size_t frames = 100;
  auto dataset = std::make_shared<RepeatedFrame>(frames);
  calibcore::CornerDetectionMap corners, rejected;
  for (auto _ : state) calibcore::detectCornersParallel(dataset, pattern, corners, rejected);
  // Counting frames rather than calls makes the reported rate frames per second: a pass over 100
  // frames in 0.5 s shows as 200.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}
// The work runs on pool threads, which the calling thread's CPU time leaves out, so the rate has
// to be based on wall time.
BENCHMARK(BM_TenWorkerPool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
