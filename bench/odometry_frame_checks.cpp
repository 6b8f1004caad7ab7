// Per-frame work of two odometry modules:
// - the duplicate-frame check on the real EuRoC stereo pair (752 x 480) with
//   the pyramids already built (as the tracker leaves them): frame sets that
//   changed (consecutive frames of the still rig, sensor noise only) and
//   byte-identical repeats (rejected);
// - the EKF adapter's landmark query per track over a full trail of 20
//   poses: from a stored stereo depth, and triangulated from the trail.
// Counter: heap allocations per call in steady state.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "odometry/ekf.hpp"
#include "odometry/fusion/duplicate_frame_check.hpp"
#include "odometry/state/ekf_state_index.hpp"
#include "odometry/tracking/ekf_vio_adapter.hpp"
#include "odometry/tracking/tracker_control.hpp"
#include "parameters/parameters.hpp"
#include "support/allocation_counter.hpp"
#include "support/data_sets.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "util/bitmap.hpp"

namespace {

// Frame `index` of camera 0 or 1 of the still EuRoC rig.
cv::Mat loadImage(int camera, int index) {
  const std::string folder =
      quorvex_bench::requireDataSet("euroc-v1-01-start") + "/mav0/cam" + std::to_string(camera);
  std::ifstream list(folder + "/data.csv");
  std::string line;
  int row = 0;
  // Blank lines and '#' headers are skipped before row advances, so index counts data rows only: 0
  // is the first image listed and 1 the second.
  while (std::getline(list, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (row++ < index) continue;
    // The file name is the text after the first comma. A trailing carriage return or space would
    // otherwise become part of the path and the read would fail.
    std::string file = line.substr(line.find(',') + 1);
    while (!file.empty() && (file.back() == '\r' || file.back() == ' ')) file.pop_back();
    cv::Mat image = cv::imread(folder + "/data/" + file, cv::IMREAD_GRAYSCALE);
    // The size is checked here because StereoSets declares every camera and frame as 752 x 480,
    // whatever the file holds.
    if (image.empty() || image.cols != 752 || image.rows != 480) {
      quorvex_bench::dataMissing(folder + "/data/" + file);
    }
    return image;
  }
  // Reached when the list cannot be opened or has fewer than index + 1 data rows. There is no
  // image to return, so control must not come back from this call.
  quorvex_bench::dataMissing(folder + "/data.csv");
}

// The check requires a tracker control, but no tracker runs here. Empty overrides leave only the
// check's own work in the measured time.
class NoTrackerControl : public odometry::TrackerControl {
 public:
  void apply(const odometry::OpticalFlowPredictorCallbacks &,
             const std::shared_ptr<tracker::FrameSet> &, const Input &, Output &) override {}
  void discardTrack(int) override {}
  void resetStationarity() override {}
  void setDebugPublisher(odometry::DebugAPI *) override {}
};

// Two stereo frame sets with their pyramids built: frames `first` and
// `second` of the data set.
struct StereoSets {
  // Must stay above pyramids, whose initialiser reads parameters.tracker: members are initialised
  // in declaration order.
  odometry::Parameters parameters;
  std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
  std::unique_ptr<tracker::ImagePyramid::Factory> pyramids =
      tracker::ImagePyramid::Factory::create(parameters.tracker);
  // Declared before sets, so the frames that refer to these images are destroyed first.
  std::vector<cv::Mat> images;
  std::shared_ptr<tracker::FrameSet> sets[2];

  StereoSets(int first, int second) {
    tracker::Camera::Definition d;
    d.focalLengthX = d.focalLengthY = 458.0;
    d.principalPointX = 376.0;
    d.principalPointY = 240.0;
    d.model = tracker::CameraModel::PINHOLE;
    const std::shared_ptr<const tracker::Camera> camera = tracker::Camera::create(d, 752, 480);
    // Room for two sets of two cameras up front, so that push_back never moves the cv::Mat objects
    // the bitmaps were created from.
    images.reserve(4);
    for (int s = 0; s < 2; ++s) {
      sets[s] = std::make_shared<tracker::FrameSet>();
      sets[s]->resize(2);
      sets[s]->reset(0.0, s, config);
      for (int c = 0; c < 2; ++c) {
        images.push_back(loadImage(c, s == 0 ? first : second));
        tracker::Frame &frame = *sets[s]->frames[c];
        frame.camera = camera;
        frame.width = 752;
        frame.height = 480;
        frame.present = true;
        frame.bitmap = util::Bitmap::createReference(images.back());
      }
      config->buildFrameSet(*sets[s], {0, 1},
                            {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()}, {},
                            parameters);
      for (const auto &frame : sets[s]->frames) frame->ensurePyramid(*pyramids);
    }
  }
};

// Alternates between two frame sets. For repeats, both sets load frame 0 into separate images, so
// the bytes are equal although the objects differ; otherwise frames 0 and 1 take turns and each
// call sees other images than the call before.
void acceptFrameSet(benchmark::State &state, bool repeated) {
  StereoSets stereo(0, repeated ? 0 : 1);
  // Repeats are rejected for good.
  stereo.parameters.tracker.duplicateFrameMaxSkip = -1.0;
  odometry::EKFStateIndex store(stereo.parameters);
  store.addFrame(0, 0.0, 0.0);
  NoTrackerControl control;
  const auto check = odometry::DuplicateFrameCheck::create(stereo.parameters);
  double t = 0;
  int64_t accepted = 0, calls = 0;
  // calls carries over from warm-up to the timed loop to the allocation count, so the alternation
  // 0, 1, 0, 1 never breaks. The sets are reused, hence each call writes a new time, 50 ms after
  // the last.
  const auto step = [&] {
    const auto &set = stereo.sets[calls % 2];
    t += 0.05;
    set->time = t;
    accepted += check->acceptFrameSet(set, store, control) ? 1 : 0;
    ++calls;
  };
  // Each set passes twice before timing, which also keeps the first call, with no earlier set to
  // compare against, out of the timed loop.
  for (int i = 0; i < 4; ++i) step();
  for (auto _ : state) step();
  const std::int64_t before = quorvex_bench::heapAllocationCount();
  for (int i = 0; i < 10; ++i) step();
  state.counters["allocs"] =
      static_cast<double>(quorvex_bench::heapAllocationCount() - before) / 10;
  // The share covers warm-up and allocation calls too. With 1000 iterations there are 4 + 1000 +
  // 10 = 1014 calls, so a single accepted one would show as about 0.001 rather than 0.
  state.counters["accepted"] = static_cast<double>(accepted) / static_cast<double>(calls);
}

void changedFrames(benchmark::State &state) { acceptFrameSet(state, false); }
void repeatedFrames(benchmark::State &state) { acceptFrameSet(state, true); }

// 200 points seen from every pose of a full trail of 20 poses (21 index
// entries) gliding past them; half of the tracks have a stereo depth in the
// current frame.
struct TrailScene {
  static constexpr int TRACKS = 200;
  odometry::Parameters parameters;
  std::unique_ptr<odometry::EKF> ekf;
  std::unique_ptr<odometry::EKFStateIndex> store;
  tracker::FrameSetConfig::CameraEntry entry;
  std::unique_ptr<tracker::Frame> frame = tracker::Frame::create();
  std::unique_ptr<odometry::EKFVioAdapter> adapter;

  TrailScene() {
    // The current pose plus the trail: 20 + 1 = 21.
    const int entries = parameters.odometry.cameraTrailLength + 1;
    ekf = odometry::EKF::create(parameters);
    store = std::make_unique<odometry::EKFStateIndex>(parameters);
    entry.imuToCamera = Eigen::Matrix4d::Identity();
    entry.imuToCamera.block<3, 1>(0, 3) = Eigen::Vector3d(0.02, -0.01, 0.03);
    // The frame keeps a pointer to a member, so a scene must stay where it was constructed.
    frame->cameraEntry = &entry;
    std::vector<Eigen::Isometry3d> worldToCamera;
    const odometry::EkfStateLayout &layout = ekf->stateIndex();
    Eigen::VectorXd mean = ekf->mean();
    // Added oldest first, so that store->frame(0) is the newest: e = 20 gets number 80 at time 0,
    // e = 0 gets number 100 at time 1.
    for (int e = entries - 1; e >= 0; --e) {
      store->addFrame(100 - e, 1.0 - 0.05 * e, 1.0 - 0.05 * e);
    }
    for (int e = 0; e < entries; ++e) {
      // Camera looking along +z, moving along x by 4 cm per frame.
      const Eigen::Vector3d p(-0.04 * e, 0.01 * std::sin(e), 0.0);
      const Eigen::Quaterniond worldToImu(Eigen::AngleAxisd(0.01 * e, Eigen::Vector3d::UnitY()));
      // Entry e maps to pose index e - 1. Index -1 is the current pose and 0 the newest trail
      // pose.
      mean.segment<3>(layout.posePositionIndex(e - 1)) = p;
      // The state holds quaternions with w first, while Eigen's coeffs() puts w last, so the parts
      // are written one by one.
      mean.segment<4>(layout.poseOrientationIndex(e - 1)) =
          Eigen::Vector4d(worldToImu.w(), worldToImu.x(), worldToImu.y(), worldToImu.z());
      Eigen::Isometry3d imuFromWorld = Eigen::Isometry3d::Identity();
      imuFromWorld.linear() = worldToImu.toRotationMatrix();
      // p is the position in the world, so a point maps to R (X - p) = R X - R p.
      imuFromWorld.translation() = -worldToImu.toRotationMatrix() * p;
      worldToCamera.push_back(Eigen::Isometry3d(entry.imuToCamera) * imuFromWorld);
    }
    ekf->setMean(mean);
    for (int id = 0; id < TRACKS; ++id) {
      // A grid of 20 columns and 10 rows, with depth growing by 1 cm per point from 3.0 to 4.99.
      // Every point stays in front of all cameras, so the divisions by x.z() below hold.
      const Eigen::Vector3d X(0.02 * (id % 20) - 0.2, 0.03 * (id / 20) - 0.15, 3.0 + 0.01 * id);
      for (int e = 0; e < entries; ++e) {
        const Eigen::Vector3d x = worldToCamera[e] * X;
        odometry::EKFStateIndex::TrackObservation observation;
        observation.cameraIndex = {0, -1};
        observation.views[0].normalized = x.head<2>() / x.z();
        // Even ids get a stereo point, in the newest entry only; landmarkPosition relies on this
        // parity. The third component is inverse depth: track 0 lies at (-0.18, -0.16, 3.03) in
        // the camera, which gives about (-0.059, -0.053, 0.330).
        if (e == 0 && id % 2 == 0) {
          observation.stereoPoint = Eigen::Vector3d(x.x(), x.y(), 1.0) / x.z();
        }
        store->frame(e).observations[id] = observation;
      }
    }
    adapter = odometry::EKFVioAdapter::create(*ekf, *store);
    // Has to follow setMean, so that the camera poses agree with the observations made above.
    adapter->updateTrailCameraPoses({frame.get()});
  }
};

void landmarkPosition(benchmark::State &state, bool stored) {
  TrailScene scene;
  Eigen::Vector3d world;
  int id = stored ? 0 : 1;
  int64_t found = 0, calls = 0;
  const auto query = [&] {
    found += scene.adapter->landmarkPosition(id, true, 0.25, 0.25, 1e6, world) ? 1 : 0;
    ++calls;
    // The step of 2 keeps the parity, as 200 is even: 198 wraps to 0 and 199 to 1. A run therefore
    // stays within tracks that have a stored depth or within those that have none.
    id = (id + 2) % TrailScene::TRACKS;
  };
  for (auto _ : state) {
    query();
    benchmark::DoNotOptimize(world);
  }
  const std::int64_t before = quorvex_bench::heapAllocationCount();
  // 100 queries visit each track of the chosen half once, so the average does not depend on where
  // the timed loop stopped.
  for (int i = 0; i < 100; ++i) query();
  state.counters["allocs"] =
      static_cast<double>(quorvex_bench::heapAllocationCount() - before) / 100;
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(calls);
}

void storedDepth(benchmark::State &state) { landmarkPosition(state, true); }
void triangulated(benchmark::State &state) { landmarkPosition(state, false); }

// The camera poses of the 21 entries, once per frame.
void updateTrailCameraPoses(benchmark::State &state) {
  TrailScene scene;
  // Built once outside the loop, so that its own allocation is neither timed nor counted.
  const std::vector<const tracker::Frame *> frames = {scene.frame.get()};
  for (auto _ : state) scene.adapter->updateTrailCameraPoses(frames);
  const std::int64_t before = quorvex_bench::heapAllocationCount();
  // A single call, so the counter needs no division.
  scene.adapter->updateTrailCameraPoses(frames);
  state.counters["allocs"] = static_cast<double>(quorvex_bench::heapAllocationCount() - before);
}

}  // namespace

BENCHMARK(changedFrames)->Unit(benchmark::kMicrosecond);
BENCHMARK(repeatedFrames)->Unit(benchmark::kMicrosecond);
BENCHMARK(storedDepth)->Unit(benchmark::kMicrosecond);
BENCHMARK(triangulated)->Unit(benchmark::kMicrosecond);
BENCHMARK(updateTrailCameraPoses)->Unit(benchmark::kMicrosecond);
