// Tracker control over the real trackers: caller-tracked features (exact
// positions, so stillness and track ids are known), stereo images through the
// multi-camera tracker (the extrinsic prediction seeds the stereo flow), and
// ORB key points through the descriptor tracker.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "odometry/tracking/disabled_optical_flow_predictor.hpp"
#include "odometry/tracking/tracker_control.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/test_frames.hpp"
#include "tracker/tracking/debug_api.hpp"
#include "tracker/tracking/tracker_visualization.hpp"
#include "tracker/tracking_scene.hpp"
#include "tracking_test_support.hpp"

namespace {

using odometry::TrackerControl;
using tracker::Feature;
using tracker::FrameSet;

quorvex::MonocularFeature caller(int id, float x, float y) {
  quorvex::MonocularFeature f;
  f.id = id;
  f.point = {x, y};
  return f;
}

// `count` caller features on a grid, all shifted by dx pixels.
std::vector<quorvex::MonocularFeature> grid(int count, float dx) {
  std::vector<quorvex::MonocularFeature> out;
  for (int k = 0; k < count; ++k) {
    out.push_back(caller(k + 1, 100.0f + static_cast<float>(k % 8) * 55.0f + dx,
                         80.0f + static_cast<float>(k / 8) * 60.0f));
  }
  return out;
}

// Frame sets of one camera whose frame carries the caller's features.
struct FeatureScene {
  odometry::Parameters parameters;
  std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
  std::shared_ptr<const tracker::Camera> camera = tracker_test::makePinhole();

  FeatureScene() {
    // Exact positions: no outlier rejection.
    parameters.tracker.useMonoRansac = false;
    parameters.tracker.useStereoPoseRansac = false;
  }

