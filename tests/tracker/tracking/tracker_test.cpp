// The tracker driver end to end: synthetic frames with exact shifts for the
// bookkeeping, and the real EuRoC stereo frames for the geometry.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tracker/euroc_stereo.hpp"
#include "tracker/tracking/debug_api.hpp"
#include "tracker/tracking/tracker.hpp"
#include "tracker/tracking/tracker_visualization.hpp"
#include "tracker/tracking_scene.hpp"

namespace tracker_test {

namespace {

using tracker::Feature;
using tracker::OverlapRect;
using tracker::Tracker;
using tracker_test::isValidStatus;

constexpr int DISPARITY = 16;

// Two pinhole cameras, 640 x 480: camera 1 sees what camera 0 sees 16 pixels
// further right. Camera 0 lends its features to camera 1, which detects only
// where camera 0 does not reach.
struct Stereo {
  odometry::Parameters parameters;
  cv::Mat texture = tracker_test::makeTexture(900, 700, 3);
  std::vector<OverlapRect> pairs = {{1, 0, 0.0f, 0.0f, 640.0f, 480.0f},
                                    {0, 1, 0.0f, 0.0f, 640.0f, 480.0f}};
  tracker::FlowPredictor predictor;
  std::unique_ptr<tracker_test::SceneBuilder> builder;
  int cameras;

  explicit Stereo(int cameraCount = 2, float dx = -2.0f, float dy = -1.0f) : cameras(cameraCount) {
    parameters.tracker.cameraOverlapLayout = 1;
    predictor = tracker_test::shiftPredictor(dx, dy, -DISPARITY);
    std::vector<std::shared_ptr<const tracker::Camera>> models;
    std::vector<Eigen::Matrix4d> extrinsics;
    for (int i = 0; i < cameras; ++i) {
      models.push_back(tracker_test::makePinhole());
      extrinsics.push_back(
          tracker_test::makeTransform(Eigen::Matrix3d::Identity(), {-0.12 * i, 0.0, 0.0}));
    }
    builder = std::make_unique<tracker_test::SceneBuilder>(models, extrinsics, parameters);
  }

  // The rig moved by (2, 1) pixels per frame set.
  std::shared_ptr<tracker::FrameSet> frameSet(int index) {
    std::vector<cv::Mat> images;
    for (int i = 0; i < cameras; ++i) {
      images.push_back(tracker_test::window(texture, 60 + 2 * index + DISPARITY * i, 60 + index));
    }
    return builder->make(images, 0.05 * index, index);
  }

  Tracker::Input input(const std::shared_ptr<tracker::FrameSet> &set) const {
    Tracker::Input in;
    in.frameSet = set;
    in.cameraPairs = &pairs;
    in.flowPredictor = &predictor;
    return in;
  }

