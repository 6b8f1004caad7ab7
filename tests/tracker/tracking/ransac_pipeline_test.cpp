/*
 * Runs the RANSAC stage of the tracker on synthetic tracks whose bad members are known, and checks
 * which of them end up marked. A scene gives the observations, makeTracks turns them into previous
 * and current features plus an index list, and corrupt shifts chosen ones off their epipolar
 * lines. A copy of the tracks is then taken, PipelineRun filters the originals in place, and
 * expectMarked compares the two. The copy has to be made after the tracks are altered and before
 * the filter runs, otherwise the comparison would measure the wrong change. Several tests also
 * check the model kind and inlier count of the last group processed.
 */
#include "tracker/tracking/ransac_pipeline.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "parameters/parameters.hpp"
#include "tracker/stereo_test_scene.hpp"

namespace {

using tracker::Feature;
using tracker_test::StereoScene;
using Pairs = std::vector<std::pair<size_t, size_t>>;

// Status the filter writes into a slot it rejects. The test data otherwise uses 1 for a tracked
// slot, 0 for an unused one and 3 for one that is not tracked.
constexpr int32_t RANSAC = 4;

// Tracks of a stereo scene: the first `stereoCount` points are seen by both
// cameras, the rest by camera 0 only. The current list is stored in reverse
// order, so the index list is not the identity.
struct Tracks {
  // Kept in scene order, so track i is previous[i]; the matching current feature is
  // current[indices[i]].
  std::vector<Feature> previous;
  std::vector<Feature> current;
  std::vector<size_t> indices;

  // Goes through the index list, so tests can name a track by its scene index whatever the storage
  // order of the current list.
  Feature &now(size_t i) { return current[indices[i]]; }
};

Tracks makeTracks(const StereoScene &scene, size_t stereoCount) {
  Tracks t;
  const size_t n = scene.points.size();
  // Sized up front because the loop fills it from the back: with 70 points, track 3 lands in
  // current[66] and indices[3] is 66.
  t.current.resize(n);
  for (size_t i = 0; i < n; ++i) {
    t.previous.push_back(scene.track(i, 0, i < stereoCount));
    t.indices.push_back(n - 1 - i);
    t.current[n - 1 - i] = scene.track(i, 1, i < stereoCount);
  }
  return t;
}

// Moves the current first-slot observation 10 pixels across the (roughly
// horizontal) epipolar lines of the sideways motion.
void corrupt(Tracks &t, const std::vector<size_t> &which) {
  // Slot 1 stays intact, so a stereo track is bad through one of its two current observations, yet
  // both slots are expected to be marked.
  for (size_t i : which) t.now(i).point[0].y += 10.0f;
}

// The status each current track should have: 4 in slot 0 (and in slot 1 for
// stereo tracks) for the listed tracks, unchanged otherwise.
void expectMarked(const Tracks &before, const Tracks &after, const std::set<size_t> &slot0,
                  const std::set<size_t> &slot1, const char *name) {
  // Looks each track up through the index list of its own copy and checks both slots, so a mark
  // that is missing and a mark on a good track both fail.
  for (size_t i = 0; i < after.previous.size(); ++i) {
    const Feature &was = before.current[before.indices[i]];
    const Feature &is = after.current[after.indices[i]];
    EXPECT_EQ(is.status[0], slot0.count(i) ? RANSAC : was.status[0]) << name << ": track " << i;
    EXPECT_EQ(is.status[1], slot1.count(i) ? RANSAC : was.status[1]) << name << ": track " << i;
  }
}

// Inputs of one filter call, open to changes by the test before it calls filter. Frames and poses
// are held as raw pointers, so the scene and the pose pair must outlive the run.
struct PipelineRun {
  odometry::Parameters parameters;
  std::vector<const tracker::Frame *> previous;
  std::vector<const tracker::Frame *> current;
  Pairs pairs = {{0, 1}};
  const tracker::CameraPosePair *poses = nullptr;
  std::unique_ptr<tracker::RansacPipeline> pipeline;

  // Without stereo only camera 0 has frames, but the default pair (0, 1) remains; the one-camera
  // tests clear it themselves.
  explicit PipelineRun(const StereoScene &scene, bool stereo = true) {
    previous = {&scene.previous0.frame()};
    current = {&scene.current0.frame()};
    if (stereo) {
      previous.push_back(&scene.previous1.frame());
      current.push_back(&scene.current1.frame());
    }
  }

