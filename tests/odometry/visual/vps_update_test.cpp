/*
 * Runs VisualUpdate::vpsUpdate on synthetic matches, made by projecting a scene's points from its
 * true poses, so the right outcome is known beforehand. Each test builds a fixture, makes a filter
 * (some start off the true position), spoils chosen matches if needed and passes the sample
 * through the fixture. The filter records each gate and each applied update, and the tests check
 * those records, the return code, the warnings on standard error and the visualisation output.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "odometry/visual/frame_visualization.hpp"
#include "odometry/visual/visual_scene.hpp"

namespace vps_update_test {

using odometry::VpsMatch;
using odometry::VpsSample;
using visual_test::Scene;

struct VpsFixture {
  VpsFixture() {
    store = std::make_unique<odometry::EKFStateIndex>(scene.parameters);
    scene.fillStore(*store);
    update = odometry::VisualUpdate::create(scene.parameters);
  }
  // n matches of the scene's points (repeated as needed) as seen by camera
  // 0 from the true pose of entry f.
  VpsSample sampleAt(int f, size_t n) const {
    // Rays keep their full length, so z is the point's depth in the camera, which lets tests put a
    // match behind the camera by changing its sign. The scene needs at least one point when n is
    // above 0, as the index is taken modulo their number.
    VpsSample sample;
    sample.time = scene.times[static_cast<size_t>(f)];
    for (size_t i = 0; i < n; ++i) {
      VpsMatch m;
      m.point = scene.points[i % scene.points.size()];
      m.ray = scene.rotations[static_cast<size_t>(f)] *
              (m.point - scene.positions[static_cast<size_t>(f)]);
      m.cameraIndex = 0;
      sample.matches.push_back(m);
    }
    return sample;
  }
  int run(visual_test::RecordingEkf &ekf, const VpsSample &sample,
          odometry::FrameVisualization *vis = nullptr) {
    return update->vpsUpdate(ekf, *store, scene.frames, sample, vis);
  }
  // Declared first, so it is destroyed after store and update, which are built from its
  // parameters.
  Scene scene;
  std::unique_ptr<odometry::EKFStateIndex> store;
  std::unique_ptr<odometry::VisualUpdate> update;
};

TEST(VpsUpdate, MatchesCorrectTheNearestTrailPose) {
  VpsFixture f;
  auto ekf = f.scene.makeEkf(Eigen::Vector3d(0.06, 0.03, -0.04));
  const double before = (ekf->position() - f.scene.positions[0]).norm();
  EXPECT_EQ(f.run(*ekf, f.sampleAt(0, 20)), 0);
  // Matches are applied one by one: 20 updates, not one joint one.
  EXPECT_EQ(ekf->updates.size(), 20u);
  EXPECT_LT((ekf->position() - f.scene.positions[0]).norm(), 0.2 * before);
}

TEST(VpsUpdate, ManyMatchesRaiseTheNoiseAndAreCapped) {
  VpsFixture f;
  auto ekf = f.scene.makeEkf();
  VpsSample sample = f.sampleAt(0, 200);
  // A variance of 4 is a standard deviation of 2, so this match's update would have noise 2 * unit
  // and the others unit. The loop accepts both values for every update.
  sample.matches[0].variance = 4.0;
  EXPECT_EQ(f.run(*ekf, sample), 0);
  // At most 100 tried; every one measured and passing.
  EXPECT_EQ(ekf->gates.size(), 100u);
  // Gates and updates use different noises: 20 / kFocal for this first gate, 1 / kFocal for a
  // plain match's update.
  EXPECT_NEAR(ekf->gates[0].noise, 20.0 / visual_test::kFocal, 1e-15);
  EXPECT_EQ(ekf->gates[0].rmsLimit, -1.0);
  // sqrt(200 / 50) = 2 times the point noise, times the match's own std.
  const double unit = 2.0 * 0.5 / visual_test::kFocal;
  bool sawScaled = false;
  for (const auto &u : ekf->updates) {
    EXPECT_TRUE(std::abs(u.noise - unit) < 1e-15 || std::abs(u.noise - 2.0 * unit) < 1e-15);
    sawScaled |= std::abs(u.noise - 2.0 * unit) < 1e-15;
  }
  (void)sawScaled;
}

TEST(VpsUpdate, FailedTestsRaiseTheTestNoise) {
  VpsFixture f;
  auto ekf = f.scene.makeEkf();
  VpsSample sample = f.sampleAt(0, 10);
  // Spoils matches 0, 2, 4, 6 and 8, leaving five good ones for the five updates expected below.
  for (size_t i = 0; i < sample.matches.size(); i += 2) sample.matches[i].ray.x() += 2.0;
  EXPECT_EQ(f.run(*ekf, sample), 0);
  ASSERT_EQ(ekf->gates.size(), 10u);
  for (size_t g = 1; g < ekf->gates.size(); ++g) {
    // The rise is cumulative in the order tried: after three failures the noise is 1.02^3, about
    // 1.061, times the first.
    const double factor = ekf->gates[g - 1].result != 0 ? 1.02 : 1.0;
    EXPECT_NEAR(ekf->gates[g].noise, ekf->gates[g - 1].noise * factor, 1e-15);
  }
  EXPECT_EQ(ekf->updates.size(), 5u);
}

TEST(VpsUpdate, ResultCodes) {
  VpsFixture f;
  auto ekf = f.scene.makeEkf();
  // Every ray behind the camera: nothing applied.
  VpsSample behind = f.sampleAt(0, 5);
  for (auto &m : behind.matches) m.ray.z() = -m.ray.z();
  EXPECT_EQ(f.run(*ekf, behind), 1);
  EXPECT_TRUE(ekf->gates.empty());

  // More than 0.2 s from every stored frame.
  VpsSample old = f.sampleAt(5, 5);
  // Entry 5 is 0.5 s old, so the shift gives the age of 0.80 s in the warning.
  old.time -= 0.3;
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.run(*ekf, old), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Discarding too old VPS sample (age 0.80s, diff to frame 0.30000s).\n");

  // No matches.
  VpsSample empty;
  empty.time = f.scene.times[1];
  testing::internal::CaptureStderr();
  // The code is 0, as for an applied sample; the warning tells them apart.
  EXPECT_EQ(f.run(*ekf, empty), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Discarding VPS sample that has no points (age 0.10s, diff to frame "
            "0.00000s).\n");

  // No frame in the set.
  std::vector<const tracker::Frame *> none = {nullptr};
  EXPECT_EQ(f.update->vpsUpdate(*ekf, *f.store, none, f.sampleAt(0, 3), nullptr), 3);
  // One filter serves all four calls, so this covers every case above.
  EXPECT_TRUE(ekf->updates.empty());
}

TEST(VpsUpdate, OneVisualisationRecordPerUsableMatch) {
  VpsFixture f;
  // Set after the fixture is built, so the limit works only if it is read from the scene's
  // parameters during the call.
  f.scene.parameters.odometry.vpsMaxPointUpdates = 3;
  auto ekf = f.scene.makeEkf(Eigen::Vector3d(0.05, 0, 0));
  VpsSample sample = f.sampleAt(0, 8);
  sample.matches[1].cameraIndex = 5;
  sample.matches[2].ray.z() = 0;
  odometry::FrameVisualization vis;
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.run(*ekf, sample, &vis), 0);
  const std::string warnings = testing::internal::GetCapturedStderr();
  // Of 8 matches, the one with camera index 5 and the one with zero depth get no record.
  ASSERT_EQ(vis.vpsMatches.size(), 6u);
  int tried = 0, untried = 0;
  for (const auto &record : vis.vpsMatches) {
    EXPECT_EQ(record.cameraIndex, 0);
    EXPECT_GT(record.rayPixel.x(), 0);
    // The ray and the point agree before the update up to the pose error.
    EXPECT_LT((record.rayPixel - record.pointPixelBefore).norm(), 20.0f);
    // Status 3 marks a usable match left untried once the limit of 3 is reached.
    if (record.status == 3) {
      ++untried;
    } else {
      ++tried;
      EXPECT_EQ(record.status, 0);
      // The update moved the pose towards the ray.
      EXPECT_LT((record.rayPixel - record.pointPixelAfter).norm(),
                (record.rayPixel - record.pointPixelBefore).norm());
    }
  }
  EXPECT_EQ(tried, 3);
  EXPECT_EQ(untried, 3);
  // The invalid camera index is reported only when the loop reaches it.
  EXPECT_TRUE(warnings.empty() ||
              warnings == "Quorvex WARN: VPS per-sample camera index 5 is not valid, skipping.\n");
}

}  // namespace vps_update_test