  std::vector<Feature> run(Tracker &tracker, int index) {
    std::vector<Feature> out;
    tracker.process(input(frameSet(index)), out);
    return out;
  }
};

std::set<int> idsOf(const std::vector<Feature> &tracks) {
  std::set<int> ids;
  for (const Feature &t : tracks) ids.insert(t.id);
  return ids;
}

TEST(Tracker, LifecycleOfTracks) {
  Stereo stereo;
  auto tracker = Tracker::create(stereo.parameters);
  EXPECT_TRUE(stereo.run(*tracker, 0).empty());  // bookkeeping only
  EXPECT_TRUE(stereo.run(*tracker, 1).empty());  // detection only

  const std::vector<Feature> third = stereo.run(*tracker, 2);
  ASSERT_GT(third.size(), 150u);
  EXPECT_LE(third.size(), 200u);
  const std::set<int> thirdIds = idsOf(third);
  EXPECT_EQ(thirdIds.size(), third.size());
  EXPECT_EQ(*thirdIds.begin(), 1);
  EXPECT_LE(*thirdIds.rbegin(), 200);
  size_t stereoTracks = 0;
  for (const Feature &t : third) {
    EXPECT_EQ(t.age, 1u);
    EXPECT_EQ(t.frameIndex, 2);
    EXPECT_TRUE(isValidStatus(t.status[0]));
    EXPECT_EQ(t.cameraIndex[0], 0);
    if (isValidStatus(t.status[1])) {
      ++stereoTracks;
      EXPECT_EQ(t.cameraIndex[1], 1);
      EXPECT_NEAR(t.point[1].x, t.point[0].x - DISPARITY, 0.3);
      EXPECT_NEAR(t.point[1].y, t.point[0].y, 0.3);
    }
  }
  EXPECT_GT(stereoTracks, third.size() * 9 / 10);

  // Tracks carry on with their ids, one frame older; new ones start at age 1.
  const std::map<int, Feature> before = [&] {
    std::map<int, Feature> m;
    for (const Feature &t : third) m[t.id] = t;
    return m;
  }();
  const std::vector<Feature> fourth = stereo.run(*tracker, 3);
  size_t continued = 0;
  for (const Feature &t : fourth) {
    const auto it = before.find(t.id);
    if (it == before.end()) {
      EXPECT_GT(t.id, *thirdIds.rbegin());
      EXPECT_EQ(t.age, 1u);
      continue;
    }
    ++continued;
    EXPECT_EQ(t.age, 2u);
    EXPECT_NEAR(t.point[0].x, it->second.point[0].x - 2.0f, 0.3);
    EXPECT_NEAR(t.point[0].y, it->second.point[0].y - 1.0f, 0.3);
  }
  EXPECT_GT(continued, third.size() * 9 / 10);
}

TEST(Tracker, AgeIsCappedByTheCameraTrail) {
  Stereo stereo;
  stereo.parameters.odometry.cameraTrailLength = 3;
  auto tracker = Tracker::create(stereo.parameters);
  std::vector<Feature> out;
  for (int i = 0; i < 7; ++i) out = stereo.run(*tracker, i);
  uint64_t oldest = 0;
  for (const Feature &t : out) oldest = std::max(oldest, t.age);
  EXPECT_EQ(oldest, 3u);
}

TEST(Tracker, MoreCamerasResetTheDriver) {
  Stereo mono(1);
  mono.pairs.clear();
  Stereo stereo(2);
  auto tracker = Tracker::create(stereo.parameters);
  for (int i = 0; i < 3; ++i) mono.run(*tracker, i);
  // Mono tracks of ids 1 and up exist; dropping one is pending until the reset.
  EXPECT_TRUE(tracker->dropTrack(1));
  EXPECT_TRUE(stereo.run(*tracker, 3).empty());
  EXPECT_TRUE(tracker->dropTrack(1));  // the reset cleared the pending drops
  EXPECT_TRUE(stereo.run(*tracker, 4).empty());
  const std::vector<Feature> out = stereo.run(*tracker, 5);
  ASSERT_FALSE(out.empty());
  // Track ids start again at 1; the drop of 1 went before track 1 existed.
  EXPECT_EQ(*idsOf(out).begin(), 1);
  EXPECT_EQ(out.front().cameraIndex[1], 1);
}

TEST(Tracker, DroppedTracksGoBeforeTheNextFrameSet) {
  Stereo stereo;
  auto tracker = Tracker::create(stereo.parameters);
  std::vector<Feature> out;
  for (int i = 0; i < 3; ++i) out = stereo.run(*tracker, i);
  ASSERT_GT(out.size(), 2u);
  const int a = out[0].id;
  const int b = out[1].id;
  EXPECT_TRUE(tracker->dropTrack(a));
  EXPECT_FALSE(tracker->dropTrack(a));
  EXPECT_TRUE(tracker->dropTrack(b));
  const std::set<int> next = idsOf(stereo.run(*tracker, 3));
  EXPECT_EQ(next.count(a), 0u);
  EXPECT_EQ(next.count(b), 0u);
  EXPECT_GT(next.size(), out.size() / 2);
  EXPECT_TRUE(tracker->dropTrack(a));  // no longer pending
}

// The tracks handed out for frame sets 0 to count - 1, one list after another.
std::vector<Feature> tracksOfFrameSets(Stereo &stereo, Tracker &tracker, int count) {
  std::vector<Feature> all;
  for (int i = 0; i < count; ++i) {
    const std::vector<Feature> out = stereo.run(tracker, i);
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

// Equal ids, cameras, statuses, ages, frame indices and points, in order.
bool sameTracks(const std::vector<Feature> &a, const std::vector<Feature> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Feature &x = a[i];
    const Feature &y = b[i];
    if (x.id != y.id || x.cameraIndex != y.cameraIndex || x.status != y.status || x.age != y.age ||
        x.frameIndex != y.frameIndex) {
      return false;
    }
    for (int k = 0; k < 2; ++k) {
      if (x.point[k].x != y.point[k].x || x.point[k].y != y.point[k].y) return false;
    }
  }
  return true;
}

TEST(Tracker, EqualSeedsAndFramesGiveEqualTracks) {
  const auto runAll = [](int seed) {
    Stereo stereo(3);
    stereo.pairs = {{1, 0, 0.0f, 0.0f, 640.0f, 480.0f},
                    {2, 0, 0.0f, 0.0f, 640.0f, 480.0f},
                    {2, 1, 0.0f, 0.0f, 640.0f, 480.0f},
                    {0, 1, 0.0f, 0.0f, 640.0f, 480.0f},
                    {0, 2, 0.0f, 0.0f, 320.0f, 480.0f}};
    stereo.parameters.odometry.randomSeed = seed;
    auto tracker = Tracker::create(stereo.parameters);
    return tracksOfFrameSets(stereo, *tracker, 5);
  };
  const std::vector<Feature> first = runAll(5);
  ASSERT_GT(first.size(), 300u);
  EXPECT_TRUE(sameTracks(first, runAll(5)));
  EXPECT_FALSE(sameTracks(first, runAll(6)));
}

TEST(Tracker, RefusedFrameSets) {
  odometry::Parameters parameters;
  parameters.tracker.cameraOverlapLayout = 1;
  Stereo stereo;
  const std::vector<OverlapRect> pairs;
  const tracker::FlowPredictor predictor = tracker_test::identityPredictor();
  const auto input = [&](const std::shared_ptr<tracker::FrameSet> &set) {
    Tracker::Input in;
    in.frameSet = set;
    in.cameraPairs = &pairs;
    in.flowPredictor = &predictor;
    return in;
  };
  std::vector<Feature> out;

  // A missing frame, unless partial frame sets are allowed.
  for (const bool allowPartial : {false, true}) {
    parameters.tracker.allowPartialFrameSets = allowPartial;
    tracker_test::SceneBuilder builder({tracker_test::makePinhole(), tracker_test::makePinhole()},
                                       {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()},
                                       parameters);
    const cv::Mat image = tracker_test::window(stereo.texture, 10, 10);
    auto tracker = Tracker::create(parameters);
    tracker->process(input(builder.make({image, image}, 0.0, 0)), out);
    const auto partial = builder.make({image, cv::Mat()}, 0.05, 1);
    const std::string error = quorvex_test::errorOf([&] { tracker->process(input(partial), out); });
    if (allowPartial) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error, "Quorvex error: Missing VIO frame for camera #1 (out of 2).");
    }
  }
  parameters.tracker.allowPartialFrameSets = false;

