// One frame of the visual update on a synthetic scene, as the EKF session
// runs it: processTracks stores 200 tracks (about 120 stereo) in the newest
// entry of a full 21-entry store (a 20-pose trail), then visualUpdate orders
// them, triangulates up to 10 and applies up to 5 (default parameters).
//
// Counters: "gate_us" and "update_us" are the CPU time per frame spent in the
// EKF's chi-square gates and updates; the rest of the visual update is
// ordering, triangulation and measurement building. "allocs" is the largest
// number of heap allocations of one frame over 100 frames after the timed
// loop (buffers grown).
// BM_Triangulation times the triangulation share alone: the first 10
// candidates with enough frames, listed and triangulated as the update does
// ("triangulate_us" is the triangulator itself, the rest is listing the
// track's frames, observations and camera poses).
#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "odometry/ekf.hpp"
#include "odometry/output/output.hpp"
#include "odometry/state/ekf_state_index.hpp"
#include "odometry/triangulation/track_triangulator.hpp"
#include "odometry/triangulation/triangulation_records.hpp"
#include "odometry/visual/trail_camera_pose.hpp"
#include "odometry/visual/trail_cameras.hpp"
#include "odometry/visual/visual_update.hpp"
#include "parameters/parameters.hpp"
#include "synthetic/forwarding_ekf.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/feature.hpp"

namespace {

// Thread CPU time: the counters stay meaningful on a loaded machine, where
// wall time also measures other processes.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  // The seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
  // Only differences between two readings on the same thread mean anything, and work done on other
  // threads does not show.
  static time_point now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return time_point(duration(static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec));
  }
};

// Forwards to a real filter and times the visual gates and updates.
class TimingEkf final : public synthetic::ForwardingEkf {
 public:
  explicit TimingEkf(std::unique_ptr<odometry::EKF> filter) : ForwardingEkf(std::move(filter)) {}
  // Gates that reject a track are timed as well. The result passes through unchanged, so the
  // visual update takes the same decisions as with the bare filter.
  int outlierTestIsotropic(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                           const Eigen::VectorXd &measured, double standardDeviation,
                           double rmsLimit) override {
    const auto start = Clock::now();
    const int result =
        inner->outlierTestIsotropic(H, predicted, measured, standardDeviation, rmsLimit);
    gateTime += Clock::now() - start;
    return result;
  }
  void updateIsotropic(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                       const Eigen::VectorXd &measured, double standardDeviation) override {
    const auto start = Clock::now();
    inner->updateIsotropic(H, predicted, measured, standardDeviation);
    updateTime += Clock::now() - start;
    // Rows are summed next to the number of updates, so that runFrames can report the mean
    // measurement size per update.
    updateRows += H.rows();
    ++updates;
  }
  // These only grow; whoever measures has to clear them first, as runFrames does after its
  // warm-up.
  Clock::duration gateTime{};
  Clock::duration updateTime{};
  int64_t updateRows = 0;
  int64_t updates = 0;
};

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// Index 0 is the measured frame and 1 to 20 are the trail, newest first. Frame reads positions[k +
// 1] for each trail pose k of the filter, so this must be at least the filter's pose count plus
// one.
constexpr int kEntries = 21;

