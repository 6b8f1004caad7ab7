// Undistortion and rectification of the real EuRoC 752 x 480 grey stereo pair,
// per frame (both images), as the tracker's image factory runs them, plus
// block-matching disparity on the rectified pair and the one-off table build.
#include <benchmark/benchmark.h>

#include "support/data_sets.hpp"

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

struct StereoInput {
  std::array<Camera::Definition, 2> definitions;
  std::array<std::shared_ptr<const Camera>, 2> cameras;
  std::vector<Eigen::Matrix4d> imuToCameras;
  std::array<cv::Mat, 2> images;
  int width = 0, height = 0;
  bool ok = false;
};

StereoInput loadEuroc() {
  StereoInput in;
  const std::string root = quorvex_bench::requireDataSet("euroc-v1-01-start") + "/mav0/cam";
  for (int i = 0; i < 2; ++i) {
    const std::string folder = root + std::to_string(i);
    cv::FileStorage fs(folder + "/sensor.yaml", cv::FileStorage::READ);
    if (!fs.isOpened()) return in;
    std::vector<double> k, dist, bodyFromSensor;
    std::vector<int> resolution;
    fs["intrinsics"] >> k;
    fs["distortion_coefficients"] >> dist;
    fs["resolution"] >> resolution;
    fs["T_BS"]["data"] >> bodyFromSensor;
    if (k.size() != 4 || dist.size() != 4 || resolution.size() != 2 ||
        bodyFromSensor.size() != 16) {
      return in;
    }
    Camera::Definition &d = in.definitions[i];
    d.focalLengthX = k[0];
    d.focalLengthY = k[1];
    d.principalPointX = k[2];
    d.principalPointY = k[3];
    d.model = tracker::CameraModel::BROWN_CONRADY;
    d.distortionCoefficients = {dist[0], dist[1], dist[2], dist[3], 0, 0, 0, 0};
    in.width = resolution[0];
    in.height = resolution[1];
    in.cameras[i] = Camera::create(d, in.width, in.height);
    Eigen::Matrix4d t;
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) t(r, c) = bodyFromSensor[4 * r + c];
    }
    in.imuToCameras.push_back(t.inverse());

    std::ifstream list(folder + "/data.csv");
    std::string line;
    std::getline(list, line);
    std::getline(list, line);
    in.images[i] =
        cv::imread(folder + "/data/" + line.substr(line.find(',') + 1), cv::IMREAD_GRAYSCALE);
    if (in.images[i].empty()) return in;
  }
  in.ok = true;
  return in;
}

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

std::array<std::unique_ptr<tracker::Undistorter>, 2> rectifyingUndistorters(
    const StereoInput &in, const odometry::Parameters &p) {
  const auto rectifier = tracker::StereoRectifier::create(in.width, in.height, in.definitions[0],
                                                          in.definitions[1], in.imuToCameras, p);
  const auto cameras = rectifier->rectifiedCameras();
  return {tracker::Undistorter::createForCamera(in.width, in.height, cameras[0], p.tracker),
          tracker::Undistorter::createForCamera(in.width, in.height, cameras[1], p.tracker)};
}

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
    const auto undistorters = rectifyingUndistorters(in, p);
    for (int i = 0; i < 2; ++i) {
      cv::Mat image = in.images[i];
      const auto input = util::Bitmap::createReference(image);
      benchmark::DoNotOptimize(undistorters[i]->undistort(*input, in.cameras[i]).image.get());
    }
  }
}

void BM_StereoDisparity(benchmark::State &state) {
  const StereoInput &in = euroc();
  const odometry::Parameters p = undistortParameters();
  const auto rectifier = tracker::StereoRectifier::create(in.width, in.height, in.definitions[0],
                                                          in.definitions[1], in.imuToCameras, p);
  const auto undistorters = rectifyingUndistorters(in, p);
  std::array<std::shared_ptr<util::Bitmap>, 2> rectified;
  for (int i = 0; i < 2; ++i) {
    cv::Mat image = in.images[i];
    const auto input = util::Bitmap::createReference(image);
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
