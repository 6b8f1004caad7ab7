// The main command for mapping users: the user's own settings file, errors
// that come before anything is made or written, a truth too short to fix the
// alignment, and the report on the final map.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"
#include "synthetic/sample.hpp"
#include "tools/common/evaluation.hpp"
#include "tools/common/replay_run.hpp"

namespace replay_tool_test {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the scope and restores it after.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char *name, const std::string &value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char *name_;
  std::string old_;
  bool had_ = false;
};

std::string writeFile(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
  return path;
}

TEST(ReplayTool, RefusesABadConfigBeforeAnythingIsMadeOrWritten) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-config");
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir + "/missing.yaml", "Quorvex error: Cannot read the --config file " + dir +
                                  "/missing.yaml"},
      {dir, "Quorvex error: Cannot read the --config file " + dir},
      {writeFile(dir + "/unknown.yaml", "useSlam: true\nnoSuchSetting: 3\n"),
       "Quorvex error: --config " + dir + "/unknown.yaml: "},
      {writeFile(dir + "/value.yaml", "useSlam: perhaps\n"),
       "Quorvex error: --config " + dir + "/value.yaml: "},
      {writeFile(dir + "/malformed.yaml", "useSlam: [true\n"),
       "Quorvex error: --config " + dir + "/malformed.yaml: "},
  };
  for (const Case &c : cases) {
    const std::string output = dir + "/output";
    std::ostringstream out, err;
    bool sampleMade = false;
    const auto makeSample = [&sampleMade](const std::string &, double) {
      sampleMade = true;
      return false;
    };
    const std::string error = quorvex_test::errorOf(
        [&] { tools::runReplayTool({"--config", c.path, "--output", output}, out, err, makeSample); });
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.path << ": " << error;
    EXPECT_FALSE(sampleMade) << c.path;
    EXPECT_FALSE(fs::exists(output)) << c.path;
  }
}

// The sample is made from the data folder: a wrong one is named together with
// the variable that sets it, and nothing else reaches standard error first.
TEST(ReplayTool, MissingDataFolderNamesItsVariable) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-data");
  const ScopedEnvironment cache("XDG_CACHE_HOME", dir + "/cache");
  const ScopedEnvironment data("QUORVEX_DATA_DIR", dir + "/no-data");
  std::ostringstream out, err;
  testing::internal::CaptureStderr();
  const std::string error = quorvex_test::errorOf([&] {
    tools::runReplayTool({"--output", dir + "/output", "--duration", "2"}, out, err,
                         synthetic::ensureSample);
  });
  const std::string stderrText = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error.rfind("Quorvex error: ", 0), 0u) << error;
  EXPECT_NE(error.find(dir + "/no-data"), std::string::npos) << error;
  EXPECT_NE(error.find("QUORVEX_DATA_DIR"), std::string::npos) << error;
  EXPECT_EQ(stderrText, "");
  EXPECT_EQ(err.str(), "");
}

// The truth of a 2 s sample barely moves (the motion starts at rest): the
// translation error is given, the rotation error is not.
TEST(ReplayTool, TruthTooShortForTheAlignmentLeavesOutRotationErrors) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-still");
  const ScopedEnvironment cache("XDG_CACHE_HOME", dir + "/cache");
  const std::string output = dir + "/output";
  std::ostringstream out, err;
  ASSERT_EQ(tools::runReplayTool({"--duration", "2", "--output", output}, out, err,
                                 synthetic::ensureSample),
            0)
      << err.str();
  EXPECT_NE(out.str().find("too little to determine the alignment"), std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("deg rms"), std::string::npos) << out.str();
  const nlohmann::json summary = nlohmann::json::parse(std::ifstream(output + "/summary.json"));
  EXPECT_FALSE(summary.at("alignmentDetermined").get<bool>());
  EXPECT_LT(summary.at("truthMotion").at("distance").get<double>(), 0.2);
  for (const char *alignment : {"se3", "4dof"}) {
    const nlohmann::json &ate = summary.at("ate").at(alignment);
    EXPECT_TRUE(ate.contains("translation")) << alignment;
    EXPECT_FALSE(ate.contains("rotation")) << alignment;
  }
}

// 4 s of the sample from where the motion starts: about a metre and 20
// degrees, made once.
const std::string &movingRecording() {
  static const std::string folder = [] {
    const std::string path = quorvex_test::makeTempDir("quorvex-replay-tool") + "/moving";
    synthetic::SequenceConfig config = synthetic::sampleSequenceConfig(4.0);
    config.start = 3.0;
    synthetic::ensureSampleRecording(path, config);
    return path;
  }();
  return folder;
}

// The user's settings switch SLAM on and name the map file: the map goes
// there and nowhere else, and the report counts the final map's key frames
// and loop closures and judges its key-frame poses.
TEST(ReplayTool, UserConfigMapsAndReportsTheFinalMap) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-slam");
  const std::string mapPath = dir + "/my maps/room.map";
  fs::create_directories(dir + "/my maps");
  const std::string config =
      writeFile(dir + "/mapping.yaml", "useSlam: true\nmapSavePath: " + mapPath + "\n");
  const std::string output = dir + "/output";
  std::ostringstream out, err;
  ASSERT_EQ(tools::runReplayTool(
                {"--recording", movingRecording(), "--output", output, "--config", config}, out,
                err, synthetic::ensureSample),
            0)
      << err.str();
  std::printf("%s", out.str().c_str());
  EXPECT_TRUE(fs::is_regular_file(mapPath));
  std::set<std::string> written;
  for (const auto &entry : fs::directory_iterator(output)) {
    written.insert(entry.path().filename().string());
  }
  EXPECT_EQ(written, (std::set<std::string>{"outputs.jsonl", "trajectory.txt",
                                            "trajectory_aligned.txt", "alignment.json",
                                            "ground_truth.txt", "summary.json"}));

  const nlohmann::json summary = nlohmann::json::parse(std::ifstream(output + "/summary.json"));
  const nlohmann::json &slam = summary.at("slam");
  EXPECT_GE(slam.at("keyFrames").get<int>(), 3);
  EXPECT_GE(slam.at("loopClosures").get<int>(), 0);
  EXPECT_EQ(slam.at("mapFile"), mapPath);
  const double keyFrameAte = slam.at("keyFrameAte").at("4dof").at("translation").at("rms");
  const double outputAte = summary.at("ate").at("4dof").at("translation").at("rms");
  // The key frames are the odometry's poses refined by the map: an error of
  // the same order (a wrong body-camera transform would give decimetres).
  EXPECT_LT(keyFrameAte, 0.05);
  EXPECT_LT(keyFrameAte, 5 * outputAte + 0.01);
  EXPECT_TRUE(summary.at("alignmentDetermined").get<bool>());
  EXPECT_NE(out.str().find("SLAM map: " + std::to_string(slam.at("keyFrames").get<int>()) +
                           " key frames"),
            std::string::npos)
      << out.str();
}

}  // namespace
}  // namespace replay_tool_test