  std::shared_ptr<FrameSet> make(const std::vector<quorvex::MonocularFeature> &features, int index,
                                 double time, double inputTime, bool visualization = false) {
    auto set = std::make_shared<FrameSet>();
    set->resize(1);
    set->reset(time, index, config);
    set->index = index;
    set->inputTime = inputTime;
    tracker::Frame &frame = *set->frames[0];
    frame.camera = camera;
    frame.width = 640;
    frame.height = 480;
    frame.present = true;
    frame.features = features;
    config->buildFrameSet(*set, {0}, {Eigen::Matrix4d::Identity()}, {}, parameters);
    if (visualization) set->visualization = std::make_unique<tracker::TrackerVisualization>();
    return set;
  }
};

class CountingDebugApi : public odometry::DebugAPI {
 public:
  int calls = 0;
  void publishTracks(const std::vector<Feature> &) override { ++calls; }
};

TEST(TrackerControl, StillnessIntervalsAndVisualisation) {
  FeatureScene scene;
  const auto control = TrackerControl::create(scene.parameters);
  const auto noPose = odometry::createDisabledOpticalFlowPredictor();
  TrackerControl::Output output;
  // Left over from an earlier frame: apply starts from a clear output.
  output.tracks.resize(3);
  output.descriptors.descriptorLength = 32;

  // Shifted times step by 0.1 s, input times irregularly.
  const double inputTimes[] = {50.0, 50.1, 50.25, 50.3, 50.4, 50.5, 50.6};
  struct Expected {
    int status;
    bool stationary;
  };
  // Tracks reach the output from the third frame set on; the first output
  // with tracks becomes the reference.
  const Expected expected[] = {{1, false}, {1, false}, {1, false}, {0, false},
                               {0, false}, {0, true},  {2, false}};
  std::shared_ptr<const std::vector<tracker::OverlapRect>> overlaps;
  for (int k = 0; k < 7; ++k) {
    SCOPED_TRACE(k);
    const auto set = scene.make(grid(40, k == 6 ? 30.0f : 0.0f), k, 0.1 * k, inputTimes[k], true);
    control->apply(*noPose, set, TrackerControl::Input(), output);
    EXPECT_EQ(output.visualStationarity, expected[k].status);
    EXPECT_EQ(output.visuallyStationary, expected[k].stationary);
    EXPECT_DOUBLE_EQ(output.frameInterval, k == 0 ? 0.0 : inputTimes[k] - inputTimes[k - 1]);
    EXPECT_EQ(output.tracks.size(), k < 2 ? 0u : 40u);
    EXPECT_TRUE(output.descriptors.entries.empty());
    EXPECT_EQ(output.descriptors.descriptorLength, 0u);
    // The visualisation gets the one overlap list and the tracks.
    ASSERT_TRUE(set->visualization->cameraOverlaps);
    if (overlaps) {
      EXPECT_EQ(set->visualization->cameraOverlaps, overlaps);
    }
    overlaps = set->visualization->cameraOverlaps;
    ASSERT_EQ(set->visualization->tracks.size(), output.tracks.size());
    if (!output.tracks.empty()) {
      EXPECT_EQ(set->visualization->tracks[5].id, output.tracks[5].id);
    }
  }

  // After a reset the next frame set is undecided again.
  control->resetStationarity();
  control->apply(*noPose, scene.make(grid(40, 30.0f), 7, 0.7, 50.7), TrackerControl::Input(),
                 output);
  EXPECT_EQ(output.visualStationarity, 1);
  control->apply(*noPose, scene.make(grid(40, 30.0f), 8, 0.8, 50.8), TrackerControl::Input(),
                 output);
  EXPECT_EQ(output.visualStationarity, 0);
}

TEST(TrackerControl, DiscardedTracksAndTheDebugInterface) {
  FeatureScene scene;
  scene.parameters.tracker.sendTracksToDebugApi = true;
  const auto control = TrackerControl::create(scene.parameters);
  const auto noPose = odometry::createDisabledOpticalFlowPredictor();
  TrackerControl::Output output;

  // Nothing to discard before the tracker exists.
  control->discardTrack(1);
  CountingDebugApi first, second;
  control->setDebugPublisher(&first);
  int k = 0;
  auto step = [&] {
    control->apply(*noPose, scene.make(grid(40, 0), k, 0.1 * k, 0.1 * k), TrackerControl::Input(),
                   output);
    ++k;
  };
  for (int i = 0; i < 3; ++i) step();
  // Handed to the tracker made after it was set.
  EXPECT_GT(first.calls, 0);
  ASSERT_EQ(output.tracks.size(), 40u);
  const int dropped = output.tracks[7].id;
  control->discardTrack(dropped);
  step();
  ASSERT_FALSE(output.tracks.empty());
  for (const Feature &t : output.tracks) EXPECT_NE(t.id, dropped);

  // Replaced on the existing tracker; null disconnects.
  control->setDebugPublisher(&second);
  const int firstCalls = first.calls;
  step();
  EXPECT_EQ(first.calls, firstCalls);
  EXPECT_GT(second.calls, 0);
  control->setDebugPublisher(nullptr);
  const int secondCalls = second.calls;
  step();
  EXPECT_EQ(second.calls, secondCalls);
}

TEST(TrackerControl, PosePairForTheTrackerFromTheCallbacks) {
  // Counts the camera pose queries; tracking is off, so the prediction asks
  // for none.
  struct Callbacks : tracking_test::PoseCallbacks {
    mutable int poseQueries = 0;
    Eigen::Matrix4d latestCameraPose(const Eigen::Matrix4d &m) const override {
      ++poseQueries;
      return PoseCallbacks::latestCameraPose(m);
    }
    Eigen::Matrix4d previousCameraPose(const Eigen::Matrix4d &m) const override {
      ++poseQueries;
      return PoseCallbacks::previousCameraPose(m);
    }
  };
  for (const bool usePoses : {false, true}) {
    FeatureScene scene;
    scene.parameters.tracker.useUprightStereoRansac = usePoses;
    const auto control = TrackerControl::create(scene.parameters);
    Callbacks callbacks;
    callbacks.tracking = false;
    TrackerControl::Output output;
    control->apply(callbacks, scene.make(grid(40, 0), 0, 0.0, 0.0), TrackerControl::Input(),
                   output);
    EXPECT_EQ(callbacks.poseQueries, usePoses ? 2 : 0);

    // A frame set without tracking frames.
    auto empty = std::make_shared<FrameSet>();
    std::shared_ptr<tracker::FrameSetConfig> emptyConfig = tracker::FrameSetConfig::create();
    empty->reset(0.1, 1, emptyConfig);
    emptyConfig->buildFrameSet(*empty, {}, {}, {}, scene.parameters);
    const auto bare = TrackerControl::create(scene.parameters);
    if (usePoses) {
      EXPECT_THROW(bare->apply(callbacks, empty, TrackerControl::Input(), output),
                   std::out_of_range);
    } else {
      bare->apply(callbacks, empty, TrackerControl::Input(), output);
      EXPECT_TRUE(output.tracks.empty());
      EXPECT_EQ(output.visualStationarity, 1);
    }
  }
}

// Two pinhole cameras 0.12 m apart looking at a plane 3 m away: windows of
// one texture, 16 pixels apart (tracker_test's stereo scene).
struct StereoScene {
  odometry::Parameters parameters;
  cv::Mat texture = tracker_test::makeTexture(800, 600, 7);
  std::unique_ptr<tracker_test::SceneBuilder> builder;