  void filter(Tracks &t) {
    // Created on the first call rather than in the constructor, so that parameters a test changes
    // after construction reach the pipeline.
    if (!pipeline) pipeline = tracker::RansacPipeline::create(parameters);
    pipeline->filter(t.previous, t.current, t.indices, previous, current, pairs, poses);
  }
};

TEST(RansacPipeline, MarksExactlyTheInjectedStereoAndMonoOutliers) {
  const StereoScene scene(70, 11u);
  Tracks tracks = makeTracks(scene, 35);
  // Tracks 3, 11 and 20 are below 35 and therefore stereo; 38, 47 and 60 are mono and can be
  // marked in slot 0 only.
  corrupt(tracks, {3, 11, 20, 38, 47, 60});
  const Tracks before = tracks;

  PipelineRun run(scene);
  run.filter(tracks);
  expectMarked(before, tracks, {3, 11, 20, 38, 47, 60}, {3, 11, 20}, "stereo + mono");
  // The last group checked is camera 0's mono group.
  EXPECT_EQ(run.pipeline->lastResult().kind, tracker::RansacModelKind::RELATIVE_POSE);
  // 35 mono tracks less 3 outliers. The stereo group would also leave 32, so the model kind is
  // what tells the two apart.
  EXPECT_EQ(run.pipeline->lastResult().inlierCount, 32u);

  // The same seed gives the same outcome from a new pipeline.
  Tracks again = before;
  PipelineRun second(scene);
  second.filter(again);
  for (size_t i = 0; i < again.current.size(); ++i) {
    EXPECT_EQ(again.current[i].status, tracks.current[i].status);
  }
}

TEST(RansacPipeline, MonoTwoViewPathOnOneCamera) {
  const StereoScene scene(40, 12u);
  // The same four outliers must be found by either solver; zero stereo tracks and no camera pairs
  // leave just the mono group.
  for (bool fivePoint : {true, false}) {
    Tracks tracks = makeTracks(scene, 0);
    corrupt(tracks, {0, 7, 25, 39});
    const Tracks before = tracks;
    PipelineRun run(scene, false);
    run.pairs.clear();
    run.parameters.tracker.useFivePointSolver = fivePoint;
    run.filter(tracks);
    expectMarked(before, tracks, {0, 7, 25, 39}, {}, fivePoint ? "five-point" : "essential matrix");
    EXPECT_EQ(run.pipeline->lastResult().kind, tracker::RansacModelKind::RELATIVE_POSE);
  }
}

// Squared Sampson distance of the correspondence x1 -> x2 (normalised
// coordinates) under the essential matrix E, written out here.
double sampson(const Eigen::Matrix3d &E, const Eigen::Vector2d &x1, const Eigen::Vector2d &x2) {
  const Eigen::Vector3d a = E * x1.homogeneous();
  const Eigen::Vector3d b = E.transpose() * x2.homogeneous();
  // The algebraic epipolar residual, zero for a perfect match. Dividing its square by the squared
  // gradient gives a first-order squared distance, the quantity compared with the threshold.
  const double c = x2.homogeneous().dot(a);
  return c * c / (a.head<2>().squaredNorm() + b.head<2>().squaredNorm());
}

// The five-point threshold separates outliers placed just inside it (0.8 of
// its error) from those just outside (1.2): a threshold off by a factor of
// two either way marks the wrong ones.
TEST(RansacPipeline, FivePointThresholdSeparatesOutliersAroundIt) {
  const StereoScene scene(40, 15u);
  // Camera 0's motion from the previous to the current time, and its
  // essential matrix: x_current^T E x_previous = 0.
  const Eigen::Matrix3d R = scene.currentRotation.transpose() * scene.previousRotation;
  // The scene rotations turn camera into world coordinates, so X_current = Rc^T (Rp X_previous +
  // cp - cc), which splits into R and this t.
  const Eigen::Vector3d t =
      scene.currentRotation.transpose() * (scene.previousCentre - scene.currentCentre);
  Eigen::Matrix3d skew;
  // Matrix form of the cross product: skew * v equals t x v.
  skew << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
  const Eigen::Matrix3d E = skew * R;

  PipelineRun run(scene, false);
  run.pairs.clear();
  run.parameters.tracker.useFivePointSolver = true;
  const double threshold = run.parameters.tracker.fivePointErrorThreshold;

  Tracks tracks = makeTracks(scene, 0);
  // Moves the current observation across its epipolar line until its error
  // is the given multiple of the threshold.
  const auto displace = [&](size_t i, double factor) {
    // The assertions below need a lambda that returns void.
    Eigen::Vector2d x1, x2;
    const Feature::Point &p = tracks.previous[i].point[0];
    Feature::Point &q = tracks.now(i).point[0];
    ASSERT_TRUE(scene.camera->pixelToNormalized({p.x, p.y}, x1));
    ASSERT_TRUE(scene.camera->pixelToNormalized({q.x, q.y}, x2));
    // The first two components of the line E x1 are its normal, the direction in which a shift
    // raises the error fastest.
    const Eigen::Vector2d normal = (E * x1.homogeneous()).head<2>().normalized();
    // Bisection on the shift in normalised units. The error at low stays below the target, which
    // relies on the uncorrupted match starting near zero. If 0.1 were too small to reach the
    // target, low would settle there and the check at the end would fail.
    double low = 0, high = 0.1;
    for (int step = 0; step < 100; ++step) {
      const double middle = 0.5 * (low + high);
      (sampson(E, x1, x2 + middle * normal) < factor * threshold ? low : high) = middle;
    }
    Eigen::Vector2d pixel;
    ASSERT_TRUE(scene.camera->rayToPixel((x2 + low * normal).homogeneous(), pixel));
    q = StereoScene::toPoint(pixel);
    // Reads the stored pixel back, so the check covers what the filter will see, including the
    // rounding from conversion to pixels.
    Eigen::Vector2d moved;
    ASSERT_TRUE(scene.camera->pixelToNormalized({q.x, q.y}, moved));
    EXPECT_NEAR(sampson(E, x1, moved) / threshold, factor, 0.01);
  };
  const std::vector<size_t> inside = {4, 17, 30}, outside = {9, 22, 35};
  for (size_t i : inside) displace(i, 0.8);
  for (size_t i : outside) displace(i, 1.2);
  const Tracks before = tracks;
  run.filter(tracks);
  expectMarked(before, tracks, {outside.begin(), outside.end()}, {}, "five-point threshold");
  // 40 tracks less the 3 outside; the 3 at 0.8 of the threshold count as inliers.
  EXPECT_EQ(run.pipeline->lastResult().inlierCount, 37u);
}

TEST(RansacPipeline, UprightStereoPath) {
  const StereoScene scene(40, 13u);
  Tracks tracks = makeTracks(scene, 40);
  corrupt(tracks, {5, 6, 30});
  const Tracks before = tracks;
  // Previous pose first, current second. Declared before the run, which keeps a pointer to it.
  const tracker::CameraPosePair poses = {
      StereoScene::pose(scene.previousRotation, scene.previousCentre),
      StereoScene::pose(scene.currentRotation, scene.currentCentre)};
  PipelineRun run(scene);
  // Switched off so that the pair is handled by the upright model, which is given the poses.
  run.parameters.tracker.useStereoPoseRansac = false;
  run.parameters.tracker.useUprightStereoRansac = true;
  run.poses = &poses;
  run.filter(tracks);
  expectMarked(before, tracks, {5, 6, 30}, {5, 6, 30}, "upright");
  EXPECT_EQ(run.pipeline->lastResult().kind, tracker::RansacModelKind::STEREO_UPRIGHT);
  // All 40 tracks are stereo, so the pair's result is the last one: 40 less 3 outliers.
  EXPECT_EQ(run.pipeline->lastResult().inlierCount, 37u);
}

TEST(RansacPipeline, GroupingRules) {
  const StereoScene scene(40, 14u);
  // Stereo tracks 0-19, mono tracks 20-39; tracks 3 and 25 are bad.
  std::set<size_t> monoAndThree = {3};
  for (size_t i = 20; i < 40; ++i) monoAndThree.insert(i);

  // One variation on the common setup: setUp edits the run or the tracks, and the two sets list
  // the tracks expected to be marked in each slot.
  struct Case {
    const char *name;
    std::function<void(PipelineRun &, Tracks &)> setUp;
    std::set<size_t> slot0;
    std::set<size_t> slot1;
  };
  const std::vector<Case> cases = {
      {"all switches off",
       [](PipelineRun &r, Tracks &) {
         // With no model enabled even the bad tracks 3 and 25 keep their status.
         r.parameters.tracker.useStereoPoseRansac = false;
         r.parameters.tracker.useUprightStereoRansac = false;
         r.parameters.tracker.useMonoRansac = false;
       },
       {},
       {}},
      {"two-view off, one camera",
       [](PipelineRun &r, Tracks &t) {
         r.parameters.tracker.useMonoRansac = false;
         r.previous.pop_back();
         r.current.pop_back();
         r.pairs.clear();
         // Turns the stereo tracks into one-camera tracks, matching the removed second frame and
         // pair.
         for (size_t i = 0; i < 20; ++i) t.now(i).status[1] = 0;
       },
       {},
       {}},
      {"two-view off, two cameras: every mono track is marked",
       [](PipelineRun &r, Tracks &) { r.parameters.tracker.useMonoRansac = false; },
       monoAndThree,
       {3}},
      {"a pair given as (1, 0) is checked in the mono phase",
       [](PipelineRun &r, Tracks &) {
         // The tracks carry their cameras as (0, 1), so the reversed pair does not claim them.
         // Track 3 is then caught as a mono track, which marks slot 0 and leaves slot 1 alone.
         r.pairs = {{1, 0}};
       },
       {3, 25},
       {}},
      {"fewer than 3 triangulable stereo tracks mark the whole pair",
       [](PipelineRun &, Tracks &t) {
         // NaN in the second earlier observation leaves tracks 0 and 1 usable, one short of three.
         // All 20 are marked in both slots; 25 is still found by the mono group.
         for (size_t i = 2; i < 20; ++i) t.previous[i].point[1].x = NAN;
       },
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 25},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"an earlier slot that is not tracked joins the mono group",
       [](PipelineRun &, Tracks &t) { t.previous[3].status[1] = 3; },
       {3, 25},
       {}},
      {"a missing frame leaves the pair without a model",
       [](PipelineRun &r, Tracks &) { r.previous[1] = nullptr; },
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 25},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"a single mono track of a camera is marked",
       [](PipelineRun &, Tracks &t) {
         // Makes track 30 the sole mono track of camera 1, too few for a model, while the other
         // mono tracks remain with camera 0.
         t.now(30).cameraIndex = {1, -1};
         t.now(30).point[0] = StereoScene::toPoint(
             t.now(30).point[0].x > 0 ? Eigen::Vector2d(300, 200) : Eigen::Vector2d(300, 200));
       },
       {3, 25, 30},
       {3}},
  };
  for (const Case &c : cases) {
    Tracks tracks = makeTracks(scene, 20);
    corrupt(tracks, {3, 25});
    PipelineRun run(scene);
    c.setUp(run, tracks);
    // Taken after setUp, so statuses it changed count as the starting state and not as marks.
    const Tracks before = tracks;
    run.filter(tracks);
    expectMarked(before, tracks, c.slot0, c.slot1, c.name);
  }
}

