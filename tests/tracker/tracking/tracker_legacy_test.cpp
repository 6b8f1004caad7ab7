// The tracker for frame sets of tracker images: statuses, indices and
// promotion with scripted images, the epipolar gate and the temporal second
// camera, candidates, failures; then through the driver with pre-tracked
// images and with camera images on a moving texture.
#include <cmath>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "quorvex/frontend.hpp"
#include "support/test_support.hpp"
#include "tracker/image/image.hpp"
#include "tracker/tracking/tracker.hpp"
#include "tracker/tracking/tracker_legacy.hpp"
#include "tracker/tracking/tracker_visualization.hpp"
#include "tracker/tracking_scene.hpp"

namespace {

using quorvex_test::errorOf;
using tracker::Feature;
using tracker::FrameSet;
using tracker::Image;
using tracker::Tracker;
using tracker::TrackerLegacy;
using tracker_test::isValidStatus;
using Points = std::vector<Feature::Point>;
using Statuses = std::array<int32_t, 2>;

// An image whose detection and following are scripted: following moves point
// i by offsets[i], or by `shift` beyond their end (from the initial guesses
// when asked to), and reports status[i] (1 beyond its end); every call is
// recorded.
class ScriptedImage final : public Image {
 public:
  // The two flags are handed back unchanged by isPreTracked and isPlainCameraImage. Tests that
  // expect the epipolar gate to act pass plain = true. With the default false, matches may leave
  // their row unchecked.
  explicit ScriptedImage(bool preTracked = false, bool plain = false)
      : Image(640, 480, 0), preTracked_(preTracked), plain_(plain) {}

  // Ignores the points it is told to avoid apart from recording them, so the candidates of a test
  // are exactly the scripted corners.
  void detectFeatures(const Points &tracked, int radius, Points &out,
                      tracker::TrackerVisualization *) override {
    detectedAround = tracked;
    detectRadius = radius;
    out = corners;
  }

  // The points argument is input and output: on entry it may hold the predicted positions, on
  // return the followed ones. A prediction of (11, 12) with shift (0.5, 0) gives (11.5, 12) when
  // useInitialFlow is set; without it the step starts at the previous point.
  void trackFrom(const Image &previous, const Points &previousPoints, Points &points,
                 std::vector<int> &statuses, bool useInitialFlow, int iterations) override {
    source = &previous;
    input = previousPoints;
    usedInitialFlow = useInitialFlow;
    // The guesses must be copied before points is cleared below, because the loop reads them
    // through `from`.
    initial = points;
    // Checks on each call, in whichever test it happens, that the tracker leaves the iteration
    // count at -1.
    EXPECT_EQ(iterations, -1);
    const Points &from = useInitialFlow ? initial : previousPoints;
    points.clear();
    statuses.clear();
    for (std::size_t i = 0; i < previousPoints.size(); ++i) {
      const Feature::Point d = i < offsets.size() ? offsets[i] : shift;
      points.push_back({from[i].x + d.x, from[i].y + d.y});
      statuses.push_back(i < status.size() ? status[i] : 1);
    }
    // Drops a point after the statuses are complete, so the two lists disagree in length: two
    // inputs give one point and two statuses.
    if (shortResult && !points.empty()) points.pop_back();
  }

  float getDepth(const Feature::Point &) const override { return -1.0f; }
  bool hasBitmap() const override { return false; }
  bool isPreTracked() const override { return preTracked_; }
  bool isPlainCameraImage() const override { return plain_; }
  bool differsFrom(const Image &) const override { return true; }
  // Returns a reference, so there has to be a real object behind it even though hasBitmap says no;
  // the empty bitmap_ serves for that.
  const util::Bitmap &getBitmap() const override { return *bitmap_; }
  std::shared_ptr<const tracker::Camera> getCamera() const override { return nullptr; }
  std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return nullptr; }
  void visualize(cv::Mat &, int) const override {}

  // Script.
  Feature::Point shift = {0.0f, 0.0f};
  // Indexed by the position of a point in the call, not by track id. As long as an index has an
  // entry here, shift is ignored for it.
  Points offsets;
  // Also indexed by position in the call, so a script for the second image must count the points
  // that failed in the first one too.
  std::vector<int> status;
  Points corners;
  bool shortResult = false;
  // Record.
  const Image *source = nullptr;
  // These fields are overwritten by each call, so they describe the latest one. A test has to
  // check them before it runs the image again.
  Points input, initial, detectedAround;
  bool usedInitialFlow = false;
  int detectRadius = -1;

 private:
  bool preTracked_, plain_;
  std::unique_ptr<util::Bitmap> bitmap_ = util::Bitmap::createEmpty();
};

