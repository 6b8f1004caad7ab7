// The API front door's own cost: a 752 x 480 stereo frame through
// addFrameStereo (with a control object that only takes the frame set, so no
// back end runs), and one odometry result through the output conversion and
// callback delivery. Both report heap allocations per call.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/support/null_control.hpp"
#include "api/internal_api_implementation.hpp"
#include "odometry/control.hpp"
#include "odometry/output/output.hpp"
#include "support/allocation_counter.hpp"

namespace {

// Takes every input and does nothing with it.
using TakingControl = quorvex_test::NullControl;

// Describes two cameras that differ only in tx. The rotation part is the identity, so imuToCamera
// adds tx to x: with tx = -0.11 the second camera sits 0.11 along the IMU's x axis. The image size
// matches the 752 x 480 frames that BM_AddFrameStereo passes in.
std::string calibration() {
  auto camera = [](double tx) {
    return nlohmann::json{{"imuToCamera", {{1, 0, 0, tx}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
                          {"model", "pinhole"},
                          {"focalLengthX", 458},
                          {"focalLengthY", 457},
                          {"principalPointX", 367},
                          {"principalPointY", 248},
                          {"imageWidth", 752},
                          {"imageHeight", 480}};
  };
  return nlohmann::json{{"cameras", {camera(0), camera(-0.11)}}}.dump();
}

std::unique_ptr<quorvex::Vio> buildVio(const std::string &yaml) {
  // The factory is set through a static function, so it has to be in place before build() and is
  // replaced by an empty one afterwards; otherwise the null control would stay installed for
  // sessions built elsewhere.
  api::InternalAPIImplementation::setControlFactory(
      [](const odometry::Parameters &, const std::function<void(const odometry::Output &)> &,
         api::OutputProcessor *) { return std::make_unique<TakingControl>(); });
  auto vio = quorvex::Vio::builder().setConfigurationYAML(yaml).setCalibrationJSON(calibration()).build();
  api::InternalAPIImplementation::setControlFactory({});
  return vio;
}

void BM_AddFrameStereo(benchmark::State &state) {
  auto vio = buildVio("useEkfBackEnd: false\n");
  std::vector<std::uint8_t> left(752 * 480), right(752 * 480);
  for (size_t i = 0; i < left.size(); ++i) {
    // The cast keeps the value modulo 256, and the two factors give the images different contents:
    // i = 37 gives 259, stored as 3, on the left and 407, stored as 151, on the right.
    left[i] = static_cast<std::uint8_t>(i * 7);
    right[i] = static_cast<std::uint8_t>(i * 11);
  }
  int frame = 0;
  // Time and frame number run on from the warm-up into the timed loop, so timestamps keep rising:
  // the first timed frame has time 0.55 and number 10.
  double time = 0;
  // Warm the pools and the camera cache.
  for (int i = 0; i < 10; ++i) {
    vio->addFrameStereo(time += 0.05, 752, 480, left.data(), right.data(), quorvex::ColorFormat::GRAY,
                        frame++);
  }
  // Read after the warm-up so that first-use allocations stay out of the average per iteration.
  const std::int64_t before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    vio->addFrameStereo(time += 0.05, 752, 480, left.data(), right.data(), quorvex::ColorFormat::GRAY,
                        frame++);
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(quorvex_bench::heapAllocationCount() - before),
      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AddFrameStereo)->Unit(benchmark::kMicrosecond);

void BM_OutputConversion(benchmark::State &state) {
  auto vio = buildVio("outputThreads: false\n");
  vio->setOutputCallback([](std::shared_ptr<const quorvex::VioOutput> output) {
    benchmark::DoNotOptimize(output.get());
  });
  // onOdometryOutput is called on the implementation class, hence the cast; the reference form
  // throws std::bad_cast instead of yielding null if the type differs.
  auto &impl = dynamic_cast<api::InternalAPIImplementation &>(*vio);
  odometry::Output output;
  output.time = 1.0;
  output.trackingState = 2;
  output.setPosition({1, 2, 3});
  output.setOrientation({1, 0, 0, 0});
  // The trail and the cloud are built once and shared by every call, so their own construction is
  // not in the count.
  output.poseTrail = std::make_shared<odometry::Output::PoseTrail>(20);
  output.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(100);
  for (int i = 0; i < 10; ++i) impl.onOdometryOutput(output);
  const std::int64_t before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    output.time += 0.05;
    impl.onOdometryOutput(output);
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(quorvex_bench::heapAllocationCount() - before),
      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OutputConversion)->Unit(benchmark::kMicrosecond);

}  // namespace