// Tracks of one camera that turns by `rotation` and moves by `translation`
// (earlier camera to current camera coordinates), for points at the given depths.
Tracks makeMonoTracks(const tracker::Camera &camera, const Eigen::Matrix3d &rotation,
                      const Eigen::Vector3d &translation, const std::vector<double> &depths,
                      uint32_t seed) {
  std::mt19937 engine(seed);
  Tracks t;
  for (double depth : depths) {
    while (true) {
      // Dividing by 2^32 maps the engine output to [0, 1), giving x in 60 to 580 and y in 60 to
      // 420, away from the image border.
      const Eigen::Vector2d pixel(60.0 + 520.0 * (engine() / 4294967296.0),
                                  60.0 + 360.0 * (engine() / 4294967296.0));
      Eigen::Vector3d ray;
      camera.pixelToRay(pixel, ray);
      Eigen::Vector2d next;
      if (!camera.rayToPixel(rotation * (depth * ray) + translation, next) ||
          !StereoScene::inImage(next)) {
        // Draws another pixel for the same depth, so each depth yields exactly one track and the
        // order follows the list. The motion must keep some of the sampled area in view, or the
        // loop would not end.
        continue;
      }
      Feature f;
      f.cameraIndex = {0, -1};
      f.status = {1, 0};
      f.point[0] = StereoScene::toPoint(pixel);
      t.previous.push_back(f);
      f.point[0] = StereoScene::toPoint(next);
      t.current.push_back(f);
      // The size before the push is the new entry, so here the index list is the identity.
      t.indices.push_back(t.indices.size());
      break;
    }
  }
  return t;
}

