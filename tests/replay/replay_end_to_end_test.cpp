// End to end: the synthetic sequence recorded through the engine's recorder,
// replayed through quorvex::Replay and judged against its ground truth.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "replay/replay_folder.hpp"
#include "support/test_support.hpp"
#include "synthetic/sample.hpp"
#include "tools/common/evaluation.hpp"
#include "tools/common/replay_run.hpp"

namespace replay_end_to_end_test {
namespace {

// Usage errors end with status 2 and a message before anything is replayed.
TEST(ReplayEndToEnd, MainCommandRefusesMisusedDuration) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--duration", "0"},
       "--duration must be at least 1 second (a shorter sample gives too few outputs to judge), "
       "got `0`\n"},
      {{"--duration", "nan"}, "--duration needs a number of seconds, got `nan`\n"},
      {{"--recording", "/no/such/recording", "--duration", "5"},
       "--duration applies to the sample only, not to --recording\n"},
  };
  for (const Case &c : cases) {
    std::ostringstream out, err;
    bool sampleMade = false;
    const auto makeSample = [&sampleMade](const std::string &, double) {
      sampleMade = true;
      return false;
    };
    EXPECT_EQ(tools::runReplayTool(c.args, out, err, makeSample), 2) << c.args.at(1);
    EXPECT_EQ(err.str(), c.message);
    EXPECT_FALSE(sampleMade);
  }
}

TEST(ReplayEndToEnd, GeneratedRecordingReplaysDeterministically) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string folder = quorvex_test::makeTempDir("quorvex-replay-e2e") + "/sample";
  ASSERT_TRUE(synthetic::ensureSampleRecording(folder, synthetic::sampleSequenceConfig(4.0)));
  // A finished recording is not made again.
  EXPECT_FALSE(synthetic::ensureSampleRecording(folder, synthetic::sampleSequenceConfig(4.0)));

  // The main command on it writes its files into the folder it is given.
  const std::string output = quorvex_test::makeTempDir("quorvex-replay-e2e-output");
  std::ostringstream out, err;
  ASSERT_EQ(tools::runReplayTool({"--recording", folder, "--output", output}, out, err,
                                 synthetic::ensureSample),
            0)
      << err.str();
  EXPECT_NE(out.str().find("frames per second"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("ATE (4dof alignment)"), std::string::npos) << out.str();
  const nlohmann::json summary = nlohmann::json::parse(std::ifstream(output + "/summary.json"));
  EXPECT_EQ(summary["frames"], 81);
  const tools::PoseList estimate = tools::readPoseFile(output + "/trajectory.txt");
  const tools::PoseList truth = tools::readPoseFile(output + "/ground_truth.txt");
  // One output per processed frame: every frame from the VIO's start on.
  const int outputs = summary["outputs"].get<int>();
  EXPECT_EQ(static_cast<int>(estimate.size()), outputs);
  EXPECT_LE(outputs, 81);
  EXPECT_GE(outputs, 76);
  ASSERT_GT(truth.size(), 700u);
  const tools::AbsoluteError ate =
      tools::absoluteTrajectoryError(estimate, truth, tools::Alignment::POSITION_YAW);
  std::printf("replay ATE %.4f m over %zu poses\n", ate.translation.rms, ate.translation.count);
  // Measured 0.0013 m (6 s) and 0.0008 m (3 s); a margin for other machines.
  EXPECT_LT(ate.translation.rms, 0.01);
  EXPECT_NEAR(summary["ate"]["4dof"]["translation"]["rms"].get<double>(), ate.translation.rms,
              1e-6);
  EXPECT_EQ(summary["units"]["translation"], "m");
  EXPECT_EQ(summary["units"]["rotation"], "deg");

  // Beside the raw trajectory: the estimate in the truth's frame and the
  // transform that put it there; unaligned, it has the 4dof error.
  const tools::PoseList aligned = tools::readPoseFile(output + "/trajectory_aligned.txt");
  ASSERT_EQ(aligned.size(), estimate.size());
  EXPECT_NEAR(tools::absoluteTrajectoryError(aligned, truth, tools::Alignment::NONE)
                  .translation.rms,
              ate.translation.rms, 1e-6);
  const nlohmann::json transform = nlohmann::json::parse(std::ifstream(output + "/alignment.json"));
  EXPECT_EQ(transform["alignment"], "4dof");
  tools::Similarity read;
  for (int r = 0; r < 3; ++r) {
    read.translation[r] = transform["translation"][r].get<double>();
    for (int c = 0; c < 3; ++c) read.rotation(r, c) = transform["rotation"][r][c].get<double>();
  }
  read.scale = transform["scale"].get<double>();
  for (size_t i = 0; i < estimate.size(); i += 10) {
    EXPECT_LT((read.apply(estimate[i]).position - aligned[i].position).norm(), 1e-6) << i;
  }

  // Without the "vio" thread the replay is deterministic.
  std::vector<std::string> lines;
  std::ifstream saved(output + "/outputs.jsonl");
  for (std::string line; std::getline(saved, line);) lines.push_back(line);

  // Each output's acceleration is the filter's, in world axes: turned by the
  // alignment's yaw it is the truth's second derivative. It comes from one
  // IMU reading, so it is compared with central differences over one period
  // of the 200 Hz truth: the motion while "at rest" jitters (0.1-0.5 m/s² at
  // that scale), which differences over 0.05 s would smooth away.
  const tools::Similarity toTruth = ate.transform;
  const auto truthPosition = [&truth](double t) {
    tools::TimedPose at;
    at.time = t;
    const tools::MatchedPoses matched = tools::matchByTime({at}, truth);
    EXPECT_EQ(matched.truth.size(), 1u) << t;
    return matched.truth.empty() ? Eigen::Vector3d::Zero() : matched.truth[0].position;
  };
  double errorSquares = 0, truthSquares = 0;
  std::size_t compared = 0;
  for (const std::string &line : lines) {
    const nlohmann::json o = nlohmann::json::parse(line);
    const double t = o["time"].get<double>();
    // Past the start, where the filter's biases settle.
    if (t < truth.front().time + 1.0 || t > truth.back().time - 0.1) continue;
    const nlohmann::json &a = o["acceleration"];
    const Eigen::Vector3d acceleration(a["x"].get<double>(), a["y"].get<double>(),
                                       a["z"].get<double>());
    constexpr double H = 0.005;
    const Eigen::Vector3d expected =
        (truthPosition(t + H) - 2 * truthPosition(t) + truthPosition(t - H)) / (H * H);
    errorSquares += (toTruth.rotation * acceleration - expected).squaredNorm();
    truthSquares += expected.squaredNorm();
    ++compared;
  }
  ASSERT_GT(compared, 40u);
  const double errorRms = std::sqrt(errorSquares / compared);
  const double truthRms = std::sqrt(truthSquares / compared);
  std::printf("output acceleration: %.3f m/s2 rms error, truth %.3f m/s2 rms\n", errorRms,
              truthRms);
  EXPECT_LT(errorRms, 0.25 * truthRms);
  EXPECT_EQ(tools::replayRecording(folder, {}).outputJson, lines);
}