// The true scene: camera poses, points and which points are stereo. Frame derives its tracks and
// filter state from it and changes nothing in it, so one instance can serve repeated runs of a
// benchmark.
struct Scene {
  Scene() {
    tracker::CameraDefinition d;
    d.focalLengthX = d.focalLengthY = 450.0;
    d.principalPointX = kWidth / 2.0;
    d.principalPointY = kHeight / 2.0;
    std::shared_ptr<const tracker::Camera> camera = tracker::Camera::create(d, kWidth, kHeight);
    for (int c = 0; c < 2; ++c) {
      entries[c].index = static_cast<uint64_t>(c);
      entries[c].width = kWidth;
      entries[c].height = kHeight;
      entries[c].imuToCamera = Eigen::Matrix4d::Identity();
      frameStore[c] = tracker::Frame::create();
      // Points into this object's own array, so a scene must not be moved or copied once built.
      frameStore[c]->cameraEntry = &entries[c];
      frameStore[c]->camera = camera;
      frames.push_back(frameStore[c].get());
    }
    // Camera 1 sees every point at an x smaller by 0.1 m, which places it 10 cm to the side of
    // camera 0 along +x.
    entries[1].imuToCamera(0, 3) = -0.1;
    Eigen::Matrix3d base;
    // Maps world (x, y, z) to (x, -z, y): the camera looks along world +y and world z points up in
    // the image. The y range of 4 to 8 m drawn below thus becomes the depth.
    base << 1, 0, 0, 0, 0, -1, 0, 1, 0;
    for (int f = 0; f < kEntries; ++f) {
      // Larger f is older. The newest pose is at the origin, and the oldest, f = 20, is 0.4 m back
      // in x and 0.6 m back in y.
      positions.emplace_back(-0.02 * f, -0.03 * f, 0.01 * std::sin(f));
      rotations.push_back(
          base * Eigen::AngleAxisd(0.004 * f, Eigen::Vector3d::UnitZ()).toRotationMatrix());
    }
    // The fixed seed gives the same points in every run, so results can be compared.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    // Draws points until 200 are visible to camera 0 in all 21 frames. tracksAt depends on this
    // when it reads the first projection without testing it.
    while (points.size() < 200) {
      const Eigen::Vector3d X(-2.0 + 4.0 * u(rng), 4.0 + 4.0 * u(rng), -1.5 + 3.0 * u(rng));
      bool visible = true;
      for (int f = 0; f < kEntries && visible; ++f) visible = project(f, 0, X).has_value();
      if (!visible) continue;
      points.push_back(X);
      // The random draw comes before the visibility test, so a kept point uses exactly one draw
      // whatever the projection says. Visibility in camera 1 is tested for the newest frame only;
      // tracksAt tests it again for each other frame.
      stereo.push_back(u(rng) < 0.6 && project(0, 1, X).has_value());
    }
  }

  std::optional<Eigen::Vector2d> project(int f, int c, const Eigen::Vector3d &X) const {
    // Adding the translation alone is enough because both imuToCamera rotations are identity. For
    // f = 0 the point (0, 6, 0) becomes (0, 0, 6) in camera 0 and (-0.1, 0, 6) in camera 1.
    const Eigen::Vector3d p =
        rotations[f] * (X - positions[f]) + entries[c].imuToCamera.block<3, 1>(0, 3);
    // Drops points behind the camera or closer than 0.5 m before they are projected.
    if (p.z() < 0.5) return std::nullopt;
    Eigen::Vector2d pixel;
    if (!frames[c]->camera->rayToPixel(p, pixel)) return std::nullopt;
    if (pixel.x() < 0 || pixel.y() < 0 || pixel.x() >= kWidth || pixel.y() >= kHeight) {
      return std::nullopt;
    }
    return pixel;
  }

  // The seed depends on f alone, so asking for the same frame twice gives identical noise, while
  // different frames get different noise.
  std::vector<tracker::Feature> tracksAt(int f) const {
    std::mt19937 rng(100 + f);
    std::normal_distribution<double> noise(0, 0.3);
    std::vector<tracker::Feature> tracks;
    for (size_t i = 0; i < points.size(); ++i) {
      tracker::Feature t;
      // The id is the point's index, which is what joins its observations from different frames
      // into one track.
      t.id = static_cast<int32_t>(i);
      const auto p0 = project(f, 0, points[i]);
      t.cameraIndex[0] = 0;
      t.status[0] = 1;
      t.point[0] = {float(p0->x() + noise(rng)), float(p0->y() + noise(rng))};
      const auto p1 = project(f, 1, points[i]);
      if (stereo[i] && p1) {
        t.cameraIndex[1] = 1;
        t.status[1] = 1;
        t.point[1] = {float(p1->x() + noise(rng)), float(p1->y() + noise(rng))};
      }
      tracks.push_back(t);
    }
    return tracks;
  }

