// Undistortion and rectification of the real EuRoC 752 x 480 grey stereo pair,
// per frame (both images), as the tracker's image factory runs them, plus
// block-matching disparity on the rectified pair and the one-off table build.
#include <benchmark/benchmark.h>

#include "support/data_sets.hpp"
#include "support/euroc_camera.hpp"

#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/stereo_disparity.hpp"
#include "tracker/camera/stereo_rectifier.hpp"
#include "tracker/camera/undistorter.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Camera;

// Index 0 and 1 mean the same camera in every array and in imuToCameras. The images hold the
// pixels that the benchmarks wrap in bitmaps, so the struct must outlive those bitmaps.
struct StereoInput {
  std::array<Camera::Definition, 2> definitions;
  std::array<std::shared_ptr<const Camera>, 2> cameras;
  std::vector<Eigen::Matrix4d> imuToCameras;
  std::array<cv::Mat, 2> images;
  int width = 0, height = 0;
  bool ok = false;
};

// Reads both cameras and image 0 of each. The second camera's width and height overwrite the
// first's, so both must have one size; ok turns true only after both passes have finished.
StereoInput loadEuroc() {
  StereoInput in;
  for (int i = 0; i < 2; ++i) {
    const quorvex_bench::EurocCamera euroc = quorvex_bench::readEurocCamera(i);
    in.definitions[i] = euroc.definition;
    in.cameras[i] = euroc.camera;
    in.width = euroc.width;
    in.height = euroc.height;
    in.imuToCameras.push_back(euroc.imuToCamera);
    in.images[i] = quorvex_bench::readEurocImage(i, 0);
  }
  in.ok = true;
  return in;
}

// The static is filled on the first call, so the files are read once and the benchmarks share the
// data. They call this before their loops, which keeps the loading out of the measured time.
const StereoInput &euroc() {
  static const StereoInput input = loadEuroc();
  if (!input.ok) quorvex_bench::dataMissing("EuRoC stereo pair incomplete");
  return input;
}

odometry::Parameters undistortParameters() {
  odometry::Parameters p;
  p.tracker.undistortImages = true;
  return p;
}

// The rectifier is local and gone on return, so the undistorters must keep hold of whatever they
// need from it. Both come from one rectifier because the two target cameras belong together.
std::array<std::unique_ptr<tracker::Undistorter>, 2> rectifyingUndistorters(
    const StereoInput &in, const odometry::Parameters &p) {
  const auto rectifier = tracker::StereoRectifier::create(in.width, in.height, in.definitions[0],
                                                          in.definitions[1], in.imuToCameras, p);
  const auto cameras = rectifier->rectifiedCameras();
  return {tracker::Undistorter::createForCamera(in.width, in.height, cameras[0], p.tracker),
          tracker::Undistorter::createForCamera(in.width, in.height, cameras[1], p.tracker)};
}

// No rectifier here: each output takes the mean focal length of its own camera, so the two are
// independent of each other and of imuToCameras.
std::array<std::unique_ptr<tracker::Undistorter>, 2> plainUndistorters(
    const StereoInput &in, const odometry::Parameters &p) {
  std::array<std::unique_ptr<tracker::Undistorter>, 2> out;
  for (int i = 0; i < 2; ++i) {
    out[i] = tracker::Undistorter::create(in.width, in.height,
                                          static_cast<float>(in.cameras[i]->meanFocalLength()),
                                          p.tracker, false);
  }
  return out;
}

// Per iteration one stereo frame: both images of the pair.
void runPair(benchmark::State &state,
             const std::array<std::unique_ptr<tracker::Undistorter>, 2> &undistorters,
             const StereoInput &in) {
  std::array<std::unique_ptr<util::Bitmap>, 2> inputs;
  for (int i = 0; i < 2; ++i) {
    // Copying a cv::Mat copies the header alone; the pixels remain those of in.images and outlive
    // this local variable.
    cv::Mat image = in.images[i];
    inputs[i] = util::Bitmap::createReference(image);
    undistorters[i]->undistort(*inputs[i], in.cameras[i]);  // builds the table
  }
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      const auto result = undistorters[i]->undistort(*inputs[i], in.cameras[i]);
      benchmark::DoNotOptimize(result.image->getData());
    }
    benchmark::ClobberMemory();
  }
  // One item is a whole stereo frame, so items per second reads as frames per second, not images.
  state.SetItemsProcessed(state.iterations());
}

void BM_UndistortPair(benchmark::State &state) {
  const StereoInput &in = euroc();
  const odometry::Parameters p = undistortParameters();
  runPair(state, plainUndistorters(in, p), in);
}

void BM_RectifyPair(benchmark::State &state) {
  const StereoInput &in = euroc();
  const odometry::Parameters p = undistortParameters();
  runPair(state, rectifyingUndistorters(in, p), in);
}

// Rectifier, both undistorters and their tables: the one-off cost when the
// image factory starts.
void BM_RectifySetup(benchmark::State &state) {
  const StereoInput &in = euroc();
  const odometry::Parameters p = undistortParameters();
  for (auto _ : state) {
    // Built afresh in each pass, since an undistorter kept from an earlier pass would already have
    // its table. Their destruction at the end of the pass is timed too.
    const auto undistorters = rectifyingUndistorters(in, p);
    for (int i = 0; i < 2; ++i) {
      cv::Mat image = in.images[i];
      const auto input = util::Bitmap::createReference(image);
      // The first undistort call is what makes the table, so the measured time also holds one
      // undistortion per image.
      benchmark::DoNotOptimize(undistorters[i]->undistort(*input, in.cameras[i]).image.get());
    }
  }
}

void BM_StereoDisparity(benchmark::State &state) {
  const StereoInput &in = euroc();
  const odometry::Parameters p = undistortParameters();
  // This rectifier only supplies disparityToDepth; rectifyingUndistorters makes its own from the
  // same input and parameters, so the two agree.
  const auto rectifier = tracker::StereoRectifier::create(in.width, in.height, in.definitions[0],
                                                          in.definitions[1], in.imuToCameras, p);
  const auto undistorters = rectifyingUndistorters(in, p);
  std::array<std::shared_ptr<util::Bitmap>, 2> rectified;
  for (int i = 0; i < 2; ++i) {
    cv::Mat image = in.images[i];
    const auto input = util::Bitmap::createReference(image);
    // The shared pointer keeps the image alive after the undistort result is gone. Rectifying
    // here, ahead of the loop, leaves just the matching to be timed.
    rectified[i] = undistorters[i]->undistort(*input, in.cameras[i]).image;
  }
  const auto stereo =
      tracker::StereoDisparity::create(in.width, in.height, rectifier->disparityToDepth());
  for (auto _ : state) {
    const auto disparity = stereo->compute(*rectified[0], *rectified[1]);
    benchmark::DoNotOptimize(disparity->getData());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_UndistortPair)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RectifyPair)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RectifySetup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StereoDisparity)->Unit(benchmark::kMillisecond);
