// End to end: the synthetic sequence recorded through the engine's recorder,
// replayed through quorvex::Replay and judged against its ground truth.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "synthetic/evaluation.hpp"
#include "synthetic/replay_run.hpp"

namespace replay_end_to_end_test {
namespace {

TEST(ReplayEndToEnd, GeneratedRecordingReplaysDeterministically) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string folder = quorvex_test::makeTempDir("quorvex-replay-e2e") + "/sample";
  ASSERT_TRUE(synthetic::ensureSampleRecording(folder, synthetic::sampleSequenceConfig(6.0)));
  // A finished recording is not made again.
  EXPECT_FALSE(synthetic::ensureSampleRecording(folder, synthetic::sampleSequenceConfig(6.0)));

  const synthetic::ReplayRun first = synthetic::replayRecording(folder, {});
  EXPECT_EQ(first.frames, 120u);
  EXPECT_EQ(first.outputs, first.frames);
  ASSERT_GT(first.truth.size(), 1000u);
  const synthetic::AbsoluteError ate = synthetic::absoluteTrajectoryError(
      first.estimate, first.truth, synthetic::Alignment::POSITION_YAW);
  std::printf("replay ATE %.4f m over %zu poses\n", ate.translation.rms, ate.translation.count);
  EXPECT_LT(ate.translation.rms, 0.05);

  const synthetic::ReplayRun second = synthetic::replayRecording(folder, {});
  EXPECT_EQ(second.outputJson, first.outputJson);

  synthetic::ReplayRunOptions dry;
  dry.feedEngine = false;
  const synthetic::ReplayRun dryRun = synthetic::replayRecording(folder, dry);
  EXPECT_EQ(dryRun.frames, 120u);
  EXPECT_EQ(dryRun.outputs, 0u);
}

}  // namespace
}  // namespace replay_end_to_end_test
