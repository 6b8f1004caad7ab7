// The input path of a VIO run without the "vio" thread: 200 Hz IMU samples
// with a 20 Hz frame set through the synchroniser into a callback that does
// nothing. One iteration is one IMU sample (every tenth also brings a frame
// set), so the time per iteration is the cost per IMU sample. "allocs" is the
// number of heap allocations per sample over the timed loop, after a warm-up
// that lets the queues reach their working size. "paired" also runs each
// sample through the IMU pairing first, as the control object does.
#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"

#include <array>
#include <cstdint>
#include <memory>

#include "odometry/sync/imu_sample_sync.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"

namespace {

constexpr double IMU_PERIOD = 0.005;
constexpr int IMU_PER_FRAME = 10;
constexpr int WARM_UP_SAMPLES = 2000;

class Feed {
 public:
  explicit Feed(bool paired) : paired_(paired) {
    parameters_.odometry.vioThread = false;
    sync_ = odometry::SampleSync::create(
        parameters_, [this](odometry::SyncedSample &sample, const auto &, const auto &) {
          benchmark::DoNotOptimize(sample.imu.time);
          released_ += sample.frameSet ? 1 : 0;
          return true;
        });
    pairing_ = odometry::ImuSampleSync::create(parameters_);
    for (auto &frameSet : frames_) frameSet = std::make_shared<tracker::FrameSet>();
  }

  void next() {
    const double t = static_cast<double>(sample_) * IMU_PERIOD;
    if (sample_ % IMU_PER_FRAME == 0) {
      // A frame set comes slightly ahead of the IMU samples that cover it.
      const auto &frameSet = frames_[(sample_ / IMU_PER_FRAME) % frames_.size()];
      frameSet->time = t + 0.001;
      frameSet->inputTime = t + 0.001;
      sync_->addFrameSet(frameSet);
    }
    odometry::ImuSample imu;
    imu.time = t;
    imu.accelerometerTime = t;
    imu.gyroscope = Eigen::Vector3d(0.01, 0.02, 0.03);
    imu.accelerometer = Eigen::Vector3d(0.1, 0.2, 9.8);
    if (paired_) {
      pairing_->addAccelerometer(t, imu.accelerometer);
      pairing_->addGyroscope(t, imu.gyroscope);
      while (pairing_->popPaired(imu)) sync_->addImu(imu);
    } else {
      sync_->addImu(imu);
    }
    ++sample_;
  }

  int64_t released() const { return released_; }

 private:
  const bool paired_;
  odometry::Parameters parameters_;
  std::unique_ptr<odometry::SampleSync> sync_;
  std::unique_ptr<odometry::ImuSampleSync> pairing_;
  // Pooled frame sets, as the API hands them out; one is in flight at a time.
  std::array<std::shared_ptr<tracker::FrameSet>, 4> frames_;
  int64_t sample_ = 0;
  int64_t released_ = 0;
};

void run(benchmark::State &state, bool paired) {
  Feed feed(paired);
  for (int i = 0; i < WARM_UP_SAMPLES; ++i) feed.next();
  const int64_t releasedBefore = feed.released();
  const std::int64_t allocationsBefore = quorvex_bench::heapAllocationCount();
  for (auto _ : state) feed.next();
  const std::int64_t allocations = quorvex_bench::heapAllocationCount() - allocationsBefore;
  const double samples = static_cast<double>(state.iterations());
  state.counters["allocs"] = static_cast<double>(allocations) / samples;
  state.counters["framesReleased"] = static_cast<double>(feed.released() - releasedBefore);
  state.SetItemsProcessed(state.iterations());
}

void imuWithFrames(benchmark::State &state) { run(state, false); }
void pairedImuWithFrames(benchmark::State &state) { run(state, true); }

}  // namespace

BENCHMARK(imuWithFrames);
BENCHMARK(pairedImuWithFrames);