// Frame sets of one or two cameras (a horizontal pair 0.1 m apart) that carry
// tracker images and no pixels of their own.
struct ImageScene {
  odometry::Parameters parameters;
  std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
  std::shared_ptr<const tracker::Camera> camera = tracker_test::makePinhole();
  std::vector<Eigen::Matrix4d> extrinsics = {
      Eigen::Matrix4d::Identity(),
      tracker_test::makeTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.1, 0, 0))};
  // Stays empty, but input() hands out its address, so the tracker gets a list without entries
  // rather than a null pointer.
  std::vector<tracker::OverlapRect> pairs;
  // Records its calls; moves points by (1, 2) between frame sets and by
  // (-20, 0) into the second camera.
  struct Call {
    int sourceCamera, targetCamera, sourceSelector, targetSelector;
    std::vector<int> ids;
  };
  std::vector<Call> calls;
  // The lambda captures this, so a copied or moved scene would still write to the calls of the
  // first one. The tests build each scene in place and leave it there.
  tracker::FlowPredictor predictor =
      [this](const Points &points, const std::vector<int> &ids, const tracker::Frame *source,
             const tracker::Frame *target, int sourceSelector, int targetSelector, Points &out) {
        // Both frames are dereferenced, so a prediction requires a source and a target frame.
        calls.push_back(
            {source->cameraIndex(), target->cameraIndex(), sourceSelector, targetSelector, ids});
        out.clear();
        for (const auto &p : points) {
          // The source selector picks the motion: with 1 the point (10, 10) goes to (11, 12),
          // otherwise to (-10, 10). The second camera followed over time also uses 1, so it gets
          // the (1, 2) step as well.
          out.push_back(sourceSelector == 1 ? Feature::Point{p.x + 1, p.y + 2}
                                            : Feature::Point{p.x - 20, p.y});
        }
      };

  ImageScene() { parameters.tracker.cameraOverlapLayout = 1; }

  // A frameCount of 0 means one frame per image given. An explicit count lets a test build a set
  // whose images and frames do not match, such as two images on one frame.
  std::shared_ptr<FrameSet> make(std::shared_ptr<Image> first, std::shared_ptr<Image> second,
                                 int index, std::size_t frameCount = 0) {
    // Has to look at second before the pointer is moved into the set further down; afterwards it
    // would be null and the count would come out as 1.
    if (frameCount == 0) frameCount = second ? 2 : 1;
    auto set = std::make_shared<FrameSet>();
    set->resize(frameCount);
    // Sets are 0.1 apart in time, so index 3 gets 0.3, and growing indices give growing times.
    set->reset(0.1 * index, index, config);
    set->index = index;
    std::vector<std::uint64_t> cameras;
    for (std::size_t i = 0; i < frameCount; ++i) {
      tracker::Frame &frame = *set->frames[i];
      frame.camera = camera;
      frame.width = 640;
      frame.height = 480;
      frame.present = true;
      cameras.push_back(i);
    }
    set->images = {std::move(first), std::move(second)};
    // Comes last because the frames need their camera, size and presence first. Two extrinsics are
    // passed even for a set with one camera.
    config->buildFrameSet(*set, cameras, extrinsics, {}, parameters);
    return set;
  }

  // The result points into this scene for the pairs and the predictor, so it must not outlive the
  // scene. The frame set itself is shared.
  Tracker::Input input(std::shared_ptr<FrameSet> set) const {
    Tracker::Input in;
    in.frameSet = std::move(set);
    in.cameraPairs = &pairs;
    in.flowPredictor = &predictor;
    return in;
  }
};

// Keeps the camera index consistent with the status: a second status of 0 means no second
// observation and gives index -1, anything else gives camera 1. The second point is stored either
// way, which lets a test see whether it gets overwritten.
Feature track(int id, Statuses status, Feature::Point first, Feature::Point second = {-1, -1}) {
  Feature f;
  f.id = id;
  f.status = status;
  f.cameraIndex = {{0, status[1] == 0 ? -1 : 1}};
  f.point = {{first, second}};
  return f;
}

