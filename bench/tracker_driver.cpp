// The tracker driver over the real 752 x 480 EuRoC stereo frames, repeated,
// with the default parameters, on one core (OpenCV's own threads off). Every
// iteration is one new stereo frame set: pyramids, temporal and stereo flow,
// RANSAC, culling and detection. Counters: tracks handed out per frame set
// and how many of them are stereo, heap allocations per frame set. The
// variants switch parts off to show where the time goes.
//
// BM_PlainFrontEnd is the baseline beside it: the plainest OpenCV stereo front
// end on the same frames, with the same flow window, pyramid levels, flow
// thresholds, FAST threshold and feature spacing (pyramids, KLT over time with
// a forward-backward check, FAST top-up under a spacing mask, KLT left to
// right, fundamental-matrix RANSAC over time and between the cameras), at 150
// and 100 features per camera. The ratio of the two times is the figure to
// watch: the tracker should stay well ahead of it. When BM_TrackerDriver ran
// first in the same run, the baseline's counter "tracker_speedup" gives it
// (baseline time per frame set over the tracker's).
#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"
#include "support/data_sets.hpp"
#include "support/euroc_camera.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "tracker/tracking/tracker.hpp"
#include "util/bitmap.hpp"

namespace {

constexpr int FRAME_PAIRS = 10;

// Seconds per frame set of the default tracker driver in this run; 0 before
// it ran.
double trackerSecondsPerSet = 0.0;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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

// Returns the seconds per frame set of the timed iterations.
double runDriver(benchmark::State &state, const odometry::Parameters &parameters) {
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
  double allocations = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t before = quorvex_bench::heapAllocationCount();
    process(set);
    allocations += static_cast<double>(quorvex_bench::heapAllocationCount() - before);
    seconds += secondsSince(start);
    state.PauseTiming();
    tracks += static_cast<double>(out.size());
    for (const auto &f : out) stereo += (f.status[1] == 1 || f.status[1] == 2) ? 1.0 : 0.0;
    set = makeFrameSet();
    state.ResumeTiming();
  }
  state.counters["tracks"] = benchmark::Counter(tracks, benchmark::Counter::kAvgIterations);
  state.counters["stereo"] = benchmark::Counter(stereo, benchmark::Counter::kAvgIterations);
  state.counters["allocs"] = benchmark::Counter(allocations, benchmark::Counter::kAvgIterations);
  return seconds / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

void BM_TrackerDriver(benchmark::State &state) {
  const odometry::Parameters parameters;
  trackerSecondsPerSet = runDriver(state, parameters);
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

// The baseline front end. Per camera it keeps its points of the last frame;
// the left camera's points that the right camera sees are the stereo tracks.
class PlainFrontEnd {
 public:
  PlainFrontEnd(const odometry::ParametersTracker &parameters, int featuresPerCamera)
      : p_(parameters), features_(featuresPerCamera) {}

  // One stereo frame set; returns the number of stereo matches.
  int process(const cv::Mat &left, const cv::Mat &right) {
    const cv::Size window(p_.flowWindowSize, p_.flowWindowSize);
    for (int c = 0; c < 2; ++c) {
      std::swap(previousPyramid_[c], pyramid_[c]);
      cv::buildOpticalFlowPyramid(c == 0 ? left : right, pyramid_[c], window, p_.pyramidLevels);
      trackOverTime(c);
      topUp(c == 0 ? left : right, c);
    }
    return matchStereo();
  }

  int tracks() const { return static_cast<int>(points_[0].size() + points_[1].size()); }

 private:
  cv::TermCriteria criteria() const {
    return {cv::TermCriteria::COUNT + cv::TermCriteria::EPS, p_.flowIterations, p_.flowEpsilon};
  }

  void flow(const std::vector<cv::Mat> &from, const std::vector<cv::Mat> &to,
            const std::vector<cv::Point2f> &in, std::vector<cv::Point2f> &out,
            std::vector<unsigned char> &found) {
    out.clear();
    found.clear();
    if (in.empty()) return;
    cv::calcOpticalFlowPyrLK(from, to, in, out, found, errors_,
                             cv::Size(p_.flowWindowSize, p_.flowWindowSize), p_.pyramidLevels,
                             criteria(), 0, p_.flowMinEigenThreshold);
  }

  // Keeps the points whose flow there and back lands within half a pixel and
  // that fit one fundamental matrix with the previous frame.
  void trackOverTime(int c) {
    std::vector<cv::Point2f> &points = points_[c];
    if (previousPyramid_[c].empty() || points.empty()) return;
    flow(previousPyramid_[c], pyramid_[c], points, next_, found_);
    flow(pyramid_[c], previousPyramid_[c], next_, back_, backFound_);
    kept_.clear();
    keptPrevious_.clear();
    for (size_t i = 0; i < points.size(); ++i) {
      if (found_[i] && backFound_[i] && cv::norm(back_[i] - points[i]) < 0.5f && inside(next_[i])) {
        kept_.push_back(next_[i]);
        keptPrevious_.push_back(points[i]);
      }
    }
    filterByFundamental(keptPrevious_, kept_);
    points.swap(kept_);
  }

  // FAST corners, strongest first, at least the feature spacing from every
  // kept point and from each other, until the camera has its features.
  void topUp(const cv::Mat &image, int c) {
    std::vector<cv::Point2f> &points = points_[c];
    if (static_cast<int>(points.size()) >= features_) return;
    const int spacing = static_cast<int>(p_.minFeatureDistance * image.rows + 0.5);
    mask_.create(image.size(), CV_8UC1);
    mask_.setTo(255);
    for (const auto &p : points) cv::circle(mask_, p, spacing, 0, cv::FILLED);
    corners_.clear();
    cv::FAST(image, corners_, p_.fastThreshold, true);
    std::sort(corners_.begin(), corners_.end(),
              [](const cv::KeyPoint &a, const cv::KeyPoint &b) { return a.response > b.response; });
    for (const auto &k : corners_) {
      if (static_cast<int>(points.size()) >= features_) break;
      const cv::Point pixel(cvRound(k.pt.x), cvRound(k.pt.y));
      if (!mask_.at<unsigned char>(pixel)) continue;
      points.push_back(k.pt);
      cv::circle(mask_, pixel, spacing, 0, cv::FILLED);
    }
  }

  // Left points followed into the right image, kept when they fit one
  // fundamental matrix of the pair.
  int matchStereo() {
    flow(pyramid_[0], pyramid_[1], points_[0], next_, found_);
    kept_.clear();
    keptPrevious_.clear();
    for (size_t i = 0; i < points_[0].size(); ++i) {
      if (found_[i] && inside(next_[i])) {
        keptPrevious_.push_back(points_[0][i]);
        kept_.push_back(next_[i]);
      }
    }
    filterByFundamental(keptPrevious_, kept_);
    return static_cast<int>(kept_.size());
  }

  void filterByFundamental(std::vector<cv::Point2f> &a, std::vector<cv::Point2f> &b) {
    if (a.size() < 8) return;
    inliers_.clear();
    // A real-time front end caps the iterations: with the few inliers of
    // stereo pairs in distorted pixels, RANSAC would otherwise run its
    // default 1000 iterations of the seven-point solver on every frame.
    cv::findFundamentalMat(a, b, cv::FM_RANSAC, 1.0, 0.99, 100, inliers_);
    if (inliers_.size() != a.size()) return;
    size_t kept = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!inliers_[i]) continue;
      a[kept] = a[i];
      b[kept++] = b[i];
    }
    a.resize(kept);
    b.resize(kept);
  }

