// The recorder on the input path of a live session.
// - Imu: caller-thread time of one recordGyro plus one recordAcc (the lines
//   are written by the recorder's worker meanwhile; the queue is made large
//   enough that the caller never waits for room).
// - StereoFrame: caller-thread time of recordStereoFrame for a 752x480 grey
//   pair, encoded by two ffmpeg children (the default x264 settings); paced
//   at 20 Hz as a camera delivers, and unpaced, where the encoders' speed
//   shows through the pipes.
// - WorkerLines: IMU lines per second that the worker writes, from the
//   first post until the last line is flushed.
// - LiveSession: 1 or 10 seconds of 200 Hz IMU and 20 Hz stereo fed as fast
//   as possible, until the videos are finished; "cpu_per_data_s" is the CPU
//   time of this process and its ffmpeg children per second of data (below
//   1: keeps up on one core; the 1-second run is dominated by the encoders'
//   start).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "parameters/parameters.hpp"
#include "recorder/recorder.hpp"
#include "recorder/recorder_factory.hpp"

namespace {

constexpr int WIDTH = 752;
constexpr int HEIGHT = 480;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvex-bench-recorder-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<recorder::Recorder> makeRecorder(const std::string &folder, size_t capacity) {
  recorder::RecorderDependencies dependencies;
  dependencies.queueCapacity = capacity;
  return recorder::createRecorder(folder, odometry::Parameters{}, "data.jsonl",
                                  std::move(dependencies));
}

// Camera-like grey frames: smooth shading, a moving pattern and a little
// noise, so that the encoder has work comparable to a real scene.
std::vector<std::vector<uint8_t>> makeFrames(int count) {
  std::vector<std::vector<uint8_t>> frames(static_cast<size_t>(count));
  uint32_t state = 12345;
  for (int k = 0; k < count; ++k) {
    std::vector<uint8_t> &frame = frames[static_cast<size_t>(k)];
    frame.resize(static_cast<size_t>(WIDTH * HEIGHT));
    for (int y = 0; y < HEIGHT; ++y) {
      for (int x = 0; x < WIDTH; ++x) {
        state = state * 1664525u + 1013904223u;
        const int cell = (((x + 3 * k) / 24) + (y / 24)) % 2;
        const int value = 40 + x / 8 + y / 8 + 80 * cell + static_cast<int>(state >> 29);
        frame[static_cast<size_t>(y * WIDTH + x)] = static_cast<uint8_t>(value > 255 ? 255 : value);
      }
    }
  }
  return frames;
}

const std::vector<std::vector<uint8_t>> &frames() {
  static const std::vector<std::vector<uint8_t>> list = makeFrames(16);
  return list;
}

double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval &t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void Imu(benchmark::State &state) {
  TempFolder folder;
  // Room for every line of the run: the caller never waits for the writer.
  auto recorder = makeRecorder(folder.path(), 1u << 20);
  double t = 0;
  for (auto _ : state) {
    recorder->recordGyro(t, {0.01, 0.02, 0.03});
    recorder->recordAcc(t, {0.1, 0.2, 9.8});
    t += 0.005;
  }
  // Untimed: the loop has ended.
  recorder.reset();
}
BENCHMARK(Imu)->Iterations(200000)->Unit(benchmark::kMicrosecond);

void StereoFrame(benchmark::State &state) {
  const bool paced = state.range(0) != 0;
  TempFolder folder;
  auto recorder = makeRecorder(folder.path(), recorder::RECORDER_QUEUE_CAPACITY);
  const auto &images = frames();
  // The first call starts the encoders: not timed.
  recorder->recordStereoFrame(0, WIDTH, HEIGHT, images[0].data(), images[1].data(), nullptr,
                              nullptr, quorvex::ColorFormat::GRAY, 20.0);
  size_t k = 1;
  for (auto _ : state) {
    if (paced) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      state.ResumeTiming();
    }
    recorder->recordStereoFrame(
        static_cast<double>(k) * 0.05, WIDTH, HEIGHT, images[k % images.size()].data(),
        images[(k + 1) % images.size()].data(), nullptr, nullptr, quorvex::ColorFormat::GRAY, 20.0);
    ++k;
  }
  // Untimed: the loop has ended.
  recorder.reset();
}
BENCHMARK(StereoFrame)
    ->ArgName("paced")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void WorkerLines(benchmark::State &state) {
  constexpr int LINES = 100000;
  for (auto _ : state) {
    TempFolder folder;
    auto recorder = makeRecorder(folder.path(), recorder::RECORDER_QUEUE_CAPACITY);
    for (int i = 0; i < LINES / 2; ++i) {
      const double t = i * 0.005;
      recorder->recordGyro(t, {0.01, 0.02, 0.03});
      recorder->recordAcc(t, {0.1, 0.2, 9.8});
    }
    // Destruction returns once every line is in the file.
    recorder.reset();
  }
  state.SetItemsProcessed(state.iterations() * LINES);
}
BENCHMARK(WorkerLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void LiveSession(benchmark::State &state) {
  const int seconds = static_cast<int>(state.range(0));
  const auto &images = frames();
  double cpu = 0;
  for (auto _ : state) {
    TempFolder folder;
    const double selfBefore = cpuSeconds(RUSAGE_SELF);
    const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
    auto recorder = makeRecorder(folder.path(), recorder::RECORDER_QUEUE_CAPACITY);
    for (int i = 0; i < 200 * seconds; ++i) {
      const double t = i * 0.005;
      recorder->recordGyro(t, {0.01, 0.02, 0.03});
      recorder->recordAcc(t, {0.1, 0.2, 9.8});
      if (i % 10 == 0) {
        const size_t k = static_cast<size_t>(i / 10);
        recorder->recordStereoFrame(t, WIDTH, HEIGHT, images[k % images.size()].data(),
                                    images[(k + 1) % images.size()].data(), nullptr, nullptr,
                                    quorvex::ColorFormat::GRAY, 20.0);
      }
    }
    // Waits for the encoders to finish their files and for the last line.
    recorder.reset();
    cpu += (cpuSeconds(RUSAGE_SELF) - selfBefore) + (cpuSeconds(RUSAGE_CHILDREN) - childrenBefore);
  }
  state.counters["cpu_per_data_s"] =
      cpu / static_cast<double>(state.iterations() * static_cast<uint64_t>(seconds));
}
BENCHMARK(LiveSession)
    ->ArgName("seconds")
    ->Arg(1)
    ->Arg(10)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
