// The OAK session's per-frame path: its thread reading stand-in device
// messages (stereo groups of two 640 x 400 images, IMU messages) through an
// embedded interpreter into a VIO that returns at once. One iteration is a
// batch of passes; the counters give the time per pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include <pybind11/embed.h>

#include "plugin/session.hpp"
#include "wrappers/oak/plugin/recording_vio.hpp"

namespace {

namespace py = pybind11;
using quorvex::daiPlugin::Configuration;
using quorvex::daiPlugin::Pipeline;

struct Interpreter {
  Interpreter() {
    py::initialize_interpreter();
    py::module_::import("sys").attr("path").attr("insert")(0, QUORVEX_SOURCE_DIR "/tests/oak");
  }
};

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// `groups` stereo groups and `imus` IMU messages per batch, both reused.
void runSession(benchmark::State &state, int groups, int imus) {
  static Interpreter interpreter;
  Configuration configuration;
  configuration.useFeatureTracker = false;
  py::dict scope;
  py::exec(R"(
import depthai as dai, oak_fixtures as fx
graph = dai.Pipeline()
)",
           scope);
  Pipeline pipeline(scope["graph"], configuration);
  py::exec(R"(
device = fx.device(graph)
left, right, imu = fx.image(1.0, value=1), fx.image(1.0, value=2), fx.imu(1.0)
def batch(groups, imus):
    queues = device.outputQueues
    for i in range(groups):
        queues["quorvex_primary"].push(left)
        queues["quorvex_secondary"].push(right)
    for i in range(imus):
        queues["quorvex_imu"].push(imu)
)",
           scope);
  quorvex_test::RecordingVio *vio = nullptr;
  auto session = quorvex::daiPlugin::internal::startSession(
      pipeline, scope["device"], [&](quorvex::Vio::Builder &) {
        auto made = std::make_unique<quorvex_test::RecordingVio>();
        made->record = false;
        vio = made.get();
        return made;
      });
  const py::object batch = scope["batch"];
  // CPU time of the other threads (the session thread, mostly) while the
  // passes run; the waiting thread sleeps rather than spins.
  double otherCpu = 0;
  for (auto _ : state) {
    const size_t frames = vio->frameInputs + groups;
    const size_t accs = vio->accInputs + imus;
    const double processStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double threadStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    batch(groups, imus);
    {
      py::gil_scoped_release release;
      while (vio->frameInputs < frames || vio->accInputs < accs) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    otherCpu += (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart) -
                (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - threadStart);
  }
  const double passes = static_cast<double>(state.iterations()) * std::max(groups, imus);
  state.counters["sessionCpuPerPass_us"] = 1e6 * otherCpu / passes;
  session->close();
}

// Both queues hold 8 messages: a batch fills them without a drop.
void BM_SessionStereoPass(benchmark::State &state) { runSession(state, 8, 8); }
void BM_SessionImuMessage(benchmark::State &state) { runSession(state, 0, 40); }

BENCHMARK(BM_SessionStereoPass)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionImuMessage)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