// Runs the same two tracks through ordinary and pre-tracked images, which differ in where the flow
// starts: at the prediction or at the previous position.
TEST(TrackerLegacy, SingleCameraStatusesAndIndices) {
  for (const bool preTracked : {false, true}) {
    ImageScene scene;
    scene.parameters.tracker.debugFlowPredictions = 1;
    auto before = std::make_shared<ScriptedImage>(preTracked);
    auto now = std::make_shared<ScriptedImage>(preTracked);
    now->shift = {0.5f, 0.0f};
    // The second point fails with status 3, and the track is expected to stay in the list with
    // that status rather than be removed.
    now->status = {1, 3};
    const auto previousSet = scene.make(before, nullptr, 0);
    const auto set = scene.make(now, nullptr, 1);
    set->visualization = std::make_unique<tracker::TrackerVisualization>();

    const auto legacy = TrackerLegacy::create(1, scene.parameters);
    // Track 4 has no second observation but a stored second point of (7, 7), which must survive
    // the call. Track 9 starts with status 2, which has to count as valid for it to be followed at
    // all.
    const std::vector<Feature> previous = {track(4, {{1, 0}}, {10, 10}, {7, 7}),
                                           track(9, {{2, 0}}, {50, 60})};
    std::vector<Feature> tracks = previous;
    legacy->track(scene.input(set), previousSet, previous, tracks, set->visualization.get());

    EXPECT_EQ(now->source, before.get());
    // Both tracks reach the image in one call and in list order, so the scripted statuses line up
    // with them.
    ASSERT_EQ(now->input.size(), 2u);
    EXPECT_EQ(now->input[1].x, 50.0f);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].status, (Statuses{{1, 0}}));
    EXPECT_EQ(tracks[0].cameraIndex, (Statuses{{0, -1}}));
    EXPECT_EQ(tracks[0].point[1].x, 7.0f);  // second point untouched
    EXPECT_EQ(tracks[1].status, (Statuses{{3, 0}}));
    EXPECT_EQ(tracks[1].id, 9);

    if (preTracked) {
      // Pre-tracked images know their positions: no prediction.
      EXPECT_TRUE(scene.calls.empty());
      EXPECT_FALSE(now->usedInitialFlow);
      // 10 plus the scripted shift of 0.5, without the predictor's step.
      EXPECT_EQ(tracks[0].point[0].x, 10.5f);
      EXPECT_TRUE(set->visualization->flowPredictions.empty());
    } else {
      // The flow starts at the prediction; predictions are recorded by track id.
      ASSERT_EQ(scene.calls.size(), 1u);
      EXPECT_EQ(scene.calls[0].sourceSelector, 1);
      EXPECT_EQ(scene.calls[0].targetSelector, 0);
      EXPECT_EQ(scene.calls[0].sourceCamera, 0);
      EXPECT_EQ(scene.calls[0].targetCamera, 0);
      EXPECT_EQ(scene.calls[0].ids, (std::vector<int>{4, 9}));
      EXPECT_TRUE(now->usedInitialFlow);
      // 10 + 1 from the predictor + 0.5 from the image; in y just the predictor's 2 is added.
      EXPECT_EQ(tracks[0].point[0].x, 11.5f);
      EXPECT_EQ(tracks[0].point[0].y, 12.0f);
      ASSERT_EQ(set->visualization->flowPredictions.size(), 1u);
      // Looked up by track id 9, not by list position: 60 + 2 = 62.
      EXPECT_EQ(set->visualization->flowPredictions[0].at(9).y, 62.0f);
    }
  }
}

// Four tracks cover the outcomes of a second observation, repeated for the four combinations of
// the two mono-track settings. Just the track that starts without a second observation should
// react to them.
TEST(TrackerLegacy, SecondObservationsAndPromotion) {
  struct Case {
    bool treatAsStereo, promote;
    // Expected statuses of track 2. The second image reports 1 for it, yet the track gets a second
    // status of 3 unless both settings are on, in which case both observations become 2.
    Statuses promoted;
  };
  for (const Case c : {Case{false, false, {{1, 3}}}, Case{false, true, {{1, 3}}},
                       Case{true, false, {{1, 3}}}, Case{true, true, {{2, 2}}}}) {
    ImageScene scene;
    scene.parameters.tracker.treatMonoTracksAsStereo = c.treatAsStereo;
    scene.parameters.tracker.promoteMonoTracks = c.promote;
    auto before = std::make_shared<ScriptedImage>();
    auto beforeSecond = std::make_shared<ScriptedImage>();
    auto now = std::make_shared<ScriptedImage>();
    auto second = std::make_shared<ScriptedImage>();
    // Position 2 fails in the first image and position 3 in the second, so each failure hits one
    // track and the two cannot be confused.
    now->status = {1, 1, 3, 1};
    second->status = {1, 1, 1, 5};
    const auto previousSet = scene.make(before, beforeSecond, 0);
    const auto set = scene.make(now, second, 1);
    const auto legacy = TrackerLegacy::create(2, scene.parameters);
    const std::vector<Feature> previous = {
        track(1, {{1, 1}}, {100, 100}, {80, 100}),   // stereo, stays stereo
        track(2, {{1, 0}}, {200, 100}),              // mono, found in the second image
        track(3, {{1, 1}}, {300, 100}, {280, 100}),  // first observation lost
        track(4, {{1, 1}}, {400, 100}, {380, 100})   // second observation lost
    };
    std::vector<Feature> tracks = previous;
    legacy->track(scene.input(set), previousSet, previous, tracks, nullptr);

    // Second observations come from the primary image's new positions.
    EXPECT_EQ(second->source, now.get());
    // Track 3 has already failed in the first image but is still passed on, which keeps positions
    // in the lists equal to positions in the track list.
    ASSERT_EQ(second->input.size(), 4u);
    // 100 moved by the predictor's 1 between frame sets; the script adds nothing.
    EXPECT_EQ(second->input[0].x, 101.0f);
    // One prediction between frame sets, then one from the first camera into the second. The order
    // matters, as the second starts from the positions the first flow found.
    ASSERT_EQ(scene.calls.size(), 2u);
    EXPECT_EQ(scene.calls[1].sourceSelector, 0);
    EXPECT_EQ(scene.calls[1].sourceCamera, 0);
    EXPECT_EQ(scene.calls[1].targetCamera, 1);

    EXPECT_EQ(tracks[0].status, (Statuses{{1, 1}}));
    EXPECT_EQ(tracks[0].cameraIndex, (Statuses{{0, 1}}));
    // 100 + 1 between the sets, then - 20 into the second camera. The old second point at 80 plays
    // no part.
    EXPECT_EQ(tracks[0].point[1].x, 81.0f);
    EXPECT_EQ(tracks[1].status, c.promoted);
    // The camera index is filled in whenever the second image found the point, whether or not the
    // track was promoted.
    EXPECT_EQ(tracks[1].cameraIndex, (Statuses{{0, 1}}));
    // A lost first observation: no second one, second point as before.
    EXPECT_EQ(tracks[2].status, (Statuses{{3, 0}}));
    EXPECT_EQ(tracks[2].cameraIndex, (Statuses{{0, -1}}));
    EXPECT_EQ(tracks[2].point[1].x, 280.0f);
    // Mono tracks are kept: only the second observation fails.
    EXPECT_EQ(tracks[3].status, (Statuses{{1, 5}}));
  }
}

