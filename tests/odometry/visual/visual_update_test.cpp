#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "odometry/visual/frame_visualization.hpp"
#include "odometry/visual/visual_scene.hpp"

namespace visual_update_test {

using odometry::TrackCounts;
using odometry::VisualUpdate;
using visual_test::RecordingEkf;
using visual_test::Scene;

// A filled scene with a visual update and a filter ready for one call.
struct Fixture {
  explicit Fixture(int entries = 6, bool stereo = true, double step = 0.08)
      : scene(entries, stereo, 30, 3, step) {}

  // Builds store, filter and update after the test changed the parameters.
  void prepare(const Eigen::Vector3d &offset = Eigen::Vector3d::Zero()) {
    store = std::make_unique<odometry::EKFStateIndex>(scene.parameters);
    scene.fillStore(*store);
    ekf = scene.makeEkf(offset);
    update = VisualUpdate::create(scene.parameters);
    candidates = scene.candidates;
  }
  void run(bool updateFrame = true, bool trackingGood = false) {
    counts = TrackCounts();
    update->visualUpdate(*ekf, *store, scene.frames, scene.lastTracks, mapPoints, mapPointIds,
                         pointFeatures, updateFrame, trackingGood, std::nullopt, candidates, counts,
                         visualization.get());
  }
  int trackIndex(int id) const {
    for (size_t i = 0; i < scene.lastTracks.size(); ++i) {
      if (scene.lastTracks[i].id == id) return static_cast<int>(i);
    }
    return -1;
  }
  // Makes the track with this id an EKF landmark at its true position.
  void makeLandmark(int id, const Eigen::Vector3d &error = Eigen::Vector3d::Zero()) {
    const int slot = store->assignTrackSlot(id);
    ASSERT_GE(slot, 0);
    ekf->initializeLandmark(slot, scene.points[static_cast<size_t>(id)] + error);
  }
  double positionError() const { return (ekf->position() - scene.positions[0]).norm(); }