// The main command on recordings it cannot replay: an error that says why and
// no outputs file; a ground-truth line that is not a pose is skipped with a
// warning naming its line.
TEST(ReplayTool, RefusedRecordingsAndMalformedGroundTruth) {
  const auto noSample = [](const std::string &, double) { return false; };
  const std::string base = quorvex_test::makeTempDir("quorvex-replay-tool");
  std::ostringstream out, err;
  const auto errorOf = [&](const std::string &recording, const std::string &output) {
    try {
      tools::runReplayTool({"--recording", recording, "--output", output}, out, err, noSample);
    } catch (const std::runtime_error &e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(errorOf(base + "/absent", base + "/out-absent"),
            "Quorvex error: The recording folder " + base + "/absent does not exist.");
  EXPECT_FALSE(std::filesystem::exists(base + "/out-absent"));

  replay_test::FolderSpec spec;
  spec.calibration = false;
  const std::string uncalibrated = replay_test::writeRecordingFolder(spec);
  std::ofstream(uncalibrated + "/calibration.json").close();
  EXPECT_EQ(errorOf(uncalibrated, base + "/out-empty"),
            "Quorvex error: The calibration " + uncalibrated + "/calibration.json is empty.");
  EXPECT_FALSE(std::filesystem::exists(base + "/out-empty/outputs.jsonl"));

  const std::string folder = replay_test::writeRecordingFolder(replay_test::FolderSpec());
  size_t lines = 0;
  {
    std::ifstream data(folder + "/data.jsonl");
    for (std::string line; std::getline(data, line);) ++lines;
  }
  std::ofstream(folder + "/data.jsonl", std::ios::app)
      << R"({"groundTruth":{"position":{"x":"a","y":0,"z":0}},"time":0.95})" << "\n"
      << R"({"groundTruth":{"position":[0,0,0]},"time":0.96})" << "\n";
  testing::internal::CaptureStderr();
  EXPECT_EQ(tools::runReplayTool({"--recording", folder, "--output", base + "/out"}, out, err,
                                 noSample),
            0);
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("Quorvex WARN: " + folder + "/data.jsonl line " +
                          std::to_string(lines + 1) + ": `groundTruth` is not a pose ("),
            std::string::npos)
      << warnings;
  EXPECT_EQ(warnings.find("line " + std::to_string(lines + 2)), std::string::npos) << warnings;
  EXPECT_TRUE(std::filesystem::exists(base + "/out/outputs.jsonl"));
}

}  // namespace
}  // namespace replay_end_to_end_test