// With keepMonoTracks off, a track cannot live on its first observation alone, so a failure in the
// second camera moves to the first status and the second observation is cleared.
TEST(TrackerLegacy, WithoutMonoTracks) {
  ImageScene scene;
  scene.parameters.tracker.keepMonoTracks = false;
  auto before = std::make_shared<ScriptedImage>();
  auto now = std::make_shared<ScriptedImage>();
  auto second = std::make_shared<ScriptedImage>();
  second->status = {1, 5};
  // The earlier second image is a throwaway: the second camera is matched from the current first
  // image here.
  const auto previousSet = scene.make(before, std::make_shared<ScriptedImage>(), 0);
  const auto set = scene.make(now, second, 1);
  const auto legacy = TrackerLegacy::create(2, scene.parameters);
  const std::vector<Feature> previous = {track(1, {{1, 1}}, {10, 10}, {5, 10}),
                                         track(2, {{1, 0}}, {20, 20})};
  std::vector<Feature> tracks = previous;
  legacy->track(scene.input(set), previousSet, previous, tracks, nullptr);
  EXPECT_EQ(tracks[0].status, (Statuses{{1, 1}}));
  // The second observation's failure ends the track.
  EXPECT_EQ(tracks[1].status, (Statuses{{5, 0}}));
  EXPECT_EQ(tracks[1].cameraIndex, (Statuses{{0, -1}}));

  // A candidate without its second observation is discarded.
  now->corners = {{30, 30}, {40, 40}};
  // Scripts the second image anew for the candidates: corner 0 fails there, corner 1 is found.
  second->status = {3, 1};
  std::vector<Feature> candidates;
  legacy->createCandidates(scene.input(set), previous, candidates, 12, nullptr);
  // The failed candidate stays in the list, marked by its status, so callers have to look at the
  // statuses and not just at the size.
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].status, (Statuses{{3, 0}}));
  EXPECT_EQ(candidates[0].cameraIndex, (Statuses{{0, -1}}));
  EXPECT_EQ(candidates[1].status, (Statuses{{1, 1}}));
  EXPECT_EQ(candidates[1].cameraIndex, (Statuses{{0, 1}}));
}