  StereoScene() {
    parameters.tracker.debugFlowPredictions = 2;  // record the stereo predictions
    builder = std::make_unique<tracker_test::SceneBuilder>(
        std::vector<std::shared_ptr<const tracker::Camera>>{tracker_test::makePinhole(),
                                                            tracker_test::makePinhole()},
        std::vector<Eigen::Matrix4d>{
            Eigen::Matrix4d::Identity(),
            tracker_test::makeTransform(Eigen::Matrix3d::Identity(), {-0.12, 0.0, 0.0})},
        parameters);
  }

  std::shared_ptr<FrameSet> make(int x, int index, bool secondCamera = true) {
    auto set = builder->make({tracker_test::window(texture, x, 60),
                              secondCamera ? tracker_test::window(texture, x + 16, 60) : cv::Mat()},
                             0.05 * index, index);
    set->inputTime = set->time;
    set->visualization = std::make_unique<tracker::TrackerVisualization>();
    return set;
  }
};

// Stereo tracks found 16 pixels to the left of their first observation,
// after three frame sets tracked with the extrinsic prediction at `depth`.
int stereoMatches(double depth, std::shared_ptr<FrameSet> &last) {
  StereoScene scene;
  scene.parameters.tracker.defaultFeatureDepth = depth;
  const auto control = TrackerControl::create(scene.parameters);
  const auto noPose = odometry::createDisabledOpticalFlowPredictor();
  TrackerControl::Output output;
  for (int k = 0; k < 3; ++k) {
    last = scene.make(60 + 2 * k, k);
    control->apply(*noPose, last, TrackerControl::Input(), output);
  }
  int matches = 0;
  for (const Feature &t : output.tracks) {
    if (t.cameraIndex[1] == 1 && tracker::isValidStatus(t.status[1]) &&
        std::abs(t.point[1].x - (t.point[0].x - 16.0f)) < 0.3f &&
        std::abs(t.point[1].y - t.point[0].y) < 0.3f) {
      ++matches;
    }
  }
  return matches;
}

TEST(TrackerControl, ExtrinsicPredictionSeedsTheStereoFlow) {
  std::shared_ptr<FrameSet> last;
  const int atPlaneDepth = stereoMatches(3.0, last);
  // The camera overlaps of the configuration reached the tracker, and the
  // stereo predictions were recorded.
  ASSERT_FALSE(last->visualization->cameraOverlaps->empty());
  ASSERT_EQ(last->visualization->flowPredictions.size(), 2u);
  EXPECT_GT(last->visualization->flowPredictions[1].size(), 50u);
  EXPECT_GT(atPlaneDepth, 50);
  // Predicted at 0.4 m the flow starts 104 pixels off and finds far fewer.
  EXPECT_LT(stereoMatches(0.4, last), atPlaneDepth / 3);
}

TEST(TrackerControl, PosesAreSkippedForAnAbsentFirstFrame) {
  StereoScene scene;
  scene.parameters.tracker.useUprightStereoRansac = true;
  scene.parameters.tracker.allowPartialFrameSets = true;
  const auto control = TrackerControl::create(scene.parameters);
  tracking_test::PoseCallbacks callbacks;
  callbacks.tracking = false;
  TrackerControl::Output output;
  control->apply(callbacks, scene.make(60, 0), TrackerControl::Input(), output);
  // Only the second camera: no first tracking frame to take poses for.
  auto set = scene.builder->make({cv::Mat(), tracker_test::window(scene.texture, 76, 60)}, 0.05, 1);
  control->apply(callbacks, set, TrackerControl::Input(), output);
  EXPECT_EQ(output.visualStationarity, 1);
}

// A camera gliding sideways past a textured plane 3 m away, 14 pixels per
// frame set (windows of one texture: a pinhole camera translated parallel to
// a plane sees a pure shift). The back end knows the true poses and, for the
// tracks it has been handed, their true points on the plane.
struct MovingSequence {
  static constexpr double PLANE_DEPTH = 3.0;
  static constexpr int STEP = 14;
  static constexpr double FOCAL = 400.0;  // tracker_test::makePinhole