  // 16-bit images, refused every time.
  {
    tracker_test::SceneBuilder builder({tracker_test::makePinhole()}, {Eigen::Matrix4d::Identity()},
                                       parameters);
    auto tracker = Tracker::create(parameters);
    const cv::Mat deep(480, 640, CV_16UC1, cv::Scalar(1000));
    const auto set = builder.make({deep}, 0.0, 0);
    set->frames[0]->bitmap = util::Bitmap::createZeroed(640, 480, quorvex::ColorFormat::GRAY16);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(quorvex_test::errorOf([&] { tracker->process(input(set), out); }),
                "Quorvex error: Tracker does not support 16 bit images.");
    }
  }

  // A negative track budget.
  parameters.tracker.maxTracks = -1;
  EXPECT_THROW(Tracker::create(parameters), std::length_error);
}

// Counts what the debug interface is handed.
struct CountingDebugApi : odometry::DebugAPI {
  std::vector<std::vector<Feature>> lists;
  void publishTracks(const std::vector<Feature> &tracks) override { lists.push_back(tracks); }
};

TEST(Tracker, CandidatesFillUpToMaxTracksStereoFirst) {
  // Camera 0's left half is matched into camera 1; camera 1 detects too, and
  // its corners stay mono: more candidates than the budget of 30.
  for (const bool keepMono : {true, false}) {
    Stereo stereo;
    stereo.pairs = {{1, 0, 0.0f, 0.0f, 320.0f, 480.0f}};
    stereo.parameters.tracker.maxTracks = 30;
    stereo.parameters.tracker.keepMonoTracks = keepMono;
    stereo.parameters.tracker.sendTracksToDebugApi = true;
    auto tracker = Tracker::create(stereo.parameters);
    CountingDebugApi debug;
    tracker->connectDebugAPI(&debug);
    for (int i = 0; i < 2; ++i) stereo.run(*tracker, i);
    // Tracks, then candidates of the second frame set, ids set on the adopted.
    ASSERT_EQ(debug.lists.size(), 2u);
    const std::vector<Feature> &candidates = debug.lists[1];
    size_t stereoCount = 0, adopted = 0, adoptedMono = 0, monoCount = 0;
    for (const Feature &c : candidates) {
      EXPECT_EQ(c.frameIndex, 1);
      const bool isStereo = isValidStatus(c.status[0]) && isValidStatus(c.status[1]);
      const bool isMono = isValidStatus(c.status[0]) && !isValidStatus(c.status[1]);
      stereoCount += isStereo;
      monoCount += isMono;
      if (c.id < 0) continue;
      ++adopted;
      adoptedMono += isMono;
      EXPECT_TRUE(isStereo || (keepMono && isMono));
    }
    ASSERT_GT(stereoCount, 5u);
    ASSERT_LT(stereoCount, 30u);
    ASSERT_GT(candidates.size(), 30u);
    if (keepMono) {
      EXPECT_EQ(adopted, 30u);
      EXPECT_EQ(adoptedMono, 30u - stereoCount);
    } else {
      EXPECT_EQ(monoCount, 0u);  // a first observation alone is not valid
      EXPECT_EQ(adopted, stereoCount);
    }
    for (int i = 2; i < 6; ++i) EXPECT_LE(stereo.run(*tracker, i).size(), 30u);
  }
}