// First part: the gate acts on matches between the two cameras, for tracks and then for
// candidates. Second part: a match equally far off its row is accepted when the second camera is
// followed over time.
TEST(TrackerLegacy, EpipolarGateAndTemporalSecondCamera) {
  // The pair is horizontal: a match must stay on its row. Match 1 is 40 rows off.
  for (const bool keepMono : {true, false}) {
    ImageScene scene;
    scene.parameters.tracker.keepMonoTracks = keepMono;
    scene.parameters.tracker.predictFlowFromOdometry = false;
    // The images count as plain camera images here, unlike in the tests above, where matches pass
    // without regard to their row.
    auto before = std::make_shared<ScriptedImage>(false, true);
    auto now = std::make_shared<ScriptedImage>(false, true);
    auto second = std::make_shared<ScriptedImage>(false, true);
    // Both matches move 20 px to the left; the second also drops 40 rows, far beyond the few
    // pixels the gate tolerates.
    second->offsets = {{-20.0f, 0.0f}, {-20.0f, 40.0f}};
    const auto previousSet = scene.make(before, std::make_shared<ScriptedImage>(false, true), 0);
    const auto set = scene.make(now, second, 1);
    const auto legacy = TrackerLegacy::create(2, scene.parameters);
    std::vector<Feature> previous = {track(1, {{1, 1}}, {300, 200}, {280, 200}),
                                     track(2, {{1, 1}}, {400, 250}, {380, 250})};
    std::vector<Feature> tracks = previous;
    legacy->track(scene.input(set), previousSet, previous, tracks, nullptr);
    EXPECT_EQ(tracks[0].status, (Statuses{{1, 1}}));
    // Status 7 marks the gate's rejection. It stays with the second observation when mono tracks
    // are kept; otherwise it becomes the status of the whole track.
    EXPECT_EQ(tracks[1].status, (keepMono ? Statuses{{1, 7}} : Statuses{{7, 0}}));

    // Same for candidates.
    now->corners = {{100, 100}};
    // Needed because offsets take precedence over shift: the single candidate is at position 0 and
    // would otherwise still get (-20, 0), stay on its row and pass.
    second->offsets.clear();
    second->shift = {-20.0f, 40.0f};
    std::vector<Feature> candidates;
    legacy->createCandidates(scene.input(set), previous, candidates, 12, nullptr);
    ASSERT_EQ(candidates.size(), 1u);
    // Unlike a track, a candidate that loses its second observation ends with status 3 whatever
    // the reason was, so the 7 does not show when mono tracks are off.
    EXPECT_EQ(candidates[0].status, (keepMono ? Statuses{{1, 7}} : Statuses{{3, 0}}));
  }

  // Tracked temporally in the second camera: from the previous second image
  // and its points, with no epipolar gate; the curves can still be recorded.
  ImageScene scene;
  scene.parameters.tracker.trackSecondCameraTemporally = true;
  scene.parameters.tracker.debugEpipolarCurves = 1;
  auto before = std::make_shared<ScriptedImage>(false, true);
  auto beforeSecond = std::make_shared<ScriptedImage>(false, true);
  auto now = std::make_shared<ScriptedImage>(false, true);
  auto second = std::make_shared<ScriptedImage>(false, true);
  const auto previousSet = scene.make(before, beforeSecond, 0);
  const auto set = scene.make(now, second, 1);
  set->visualization = std::make_unique<tracker::TrackerVisualization>();
  const auto legacy = TrackerLegacy::create(2, scene.parameters);
  // The second point lies 40 rows below the first, an offset that failed the gate above, so status
  // {1, 1} below shows that no gate was applied.
  const std::vector<Feature> previous = {track(1, {{1, 1}}, {400, 250}, {380, 290})};
  std::vector<Feature> tracks = previous;
  legacy->track(scene.input(set), previousSet, previous, tracks, set->visualization.get());
  EXPECT_EQ(second->source, beforeSecond.get());
  ASSERT_EQ(second->input.size(), 1u);
  // The input is the track's own second point at 380, not the first camera's new position.
  EXPECT_EQ(second->input[0].x, 380.0f);
  ASSERT_EQ(scene.calls.size(), 2u);
  // Selector 1 with source camera 1: a prediction between frame sets, made for the second camera.
  EXPECT_EQ(scene.calls[1].sourceSelector, 1);
  EXPECT_EQ(scene.calls[1].sourceCamera, 1);
  EXPECT_EQ(tracks[0].status, (Statuses{{1, 1}}));
  // 290 plus the predictor's 2 between sets.
  EXPECT_EQ(tracks[0].point[1].y, 292.0f);
  EXPECT_EQ(set->visualization->epipolarPointsA.size(), 1u);
  EXPECT_EQ(set->visualization->epipolarCurves.size(), 1u);
}

// Corners become unnumbered candidates, first with one image and then with a second image that
// supplies the other observation.
TEST(TrackerLegacy, CandidatesComeFromThePrimaryImage) {
  ImageScene scene;
  auto now = std::make_shared<ScriptedImage>(true);
  now->corners = {{10, 10}, {20, 20}};
  const auto set = scene.make(now, nullptr, 1);
  const auto legacy = TrackerLegacy::create(1, scene.parameters);
  // Statuses 1, 3 and 2: the middle track is lost, so detection has to be told about the first and
  // third alone.
  const std::vector<Feature> previous = {track(1, {{1, 0}}, {5, 5}), track(2, {{3, 0}}, {6, 6}),
                                         track(3, {{2, 0}}, {7, 7})};
  // Filled with old entries on purpose. The result must hold just the two new corners, so the call
  // has to replace the list instead of appending.
  std::vector<Feature> candidates = previous;
  legacy->createCandidates(scene.input(set), previous, candidates, 17, nullptr);
  // Detection stays away from the valid first points.
  EXPECT_EQ(now->detectRadius, 17);
  ASSERT_EQ(now->detectedAround.size(), 2u);
  EXPECT_EQ(now->detectedAround[1].x, 7.0f);
  ASSERT_EQ(candidates.size(), 2u);
  for (const Feature &c : candidates) {
    // An id of -1 says that the candidate is not yet a numbered track.
    EXPECT_EQ(c.id, -1);
    EXPECT_EQ(c.status, (Statuses{{1, 0}}));
    EXPECT_EQ(c.cameraIndex, (Statuses{{0, -1}}));
  }
  EXPECT_EQ(candidates[1].point[0].x, 20.0f);

  // With a second image: its positions from the primary's corners.
  ImageScene stereoScene;
  auto second = std::make_shared<ScriptedImage>(true);
  second->shift = {-15.0f, 0.0f};
  // The first image is reused in a second scene, so its corners are the same and only the second
  // image is new.
  const auto stereoSet = stereoScene.make(now, second, 2);
  const auto stereo = TrackerLegacy::create(2, stereoScene.parameters);
  stereo->createCandidates(stereoScene.input(stereoSet), previous, candidates, 17, nullptr);
  EXPECT_EQ(second->source, now.get());
  // Pre-tracked images get no prediction for the step between cameras either.
  EXPECT_FALSE(second->usedInitialFlow);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].status, (Statuses{{1, 1}}));
  EXPECT_EQ(candidates[0].cameraIndex, (Statuses{{0, 1}}));
  // 10 - 15 = -5. The position lies outside the image and is still accepted, since status and
  // position are taken as the image reports them.
  EXPECT_EQ(candidates[0].point[1].x, -5.0f);
}