  odometry::Parameters parameters;
  tracker::FrameSetConfig::CameraEntry entries[2];
  std::unique_ptr<tracker::Frame> frameStore[2];
  std::vector<const tracker::Frame *> frames;
  std::vector<Eigen::Vector3d> positions;
  std::vector<Eigen::Matrix3d> rotations;
  std::vector<Eigen::Vector3d> points;
  std::vector<bool> stereo;
};

// The state before the measured frame: the store with the 20 trail entries,
// the filter with the true trail and a current pose 5 cm off.
struct Frame {
  // Fills the trail oldest first, each addFrame followed by processTracks so that the tracks land
  // in the entry just added. f = 20 gets number 0 at 8.0 s and f = 1 gets number 19 at 9.9 s;
  // reset() later adds number 20 at 10.0 s. The scene is held by reference and must outlive this
  // object.
  explicit Frame(const Scene &scene) : scene(scene), trail(scene.parameters) {
    for (int f = kEntries - 1; f >= 1; --f) {
      trail.addFrame(kEntries - 1 - f, 10.0 - 0.1 * f, 10.0 - 0.1 * f);
      std::vector<tracker::Feature> tracks = scene.tracksAt(f);
      odometry::VisualUpdate::processTracks(trail, tracks, output, candidates, scene.frames,
                                            scene.parameters, nullptr);
    }
    current = scene.tracksAt(0);
    ekf = std::make_unique<TimingEkf>(odometry::EKF::create(scene.parameters));
    const odometry::EkfStateLayout &layout = ekf->stateIndex();
    mean = ekf->mean();
    // k = -1 is the current pose and reads scene index 0; trail pose k reads k + 1. Only the
    // current position is shifted, so the update has an error to correct against an exact trail.
    for (int k = -1; k < ekf->camPoseCount(); ++k) {
      const Eigen::Quaterniond q(scene.rotations[k + 1]);
      mean.segment<3>(layout.posePositionIndex(k)) =
          scene.positions[k + 1] +
          (k == -1 ? Eigen::Vector3d(0.05, 0, 0) : Eigen::Vector3d::Zero());
      mean.segment<4>(layout.poseOrientationIndex(k)) = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
    }
    // Both variances carry the square of ekfVarianceScale. Before scaling, the deviation is 0.1 m
    // for the current position, twice its 5 cm error, and 0.0001 for everything else, so the
    // correction falls mainly on that position.
    const double s2 = std::pow(scene.parameters.odometry.ekfVarianceScale, 2);
    covariance = Eigen::MatrixXd::Identity(mean.size(), mean.size()) * 1e-8 * s2;
    covariance.block<3, 3>(layout.posePositionIndex(-1), layout.posePositionIndex(-1)) =
        Eigen::Matrix3d::Identity() * 0.01 * s2;
    update = odometry::VisualUpdate::create(scene.parameters);
  }