  bool inside(const cv::Point2f &p) const {
    const cv::Mat &image = pyramid_[0].front();
    return p.x >= 0 && p.y >= 0 && p.x < static_cast<float>(image.cols) &&
           p.y < static_cast<float>(image.rows);
  }

  const odometry::ParametersTracker &p_;
  const int features_;
  std::vector<cv::Mat> pyramid_[2], previousPyramid_[2];
  std::vector<cv::Point2f> points_[2], next_, back_, kept_, keptPrevious_;
  std::vector<unsigned char> found_, backFound_, inliers_;
  std::vector<float> errors_;
  std::vector<cv::KeyPoint> corners_;
  cv::Mat mask_;
};

// Argument: features per camera.
void BM_PlainFrontEnd(benchmark::State &state) {
  cv::setNumThreads(0);
  std::vector<cv::Mat> images[2];
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < FRAME_PAIRS; ++i) images[c].push_back(quorvex_bench::readEurocImage(c, i));
  }
  const odometry::Parameters parameters;
  PlainFrontEnd frontEnd(parameters.tracker, static_cast<int>(state.range(0)));
  int index = 0;
  const auto process = [&] {
    const int stereo =
        frontEnd.process(images[0][index % FRAME_PAIRS], images[1][index % FRAME_PAIRS]);
    ++index;
    return stereo;
  };
  for (int i = 0; i < 2 * FRAME_PAIRS; ++i) process();

  double tracks = 0;
  double stereo = 0;
  double allocations = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::int64_t before = quorvex_bench::heapAllocationCount();
    stereo += process();
    allocations += static_cast<double>(quorvex_bench::heapAllocationCount() - before);
    tracks += frontEnd.tracks();
  }
  const double seconds = secondsSince(start);
  if (trackerSecondsPerSet > 0.0 && state.iterations() > 0) {
    state.counters["tracker_speedup"] =
        seconds / static_cast<double>(state.iterations()) / trackerSecondsPerSet;
  }
  state.counters["tracks"] = benchmark::Counter(tracks, benchmark::Counter::kAvgIterations);
  state.counters["stereo"] = benchmark::Counter(stereo, benchmark::Counter::kAvgIterations);
  state.counters["allocs"] = benchmark::Counter(allocations, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PlainFrontEnd)->Arg(150)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