// Each block breaks one condition and checks the error. The tracker is created inside the checked
// expression, so every block starts with a fresh one.
TEST(TrackerLegacy, Failures) {
  ImageScene scene;
  auto before = std::make_shared<ScriptedImage>();
  auto now = std::make_shared<ScriptedImage>();
  const auto previousSet = scene.make(before, nullptr, 0);
  const auto set = scene.make(now, nullptr, 1);
  const std::vector<Feature> previous = {track(1, {{1, 0}}, {5, 5}), track(2, {{1, 0}}, {6, 6})};
  std::vector<Feature> tracks = previous;

  // An image that does not answer every point (a caller's front end, say).
  now->shortResult = true;
  EXPECT_EQ(errorOf([&] {
              TrackerLegacy::create(1, scene.parameters)
                  ->track(scene.input(set), previousSet, previous, tracks, nullptr);
            }),
            "Quorvex error: Tracker image returned 1 points and 2 statuses for 2 points.");
  // Undone at once because the image is used again below, where the failures must come from their
  // own cause.
  now->shortResult = false;

  // More cameras than a track has observations.
  EXPECT_THROW(TrackerLegacy::create(3, scene.parameters)
                   ->track(scene.input(set), previousSet, previous, tracks, nullptr),
               std::out_of_range);

  // A second image needs a second frame.
  ImageScene single;
  // Two images but an explicit frame count of 1, which overrides the two that make would derive.
  const auto lonely =
      single.make(std::make_shared<ScriptedImage>(), std::make_shared<ScriptedImage>(), 0, 1);
  std::vector<Feature> candidates;
  EXPECT_THROW(TrackerLegacy::create(2, single.parameters)
                   ->createCandidates(single.input(lonely), {}, candidates, 10, nullptr),
               std::out_of_range);

  // A frame set without its first image.
  const auto empty = scene.make(now, nullptr, 2);
  // Removed after the set is built, so that building sees a normal set and the tracker is the one
  // that meets the missing image.
  empty->images[0].reset();
  EXPECT_EQ(errorOf([&] {
              TrackerLegacy::create(1, scene.parameters)
                  ->createCandidates(scene.input(empty), {}, candidates, 10, nullptr);
            }),
            "Quorvex error: The legacy tracker needs the first tracker image of a frame set.");
}

// A feature drifting with the frame-set index; features 0 and 1 lie one pixel apart.
Feature preTracked(int id, int k) {
  Feature f;
  f.id = id;
  const float x = id == 1 ? 41.0f : 40.0f + 40.0f * static_cast<float>(id % 14);
  f.point[0] = {x + static_cast<float>(k), 40.0f + 45.0f * static_cast<float>(id / 14)};
  f.point[1] = {f.point[0].x - 25.0f, f.point[0].y};
  return f;
}

// Sends 42 caller features through the whole tracker, drops one for a single frame set and brings
// it back, and checks which track ids survive. Ids are compared through positions, as the output
// carries the tracker's own ids.
TEST(TrackerLegacyDriver, PreTrackedStereoImages) {
  ImageScene scene;
  const auto factory = Image::PreTrackedFactory::create(scene.parameters);
  const auto tracker = Tracker::create(scene.parameters);
  // Sends one frame set and returns its tracks. The feature whose id equals missing is left out;
  // -1 leaves out none. Indices must grow from call to call, since k sets both the time and the
  // drift.
  auto frame = [&](int k, int missing) {
    std::vector<Feature> features;
    for (int id = 0; id < 42; ++id) {
      if (id != missing) features.push_back(preTracked(id, k));
    }
    auto images = factory->createStereoImages(640, 480, features, scene.camera, scene.camera,
                                              nullptr, nullptr, scene.extrinsics);
    std::vector<Feature> out;
    tracker->process(scene.input(scene.make(std::move(images.first), std::move(images.second), k)),
                     out);
    return out;
  };
  // The first two sets give no output; tracks are expected from the third one on.
  EXPECT_TRUE(frame(0, -1).empty());
  EXPECT_TRUE(frame(1, -1).empty());
  std::map<int, int> trackOf;  // caller id (from the position) -> track id
  // Exact comparison works because the coordinates are small whole numbers, which float holds
  // exactly, and no two features share a position within a set. Returns -1 when nothing matches.
  auto callerId = [](const Feature &t, int k) {
    for (int id = 0; id < 42; ++id) {
      const Feature f = preTracked(id, k);
      if (f.point[0].x == t.point[0].x && f.point[0].y == t.point[0].y) return id;
    }
    return -1;
  };
  const auto out2 = frame(2, -1);
  // All survive, the two close ones too: caller features are not deduplicated.
  ASSERT_EQ(out2.size(), 42u);
  for (const Feature &t : out2) {
    const int id = callerId(t, 2);
    ASSERT_GE(id, 0);
    // emplace reports false for a repeated key, so with 42 tracks this also proves that each
    // feature has exactly one track.
    EXPECT_TRUE(trackOf.emplace(id, t.id).second);
    EXPECT_EQ(t.status, (Statuses{{1, 1}}));
    EXPECT_EQ(t.cameraIndex, (Statuses{{0, 1}}));
    EXPECT_EQ(t.point[1].x, t.point[0].x - 25.0f);
  }
  const auto out3 = frame(3, 7);
  ASSERT_EQ(out3.size(), 41u);
  for (const Feature &t : out3) {
    const int id = callerId(t, 3);
    EXPECT_NE(id, 7);
    // at() throws for a feature never seen before, so an unmatched position fails the test too.
    EXPECT_EQ(trackOf.at(id), t.id);
  }
  // Feature 7 is back in this set; its result is not checked, as the new track is looked for one
  // set later.
  frame(4, -1);
  const auto out5 = frame(5, -1);
  ASSERT_EQ(out5.size(), 42u);
  for (const Feature &t : out5) {
    if (callerId(t, 5) == 7) {
      EXPECT_EQ(trackOf.count(7), 1u);
      // A feature that was gone for one set must come back under a new id, not continue its old
      // track.
      EXPECT_NE(trackOf.at(7), t.id);
      EXPECT_EQ(t.age, 1u);
    }
  }
}