  odometry::Parameters parameters;
  cv::Mat texture = tracker_test::makeTexture(800, 600, 11);
  std::unique_ptr<tracker_test::SceneBuilder> builder;
  tracking_test::PoseCallbacks backEnd;

  MovingSequence() {
    parameters.tracker.debugFlowPredictions = 1;  // record the temporal predictions
    builder = std::make_unique<tracker_test::SceneBuilder>(
        std::vector<std::shared_ptr<const tracker::Camera>>{tracker_test::makePinhole()},
        std::vector<Eigen::Matrix4d>{Eigen::Matrix4d::Identity()}, parameters);
  }

  static Eigen::Matrix4d poseAt(int k) {
    return tracking_test::rigid(Eigen::Matrix3d::Identity(),
                                {STEP * k * PLANE_DEPTH / FOCAL, 0.0, 0.0});
  }

  // Mean distance between where the tracker found the continued tracks and
  // where they were predicted, over frame sets 2 to 5; only tracks whose
  // landmark the back end knew count when `knownOnly`.
  double meanPredictionError(const odometry::OpticalFlowPredictorCallbacks &callbacks,
                             bool knownOnly, int &counted) {
    const auto control = TrackerControl::create(parameters);
    TrackerControl::Output output;
    double sum = 0;
    counted = 0;
    for (int k = 0; k < 6; ++k) {
      backEnd.previousImuToWorld = poseAt(k - 1);
      backEnd.latestImuToWorld = poseAt(k);
      const std::map<int, Eigen::Vector3d> known = backEnd.landmarks;
      auto set = builder->make({tracker_test::window(texture, 20 + STEP * k, 60)}, 0.1 * k, k);
      set->inputTime = set->time;
      set->visualization = std::make_unique<tracker::TrackerVisualization>();
      control->apply(callbacks, set, TrackerControl::Input(), output);
      for (const Feature &t : output.tracks) {
        if (!tracker::isValidStatus(t.status[0])) continue;
        // Its true point on the plane, for the frame sets to come.
        const Eigen::Vector3d ray((t.point[0].x - 320.0) / FOCAL, (t.point[0].y - 240.0) / FOCAL,
                                  1.0);
        backEnd.landmarks[t.id] = poseAt(k).topRightCorner<3, 1>() + ray * PLANE_DEPTH;
        if (k < 2 || (knownOnly && known.count(t.id) == 0)) continue;
        const auto &predictions = set->visualization->flowPredictions.at(0);
        const auto predicted = predictions.find(t.id);
        if (predicted == predictions.end()) continue;
        sum += std::hypot(t.point[0].x - predicted->second.x, t.point[0].y - predicted->second.y);
        ++counted;
      }
    }
    return counted > 0 ? sum / counted : 0.0;
  }
};

TEST(TrackerControl, PredictionFromTruePosesLandsOnTheTrackedPoints) {
  int counted = 0;
  // True poses, features 3 m along their rays (a little short of the plane
  // off the optical axis).
  MovingSequence posed;
  const double withPoses = posed.meanPredictionError(posed.backEnd, false, counted);
  EXPECT_GT(counted, 200);
  EXPECT_LT(withPoses, 1.0);

  // A wrong default depth: the known landmarks still put the tracks right.
  MovingSequence landmarks;
  landmarks.parameters.tracker.defaultFeatureDepth = 1.5;
  EXPECT_LT(landmarks.meanPredictionError(landmarks.backEnd, true, counted), 0.1);
  EXPECT_GT(counted, 100);

  // Without a pose the points are predicted where they were: the tracker
  // finds them a whole step away.
  MovingSequence unposed;
  const auto noPose = odometry::createDisabledOpticalFlowPredictor();
  const double withoutPoses = unposed.meanPredictionError(*noPose, false, counted);
  EXPECT_GT(counted, 50);
  EXPECT_GT(withoutPoses, 10 * withPoses);
  EXPECT_GT(withoutPoses, 10.0);
}

// ORB key points with random descriptors at fixed places.
std::vector<tracker::OrbDescriptorFeature> keyPoints(int count, float dx) {
  std::vector<tracker::OrbDescriptorFeature> out;
  for (int k = 0; k < count; ++k) {
    tracker::OrbDescriptorFeature f;
    f.x = 40.0f + static_cast<float>(k % 10) * 60.0f + dx;
    f.y = 40.0f + static_cast<float>(k / 10) * 90.0f;
    std::mt19937 random(static_cast<std::uint32_t>(k + 1));
    for (auto &byte : f.descriptor) byte = static_cast<std::uint8_t>(random() & 0xff);
    out.push_back(f);
  }
  return out;
}

TEST(TrackerControl, DescriptorFrameSetsGoToTheDescriptorTracker) {
  odometry::Parameters parameters;
  parameters.tracker.useOrbTracking = true;
  parameters.tracker.useMonoRansac = false;
  parameters.tracker.useStereoPoseRansac = false;
  auto config = std::shared_ptr<tracker::FrameSetConfig>(tracker::FrameSetConfig::create());
  const auto camera = tracker_test::makePinhole();
  auto make = [&](int index, float dx) {
    auto set = std::make_shared<FrameSet>();
    set->resize(1);
    set->reset(0.1 * index, index, config);
    set->index = index;
    set->inputTime = set->time;
    tracker::Frame &frame = *set->frames[0];
    frame.camera = camera;
    frame.width = 640;
    frame.height = 480;
    frame.present = true;
    frame.orbFeatures = keyPoints(40, dx);
    config->buildFrameSet(*set, {0}, {Eigen::Matrix4d::Identity()}, {}, parameters);
    set->visualization = std::make_unique<tracker::TrackerVisualization>();
    return set;
  };
  const auto control = TrackerControl::create(parameters);
  const auto noPose = odometry::createDisabledOpticalFlowPredictor();
  TrackerControl::Output output;
  control->apply(*noPose, make(0, 0), TrackerControl::Input(), output);
  ASSERT_EQ(output.tracks.size(), 40u);
  EXPECT_EQ(output.visualStationarity, 1);
  const auto set = make(1, 0.2f);
  control->apply(*noPose, set, TrackerControl::Input(), output);
  ASSERT_EQ(output.tracks.size(), 40u);
  for (const Feature &t : output.tracks) EXPECT_EQ(t.age, 2u);
  // One descriptor entry per track.
  EXPECT_EQ(output.descriptors.entries.size(), 40u);
  EXPECT_EQ(output.descriptors.descriptorLength, 32u);
  EXPECT_EQ(set->visualization->tracks.size(), 40u);
  EXPECT_EQ(output.visualStationarity, 0);

  // The descriptor tracker's own errors come through.
  config->extraListMode = 3;
  const auto other = TrackerControl::create(parameters);
  EXPECT_EQ(quorvex_test::errorOf(
                [&] { other->apply(*noPose, make(2, 0), TrackerControl::Input(), output); }),
            "Quorvex error: Unknown FrameDescriptorKind.");
}

}  // namespace