  Scene scene;
  std::unique_ptr<odometry::EKFStateIndex> store;
  std::unique_ptr<RecordingEkf> ekf;
  std::unique_ptr<VisualUpdate> update;
  std::vector<odometry::MapPointRecord> mapPoints;
  std::unordered_map<int32_t, int32_t> mapPointIds;
  std::vector<odometry::PointFeature> pointFeatures;
  std::vector<size_t> candidates;
  TrackCounts counts;
  std::unique_ptr<odometry::FrameVisualization> visualization;
};

bool isSymmetricPsd(const Eigen::MatrixXd &P) {
  if (!P.isApprox(P.transpose(), 1e-12)) return false;
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(P);
  return solver.eigenvalues().minCoeff() > -1e-9 * solver.eigenvalues().maxCoeff();
}

TEST(VisualUpdate, OneFrameShrinksThePositionError) {
  for (const bool stereo : {true, false}) {
    SCOPED_TRACE(stereo ? "stereo" : "mono");
    Fixture f(8, stereo);
    // Every track of the frame, so that the 3 position errors are observed
    // well.
    f.scene.parameters.odometry.maxUpdateTracksPerFrame = 0;
    f.scene.parameters.odometry.maxTriangulatedTracksPerFrame = 0;
    f.prepare(Eigen::Vector3d(0.08, -0.05, 0.04));
    const double before = f.positionError();
    f.run();
    EXPECT_GT(f.counts.usedCount, 20);
    EXPECT_EQ(f.counts.usedTrackIndices.size(), static_cast<size_t>(f.counts.usedCount));
    EXPECT_TRUE(f.counts.rejectedTrackIds.empty());
    EXPECT_LT(f.positionError(), 0.1 * before);
    EXPECT_TRUE(isSymmetricPsd(f.ekf->covariance()));
    // One EKF update per track with only the columns the track touches.
    ASSERT_EQ(f.ekf->updates.size(), static_cast<size_t>(f.counts.usedCount));
    for (const auto &u : f.ekf->updates) {
      EXPECT_LT(u.columns, f.ekf->stateSize());
      EXPECT_NEAR(u.noise, 0.05 / visual_test::kFocal, 1e-15);
    }
    // Point features: the triangulated world points of the camera-0 tracks
    // (triangulated with the displaced current pose).
    EXPECT_EQ(f.pointFeatures.size(), static_cast<size_t>(f.counts.usedCount));
    for (const auto &p : f.pointFeatures) {
      EXPECT_EQ(p.status, 1);
      EXPECT_LT((p.position - f.scene.points[static_cast<size_t>(p.id)]).norm(), 1.0);
    }
    // The applied observations are marked used, so the next frame prefers
    // fresh ones.
    for (size_t i : f.counts.usedTrackIndices) {
      EXPECT_TRUE(f.store->current().observations.at(f.scene.lastTracks[i].id).used);
    }
  }
}

TEST(VisualUpdate, GrossOutlierIsRejectedAndRemembered) {
  Fixture f;
  f.prepare();
  f.visualization = std::make_unique<odometry::FrameVisualization>();
  const int id = f.scene.lastTracks[2].id;
  auto &o = f.store->current().observations.at(id);
  o.views[0].normalized.x() += 0.1;  // 50 pixels
  f.candidates = {2};
  f.run();
  EXPECT_EQ(f.counts.usedCount, 0);
  EXPECT_EQ(f.counts.candidateCount, 1);
  EXPECT_EQ(f.counts.rejectedTrackIds, (std::vector<int32_t>{id}));
  ASSERT_EQ(f.pointFeatures.size(), 1u);
  EXPECT_EQ(f.pointFeatures[0].status, 4);
  ASSERT_EQ(f.ekf->gates.size(), 1u);
  EXPECT_EQ(f.ekf->gates[0].result, 3);
  EXPECT_TRUE(f.ekf->updates.empty());
  ASSERT_EQ(f.visualization->trackUpdates.size(), 1u);
  const auto &record = f.visualization->trackUpdates[0];
  EXPECT_FALSE(record.testPassed);
  EXPECT_TRUE(record.addedToRejected);
  // The measured pixel of the current frame is where the shifted point lies.
  EXPECT_NEAR(record.measuredPixels[0], f.scene.lastTracks[2].point[0].x + 50.0, 1e-3);
  EXPECT_NEAR(record.predictedPixels[0], f.scene.lastTracks[2].point[0].x, 10.0);

  // The next frame skips it without testing.
  f.run();
  EXPECT_EQ(f.counts.candidateCount, 0);
  EXPECT_EQ(f.ekf->gates.size(), 1u);
}

TEST(VisualUpdate, FailedTestsWidenTheGateForTheRestOfTheCall) {
  Fixture f;
  f.scene.parameters.odometry.visualResidualRmsLimit = 1000.0;
  f.scene.parameters.odometry.maxUpdateTracksPerFrame = 0;
  f.scene.parameters.odometry.maxTriangulatedTracksPerFrame = 0;
  f.prepare();
  for (size_t i = 0; i < f.scene.lastTracks.size(); i += 3) {
    f.store->current().observations.at(f.scene.lastTracks[i].id).views[0].normalized.y() += 0.2;
  }
  f.run();
  ASSERT_GE(f.ekf->gates.size(), 4u);
  bool widened = false;
  for (size_t g = 1; g < f.ekf->gates.size(); ++g) {
    const auto &previous = f.ekf->gates[g - 1];
    const double factor = previous.result != 0 ? 1.1 : 1.0;
    EXPECT_NEAR(f.ekf->gates[g].noise, previous.noise * factor, 1e-12 * previous.noise);
    EXPECT_NEAR(f.ekf->gates[g].rmsLimit, previous.rmsLimit * factor, 1e-9);
    widened |= previous.result != 0;
  }
  EXPECT_TRUE(widened);
  EXPECT_NEAR(f.ekf->gates[0].noise, 2.5 / visual_test::kFocal, 1e-15);
  // A new call starts from the configured values again.
  const double first = f.ekf->gates[0].noise;
  f.ekf->gates.clear();
  f.run();
  if (!f.ekf->gates.empty()) {
    EXPECT_NEAR(f.ekf->gates[0].noise, first, 1e-15);
  }
}

TEST(VisualUpdate, LimitsAndCategories) {
  struct Case {
    const char *name;
    int entries;
    int method;
    double minDistance;
    int used;
    int candidateCount;
    int category;  // the category every visited track lands in
  };
  const Case cases[] = {
      // Defaults: at most 5 applied tracks.
      {"five applied", 6, 1, 0.25, 5, 5, 0},
      // Every point too near: 10 triangulations, all status 6.
      {"ten triangulated", 6, 1, 100.0, 0, 10, 3},
      // Three frames are too few for a track without a known point ...
      {"too few frames", 3, 1, 0.25, 0, 0, 1},
      // ... unless the baseline method lifts the rule.
      {"baseline method", 3, 2, 0.25, 5, 5, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.entries);
    f.scene.parameters.odometry.trackSelectionOrder = c.method;
    f.scene.parameters.odometry.minTriangulationDistance = c.minDistance;
    f.scene.parameters.odometry.visualUpdateTrackStatistics = true;
    f.prepare();
    f.run();
    EXPECT_EQ(f.counts.usedCount, c.used);
    EXPECT_EQ(f.counts.candidateCount, c.candidateCount);
    const auto &stats = f.update->statistics();
    EXPECT_GT(stats.totalCounts.at(c.category), 0);
    int sum = 0;
    for (const auto &entry : stats.totalCounts) sum += entry.second;
    EXPECT_EQ(stats.totalCandidates, sum);
    for (const auto &entry : stats.frameCounts) EXPECT_EQ(entry.second, 0);
    if (c.category == 3) {
      // Each failed track is rejected and not tried again in the next call.
      const std::vector<int32_t> first = f.counts.rejectedTrackIds;
      EXPECT_EQ(first.size(), 10u);
      f.run();
      for (int32_t id : f.counts.rejectedTrackIds) {
        EXPECT_EQ(std::count(first.begin(), first.end(), id), 0);
      }
      EXPECT_GT(f.update->statistics().totalCounts.at(2), 0);
    }
  }
}

TEST(VisualUpdate, KnownPointsNeedNoTriangulation) {
  // One stored frame: every track is seen once; only the landmark is used.
  Fixture f(1);
  // Constant weights: a track seen once has no path length to score.
  f.scene.parameters.odometry.trackSelectionOrder = 3;
  f.scene.parameters.odometry.landmarkSlots = 2;
  f.prepare(Eigen::Vector3d(0.05, 0, 0));
  const int id = f.scene.lastTracks[4].id;
  f.makeLandmark(id);
  f.scene.parameters.odometry.visualUpdateTrackStatistics = false;
  f.run();
  EXPECT_EQ(f.counts.usedCount, 1);
  EXPECT_TRUE(f.counts.usedTrackIndices.empty());
  ASSERT_EQ(f.pointFeatures.size(), 1u);
  EXPECT_EQ(f.pointFeatures[0].id, id);
  EXPECT_EQ(f.pointFeatures[0].status, 2);
  // The landmark's columns are part of the update.
  ASSERT_EQ(f.ekf->updates.size(), 1u);
  EXPECT_EQ(f.ekf->updates[0].columns, f.ekf->landmarkIndex(0) + 3);

  // SLAM map points serve as known points with map feedback in mode 3.
  Fixture g(1);
  g.scene.parameters.odometry.trackSelectionOrder = 3;
  g.scene.parameters.slam.fixedMap = true;
  g.scene.parameters.slam.mapUpdateMode = 3;
  g.prepare();
  const int mapped = g.scene.lastTracks[3].id;
  g.mapPoints.push_back({7, mapped, g.scene.points[static_cast<size_t>(mapped)], {}});
  g.mapPointIds[mapped] = 0;
  g.run();
  EXPECT_EQ(g.counts.usedCount, 1);
  ASSERT_EQ(g.pointFeatures.size(), 1u);
  EXPECT_EQ(g.pointFeatures[0].status, 3);
}

TEST(VisualUpdate, SkippedFramesUseOnlyKnownPointsInBatches) {
  Fixture f;
  f.scene.parameters.odometry.landmarkSlots = 3;
  f.prepare();
  for (int i : {1, 5, 9}) f.makeLandmark(f.scene.lastTracks[static_cast<size_t>(i)].id);
  f.run(false);
  EXPECT_EQ(f.counts.usedCount, 3);
  ASSERT_EQ(f.ekf->gates.size(), 3u);
  // Full-width rows stacked into one update after the loop.
  ASSERT_EQ(f.ekf->updates.size(), 1u);
  EXPECT_EQ(f.ekf->updates[0].columns, f.ekf->stateSize());
  const Eigen::Index r0 = f.ekf->gates[0].rows, r1 = f.ekf->gates[1].rows,
                     r2 = f.ekf->gates[2].rows;
  EXPECT_EQ(f.ekf->updates[0].rows, r0 + r1 + r2);

  // A batch that holds the first two tracks is applied before the third.
  Fixture g;
  g.scene.parameters.odometry.landmarkSlots = 3;
  g.scene.parameters.odometry.visualUpdateRowFactor =
      (static_cast<double>(r0 + r1) + 0.2) / f.ekf->stateSize();
  g.prepare();
  for (int i : {1, 5, 9}) g.makeLandmark(g.scene.lastTracks[static_cast<size_t>(i)].id);
  g.run(false);
  ASSERT_EQ(g.ekf->updates.size(), 2u);
  EXPECT_EQ(g.ekf->updates[0].rows, r0 + r1);
  EXPECT_EQ(g.ekf->updates[1].rows, r2);

  // A track longer than the whole batch is applied on its own, after the
  // batch so far.
  Fixture h;
  h.scene.parameters.odometry.landmarkSlots = 3;
  h.scene.parameters.odometry.visualUpdateRowFactor =
      (static_cast<double>(std::min({r0, r1, r2})) - 1.0) / f.ekf->stateSize();
  h.prepare();
  for (int i : {1, 5, 9}) h.makeLandmark(h.scene.lastTracks[static_cast<size_t>(i)].id);
  h.run(false);
  ASSERT_EQ(h.ekf->updates.size(), 3u);
  EXPECT_EQ(h.ekf->updates[0].rows, r0);
  EXPECT_EQ(h.ekf->updates[1].rows, r1);
  EXPECT_EQ(h.ekf->updates[2].rows, r2);
}

TEST(VisualUpdate, MeasurementsBeyondTheChiSquareTableFailTheGate) {
  // 52 stored frames (a trail of 51): a stereo landmark track gives 208 rows.
  Fixture f(52, true, 0.005);
  f.scene.parameters.odometry.landmarkSlots = 1;
  f.prepare();
  // A track seen in both cameras of every stored frame.
  int id = -1;
  for (const auto &t : f.scene.lastTracks) {
    size_t stereoEntries = 0;
    for (size_t e = 0; e < f.store->size(); ++e) {
      const auto &observations = f.store->frame(e).observations;
      const auto it = observations.find(t.id);
      stereoEntries += it != observations.end() && it->second.cameraIndex[1] >= 0;
    }
    if (stereoEntries == 52) id = t.id;
  }
  ASSERT_GE(id, 0);
  f.makeLandmark(id);
  f.candidates = {static_cast<size_t>(f.trackIndex(id))};
  f.run();
  EXPECT_EQ(f.counts.usedCount, 0);
  EXPECT_EQ(f.counts.rejectedTrackIds, (std::vector<int32_t>{id}));
  ASSERT_EQ(f.pointFeatures.size(), 1u);
  EXPECT_EQ(f.pointFeatures[0].status, 4);
  EXPECT_TRUE(f.ekf->gates.empty());
  EXPECT_TRUE(f.ekf->updates.empty());
}

TEST(VisualUpdate, GoodTrackingPromotesANewTrackToALandmark) {
  Fixture f;
  f.scene.parameters.odometry.landmarkSlots = 1;
  f.prepare();
  f.run(true, true);
  EXPECT_EQ(f.counts.usedCount, 5);
  const int32_t id = f.store->trackSlots()[0];
  ASSERT_GE(id, 0);
  EXPECT_LT((f.ekf->landmarkPosition(0) - f.scene.points[static_cast<size_t>(id)]).norm(), 0.1);
  // Four residual updates; the promoted track made none.
  EXPECT_EQ(f.ekf->updates.size(), 4u);
  EXPECT_EQ(std::count_if(f.counts.usedTrackIndices.begin(), f.counts.usedTrackIndices.end(),
                          [&](size_t i) { return f.scene.lastTracks[i].id == id; }),
            1);
}

TEST(VisualUpdate, DistantStereoTracksAreTriangulatedAsMono) {
  for (const bool distant : {false, true}) {
    Fixture f;
    f.scene.parameters.odometry.twoRayTrackMode = true;
    f.prepare();
    // Every point is farther than 1 m from the trail.
    if (distant) f.scene.parameters.odometry.twoRayTrackLimit = 1.0f;
    f.visualization = std::make_unique<odometry::FrameVisualization>();
    f.run();
    int stereoTracks = 0;
    for (const auto &record : f.visualization->trackUpdates) {
      if (record.cameraIndex[1] != 1) continue;
      ++stereoTracks;
      EXPECT_EQ(record.listing, distant ? 2 : 1);
    }
    EXPECT_GT(stereoTracks, 0);
    EXPECT_EQ(f.counts.usedCount, 5);
  }
}

// A mono track used by the update gives its current observation the depth
// of the point it was triangulated to, in the inverse-depth form of the
// current camera (x/z, y/z, 1/z).
TEST(VisualUpdate, UsedMonoTracksGetTheirDepthInTheCurrentObservation) {
  Fixture f(6, false);
  f.scene.parameters.odometry.maxUpdateTracksPerFrame = 0;
  f.prepare();
  f.run();
  ASSERT_GT(f.counts.usedCount, 5);
  for (const size_t i : f.counts.usedTrackIndices) {
    const int32_t id = f.scene.lastTracks[i].id;
    const auto &observation = f.store->current().observations.at(id);
    const Eigen::Vector3d p =
        f.scene.rotations[0] * (f.scene.points[static_cast<size_t>(id)] - f.scene.positions[0]);
    const Eigen::Vector3d expected(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
    EXPECT_LT((observation.stereoPoint - expected).cwiseAbs().maxCoeff(), 1e-3)
        << "track " << id << ": " << observation.stereoPoint.transpose() << " for "
        << expected.transpose();
  }
}

TEST(VisualUpdate, NoFramesIsAnError) {
  Fixture f;
  f.prepare();
  f.scene.frames = {nullptr, nullptr};
  f.candidates.clear();
  try {
    f.run();
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Quorvex error: No frames to compute visual scaling factor.");
  }
}

}  // namespace visual_update_test