// Follows real pixels: each set shows the same texture through a window moved by a known step, so
// the true motion of a track is known. Moving the window by (1, 2) moves the content by (-1, -2).
TEST(TrackerLegacyDriver, CameraImagesFollowTheTexture) {
  ImageScene scene;
  scene.predictor = tracker_test::shiftPredictor(-1.0f, -2.0f);
  const auto factory = Image::Factory::create(scene.parameters);
  const auto tracker = Tracker::create(scene.parameters);
  const cv::Mat texture = tracker_test::makeTexture(800, 600, 5);
  // The camera moves by (1, 2) pixels per frame set, as the predictor says.
  std::vector<cv::Mat> windows;
  std::map<int, Feature> previous;
  int followed = 0, accurate = 0;
  for (int k = 0; k < 5; ++k) {
    windows.push_back(tracker_test::window(texture, 40 + k, 30 + 2 * k));
    const auto bitmap = util::Bitmap::createReference(windows.back());
    std::shared_ptr<Image> image = factory->createImage(*bitmap, scene.camera, 0, scene.extrinsics);
    std::vector<Feature> out;
    tracker->process(scene.input(scene.make(image, nullptr, k)), out);
    if (k >= 2) {
      EXPECT_GT(out.size(), 100u);
    }
    for (const Feature &t : out) {
      EXPECT_EQ(t.status, (Statuses{{1, 0}}));
      const auto before = previous.find(t.id);
      // A track seen for the first time has no earlier position to compare with.
      if (before == previous.end()) continue;
      // Deviation from the true motion. A track at x = 100 should move to 99; if it is found at
      // 99.05, dx is 0.05 and it counts as accurate.
      const float dx = t.point[0].x - (before->second.point[0].x - 1.0f);
      const float dy = t.point[0].y - (before->second.point[0].y - 2.0f);
      EXPECT_LT(std::hypot(dx, dy), 1.0f);
      if (std::hypot(dx, dy) < 0.1f) ++accurate;
      ++followed;
    }
    // Holds the last set alone, so comparisons span exactly one step; a track missing for a set is
    // not compared across the gap.
    previous.clear();
    for (const Feature &t : out) previous[t.id] = t;
  }
  // Makes sure the share below rests on many comparisons and cannot pass with hardly any.
  EXPECT_GT(followed, 200);
  // Flow near the border or on weak texture may be off by a fraction of a pixel.
  EXPECT_GT(accurate, followed * 95 / 100) << accurate << " of " << followed;
}

// Detects a grid and follows every point by (1, 2); can answer one point short.
class GridFrontend : public quorvex::Frontend {
 public:
  explicit GridFrontend(const bool &shortAnswer) : shortAnswer_(shortAnswer) {}
  void configure(const std::string &) override {}
  // Returns the same 20 corners on each call, whatever the pixels: five columns and four rows from
  // (60, 60) to (220, 180).
  void detect(int, int, const std::uint8_t *,
              std::vector<quorvex::PixelCoordinates> &corners) override {
    corners.clear();
    for (int i = 0; i < 20; ++i)
      corners.push_back({60.0f + 40.0f * (i % 5), 60.0f + 40.0f * (i / 5)});
  }
  void track(int, int, const std::uint8_t *, const std::uint8_t *,
             const std::vector<quorvex::PixelCoordinates> &previousPoints,
             std::vector<quorvex::PixelCoordinates> &points, std::vector<bool> &tracked,
             bool) override {
    points.clear();
    tracked.clear();
    for (const auto &p : previousPoints) {
      points.push_back({p.x + 1.0f, p.y + 2.0f});
      tracked.push_back(true);
    }
    // Leaves the status list one longer than the point list, as a faulty front end might.
    if (shortAnswer_ && !points.empty()) points.pop_back();
  }

