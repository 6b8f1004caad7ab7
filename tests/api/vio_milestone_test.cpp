// End to end: a Vio built from the synthetic sequence's calibration and
// configuration, fed its IMU samples and stereo frames, judged by the
// trajectory error of its outputs.
#include <gtest/gtest.h>
#include <cstdio>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api/internal_api.hpp"
#include "api/sequence_feed.hpp"
#include "quorvex/vio.hpp"
#include "synthetic/sequence.hpp"
#include "synthetic/sequence_writer.hpp"
#include "tools/common/evaluation.hpp"

#include "support/test_support.hpp"

namespace vio_milestone_test {
namespace {

std::string readText(const std::string &path) {
  std::ifstream stream(path);
  std::stringstream text;
  text << stream.rdbuf();
  return text.str();
}

struct MilestoneRun {
  tools::PoseList poses;
  std::vector<std::string> json;
};

// Feeds the sequence; with `polling` the outputs are polled after each frame.
MilestoneRun runSequence(const synthetic::Sequence &sequence, const std::string &calibration,
                         const std::string &yaml, bool polling) {
  MilestoneRun run;
  std::mutex mutex;
  auto vio = quorvex::Vio::builder()
                 .setCalibrationJSON(calibration)
                 .setConfigurationYAML(yaml + (polling ? "outputPolling: true\n" : ""))
                 .build();
  auto take = [&](const std::shared_ptr<const quorvex::VioOutput> &output) {
    std::lock_guard<std::mutex> lock(mutex);
    run.poses.push_back(tools::fromPose(output->pose));
    run.json.push_back(output->asJson());
  };
  if (!polling) vio->setOutputCallback(take);
  auto *poller = dynamic_cast<api::PollingAPI *>(vio.get());
  api_test::feedSequence(*vio, sequence, [&](const api_test::GiveInput &give) {
    give();
    while (polling && poller && poller->hasOutput()) {
      auto output = poller->getOutput();
      if (output) take(output);
    }
    return true;
  });
  vio.reset();
  return run;
}

TEST(VioMilestone, SyntheticSequenceEndToEnd) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  synthetic::SequenceConfig config;
  config.duration = 10.0;
  auto sequence = synthetic::Sequence::create(config);
  const std::string folder = quorvex_test::makeTempDir("vio-milestone");
  synthetic::writeSequenceFolder(*sequence, folder);
  const std::string calibration = readText(folder + "/calibration.json");
  const std::string yaml = "vioThread: false\noutputThreads: false\n";

  const MilestoneRun callback = runSequence(*sequence, calibration, yaml, false);
  ASSERT_GT(callback.poses.size(), 50u);
  const tools::AbsoluteError ate = tools::absoluteTrajectoryError(
      callback.poses, sequence->truePoses(), tools::Alignment::POSITION_YAW);
  // Measured 0.0019 m; 1.5 times that, rounded up to the next centimetre.
  EXPECT_LT(ate.translation.rms, 0.01);
  std::printf("ATE %.4f m\n", ate.translation.rms);

  // Without the "vio" thread the run is deterministic, and polling agrees.
  EXPECT_EQ(runSequence(*sequence, calibration, yaml, false).json, callback.json);
  EXPECT_EQ(runSequence(*sequence, calibration, yaml, true).json, callback.json);
}

}  // namespace
}  // namespace vio_milestone_test