// Candidates are matched between cameras only as far as the adoption needs
// them, unless the debug interface shows them all: both ways give the same
// tracks, with and without mono tracks, with the budget reached or not.
TEST(Tracker, CandidatesMatchedOnlyAsNeededGiveTheSameTracks) {
  for (const bool keepMono : {true, false}) {
    for (const int maxTracks : {30, 200}) {
      SCOPED_TRACE(testing::Message() << "keepMono " << keepMono << ", maxTracks " << maxTracks);
      const auto runAll = [&](bool showCandidates) {
        Stereo stereo;
        stereo.pairs = {{1, 0, 0.0f, 0.0f, 320.0f, 480.0f}};
        stereo.parameters.tracker.maxTracks = maxTracks;
        stereo.parameters.tracker.keepMonoTracks = keepMono;
        stereo.parameters.tracker.sendTracksToDebugApi = showCandidates;
        auto tracker = Tracker::create(stereo.parameters);
        CountingDebugApi debug;
        tracker->connectDebugAPI(&debug);
        return tracksOfFrameSets(stereo, *tracker, 6);
      };
      const std::vector<Feature> lazy = runAll(false);
      ASSERT_GT(lazy.size(), 60u);
      EXPECT_TRUE(sameTracks(lazy, runAll(true)));
    }
  }
}

TEST(Tracker, VisualisationRecordAndDebugInterface) {
  Stereo stereo;
  stereo.parameters.tracker.trackStatistics = true;
  stereo.parameters.tracker.debugFlowPredictions = 1;
  stereo.parameters.tracker.sendTracksToDebugApi = true;
  auto tracker = Tracker::create(stereo.parameters);
  CountingDebugApi debug;
  tracker->connectDebugAPI(&debug);
  std::vector<Feature> out;
  for (int i = 0; i < 4; ++i) {
    auto set = stereo.frameSet(i);
    set->visualization = std::make_unique<tracker::TrackerVisualization>();
    tracker->process(stereo.input(set), out);
    const tracker::TrackerVisualization &vis = *set->visualization;
    if (i == 0) {
      EXPECT_EQ(vis.trackStatistics, nullptr);
      continue;
    }
    ASSERT_NE(vis.trackStatistics, nullptr);
    EXPECT_EQ(vis.trackStatistics->totalByStart.cols(), 15);
    EXPECT_EQ(vis.trackStatistics->totalByStart.rows(), 11);
    EXPECT_EQ(vis.flowPredictions.size(), 2u);
    if (i >= 2) {
      // Temporal predictions of camera 0 (the debugged kind), by track id.
      EXPECT_EQ(vis.flowPredictions[0].size(), vis.previousTracks.size());
      EXPECT_GE(vis.currentTracks.size(), out.size());
    }
  }
  // Tracks, then candidates, for each tracked frame set.
  ASSERT_EQ(debug.lists.size(), 6u);
  EXPECT_EQ(debug.lists[0].size(), 0u);
  EXPECT_GT(debug.lists[1].size(), 150u);
  EXPECT_GT(debug.lists[2].size(), 150u);
}