 private:
  // A reference to the caller's flag, so a test can switch the fault on after the front end has
  // been moved into the factory. The flag must outlive the front end.
  const bool &shortAnswer_;
};

TEST(TrackerLegacyDriver, FrontEndImages) {
  ImageScene scene;
  bool shortAnswer = false;
  const auto factory =
      Image::FrontendFactory::create(std::make_unique<GridFrontend>(shortAnswer), scene.parameters);
  const auto tracker = Tracker::create(scene.parameters);
  const cv::Mat texture = tracker_test::makeTexture(640, 480, 8);
  auto frame = [&](int k) {
    // Each set gets its own copy of the texture. The image content never changes, which does not
    // matter, as the front end ignores pixels.
    const auto bitmap = util::Bitmap::createLike(texture);
    texture.copyTo(bitmap->asOpenCvMat());
    std::shared_ptr<Image> image = factory->createImage(*bitmap, scene.camera, 0, scene.extrinsics);
    std::vector<Feature> out;
    tracker->process(scene.input(scene.make(image, nullptr, k)), out);
    return out;
  };
  frame(0);
  EXPECT_TRUE(frame(1).empty());
  const auto out = frame(2);
  ASSERT_EQ(out.size(), 20u);
  std::set<std::pair<float, float>> positions;
  for (const Feature &t : out) {
    EXPECT_EQ(t.status, (Statuses{{1, 0}}));
    positions.emplace(t.point[0].x, t.point[0].y);
  }
  // The first corner (60, 60) after one step of (1, 2); the last one, (220, 180), is at (221,
  // 182). Exact float keys work because all values are whole numbers.
  EXPECT_EQ(positions.count({61.0f, 62.0f}), 1u);
  EXPECT_EQ(positions.count({221.0f, 182.0f}), 1u);

  // A front end that answers one point short is an error, not a read past the end.
  shortAnswer = true;
  // 40 points is twice the 20 corners that one detect call returns, and the count in the message
  // is the one before the point was dropped.
  const std::string error = errorOf([&] { frame(3); });
  EXPECT_EQ(error,
            "Quorvex error: The front end returned 39 points and 40 track statuses for 40 points.");
}

TEST(TrackerLegacyDriver, ColourPlusDepthImages) {
  ImageScene scene;
  // The depth camera sits 5 cm to the right; depth registered to the colour camera.
  scene.extrinsics[1] =
      tracker_test::makeTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.05, 0, 0));
  // The window moves one pixel to the right per set, so the content moves one to the left.
  scene.predictor = tracker_test::shiftPredictor(-1.0f, 0.0f);
  const auto factory = Image::RGBDFactory::create(scene.parameters, scene.extrinsics);
  const auto tracker = Tracker::create(scene.parameters);
  const cv::Mat texture = tracker_test::makeTexture(800, 600, 13);
  // 2 m everywhere, so the depth camera sees every point 400 * 0.05 / 2 = 10 pixels further left.
  const cv::Mat depth(480, 640, CV_16UC1, cv::Scalar(2000));
  const auto depthBitmap = util::Bitmap::createLike(depth);
  depth.copyTo(depthBitmap->asOpenCvMat());
  int stereo = 0;
  for (int k = 0; k < 4; ++k) {
    const cv::Mat window = tracker_test::window(texture, 50 + k, 40);
    const auto colour = util::Bitmap::createLike(window);
    window.copyTo(colour->asOpenCvMat());
    auto images = factory->createImages(scene.camera, *colour, nullptr, *depthBitmap, 0.001,
                                        scene.extrinsics);
    std::vector<Feature> out;
    tracker->process(scene.input(scene.make(std::move(images.first), std::move(images.second), k)),
                     out);
    if (k >= 2) {
      EXPECT_GT(out.size(), 50u);
    }
    for (const Feature &t : out) {
      // Lost tracks have no second observation to compare with.
      if (!isValidStatus(t.status[0])) continue;
      EXPECT_EQ(t.status, (Statuses{{1, 1}}));
      EXPECT_EQ(t.cameraIndex, (Statuses{{0, 1}}));
      // The depth map is read at the whole pixel.
      EXPECT_NEAR(t.point[1].x, std::floor(t.point[0].x) - 10.0f, 0.01f);
      EXPECT_NEAR(t.point[1].y, std::floor(t.point[0].y), 0.01f);
      ++stereo;
    }
  }
  // Guards against a loop above that passes because it had no tracks to check.
  EXPECT_GT(stereo, 100);
}

// Creating the tracker with this setting succeeds; processing is what refuses. The second round
// shows that the error is repeated and not limited to the first set.
TEST(TrackerLegacyDriver, RefusesPartialFrameSets) {
  ImageScene scene;
  scene.parameters.tracker.allowPartialFrameSets = true;
  const auto tracker = Tracker::create(scene.parameters);
  std::vector<Feature> out;
  for (int k = 0; k < 2; ++k) {
    const auto set = scene.make(std::make_shared<ScriptedImage>(), nullptr, k);
    EXPECT_THAT(errorOf([&] { tracker->process(scene.input(set), out); }),
                testing::StartsWith("Quorvex error: x:"));
  }
}

}  // namespace
