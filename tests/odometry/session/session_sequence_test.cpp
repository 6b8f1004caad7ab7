// The EKF session end to end: the rendered stereo sequence along the EuRoC
// V1 motion, fed sample by sample through the synchronisers with default
// parameters, must initialise, track, and stay close to the truth.
#include <gtest/gtest.h>

#include <cstdio>

#include "odometry/back_end.hpp"
#include "odometry/ekf.hpp"
#include "odometry/output/output.hpp"
#include "odometry/session/ekf_session.hpp"
#include "session_driver.hpp"
#include "support/test_support.hpp"

namespace session_sequence_test {
namespace {

synthetic::SequenceConfig stereoConfig(double duration) {
  synthetic::SequenceConfig config;
  config.dataDir = quorvex_test::dataDir();
  config.duration = duration;
  return config;
}

struct SequenceRun {
  std::vector<session_driver::OutputRecord> outputs;
  std::string status;
  bool needsInitialPose = true;
  int trailMismatches = 0;
};

SequenceRun runSequence(const synthetic::Sequence &sequence) {
  odometry::Parameters parameters;
  session_driver::Driver driver(sequence, parameters,
                                odometry::EkfBackEnd::create(parameters, nullptr, nullptr));
  // The filter's trail and the state index move in step: one stamped trail
  // pose per stored frame besides the working one.
  int mismatches = 0;
  driver.setHook([&](odometry::SyncedSample &, bool before) {
    if (before) return;
    const auto &session = dynamic_cast<const odometry::Session &>(driver.backEnd());
    if (!driver.backEnd().needsInitialPose() &&
        static_cast<size_t>(session.ekf().storedPoseCount()) != session.trackStore().size()) {
      ++mismatches;
    }
  });
  driver.run();
  SequenceRun run;
  run.trailMismatches = mismatches;
  run.outputs = driver.outputs();
  run.status = driver.backEnd().statusString();
  run.needsInitialPose = driver.backEnd().needsInitialPose();
  return run;
}

TEST(EkfSessionSequence, TracksTheRenderedStereoSequence) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-motion");
  const auto sequence = synthetic::Sequence::create(stereoConfig(20.0));
  const SequenceRun run = runSequence(*sequence);

  ASSERT_GT(run.outputs.size(), 350u);
  // The initialiser started the filter (from gravity: no absolute heading,
  // so the session does not count as globally initialised).
  EXPECT_FALSE(run.needsInitialPose) << run.status;
  // Public TRACKING for the second half of the run.
  for (size_t i = run.outputs.size() / 2; i < run.outputs.size(); ++i) {
    EXPECT_EQ(odometry::toApiTrackingStatus(run.outputs[i].trackingState),
              quorvex::TrackingStatus::TRACKING)
        << "output " << i;
  }
  EXPECT_EQ(run.outputs.back().poseTrailSize, 20u);
  EXPECT_EQ(run.trailMismatches, 0);

  const tools::PoseList estimate = session_driver::poseList(run.outputs);
  const tools::AbsoluteError ate =
      tools::absoluteTrajectoryError(estimate, sequence->truePoses(), tools::Alignment::SE3);
  const std::vector<tools::RelativeError> rpe =
      tools::relativePoseError(estimate, sequence->truePoses(), {1.0, 5.0});
  std::printf(
      "ATE (SE3) rms %.4f m, max %.4f m, rotation rms %.3f deg; RPE 1 m %.2f %%, 5 m %.2f %%\n",
      ate.translation.rms, ate.translation.max, ate.rotation.rms, rpe[0].translationPercent.rms,
      rpe[1].translationPercent.rms);
  EXPECT_EQ(ate.unmatched, 0u);
  // Measured 0.0062 m: the bound is 1.5 times that, rounded up to the centimetre.
  EXPECT_LT(ate.translation.rms, 0.01);
}

TEST(EkfSessionSequence, TwoRunsGiveTheSameTrajectory) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-motion");
  const auto sequence = synthetic::Sequence::create(stereoConfig(4.0));
  const SequenceRun a = runSequence(*sequence), b = runSequence(*sequence);
  ASSERT_EQ(a.outputs.size(), b.outputs.size());
  ASSERT_GT(a.outputs.size(), 60u);
  for (size_t i = 0; i < a.outputs.size(); ++i) {
    EXPECT_EQ(a.outputs[i].time, b.outputs[i].time) << i;
    EXPECT_EQ(a.outputs[i].position, b.outputs[i].position) << i;
    EXPECT_EQ(a.outputs[i].orientation, b.outputs[i].orientation) << i;
    EXPECT_EQ(a.outputs[i].trackingState, b.outputs[i].trackingState) << i;
  }
}

}  // namespace
}  // namespace session_sequence_test