  // Back to the state before the frame (not timed).
  void reset() {
    // trail is not modified after construction, so each rebuilt copy starts the frame from the
    // same store. update is not rebuilt: what it keeps between frames carries on.
    store.reset();
    store.emplace(trail);
    // A copied store starts with empty scratch lists; a live one has grown
    // them on earlier frames.
    std::mt19937 rng(0);
    size_t count = 0;
    for (const tracker::Feature &track : current) {
      // Only the growth of the lists matters here; scratch and count are not used afterwards. The
      // local generator keeps this warm-up from advancing any other.
      store->collectTrackFrames(track.id, scratch, 1, rng, true, count);
    }
    // The entry that processTracks fills next, so it has to exist before that call.
    store->addFrame(kEntries - 1, 10.0, 10.0);
    // Undoes the correction of the previous frame; without it the 5 cm error would be gone after
    // the first update.
    ekf->setMean(mean);
    ekf->setCovariance(covariance);
    tracks = current;
  }
  void processTracks() {
    odometry::VisualUpdate::processTracks(*store, tracks, output, candidates, scene.frames,
                                          scene.parameters, nullptr);
  }
  // Needs the candidates of a processTracks call made since reset(). The counts are cleared first,
  // so afterwards they describe this frame alone.
  void visualUpdate() {
    counts.candidateCount = counts.usedCount = 0;
    counts.usedTrackIndices.clear();
    counts.rejectedTrackIds.clear();
    update->visualUpdate(*ekf, *store, scene.frames, tracks, mapPoints, mapPointIds, pointFeatures,
                         true, false, std::nullopt, candidates, counts, nullptr);
  }

  const Scene &scene;
  odometry::EKFStateIndex trail;
  // Empty until the first reset(), which therefore has to come before processTracks() and
  // visualUpdate().
  std::optional<odometry::EKFStateIndex> store;
  std::vector<odometry::EKFStateIndex::FramePair> scratch;
  std::vector<tracker::Feature> current;
  std::vector<tracker::Feature> tracks;
  std::unique_ptr<TimingEkf> ekf;
  Eigen::VectorXd mean;
  Eigen::MatrixXd covariance;
  std::unique_ptr<odometry::VisualUpdate> update;
  odometry::Output output;
  std::vector<size_t> candidates;
  std::vector<odometry::MapPointRecord> mapPoints;
  std::unordered_map<int32_t, int32_t> mapPointIds;
  std::vector<odometry::PointFeature> pointFeatures;
  odometry::TrackCounts counts;
};