// The real EuRoC stereo rig, standing still.
TEST(Tracker, RealStereoFramesGiveEpipolarStillTracks) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const euroc_test::EurocCamera cams[2] = {euroc_test::readCamera(dir, 0),
                                           euroc_test::readCamera(dir, 1)};
  odometry::Parameters parameters;
  std::vector<std::shared_ptr<const tracker::Camera>> models;
  for (const auto &cam : cams) {
    models.push_back(tracker::Camera::create(cam.definition, cam.width, cam.height));
  }
  tracker_test::SceneBuilder builder(models, {cams[0].imuToCamera, cams[1].imuToCamera},
                                     parameters);
  std::vector<std::shared_ptr<tracker::FrameSet>> sets;
  for (int i = 0; i < 10; ++i) {
    sets.push_back(builder.make(
        {euroc_test::readImage(dir, 0, i), euroc_test::readImage(dir, 1, i)}, 0.05 * i, i));
  }
  const std::vector<OverlapRect> pairs = tracker_test::cameraPairsOf(*sets[0]);
  ASSERT_FALSE(pairs.empty());
  const tracker::FlowPredictor predictor = tracker_test::stillRigPredictor(3.0);
  auto tracker = Tracker::create(parameters);

  // Camera 0 to camera 1 coordinates, and the essential matrix of the pair.
  const Eigen::Matrix4d zeroToOne = cams[1].imuToCamera * cams[0].imuToCamera.inverse();
  const Eigen::Matrix3d R = zeroToOne.topLeftCorner<3, 3>();
  const Eigen::Vector3d t = zeroToOne.topRightCorner<3, 1>();
  Eigen::Matrix3d tx;
  tx << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
  const Eigen::Matrix3d essential = tx * R;
  const double focal = models[1]->meanFocalLength();

  std::map<int, Feature::Point> firstSeen;
  double largestMove = 0.0;
  std::vector<double> epipolarErrors;
  for (int i = 0; i < 10; ++i) {
    Tracker::Input input;
    input.frameSet = sets[i];
    input.cameraPairs = &pairs;
    input.flowPredictor = &predictor;
    std::vector<Feature> out;
    tracker->process(input, out);
    if (i < 2) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    size_t stereoTracks = 0;
    for (const Feature &f : out) {
      const auto seen = firstSeen.emplace(f.id, f.point[0]).first->second;
      largestMove =
          std::max(largestMove,
                   static_cast<double>(std::hypot(f.point[0].x - seen.x, f.point[0].y - seen.y)));
      if (!isValidStatus(f.status[1])) continue;
      ++stereoTracks;
      ASSERT_EQ(f.cameraIndex[0], 0);
      ASSERT_EQ(f.cameraIndex[1], 1);
      Eigen::Vector3d ray0, ray1;
      ASSERT_TRUE(models[0]->pixelToRay(Eigen::Vector2d(f.point[0].x, f.point[0].y), ray0));
      ASSERT_TRUE(models[1]->pixelToRay(Eigen::Vector2d(f.point[1].x, f.point[1].y), ray1));
      // Distance of the camera-1 ray from the epipolar plane, in pixels.
      const Eigen::Vector3d line = essential * (ray0 / ray0.z());
      const Eigen::Vector3d x1 = ray1 / ray1.z();
      epipolarErrors.push_back(std::abs(x1.dot(line)) / line.head<2>().norm() * focal);
    }
    EXPECT_GT(stereoTracks, 30u) << "frame set " << i;
  }
  ASSERT_FALSE(epipolarErrors.empty());
  std::sort(epipolarErrors.begin(), epipolarErrors.end());
  // Most matches lie on their epipolar curves; flow that slides along an
  // edge is kept up to the tracker's own gate of 5 pixels at 720 lines,
  // 3.3 pixels here (measured on the curve, so allow for the difference).
  EXPECT_LT(epipolarErrors[epipolarErrors.size() / 2], 0.5);
  EXPECT_LT(epipolarErrors[epipolarErrors.size() * 6 / 10], 1.0);
  EXPECT_LT(epipolarErrors.back(), 5.0 * 480 / 720 + 0.5);
  // The rig stands still.
  EXPECT_LT(largestMove, 1.0);
}

}  // namespace

}  // namespace tracker_test