TEST(RansacPipeline, RotationOnlyModelAndItsPreference) {
  // Supplies the camera and the frames; the tracks come from makeMonoTracks.
  const StereoScene scene(1, 15u);
  const Eigen::Matrix3d turn =
      Eigen::AngleAxisd(3.0 * M_PI / 180.0, Eigen::Vector3d(0.1, 1.0, 0.0).normalized())
          .toRotationMatrix();
  const Eigen::Vector3d sideways(0.3, 0.0, 0.0);
  // At depth 1e4 the 0.3 shift amounts to about 3e-5 in normalised coordinates, so these points
  // look like pure rotation.
  const std::vector<double> far(10, 1e4);
  std::vector<double> half = far;
  // Depths 2.0 to 4.7, where the same shift is roughly 0.15 to 0.06 and a rotation alone cannot
  // explain the motion.
  for (int i = 0; i < 10; ++i) half.push_back(2.0 + 0.3 * i);

  struct Case {
    const char *name;
    std::vector<double> depths;
    // Share of the relative-pose inliers that the rotation must exceed to win. With 10 against 20
    // the ratio is 0.5: a preference of 0.5 is not exceeded, 0.49 is.
    double preference;
    tracker::RansacModelKind kind;
    uint64_t inliers;
  };
  const Case cases[] = {
      // Above 90 % agreement the relative pose is not tried, whatever the preference.
      {"pure rotation", far, 2.0, tracker::RansacModelKind::ROTATION_ONLY, 10},
      {"three tracks", {1e4, 1e4, 1e4}, 0.9, tracker::RansacModelKind::ROTATION_ONLY, 3},
      // 10 rotation inliers against 20 relative-pose inliers.
      {"rotation needs strictly more", half, 0.5, tracker::RansacModelKind::RELATIVE_POSE, 20},
      {"rotation preferred", half, 0.49, tracker::RansacModelKind::ROTATION_ONLY, 10},
  };
  for (const Case &c : cases) {
    Tracks tracks = makeMonoTracks(*scene.camera, turn, sideways, c.depths, 3u);
    PipelineRun run(scene, false);
    run.pairs.clear();
    run.parameters.tracker.rotationPreferenceRatio = c.preference;
    run.filter(tracks);
    EXPECT_EQ(run.pipeline->lastResult().kind, c.kind) << c.name;
    EXPECT_EQ(run.pipeline->lastResult().inlierCount, c.inliers) << c.name;
    size_t marked = 0;
    for (const Feature &f : tracks.current) marked += f.status[0] == RANSAC ? 1 : 0;
    // Whatever the chosen model does not explain must be marked: 10 of the 20 tracks when the
    // rotation wins, none when the relative pose does.
    EXPECT_EQ(marked, c.depths.size() - c.inliers) << c.name;
  }
}

TEST(RansacPipeline, OutOfRangeIndicesAreErrors) {
  const StereoScene scene(10, 16u);
  Tracks tracks = makeTracks(scene, 5);
  PipelineRun run(scene);
  // The current list has 10 features, so index 99 lies beyond it.
  tracks.indices[4] = 99;
  EXPECT_THROW(run.filter(tracks), std::out_of_range);
  // A pair beyond the frame lists, with tracks in it.
  tracks = makeTracks(scene, 5);
  // The run has frames for cameras 0 and 1 only. The tracks are moved to camera 2 so that the pair
  // (0, 2) has members, and they were rebuilt first because the bad index would throw by itself.
  for (size_t i = 0; i < 5; ++i) tracks.now(i).cameraIndex[1] = 2;
  run.pairs = {{0, 2}};
  EXPECT_THROW(run.filter(tracks), std::out_of_range);
}

}  // namespace