// The two flags choose what is timed: storing the tracks, the visual update, or both. The update
// cannot run without candidates, so when storing is not timed it still happens, with the timer
// paused.
void runFrames(benchmark::State &state, bool timeProcessing, bool timeUpdate) {
  static const Scene scene;
  Frame frame(scene);
  // Grow every buffer once.
  for (int i = 0; i < 3; ++i) {
    frame.reset();
    frame.processTracks();
    frame.visualUpdate();
  }
  // The warm-up frames would otherwise be spread over the timed iterations: with 10 iterations, 13
  // frames would be divided by 10.
  frame.ekf->gateTime = frame.ekf->updateTime = {};
  frame.ekf->updateRows = frame.ekf->updates = 0;
  for (auto _ : state) {
    state.PauseTiming();
    frame.reset();
    if (!timeProcessing) frame.processTracks();
    state.ResumeTiming();
    if (timeProcessing) frame.processTracks();
    if (timeUpdate) frame.visualUpdate();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["gate_us"] =
      std::chrono::duration<double, std::micro>(frame.ekf->gateTime).count() / n;
  state.counters["update_us"] =
      std::chrono::duration<double, std::micro>(frame.ekf->updateTime).count() / n;
  // The next four counters are values of the last frame, not averages.
  state.counters["tracks"] = static_cast<double>(frame.tracks.size());
  state.counters["candidates"] = static_cast<double>(frame.candidates.size());
  state.counters["triangulated"] = frame.counts.candidateCount;
  state.counters["applied"] = frame.counts.usedCount;
  state.counters["state"] = frame.ekf->stateSize();
  // No update runs when only the storing is timed, and the ratio would then be 0 / 0.
  if (frame.ekf->updates > 0) {
    state.counters["rows_per_update"] =
        static_cast<double>(frame.ekf->updateRows) / static_cast<double>(frame.ekf->updates);
  }

  // Allocations of steady-state frames (buffers grown), the largest over a
  // run of frames, as the generator and the rejected set move on.
  std::int64_t most = 0;
  for (int i = 0; i < 100; ++i) {
    frame.reset();
    const std::int64_t before = quorvex_bench::heapAllocationCount();
    if (timeProcessing || timeUpdate) frame.processTracks();
    const std::int64_t middle = quorvex_bench::heapAllocationCount();
    frame.visualUpdate();
    const std::int64_t after = quorvex_bench::heapAllocationCount();
    // Both steps run in every mode; the flags pick the window. With readings 100, 103 and 110, the
    // update counts 7, the storing 3 and the whole frame 10. reset() lies before the first
    // reading, so its store copy is not counted.
    most = std::max(most, timeUpdate && !timeProcessing   ? after - middle
                          : timeProcessing && !timeUpdate ? middle - before
                                                          : after - before);
  }
  state.counters["allocs"] = static_cast<double>(most);
}

void BM_Triangulation(benchmark::State &state) {
  static const Scene scene;
  Frame frame(scene);
  // This one prepared frame serves all iterations. No visual update runs, so the candidate list
  // stays the same, while the generator carries on from one iteration to the next.
  frame.reset();
  frame.processTracks();
  const odometry::ParametersOdometry &o = scene.parameters.odometry;
  odometry::TrackTriangulator triangulator(o);
  std::mt19937 generator(0);
  std::vector<odometry::EKFStateIndex::FramePair> pairs;
  std::vector<Eigen::Vector2d> points, velocities;
  Eigen::VectorXd measured;
  std::vector<odometry::TrailCameraPose> poses;
  odometry::TriangulationResult result;
  odometry::TriangulationInput input{{}, points, velocities, poses};
  Clock::duration triangulateTime{};
  int64_t triangulated = 0;
  for (auto _ : state) {
    int n = 0;
    for (size_t index : frame.candidates) {
      // n grows only at the end of the body, so tracks skipped for too few frames do not use up
      // the limit.
      if (n == o.maxTriangulatedTracksPerFrame) break;
      const int32_t id = frame.tracks[index].id;
      size_t count = 0;
      // Fills pairs, which the observation and pose calls below take as input. The return value is
      // kept because the triangulator receives it as its mode.
      const int listing = frame.store->collectTrackFrames(
          id, pairs, o.triangulationMode, generator, scene.parameters.tracker.useStereo, count);
      if (count < static_cast<size_t>(o.minTrackObservations)) continue;
      frame.store->collectObservations(id, pairs, points, velocities, measured);
      odometry::computeTrailCameraPoses(*frame.ekf, scene.frames, pairs, poses);
      // Has to follow computeTrailCameraPoses, as it works on the poses just computed. It is not
      // called when stereo or stereo fusion is off.
      input.stereo = scene.parameters.tracker.useStereo && o.fuseStereoPoints &&
                     frame.store->fillTrackRecords(id, pairs, poses);
      input.observations = pairs;
      input.mode = static_cast<uint32_t>(listing);
      input.computeDerivatives = true;
      input.timeShiftColumn = o.estimateTimeShift;
      // Only the triangulator is inside this interval; the benchmark's own time also includes the
      // listing above.
      const auto start = Clock::now();
      benchmark::DoNotOptimize(triangulator.triangulate(input, result));
      triangulateTime += Clock::now() - start;
      ++n;
    }
    // Counts attempts: the status returned by the triangulator is not looked at.
    triangulated += n;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["triangulate_us"] =
      std::chrono::duration<double, std::micro>(triangulateTime).count() / iterations;
  state.counters["triangulated"] = static_cast<double>(triangulated) / iterations;
}

void BM_ProcessTracks(benchmark::State &state) { runFrames(state, true, false); }
void BM_VisualUpdate(benchmark::State &state) { runFrames(state, false, true); }
void BM_WholeFrame(benchmark::State &state) { runFrames(state, true, true); }

BENCHMARK(BM_ProcessTracks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VisualUpdate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Triangulation)->Unit(benchmark::kMicrosecond);

}  // namespace
