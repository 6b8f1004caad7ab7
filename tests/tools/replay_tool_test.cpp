// The main command for mapping users: the user's own settings file, errors
// that come before anything is made or written, a truth too short to fix the
// alignment, a repeated run, the report on the final map, and what the
// command leaves in the folders it writes to, also when a run does not
// complete.
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/builder_data.hpp"
#include "quorvex/types.hpp"
#include "replay/replay_folder.hpp"
#include "support/file_size_limit.hpp"
#include "support/null_control.hpp"
#include "support/test_support.hpp"
#include "synthetic/sample.hpp"
#include "synthetic/sequence.hpp"
#include "tools/bounded_child.hpp"
#include "tools/common/evaluation.hpp"
#include "tools/common/interruption.hpp"
#include "tools/common/replay_run.hpp"
#include "tools/folder_elsewhere.hpp"
#include "tools/special_files.hpp"
#include "tools/whole_file_reader.hpp"
#include "util/file_plan.hpp"
#include "util/logging.hpp"
#include "util/util.hpp"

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

// The names of what a folder holds.
std::set<std::string> namesIn(const std::string &folder) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// An earlier run's results in `folder`, and a file of the user's: each
// holds its own name. Returns the names.
std::set<std::string> writeEarlierResults(const std::string &folder) {
  fs::create_directories(folder);
  std::set<std::string> names;
  for (const char *name :
       {"outputs.jsonl", "trajectory.txt", "trajectory_aligned.txt", "alignment.json",
        "ground_truth.txt", "summary.json", "map.bin", "notes.txt"}) {
    writeFile(folder + "/" + name, std::string("earlier ") + name);
    names.insert(name);
  }
  return names;
}

// `folder` holds what writeEarlierResults wrote there, and nothing else.
void expectEarlierResults(const std::string &folder, const std::set<std::string> &names) {
  EXPECT_EQ(namesIn(folder), names);
  for (const std::string &name : names) {
    EXPECT_EQ(util::readFile(folder + "/" + name), "earlier " + name) << name;
  }
}

TEST(ReplayTool, RefusesABadConfigBeforeAnythingIsMadeOrWritten) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-config");
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir + "/missing.yaml",
       "Quorvex error: Cannot read the --config file " + dir + "/missing.yaml: it does not exist."},
      {dir, "Quorvex error: Cannot read the --config file " + dir + ": it is a folder"},
      {writeFile(dir + "/unknown.yaml", "useSlam: true\nnoSuchSetting: 3\n"),
       "Quorvex error: --config " + dir + "/unknown.yaml: "},
      {writeFile(dir + "/value.yaml", "useSlam: perhaps\n"),
       "Quorvex error: --config " + dir + "/value.yaml: "},
      {writeFile(dir + "/malformed.yaml", "useSlam: [true\n"),
       "Quorvex error: --config " + dir + "/malformed.yaml is not valid YAML: line 2"},
      // Not a map of settings, a key given twice or a second document: nothing is
      // dropped in silence, and the reader's messages name the file.
      {writeFile(dir + "/list.yaml", "- useSlam: true\n"),
       "Quorvex error: --config " + dir +
           "/list.yaml holds a list, not a map of settings (name: value lines, e.g. useSlam: "
           "true)."},
      {writeFile(dir + "/word.yaml", "hello\n"),
       "Quorvex error: --config " + dir +
           "/word.yaml holds the single value `hello`, not a map of settings (name: value "
           "lines, e.g. useSlam: true)."},
      {writeFile(dir + "/twice.yaml", "useSlam: true\nmaxTracks: 30\nuseSlam: false\n"),
       "Quorvex error: --config " + dir +
           "/twice.yaml gives `useSlam` twice, on lines 1 and 3: keep one."},
      {writeFile(dir + "/documents.yaml", "useSlam: false\n---\nuseSlam: true\n"),
       "Quorvex error: --config " + dir +
           "/documents.yaml holds more than one YAML document: a `---` line starts another, "
           "whose settings (from line 3) would be dropped"},
      // A YAML null is no value: a file setting names no file, any other is refused.
      {writeFile(dir + "/null.yaml", "mapSavePath:\nuseSlam: ~\n"),
       "Quorvex error: --config " + dir +
           "/null.yaml: no value for useSlam: YAML reads an empty value, ~ and null as none; "
           "write one"},
      {writeFile(dir + "/null-item.yaml", "parameterSets: [none, null]\n"),
       "Quorvex error: --config " + dir + "/null-item.yaml: no value for item 2 of parameterSets"},
      {writeFile(dir + "/rotation.yaml", "imageRotation: [45]\n"),
       "Quorvex error: --config " + dir +
           "/rotation.yaml: Invalid value for imageRotation: 45; each value must be from -1 to 3"},
  };
  for (const Case &c : cases) {
    const std::string output = dir + "/output";
    std::ostringstream out, err;
    bool sampleMade = false;
    const auto makeSample = [&sampleMade](const std::string &, double) {
      sampleMade = true;
      return false;
    };
    const std::string error = quorvex_test::errorOf([&] {
      tools::runReplayTool({"--config", c.path, "--output", output}, out, err, makeSample);
    });
    EXPECT_THAT(error, testing::StartsWith(c.message)) << c.path << ": " << error;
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
  EXPECT_THAT(error, testing::StartsWith("Quorvex error: ")) << error;
  EXPECT_THAT(error, testing::HasSubstr(dir + "/no-data"));
  EXPECT_THAT(error, testing::HasSubstr("QUORVEX_DATA_DIR"));
  EXPECT_EQ(stderrText, "");
  EXPECT_EQ(err.str(), "");
}

// The sample made on first use is covered by the run's handling: a signal
// while it is made ends the run as interrupted, and nothing of it stays in
// the cache (before: the signal's default action, no message, a `.partial`
// folder left). A sample longer than its ground truth is refused, naming
// --duration, before anything is made there (before: an empty `.partial`
// folder left, there after every rerun). Each duration names a sample of
// its own (before, "%g" gave 12.0000001 s the 12 s sample's).
TEST(ReplayTool, MakingTheSampleIsCoveredAndARefusedOneLeavesNothing) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-sample-making");
  const std::string cache = dir + "/cache", output = dir + "/output";
  const ScopedEnvironment cacheVariable("XDG_CACHE_HOME", cache);
  const std::string samples = cache + "/quorvex/sample-" + quorvex::getSdkVersion() + "-";
  {
    std::ostringstream out, err;
    const std::string error = quorvex_test::errorOf([&] {
      tools::runReplayTool({"--duration", "84", "--output", output}, out, err,
                           synthetic::ensureSample);
    });
    EXPECT_THAT(error, testing::StartsWith("Quorvex error: The sample recording " + samples +
                                           "84s cannot be made (--duration 84): the sequence "
                                           "[0.025, 84.025] s does not fit the trajectory"));
    EXPECT_FALSE(fs::exists(cache));
  }
  {
    std::ostringstream out, err;
    std::string named;
    quorvex_test::errorOf([&] {
      tools::runReplayTool({"--duration", "12.0000001", "--output", output}, out, err,
                           [&named](const std::string &folder, double) {
                             named = folder;
                             return false;
                           });
    });
    EXPECT_EQ(named, samples + "12.0000001s");
  }
  const std::string errPath = dir + "/err.txt";
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);
    std::ostringstream out, err;
    const int status = tools::runReplayTool({"--duration", "4", "--output", output}, out, err,
                                            synthetic::ensureSample);
    std::ofstream(errPath) << err.str();
    std::_Exit(status);
  }
  // Waits for the making to start, not for a time: the bound only ends a
  // broken run.
  const std::string partial = samples + "4s.partial";
  for (int wait = 0; wait < 4000 && !fs::exists(partial); ++wait) usleep(5000);
  EXPECT_TRUE(fs::exists(partial)) << "the sample was not being made";
  kill(child, SIGINT);
  int wait = 0;
  ASSERT_EQ(waitpid(child, &wait, 0), child);
  ASSERT_TRUE(WIFEXITED(wait)) << "the run was ended by signal " << WTERMSIG(wait)
                               << (fs::exists(partial) ? ", leaving " + partial : "");
  EXPECT_EQ(WEXITSTATUS(wait), 128 + SIGINT);
  EXPECT_THAT(util::readFile(errPath),
              testing::HasSubstr("Quorvex error: interrupted by SIGINT (Ctrl-C): the run stopped"));
  // The folders the run made for the cache go with it.
  EXPECT_FALSE(fs::exists(cache)) << (fs::exists(cache + "/quorvex")
                                          ? testing::PrintToString(namesIn(cache + "/quorvex"))
                                          : "");
  EXPECT_FALSE(fs::exists(output));
}

// --duration is refused outside the sample's real bounds, naming both,
// before anything is said or made: the upper one is where the ground truth
// the sample follows ends, the lower one the shortest sample whose outputs
// can be judged, with a margin (0.3 s gave the first). Before: "at most 600"
// for a truth that ends at 83.45 s (the sample starts at 0.025 s), said
// after "sample recording: ...-84s",
// and a 1e-6 s sample of one frame was made and cached, which gives no
// output.
TEST(ReplayTool, ADurationOutsideTheSamplesBoundsIsRefusedFirst) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  // The bound is the generator's own: it takes the longest sample, not more.
  const double longest = synthetic::longestSample();
  EXPECT_NEAR(longest, 83.425, 1e-6);
  EXPECT_NO_THROW(synthetic::Sequence::create(synthetic::sampleSequenceConfig(longest)));
  EXPECT_THROW(synthetic::Sequence::create(synthetic::sampleSequenceConfig(longest + 0.001)),
               std::runtime_error);
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-duration");
  const std::string cache = dir + "/cache", output = dir + "/output";
  const ScopedEnvironment cacheVariable("XDG_CACHE_HOME", cache);
  const std::string bounds =
      "--duration must be 1 to 83.425 seconds (a shorter sample gives too few outputs to "
      "judge, and the ground truth the sample follows ends 83.425 s after its start), got ";
  struct Case {
    std::string duration, said;
  };
  for (const Case &c : std::vector<Case>{
           {"84", bounds + "`84`\n"},
           {"83.426", bounds + "`83.426`\n"},
           {"1e-6", bounds + "`1e-6`\n"},
           {"0.5", bounds + "`0.5`\n"},
           {"-1", bounds + "`-1`\n"},
           {"inf", "--duration needs a number of seconds, got `inf`\n"},
       }) {
    SCOPED_TRACE(c.duration);
    std::ostringstream out, err;
    EXPECT_EQ(tools::runReplayTool({"--duration", c.duration, "--output", output}, out, err,
                                   synthetic::ensureSample, synthetic::longestSample),
              2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.said);
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_FALSE(fs::exists(output));
  }
  // The shortest sample gives outputs that are judged.
  std::ostringstream out, err;
  ASSERT_EQ(tools::runReplayTool({"--duration", "1", "--output", output}, out, err,
                                 synthetic::ensureSample, synthetic::longestSample),
            0)
      << err.str();
  EXPECT_THAT(out.str(), testing::HasSubstr("ATE (se3 alignment): "));
}

// Processes that need one recording at once make it once: one makes it,
// the others wait for it; the cache then holds the recording alone, not
// the lock file beside it.
TEST(ReplayTool, ARecordingNeededByTwoProcessesAtOnceIsMadeOnce) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string cache = quorvex_test::makeTempDir("quorvex-replay-sample-lock") + "/cache";
  const std::string folder = cache + "/sample";
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      alarm(60);
      int status = 3;
      try {
        status = synthetic::ensureSampleRecording(folder, synthetic::sampleSequenceConfig(1.0));
      } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
      }
      std::_Exit(status);
    }
    children.push_back(child);
  }
  int made = 0;
  for (const pid_t child : children) {
    int wait = 0;
    ASSERT_EQ(waitpid(child, &wait, 0), child);
    ASSERT_TRUE(WIFEXITED(wait)) << "ended by signal " << WTERMSIG(wait);
    ASSERT_LE(WEXITSTATUS(wait), 1);
    made += WEXITSTATUS(wait);
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(namesIn(cache), std::set<std::string>{"sample"});
}

// A recording made on first use whose files cannot all be written (a small
// cache disk, here a file size limit) fails, naming the file and the
// system's reason, and leaves nothing in the cache: no recording marked
// complete, no half one, no lock (before: the cut recording was kept with
// its mark, and every later run failed on it). The next making succeeds.
TEST(ReplayTool, ARecordingThatCannotBeWrittenWholeLeavesNothingInTheCache) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string cache = quorvex_test::makeTempDir("quorvex-replay-sample-full") + "/cache";
  const std::string folder = cache + "/sample";
  const std::string error = quorvex_test::errorUnderFileSizeLimit(
      [&] { synthetic::ensureSampleRecording(folder, synthetic::sampleSequenceConfig(1.0)); },
      300000);
  EXPECT_THAT(error, testing::ContainsRegex("^Quorvex error: Cannot write " + folder +
                                            "[.]partial/data2?[.]mkv [(]File too large[)]"));
  // The half-made recording is gone: nothing says it stays.
  EXPECT_THAT(error, testing::Not(testing::HasSubstr("stays")));
  EXPECT_FALSE(fs::exists(cache)) << testing::PrintToString(namesIn(cache));
  EXPECT_TRUE(synthetic::ensureSampleRecording(folder, synthetic::sampleSequenceConfig(1.0)));
  EXPECT_EQ(namesIn(cache), std::set<std::string>{"sample"});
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
  EXPECT_THAT(out.str(), testing::HasSubstr("too little to determine the alignment"));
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

// A filter the decoder refuses leaves no frame, which the reader can only
// take for a video that ended: the message names the setting and its value.
TEST(ReplayTool, AVideoFilterThatGivesNoFrameIsNamed) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  QUORVEX_REQUIRE_PROGRAMS("ffmpeg");
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-filter");
  const std::string config = writeFile(dir + "/c.yaml", "videoFilter: \"nonsense_filter=3\"\n");
  std::ostringstream out, err;
  testing::internal::CaptureStderr();
  const std::string error = quorvex_test::errorOf([&] {
    tools::runReplayTool(
        {"--recording", movingRecording(), "--output", dir + "/out", "--config", config}, out, err,
        [](const std::string &, double) { return false; });
  });
  testing::internal::GetCapturedStderr();
  // The replay's own failure (an output callback got no output) names the
  // frames its videos did not give, and the filter.
  EXPECT_THAT(error, testing::StartsWith("Quorvex error: the replay of " + movingRecording() +
                                         " gave no output: "));
  EXPECT_THAT(error, testing::HasSubstr("the settings give videoFilter `nonsense_filter=3`: when "
                                        "ffmpeg refuses it as a -vf filter graph"));
  EXPECT_FALSE(fs::exists(dir + "/out"));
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
  EXPECT_EQ(namesIn(output),
            (std::set<std::string>{"outputs.jsonl", "trajectory.txt", "trajectory_aligned.txt",
                                   "alignment.json", "ground_truth.txt", "summary.json"}));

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
  EXPECT_THAT(out.str(),
              testing::HasSubstr("SLAM map: " + std::to_string(slam.at("keyFrames").get<int>()) +
                                 " key frames"));
}

// Settings the command cannot finish with and paths it cannot read or write
// are refused before the sample is made or the output folder exists.
TEST(ReplayTool, RefusesEndlessRunsAndUnusablePathsBeforeAnythingIsMadeOrWritten) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-paths");
  // No cached sample: a setting let through ends at the missing sample, not
  // in an endless replay of a cached one.
  const ScopedEnvironment cache("XDG_CACHE_HOME", dir + "/cache");
  const std::string file = writeFile(dir + "/a-file", "x");
  fs::create_directories(dir + "/odd/summary.json");
  struct Case {
    std::string settings;  // empty: no --config
    std::string output;    // empty: dir/output
    std::string message;   // after "Quorvex error: "
  };
  const std::string config = dir + "/settings.yaml";
  const std::vector<Case> cases = {
      {"replayRepeatCount: 0\n", "",
       "--config " + config +
           ": replayRepeatCount 0 repeats the recording until the replay is "
           "stopped, which this command cannot do; give a count of 1 or more."},
      {"replayRepeatCount: -2\n", "", "--config " + config + ": replayRepeatCount -2 repeats"},
      {"mapSavePath: " + dir + "\n", "", "mapSavePath " + dir + " is a folder; name a file"},
      {"mapSavePath: " + file + "/new/x.map\n", "",
       "mapSavePath " + file + "/new/x.map cannot be written: " + file + " is not a folder."},
      {"mapSavePath: " + file + "/x._\n", "", "mapSavePath " + file + "/x.pcd cannot be written"},
      {"meshSavePath: " + file + "/mesh.obj\n", "", "meshSavePath " + file + "/mesh.obj cannot"},
      {"keyframeJsonPath: " + file + "/k.jsonl\n", "", "keyframeJsonPath " + file + "/k.jsonl"},
      {"calibrationValidationPath: " + dir + "\n", "", "calibrationValidationPath " + dir + " is"},
      {"useSlam: true\nfixedMap: true\nmapLoadPath: " + dir + "/none.map\n", "",
       "mapLoadPath " + dir + "/none.map does not exist."},
      {"aprilTagPath: " + dir + "\n", "", "aprilTagPath " + dir + " is a folder; name a file"},
      {"", file, "--output " + file + " is a file, not a folder."},
      {"", dir + "/odd",
       "the command's summary.json " + dir +
           "/odd/summary.json is a folder; name a file to "
           "write."},
      {"", file + "/output",
       "--output " + file + "/output cannot be written: " + file + " is not a folder."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.settings + c.output);
    const std::string output = c.output.empty() ? dir + "/output" : c.output;
    std::vector<std::string> args = {"--output", output};
    if (!c.settings.empty()) {
      writeFile(config, c.settings);
      args.insert(args.end(), {"--config", config});
    }
    std::ostringstream out, err;
    bool sampleMade = false;
    const auto makeSample = [&sampleMade](const std::string &, double) {
      sampleMade = true;
      return false;
    };
    const std::string error =
        quorvex_test::errorOf([&] { tools::runReplayTool(args, out, err, makeSample); });
    EXPECT_THAT(error, testing::StartsWith("Quorvex error: " + c.message)) << error;
    EXPECT_FALSE(sampleMade);
    EXPECT_FALSE(fs::exists(dir + "/output"));
    EXPECT_FALSE(fs::exists(file + "/new"));
  }
  // Permissions bind only other users than root.
  if (geteuid() != 0) {
    const std::string locked = dir + "/locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    writeFile(config, "mapSavePath: " + locked + "/x.map\n");
    std::ostringstream out, err;
    const std::string error = quorvex_test::errorOf([&] {
      tools::runReplayTool({"--config", config, "--output", dir + "/output"}, out, err,
                           synthetic::ensureSample);
    });
    EXPECT_THAT(error, testing::StartsWith(
                           "Quorvex error: mapSavePath " + locked +
                           "/x.map cannot be written: no permission to make files in " + locked))
        << error;
  }
}

// Every file a run reads and writes, the command's own results included, is
// compared after resolving links before anything runs: a file written over
// one the run reads or written twice, an own result name held by a folder and
// a link that does not resolve are refused, naming both files, and the
// recording and an earlier run's results stay as they were.
TEST(ReplayTool, FilesReadOrWrittenTwiceAreRefusedBeforeAnythingRuns) {
  const auto noSample = [](const std::string &, double) { return false; };
  const std::string recording = replay_test::writeRecordingFolder(replay_test::FolderSpec());
  const std::string data = recording + "/data.jsonl";
  const std::string recorded = util::readFile(data);
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-clash");
  const std::string output = dir + "/output";
  const std::string config = dir + "/settings.yaml";
  fs::create_symlink(dir + "/self.map", dir + "/self.map");
  fs::create_symlink(dir + "/none/x.map", dir + "/into-missing.map");
  const std::string reads = ", which the run reads; name another file to write.";
  const std::string twice = " are one file, which the run would write twice; name two files.";
  struct Case {
    std::string settings;
    std::string folderInOutput;  // a folder of this name in --output; empty: none
    std::string configPath;      // empty: dir/settings.yaml
    std::string message;         // after "Quorvex error: "
  };
  const std::vector<Case> cases = {
      {"useSlam: true\nmapSavePath: " + data + "\n", "", "",
       "mapSavePath " + data + " is the recording's data.jsonl " + data + reads},
      {"useSlam: true\nmapSavePath: " + output + "/summary.json\n", "", "",
       "mapSavePath " + output + "/summary.json and the command's summary.json " + output +
           "/summary.json" + twice},
      {"useSlam: true\nkeyframeJsonPath: " + config + "\n", "", "",
       "keyframeJsonPath " + config + " is --config " + config + reads},
      {"", "", output + "/summary.json",
       "the command's summary.json " + output + "/summary.json is --config " + output +
           "/summary.json" + reads},
      {"", "trajectory.txt", "",
       "the command's trajectory.txt " + output +
           "/trajectory.txt is a folder; name a file to write."},
      {"useSlam: true\n", "summary.json", "",
       "the command's summary.json " + output + "/summary.json is a folder; name a file to write."},
      {"useSlam: true\n", "map.bin", "",
       "the command's map.bin " + output + "/map.bin is a folder; name a file to write."},
      {"useSlam: true\nmapSavePath: " + dir + "/self.map\n", "", "",
       "mapSavePath " + dir +
           "/self.map cannot be written: it is a link that does not resolve (Too many levels of "
           "symbolic links)."},
      {"useSlam: true\nmapSavePath: " + dir + "/into-missing.map\n", "", "",
       "mapSavePath " + dir +
           "/into-missing.map cannot be written: it is a link that does not resolve (No such "
           "file or directory)."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.settings + c.folderInOutput + c.configPath);
    fs::remove_all(output);
    fs::create_directories(output);
    writeFile(output + "/outputs.jsonl", "an earlier run's");
    if (!c.folderInOutput.empty()) fs::create_directories(output + "/" + c.folderInOutput);
    const std::string configPath = c.configPath.empty() ? config : c.configPath;
    writeFile(configPath, c.settings);
    std::ostringstream out, err;
    const std::string error = quorvex_test::errorOf([&] {
      tools::runReplayTool({"--recording", recording, "--output", output, "--config", configPath},
                           out, err, noSample);
    });
    EXPECT_THAT(error, testing::StartsWith("Quorvex error: " + c.message)) << error;
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(util::readFile(data), recorded);
    EXPECT_EQ(util::readFile(output + "/outputs.jsonl"), "an earlier run's");
    EXPECT_FALSE(fs::exists(dir + "/none"));
  }
}

// Recordings the command cannot replay, or that hold nothing to replay: an
// error naming the file, the setting or the missing video, and no trace of
// the run in its output folder (a folder it made goes again).
TEST(ReplayTool, FailedRunsSayWhyAndLeaveNoResults) {
  const auto noSample = [](const std::string &, double) { return false; };
  struct Case {
    std::string name;
    std::function<void(const std::string &folder)> spoil;
    std::string message;  // after "Quorvex error: " and the folder
  };
  const std::vector<Case> cases = {
      {"YAML error",
       [](const std::string &folder) {
         writeFile(folder + "/vio_config.yaml", "useSlam: [true\n");
       },
       "/vio_config.yaml is not valid YAML: yaml-cpp: error at line 2"},
      {"refused value",
       [](const std::string &folder) {
         writeFile(folder + "/vio_config.yaml", "useSlam: perhaps\n");
       },
       "/vio_config.yaml: "},
      {"endless repeat",
       [](const std::string &folder) {
         writeFile(folder + "/vio_config.yaml", "replayRepeatCount: 0\n");
       },
       "/vio_config.yaml: replayRepeatCount 0 repeats the recording until the replay is stopped"},
      {"no video", [](const std::string &folder) { fs::remove_all(folder + "/frames1"); },
       " has no video for it (data.ts, .mov, .avi, .mp4, .mkv or .bin, or "
       "frames1/00000000.png)."},
      {"empty data.jsonl", [](const std::string &folder) { writeFile(folder + "/data.jsonl", ""); },
       " gave no output: no frame was replayed"},
  };
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-failed");
  const std::string kept = dir + "/kept";
  const std::set<std::string> earlier = writeEarlierResults(kept);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = replay_test::writeRecordingFolder(replay_test::FolderSpec());
    c.spoil(folder);
    for (const std::string &output : {dir + "/made", kept}) {
      std::ostringstream out, err;
      const std::string error = quorvex_test::errorOf([&] {
        tools::runReplayTool({"--recording", folder, "--output", output}, out, err, noSample);
      });
      EXPECT_THAT(error, testing::StartsWith("Quorvex error: ")) << error;
      EXPECT_THAT(error, testing::HasSubstr(folder + c.message));
      EXPECT_FALSE(fs::exists(dir + "/made"));
      expectEarlierResults(kept, earlier);
    }
  }
}

// A recording without its own vio_config.yaml takes its parent folder's: the
// command names the file once (the replay it runs looks for it again).
TEST(ReplayTool, AConfigurationFromTheParentFolderIsNamed) {
  const std::string parent = quorvex_test::makeTempDir("quorvex-replay-parent");
  const std::string folder = parent + "/recording";
  fs::rename(replay_test::writeRecordingFolder(replay_test::FolderSpec()), folder);
  writeFile(parent + "/vio_config.yaml", "replayRepeatCount: 0\n");
  std::ostringstream out, err;
  testing::internal::CaptureStderr();
  const std::string error = quorvex_test::errorOf([&] {
    tools::runReplayTool({"--recording", folder, "--output", parent + "/output"}, out, err,
                         [](const std::string &, double) { return false; });
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: The recording " + folder +
                " has no vio_config.yaml of its own; it uses its parent folder's, " + parent +
                "/vio_config.yaml.\n");
  EXPECT_THAT(error, testing::StartsWith("Quorvex error: " + parent +
                                         "/vio_config.yaml: replayRepeatCount 0"))
      << error;
}

// Changes the working directory for the scope.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string &path) : old_(fs::current_path()) {
    fs::current_path(path);
  }
  ~ScopedWorkingDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

std::string savedIn(const std::string &out) {
  const std::string prefix = "outputs and trajectory saved in ";
  const size_t at = out.rfind(prefix);
  if (at == std::string::npos) return "";
  return out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
}

// What a run leaves in its output folder is its own: the command's files of
// an earlier run go (it says which), other files stay; and a default folder
// is never one that exists, so runs started in the same second do not share
// one.
TEST(ReplayTool, OutputFoldersHoldOneRunsResultsOnly) {
  const auto noSample = [](const std::string &, double) { return false; };
  const std::string folder = replay_test::writeRecordingFolder(replay_test::FolderSpec());
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-stale");
  const std::string output = dir + "/output";
  fs::create_directories(output);
  for (const char *name :
       {"map.bin", "alignment.json", "trajectory_aligned.txt", "summary.json", "notes.txt"}) {
    writeFile(output + "/" + name, "earlier");
  }
  std::ostringstream out, err;
  ASSERT_EQ(tools::runReplayTool({"--recording", folder, "--output", output}, out, err, noSample),
            0)
      << err.str();
  // summary.json is replaced; the others this run does not write again.
  EXPECT_THAT(out.str(),
              testing::HasSubstr("removed an earlier run's trajectory_aligned.txt, alignment.json, "
                                 "map.bin from " +
                                 output + "\n"));
  EXPECT_EQ(namesIn(output), (std::set<std::string>{"notes.txt", "outputs.jsonl", "trajectory.txt",
                                                    "ground_truth.txt", "summary.json"}));
  EXPECT_EQ(util::readFile(output + "/notes.txt"), "earlier");

  // The default folders of the next seconds exist already, as another run's.
  const ScopedWorkingDirectory working(dir);
  std::set<std::string> taken;
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 1; t <= now + 10; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    char name[64];
    std::strftime(name, sizeof(name), "quorvex-output/replay-%Y%m%d-%H%M%S", &local);
    fs::create_directories(name);
    writeFile(std::string(name) + "/summary.json", "another run's");
    taken.insert(name);
  }
  std::set<std::string> used;
  for (int run = 0; run < 2; ++run) {
    std::ostringstream runOut, runErr;
    ASSERT_EQ(tools::runReplayTool({"--recording", folder}, runOut, runErr, noSample), 0)
        << runErr.str();
    const std::string saved = savedIn(runOut.str());
    EXPECT_EQ(taken.count(saved), 0u) << saved;
    EXPECT_TRUE(fs::is_regular_file(saved + "/summary.json")) << saved;
    used.insert(saved);
  }
  EXPECT_EQ(used.size(), 2u);
  for (const std::string &name : taken) {
    EXPECT_EQ(util::readFile(name + "/summary.json"), "another run's") << name;
  }
}

// The factor-graph back end hands out no mapper output, but saves its map:
// the report counts the saved map and says it was saved, in folders the
// settings name that did not exist (they are made).
TEST(ReplayTool, GraphSlamReportsItsSavedMapInFoldersItMade) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-graph");
  const std::string mapPath = dir + "/new/maps/room.map";
  const std::string keyFramePath = dir + "/key frames/room.jsonl";
  const std::string config =
      writeFile(dir + "/graph.yaml", "parameterSets: [graph-slam]\nmapSavePath: " + mapPath +
                                         "\nkeyframeJsonPath: " + keyFramePath + "\n");
  const std::string output = dir + "/output";
  std::ostringstream out, err;
  ASSERT_EQ(tools::runReplayTool(
                {"--recording", movingRecording(), "--output", output, "--config", config}, out,
                err, synthetic::ensureSample),
            0)
      << err.str() << out.str();
  EXPECT_TRUE(fs::is_regular_file(mapPath));
  EXPECT_TRUE(fs::is_regular_file(keyFramePath));
  const nlohmann::json slam =
      nlohmann::json::parse(std::ifstream(output + "/summary.json")).at("slam");
  EXPECT_TRUE(slam.at("finalMap").get<bool>());
  EXPECT_TRUE(slam.at("mapSaved").get<bool>());
  const int keyFrames = slam.at("keyFrames").get<int>();
  EXPECT_GE(keyFrames, 3);
  EXPECT_THAT(out.str(),
              testing::HasSubstr("SLAM map: " + std::to_string(keyFrames) + " key frames"));
  EXPECT_THAT(out.str(), testing::HasSubstr("saved in " + mapPath));
  EXPECT_EQ(out.str().find("no final map"), std::string::npos) << out.str();
  // Its key frames, read back from the saved map, are judged like the EKF's.
  EXPECT_LT(slam.at("keyFrameAte").at("4dof").at("translation").at("rms").get<double>(), 0.05);
}

// A map whose saving fails at the end of the run (a full disk): the
// trajectories and summary.json are still written, the failure is said
// plainly and the exit status is 1.
TEST(ReplayTool, MapSavingThatFailsAtTheEndKeepsTheOtherResults) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-full");
  const std::string config =
      writeFile(dir + "/full.yaml", "useSlam: true\nmapSavePath: /dev/full\n");
  const std::string output = dir + "/output";
  std::ostringstream out, err;
  testing::internal::CaptureStderr();
  const int status = tools::runReplayTool(
      {"--recording", movingRecording(), "--output", output, "--config", config}, out, err,
      synthetic::ensureSample);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1) << err.str();
  EXPECT_EQ(err.str(),
            "Quorvex error: saving the map to /dev/full failed: Cannot write /dev/full (No space "
            "left on device); the other results are saved.\n");
  EXPECT_EQ(out.str().find("for reading"), std::string::npos) << out.str();
  for (const char *name : {"outputs.jsonl", "trajectory.txt", "ground_truth.txt"}) {
    EXPECT_GT(fs::file_size(output + "/" + name), 0u) << name;
  }
  const nlohmann::json slam =
      nlohmann::json::parse(std::ifstream(output + "/summary.json")).at("slam");
  EXPECT_FALSE(slam.at("mapSaved").get<bool>());
  EXPECT_EQ(slam.at("mapFile"), "/dev/full");
}

// Saves that fail at the end of a run, partway (a file size limit in the
// run's process) or at once (a full device): the run exits 1 saying which
// file and why, writes its other results, never says the file was saved,
// and leaves the earlier file at that path byte for byte, with nothing
// beside it. The map's figures are still known: a map that could not be
// saved is counted as the engine was saving it (before, its loop closures
// went missing from the report and summary.json without a word), and the
// engine's own line of the failure, which named the staged file, is left to
// the command's.
TEST(ReplayTool, ASaveThatFailsNeverReplacesTheEarlierFile) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string recording = movingRecording();
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-save-fails");
  const std::string mapPath = dir + "/maps/room.map";
  fs::create_directories(dir + "/maps");
  struct Case {
    const char *name;
    std::string settings;
    // 0: none.
    rlim_t limit;
    std::string said;
    // Run from `dir`, the paths named relative to it.
    bool relative = false;
  } cases[] = {
      // A key frame every frame: a map of about twice the limit, the other
      // files below it.
      {"a map cut short", "keyframeCandidateInterval: 1\nmapSavePath: " + mapPath + "\n", 98304,
       "Quorvex error: saving the map to " + mapPath + " failed: Cannot write " + mapPath +
           " (File too large); the other results are saved.\n"},
      // The engine takes the path as the absolute one it stands for; the
      // failure is still the map's own (before, it was said to be another
      // file's).
      // The key-frame export is given up with the map, and said to be.
      {"a map cut short, named relative to the working directory",
       "keyframeCandidateInterval: 1\nmapSavePath: maps/room.map\nkeyframeJsonPath: "
       "maps/room.json\n",
       98304,
       "Quorvex error: saving the map to maps/room.map failed: Cannot write " + mapPath +
           " (File too large); the other files of the run's end (maps/room.json) keep their "
           "earlier ones too, as those files are put in place together or not at all; the "
           "outputs are saved.\n"
           "Quorvex error: the key frames were not exported to maps/room.json.\n",
       true},
      // The map is given up with it: the files of a run's end go together.
      {"the key frames to a full device", "keyframeJsonPath: /dev/full\n", 0,
       "Quorvex error: the map was not saved to " + dir +
           "/output/map.bin: another file of the run's end could not be saved (below), and those "
           "files are put in place together or not at all; the outputs are saved.\n"
           "Quorvex error: the key frames were not exported to /dev/full: Cannot write /dev/full "
           "(No space left on device).\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(mapPath, "the earlier map");
    const std::string config = writeFile(dir + "/slam.yaml", "useSlam: true\n" + c.settings);
    const std::string output = dir + "/output";
    fs::remove_all(output);
    const std::string stderrPath = dir + "/stderr.txt";
    const tools_test::ChildOutcome ended = tools_test::runInBoundedChild(
        [&](std::ostream &out, std::ostream &err) {
          const int file = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (dup2(file, STDERR_FILENO) < 0) std::_Exit(90);
          if (c.relative && chdir(dir.c_str()) != 0) std::_Exit(91);
          std::unique_ptr<quorvex_test::FileSizeLimit> limit;
          if (c.limit) limit = std::make_unique<quorvex_test::FileSizeLimit>(c.limit);
          return tools::runReplayTool(
              {"--recording", recording, "--output", output, "--config", config}, out, err,
              synthetic::ensureSample);
        },
        dir, 300);
    EXPECT_EQ(ended.status, 1) << ended.err;
    EXPECT_EQ(ended.err, c.said);
    EXPECT_EQ(ended.out.find("saved in " + mapPath), std::string::npos) << ended.out;
    // Not compared by EXPECT_EQ: a map put in place would fill the log.
    EXPECT_TRUE(util::readFile(mapPath) == "the earlier map")
        << mapPath << " holds " << fs::file_size(mapPath) << " bytes";
    EXPECT_EQ(namesIn(dir + "/maps"), std::set<std::string>{"room.map"});
    for (const char *name : {"outputs.jsonl", "trajectory.txt", "ground_truth.txt"}) {
      EXPECT_GT(fs::file_size(output + "/" + name), 0u) << name;
    }
    const nlohmann::json slam =
        nlohmann::json::parse(std::ifstream(output + "/summary.json")).at("slam");
    EXPECT_FALSE(slam.at("mapSaved").get<bool>());
    ASSERT_TRUE(slam.contains("loopClosures")) << slam.dump();
    EXPECT_THAT(ended.out, testing::HasSubstr(util::formatString(
                               "SLAM map: %d key frames, %d loop closures, %d map points",
                               slam.at("keyFrames").get<int>(), slam.at("loopClosures").get<int>(),
                               slam.at("mapPoints").get<int>())));
    const std::string stderrText = util::readFile(stderrPath);
    EXPECT_EQ(stderrText.find(".quorvex-partial"), std::string::npos) << stderrText;
  }
}

// A map saved to a device cannot be read back: the final map's loop
// closures are counted as the engine saved it.
TEST(ReplayTool, AMapSavedToADeviceIsCountedAsTheEngineSavedIt) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-null-map");
  const std::string null = tools_test::deviceNode(dir + "/null", 3);
  const std::string config =
      writeFile(dir + "/slam.yaml", "useSlam: true\nmapSavePath: " + null + "\n");
  std::ostringstream out, err;
  ASSERT_EQ(tools::runReplayTool(
                {"--recording", movingRecording(), "--output", dir + "/output", "--config", config},
                out, err, synthetic::ensureSample),
            0)
      << err.str();
  const nlohmann::json slam =
      nlohmann::json::parse(std::ifstream(dir + "/output/summary.json")).at("slam");
  EXPECT_TRUE(slam.at("mapSaved").get<bool>());
  ASSERT_TRUE(slam.contains("loopClosures")) << slam.dump();
  const int keyFrames = slam.at("keyFrames").get<int>();
  EXPECT_GE(keyFrames, 3);
  EXPECT_NE(
      out.str().find(util::formatString(
          "SLAM map: %d key frames, %d loop closures, %d map points, saved in %s\n", keyFrames,
          slam.at("loopClosures").get<int>(), slam.at("mapPoints").get<int>(), null.c_str())),
      std::string::npos)
      << out.str();
  EXPECT_TRUE(tools_test::stillADevice(null));
}

// A map saved without key frames replaces the earlier file as before; the
// warning of the code that saves it is said once, by the command, naming the
// file as the user gave it (the engine wrote it under a temporary name), and
// only once the map is in place. Before, only "0 key frames" said it.
TEST(ReplayTool, AMapWithoutKeyFramesIsWarnedAboutByItsOwnName) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-empty-map");
  // Named relative to the working directory too: the engine takes the
  // absolute path it stands for (before, the warning was then lost).
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative path" : "absolute path");
    const std::string mapPath = writeFile(dir + "/room.map", "earlier");
    const std::string named = relative ? "room.map" : mapPath;
    const std::string config =
        writeFile(dir + "/slam.yaml",
                  "useSlam: true\nremoveNewestKeyframesAtEnd: 1000\nmapSavePath: " + named + "\n");
    const fs::path before = fs::current_path();
    if (relative) fs::current_path(dir);
    std::ostringstream out, err;
    testing::internal::CaptureStderr();
    const int status = tools::runReplayTool(
        {"--recording", movingRecording(), "--output", dir + "/output", "--config", config}, out,
        err, synthetic::ensureSample);
    const std::string stderrText = testing::internal::GetCapturedStderr();
    fs::current_path(before);
    ASSERT_EQ(status, 0) << err.str();
    EXPECT_THAT(out.str(), testing::HasSubstr("SLAM map: 0 key frames, 0 loop closures, 0 map "
                                              "points, saved in " +
                                              named + "\n"));
    const std::string warning = "Quorvex WARN: the map saved to " + named +
                                " holds no key frame, and so nothing to localise in or build on: "
                                "the run made only ";
    const std::string said = err.str();
    EXPECT_THAT(said, testing::StartsWith(warning));
    EXPECT_THAT(said, testing::EndsWith(", and removeNewestKeyframesAtEnd (1000) removes the "
                                        "newest at its end (a longer run keeps the older ones)\n"));
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_THAT(stderrText, testing::Not(testing::HasSubstr("key frame"))) << stderrText;
    EXPECT_NE(util::readFile(mapPath), "earlier");
  }
}

// What the stand-in engine of ScriptedEngine does; reset for every test.
struct Script {
  // Runs at frame set `at` (counted from 0), before its output.
  int at = -1;
  std::function<void()> act;
  // Runs when the engine is built, as the replay opens the videos.
  std::function<void()> built;
  // Gives no output at all.
  bool silent = false;
  // The map file the engine was told to save.
  std::string mapSavePath;
  // Every file the engine was told to write.
  std::vector<std::string> writes;
};

Script &script() {
  static Script current;
  return current;
}

// Answers each frame set with an output at its time, as EchoControl does,
// and acts as the script says.
class ScriptedControl : public quorvex_test::NullControl {
 public:
  ScriptedControl(const odometry::Parameters &parameters,
                  std::function<void(const odometry::Output &)> output)
      : output_(std::move(output)) {
    script().mapSavePath = parameters.slam.mapSavePath;
    util::FilePlan plan;
    api::addSettingsFiles(plan, parameters);
    for (const util::FilePlan::Entry &write : plan.writes()) script().writes.push_back(write.path);
    if (script().built) script().built();
  }
  void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
    if (frameSets++ == script().at && script().act) script().act();
    if (script().silent) return;
    odometry::Output out;
    out.time = frameSet->time;
    out.tag = frameSet->number;
    out.pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
    output_(out);
  }

 private:
  std::function<void(const odometry::Output &)> output_;
  int frameSets = 0;
};

class ScriptedEngine : public testing::Test {
 protected:
  void SetUp() override {
    script() = Script();
    previous_ = api::InternalAPIImplementation::setControlFactory(
        [](const odometry::Parameters &parameters,
           const std::function<void(const odometry::Output &)> &output, api::OutputProcessor *) {
          return std::make_unique<ScriptedControl>(parameters, output);
        });
  }
  void TearDown() override { api::InternalAPIImplementation::setControlFactory(previous_); }

 private:
  api::InternalAPIImplementation::ControlFactory previous_;
};

// The exit status, the standard error and the report of the command run in
// a child process, as the program would run: an error is its message and
// status 1.
struct Ended {
  int status = -1;
  std::string err, out;
};

Ended runInChild(const std::vector<std::string> &args, const std::string &errPath,
                 const std::function<void()> &inChild = nullptr) {
  // A child ended by a signal writes none: no earlier row's is read.
  fs::remove(errPath);
  fs::remove(errPath + ".out");
  const pid_t child = fork();
  if (child == 0) {
    if (inChild) inChild();
    std::ostringstream out, err;
    int status = 1;
    try {
      status =
          tools::runReplayTool(args, out, err, [](const std::string &, double) { return false; });
    } catch (const std::exception &e) {
      err << e.what() << "\n";
    }
    std::ofstream(errPath + ".out") << out.str();
    std::ofstream(errPath) << err.str();
    std::_Exit(status);
  }
  Ended ended;
  int wait = 0;
  EXPECT_EQ(waitpid(child, &wait, 0), child);
  EXPECT_TRUE(WIFEXITED(wait)) << "ended by signal " << WTERMSIG(wait);
  if (WIFEXITED(wait)) ended.status = WEXITSTATUS(wait);
  if (fs::exists(errPath)) ended.err = util::readFile(errPath);
  if (fs::exists(errPath + ".out")) ended.out = util::readFile(errPath + ".out");
  return ended;
}

// A run that is refused (also by the engine, when it is built), fails, gives
// no output or is interrupted touches nothing in its output folder: an
// earlier run's results stay as they were, a folder it would have made is
// not there, and no file of its own is left.
TEST_F(ScriptedEngine, RunsThatDoNotCompleteLeaveTheOutputFolderAsItWas) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-unfinished");
  const std::string kept = dir + "/kept";
  const std::string made = dir + "/made/output";
  // A folder of the user's without results.
  const std::string other = dir + "/other";
  const std::set<std::string> earlier = writeEarlierResults(kept);
  fs::create_directories(other);
  writeFile(other + "/notes.txt", "earlier notes.txt");
  // What an interrupted run says it left: an earlier run's results only
  // where the folder held some (before, said of every folder).
  const std::map<std::string, std::string> left = {
      {kept,
       ": the run stopped and its files are removed; an earlier run's results are as they "
       "were.\n"},
      {other,
       ": the run stopped and its files are removed; " + other + " holds no results, as before.\n"},
      {made, ": the run stopped and nothing of it is left.\n"}};
  struct Case {
    std::string name;
    std::string settings;  // empty: no --config
    std::function<void(const std::string &recording)> spoil;
    std::function<void()> arrange;
    int status;
    std::string message;
    int cameras = 1;
  };
  const auto interrupt = [](int signal) {
    return [signal] {
      script().at = 3;
      script().act = [signal] { std::raise(signal); };
    };
  };
  const std::vector<Case> cases = {
      {"the engine refuses the settings", "useSlam: true\nmeshSavePath: " + dir + "/m.obj\n",
       nullptr, nullptr, 1, "meshSavePath"},
      {"a camera without video", "",
       [](const std::string &recording) { fs::remove_all(recording + "/frames1"); }, nullptr, 1,
       "has no video for it"},
      {"the engine fails at the fourth frame", "", nullptr,
       [] {
         script().at = 3;
         script().act = [] { throw std::runtime_error("Quorvex error: scripted failure"); };
       },
       1, "scripted failure"},
      {"the engine gives no output", "", nullptr, [] { script().silent = true; }, 1,
       "gave no output: none of the 10 frames handed to the engine gave an output."},
      {"Ctrl-C", "", nullptr, interrupt(SIGINT), 128 + SIGINT,
       "Quorvex error: interrupted by SIGINT (Ctrl-C): the run stopped"},
      // Ctrl-C in a terminal ends the ffprobe and ffmpeg children too: their
      // failure is not the cause, and the run is said to be interrupted.
      {"Ctrl-C, then the videos fail to open", "", nullptr,
       [] {
         script().built = [] {
           std::raise(SIGINT);
           throw std::runtime_error("Quorvex error: Could not open video");
         };
       },
       128 + SIGINT, "Quorvex error: interrupted by SIGINT (Ctrl-C): the run stopped"},
      {"SIGTERM, then the engine fails", "", nullptr,
       [] {
         script().at = 3;
         script().act = [] {
           std::raise(SIGTERM);
           throw std::runtime_error("Quorvex error: scripted failure");
         };
       },
       128 + SIGTERM, "Quorvex error: interrupted by SIGTERM: the run stopped"},
      // Frames data.jsonl lists without their image: a run over part of the
      // recording is not judged (before: exit 0, the earlier results replaced).
      {"camera 0's video cut short", "",
       [](const std::string &recording) {
         for (int i = 6; i < 10; ++i) {
           fs::remove(recording + "/frames1/0000000" + std::to_string(i) + ".png");
         }
       },
       nullptr, 1,
       "/frames1 gave no image for 4 of the frames data.jsonl lists, the first frame #6 (the "
       "video ended before expected, or its decoder stopped)"},
      // So are a missing video's (before: "only camera 0 is replayed", exit 0).
      {"camera 1's video missing", "useStereo: true\n",
       [](const std::string &recording) { fs::remove_all(recording + "/frames2"); }, nullptr, 1,
       "/data2.* is missing: data.jsonl lists 10 frames for it, the first frame #0; a run over "
       "part of its recording is not judged.",
       2},
      // The engine saves its map where it was told, as at the end of a run.
      {"SIGTERM after the map was saved", "useSlam: true\n", nullptr,
       [] {
         script().at = 3;
         script().act = [] {
           std::ofstream(script().mapSavePath) << "this run's map";
           std::raise(SIGTERM);
         };
       },
       128 + SIGTERM, "Quorvex error: interrupted by SIGTERM"},
      {"SIGHUP", "", nullptr, interrupt(SIGHUP), 128 + SIGHUP,
       "Quorvex error: interrupted by SIGHUP: the run stopped"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    replay_test::FolderSpec spec;
    spec.cameras = c.cameras;
    const std::string recording = replay_test::writeRecordingFolder(spec);
    if (c.spoil) c.spoil(recording);
    for (const std::string &output : {kept, other, made}) {
      SCOPED_TRACE(output);
      script() = Script();
      if (c.arrange) c.arrange();
      std::vector<std::string> args = {"--recording", recording, "--output", output};
      if (!c.settings.empty()) {
        args.insert(args.end(), {"--config", writeFile(dir + "/settings.yaml", c.settings)});
      }
      const Ended ended = runInChild(args, dir + "/err.txt");
      EXPECT_EQ(ended.status, c.status) << ended.err;
      EXPECT_THAT(ended.err, testing::HasSubstr(c.message));
      if (c.status > 128) EXPECT_THAT(ended.err, testing::EndsWith(left.at(output)));
      expectEarlierResults(kept, earlier);
      expectEarlierResults(other, {"notes.txt"});
      EXPECT_FALSE(fs::exists(dir + "/made")) << output;
    }
  }
}

// The names in `folder` and below that start like a staging folder.
std::vector<std::string> stagingFoldersIn(const std::string &folder) {
  std::vector<std::string> found;
  for (const auto &entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(".quorvex-partial", 0) == 0) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// The files the settings name (both files of an "x._" map, a key-frame
// export in a folder still to be made) are written where the settings say
// only by a run that completes: one that is interrupted or fails creates or
// replaces none of them and leaves no staging folder, and messages name the
// files by their own paths.
TEST_F(ScriptedEngine, FilesTheSettingsNameAreWrittenOnlyByARunThatCompletes) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-settings-files");
  const std::string settings = writeFile(
      dir + "/settings.yaml", "useSlam: true\nmapSavePath: " + dir +
                                  "/keep._\nkeyframeJsonPath: " + dir + "/export/keys.json\n");
  const std::vector<std::string> earlier = {dir + "/keep.pcd", dir + "/keep.bin"};
  struct Case {
    std::string name;
    std::function<void()> act;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", [] { std::raise(SIGTERM); }, 128 + SIGTERM, "interrupted by SIGTERM"},
      {"Ctrl-C", [] { std::raise(SIGINT); }, 128 + SIGINT, "interrupted by SIGINT"},
      {"SIGHUP", [] { std::raise(SIGHUP); }, 128 + SIGHUP, "interrupted by SIGHUP"},
      {"a failure", [] { throw std::runtime_error("Quorvex error: scripted failure"); }, 1,
       "scripted failure"},
      // What the scripted engine saves is no map: the run is complete, and its
      // map is said to be unreadable, by its own name.
      {"the run completes", nullptr, 1,
       "Quorvex error: the map saved to " + dir + "/keep.bin cannot be read back"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string &file : earlier) writeFile(file, "earlier");
    const std::string recording = replay_test::writeRecordingFolder(replay_test::FolderSpec());
    script() = Script();
    script().at = 3;
    // The engine writes its files where it was told, as at the end of a run.
    script().act = [act = c.act] {
      for (const std::string &file : script().writes) std::ofstream(file) << "this run's";
      if (act) act();
    };
    const Ended ended =
        runInChild({"--recording", recording, "--output", dir + "/output", "--config", settings},
                   dir + "/err.txt");
    EXPECT_EQ(ended.status, c.status) << ended.err;
    EXPECT_THAT(ended.err, testing::HasSubstr(c.message));
    EXPECT_EQ(ended.err.find(".quorvex-partial"), std::string::npos) << ended.err;
    const bool completed = !c.act;
    for (const std::string &file : earlier) {
      EXPECT_EQ(util::readFile(file), completed ? "this run's" : "earlier") << file;
    }
    EXPECT_EQ(fs::exists(dir + "/export/keys.json"), completed);
    if (completed) {
      EXPECT_EQ(util::readFile(dir + "/export/keys.json"), "this run's");
    }
    EXPECT_EQ(stagingFoldersIn(dir), std::vector<std::string>());
  }
}

// The files the settings name, given through links (relative, absolute, a
// chain), are written where the links lead: the links stay.
TEST_F(ScriptedEngine, FilesTheSettingsNameThroughALinkAreWrittenWhereItLeads) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-settings-links");
  fs::create_directories(dir + "/maps");
  for (const char *name : {"room.bin", "room.json"}) writeFile(dir + "/maps/" + name, "earlier");
  fs::create_symlink("maps/room.bin", dir + "/first.bin");
  fs::create_symlink("first.bin", dir + "/link.bin");
  fs::create_symlink(dir + "/maps/room.json", dir + "/link.json");
  const std::string settings =
      writeFile(dir + "/settings.yaml", "useSlam: true\nmapSavePath: " + dir +
                                            "/link.bin\nkeyframeJsonPath: " + dir + "/link.json\n");
  const std::string recording = replay_test::writeRecordingFolder(replay_test::FolderSpec());
  script() = Script();
  script().at = 3;
  script().act = [] {
    for (const std::string &file : script().writes) std::ofstream(file) << "this run's";
  };
  const Ended ended =
      runInChild({"--recording", recording, "--output", dir + "/output", "--config", settings},
                 dir + "/err.txt");
  // What the scripted engine saves is no map: said so, by the path given.
  EXPECT_THAT(ended.err, testing::HasSubstr("the map saved to " + dir + "/link.bin cannot be read"));
  EXPECT_EQ(fs::read_symlink(dir + "/link.bin"), "first.bin");
  EXPECT_EQ(fs::read_symlink(dir + "/first.bin"), "maps/room.bin");
  EXPECT_EQ(fs::read_symlink(dir + "/link.json"), dir + "/maps/room.json");
  EXPECT_EQ(util::readFile(dir + "/maps/room.bin"), "this run's");
  EXPECT_EQ(util::readFile(dir + "/maps/room.json"), "this run's");
  EXPECT_EQ(stagingFoldersIn(dir), std::vector<std::string>());
}

// A run killed outright (SIGKILL) cannot remove its staging folders. The
// next run into the same folders removes those of runs that are gone, once
// its checks have passed, but none of a live run: this process's, or one
// whose folder is locked (a run on another machine sharing the folder).
TEST_F(ScriptedEngine, StagingFoldersOfRunsThatAreGoneAreRemovedByTheNextRun) {
  const pid_t gone = fork();
  if (gone == 0) std::_Exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-stale");
  const std::string output = dir + "/output", maps = dir + "/maps";
  const std::string stale = "/.quorvex-partial-" + std::to_string(gone) + "-0123abcd";
  const std::string live = "/.quorvex-partial-" + std::to_string(getpid()) + "-89abcdef";
  const std::string locked = "/.quorvex-partial-" + std::to_string(gone) + "-fedcba98";
  for (const std::string &folder : {output + stale, output + live, output + locked, maps + stale}) {
    fs::create_directories(folder);
    writeFile(folder + "/outputs.jsonl", "partial");
  }
  writeFile(output + "/notes.txt", "mine");
  const int lock = open((output + locked).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  const std::string recording = replay_test::writeRecordingFolder(replay_test::FolderSpec());
  // Refused runs remove nothing.
  std::ostringstream out, err;
  const std::string refusal = quorvex_test::errorOf([&] {
    tools::runReplayTool({"--recording", recording, "--output", output, "--config",
                          writeFile(dir + "/refused.yaml", "replayRepeatCount: 0\n")},
                         out, err, [](const std::string &, double) { return false; });
  });
  EXPECT_THAT(refusal, testing::HasSubstr("replayRepeatCount 0"));
  EXPECT_TRUE(fs::exists(output + stale));
  // The run's map is never saved (the scripted engine makes none): still a
  // completed run.
  EXPECT_EQ(tools::runReplayTool(
                {"--recording", recording, "--output", output, "--config",
                 writeFile(dir + "/map.yaml", "useSlam: true\nmapSavePath: " + maps + "/m.bin\n")},
                out, err, [](const std::string &, double) { return false; }),
            1)
      << err.str();
  EXPECT_THAT(err.str(), testing::HasSubstr("the run saved no map to " + maps + "/m.bin"));
  EXPECT_FALSE(fs::exists(output + stale));
  EXPECT_FALSE(fs::exists(maps + stale));
  EXPECT_TRUE(fs::exists(output + live + "/outputs.jsonl"));
  EXPECT_TRUE(fs::exists(output + locked + "/outputs.jsonl"));
  EXPECT_EQ(util::readFile(output + "/notes.txt"), "mine");
  EXPECT_TRUE(fs::exists(output + "/summary.json"));
  close(lock);
}

// Kills the process `delay` after the staging folder beside `folder`'s file
// `name` holds the earlier file (".earlier/<name>"): a thread of the run's
// own process, so that the kill follows it within microseconds.
void killOnceHeld(const std::string &folder, const std::string &name,
                  std::chrono::microseconds delay) {
  const std::string mine = ".quorvex-partial-" + std::to_string(getpid()) + "-";
  std::string held;
  struct stat status;
  while (held.empty() || ::lstat(held.c_str(), &status) != 0) {
    if (!held.empty()) continue;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error)) {
      if (entry.path().filename().string().rfind(mine, 0) == 0) {
        held = entry.path().string() + "/.earlier/" + name;
      }
    }
  }
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
  }
  kill(getpid(), SIGKILL);
}

// A run killed outright (SIGKILL, the out-of-memory killer) at moments
// after its engine ended, while it puts its files in place: the map's path
// holds a whole file at every instant, the earlier map or the run's, for a
// reader too (before, it held none between two renames). The next run into
// the folder deletes no earlier map without a word: one the killed run held
// that differs from what stands at the path is kept beside it and named in
// a warning; one that is what stands goes silently. Across file systems (the
// map's path a link to a file in /dev/shm) the copies take long enough for
// kills in the middle of them.
TEST_F(ScriptedEngine, ARunKilledWhileItPutsItsFilesInPlaceLeavesEveryPathWhole) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-killed");
  const tools_test::FolderElsewhere elsewhere(dir);
  const std::string recording = replay_test::writeRecordingFolder(replay_test::FolderSpec());
  const std::string earlier(1 << 20, 'e'), ours(1 << 20, 'r');
  struct Row {
    const char *name;
    bool acrossFileSystems;
  };
  for (const Row &row : {Row{"one file system", false}, Row{"across file systems", true}}) {
    SCOPED_TRACE(row.name);
    if (row.acrossFileSystems && elsewhere.path().empty()) {
      std::cout << "no /dev/shm on another file system than " << dir
                << ": the kills across file systems are not tried\n";
      continue;
    }
    const std::string maps = dir + "/maps-" + std::to_string(row.acrossFileSystems);
    const std::string map = maps + "/m.bin";
    const std::string real = row.acrossFileSystems ? elsewhere.path() + "/m.bin" : map;
    fs::create_directories(maps);
    if (row.acrossFileSystems) fs::create_symlink(real, map);
    const std::string settings =
        writeFile(maps + ".yaml", "useSlam: true\nmapSavePath: " + map + "\n");
    const std::vector<std::string> args = {"--recording",   recording,  "--output",
                                           dir + "/output", "--config", settings};
    // Microseconds; a busy machine may let some runs end before their kill,
    // so the list is gone through again while no kill came in time.
    const std::vector<long> delays = {0, 3, 10, 30, 100, 300, 1000, 3000, 10000};
    int heldKills = 0;
    for (size_t attempt = 0; attempt < 3 * delays.size(); ++attempt) {
      if (attempt >= delays.size() && heldKills > 0) break;
      const long delay = delays[attempt % delays.size()];
      SCOPED_TRACE("killed " + std::to_string(delay) + " us after the map was held");
      util::writeFile(map, earlier);
      script() = Script();
      script().at = 3;
      script().act = [&ours] {
        for (const std::string &file : script().writes) std::ofstream(file) << ours;
      };
      tools_test::WholeFileReader reader(map, {earlier, ours});
      const tools_test::ChildOutcome killed = tools_test::runInBoundedChild(
          [&](std::ostream &out, std::ostream &err) {
            std::thread(killOnceHeld, maps, "m.bin", std::chrono::microseconds(delay)).detach();
            return tools::runReplayTool(args, out, err,
                                        [](const std::string &, double) { return false; });
          },
          dir);
      EXPECT_EQ(reader.stop(), "") << reader.reads() << " reads";
      const std::string standing = util::readFile(map);
      EXPECT_TRUE(standing == earlier || standing == ours) << standing.size() << " bytes";
      // What the killed run left holding the earlier map.
      std::string held;
      for (const std::string &staging : stagingFoldersIn(maps)) {
        if (fs::exists(staging + "/.earlier/m.bin")) held = staging + "/.earlier/m.bin";
      }
      if (killed.status != 128 + SIGKILL) {
        EXPECT_EQ(standing, ours);
      } else if (!held.empty()) {
        ++heldKills;
        EXPECT_EQ(util::readFile(held), earlier);
      }
      // The next run fails at its fourth frame set: the map's path stays.
      script() = Script();
      script().at = 3;
      script().act = [] { throw std::runtime_error("Quorvex error: scripted failure"); };
      const std::string warnings = dir + "/warnings.txt";
      const tools_test::ChildOutcome next = tools_test::runInBoundedChild(
          [&](std::ostream &out, std::ostream &err) {
            const int fd = open(warnings.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            dup2(fd, STDERR_FILENO);
            return tools::runReplayTool(args, out, err,
                                        [](const std::string &, double) { return false; });
          },
          dir);
      EXPECT_EQ(next.status, 1) << next.err;
      EXPECT_EQ(util::readFile(map), standing);
      EXPECT_EQ(stagingFoldersIn(maps), std::vector<std::string>());
      const std::string said = util::readFile(warnings);
      std::vector<std::string> kept;
      for (const std::string &name : namesIn(maps)) {
        if (name.rfind(".quorvex-earlier-", 0) == 0) kept.push_back(maps + "/" + name);
      }
      if (!held.empty() && standing != earlier) {
        ASSERT_EQ(kept.size(), 1u) << said;
        EXPECT_EQ(util::readFile(kept[0]), earlier);
        EXPECT_THAT(said, testing::HasSubstr("Quorvex WARN: "));
        EXPECT_THAT(said, testing::HasSubstr(kept[0]));
        fs::remove(kept[0]);
      } else {
        EXPECT_EQ(kept, std::vector<std::string>());
        EXPECT_THAT(said, testing::Not(testing::HasSubstr(maps + "/.quorvex-earlier-")));
      }
      EXPECT_EQ(namesIn(maps), std::set<std::string>{"m.bin"});
      if (row.acrossFileSystems) {
        EXPECT_EQ(namesIn(elsewhere.path()), std::set<std::string>{"m.bin"});
      }
    }
    EXPECT_GT(heldKills, 0) << "no run was killed while it held the earlier map";
  }
}

// A run whose files cannot all be put in place (a folder takes the place of
// one of them during the run, as a file made immutable would refuse the
// move) puts none there: those moved before it are moved back, the earlier
// results and the earlier files the settings name stay whole, and the
// message says so.
TEST_F(ScriptedEngine, ARunsFilesArePutInPlaceAllOrNone) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-all-or-none");
  const std::string kept = dir + "/kept", map = dir + "/maps/m.bin";
  const std::string settings =
      writeFile(dir + "/settings.yaml", "useSlam: true\nmapSavePath: " + map +
                                            "\nkeyframeJsonPath: " + dir + "/export/keys.json\n");
  struct Case {
    std::string name;
    // Taken by a folder during the run; no earlier file has its name.
    std::string blocked;
  };
  const std::vector<Case> cases = {
      {"one of the command's files", kept + "/summary.json"},
      {"a file the settings name", dir + "/export/keys.json"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> earlier = writeEarlierResults(kept);
    if (earlier.erase(fs::path(c.blocked).filename().string())) fs::remove(c.blocked);
    fs::create_directories(fs::path(map).parent_path());
    writeFile(map, "earlier map");
    script() = Script();
    script().at = 3;
    script().act = [&c] {
      for (const std::string &file : script().writes) std::ofstream(file) << "this run's";
      fs::create_directories(c.blocked + "/inside");
    };
    const std::string recording = replay_test::writeRecordingFolder(replay_test::FolderSpec());
    const Ended ended = runInChild(
        {"--recording", recording, "--output", kept, "--config", settings}, dir + "/err.txt");
    EXPECT_EQ(ended.status, 1) << ended.err;
    // Named as the user knows the file, not by its staged name.
    EXPECT_THAT(ended.err, testing::HasSubstr("Cannot put this run's " + c.blocked + " in place"));
    EXPECT_THAT(ended.err, testing::Not(testing::HasSubstr(".quorvex-partial-")));
    EXPECT_THAT(ended.err, testing::HasSubstr("Nothing of this run is put in place: its files put "
                                              "in place before are moved back, and the earlier "
                                              "files are as they were."));
    std::set<std::string> names = earlier;
    if (fs::path(c.blocked).parent_path() == kept) names.insert("summary.json");
    EXPECT_EQ(namesIn(kept), names);
    for (const std::string &name : earlier) {
      EXPECT_EQ(util::readFile(kept + "/" + name), "earlier " + name) << name;
    }
    EXPECT_EQ(util::readFile(map), "earlier map");
    EXPECT_TRUE(fs::is_directory(c.blocked + "/inside"));
    EXPECT_EQ(stagingFoldersIn(dir), std::vector<std::string>());
    fs::remove_all(c.blocked);
  }
}

// The report says the map is saved only when it was put in place: not when
// the run's files could not all be (before, "saved in" was printed and the
// map then moved back).
TEST_F(ScriptedEngine, TheMapIsSaidSavedOnlyOnceItIsInPlace) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-map-claim");
  struct Case {
    std::string name;
    bool blocked;
  };
  for (const Case &c : {Case{"put in place", false}, Case{"moved back", true}}) {
    SCOPED_TRACE(c.name);
    const std::string kept = dir + "/kept-" + std::to_string(c.blocked);
    // A point cloud: not read back, counted as the engine saved it.
    const std::string map = kept + "-maps/m.ply";
    const std::string settings =
        writeFile(kept + ".yaml", "useSlam: true\nmapSavePath: " + map + "\n");
    fs::create_directories(kept);
    script() = Script();
    script().at = 3;
    script().act = [&] {
      for (const std::string &file : script().writes) std::ofstream(file) << "this run's";
      if (c.blocked) fs::create_directories(kept + "/summary.json/inside");
    };
    const Ended ended =
        runInChild({"--recording", replay_test::writeRecordingFolder(replay_test::FolderSpec()),
                    "--output", kept, "--config", settings},
                   dir + "/err.txt");
    EXPECT_EQ(ended.status, c.blocked ? 1 : 0) << ended.err;
    EXPECT_THAT(ended.out, testing::HasSubstr("SLAM map"));
    if (c.blocked) {
      EXPECT_THAT(ended.err, testing::HasSubstr("Nothing of this run is put in place"));
      EXPECT_THAT(ended.out, testing::Not(testing::HasSubstr("saved in"))) << ended.out;
      EXPECT_FALSE(fs::exists(map));
    } else {
      EXPECT_THAT(ended.out, testing::HasSubstr(", saved in " + map + "\n")) << ended.out;
      EXPECT_EQ(util::readFile(map), "this run's");
    }
  }
}

// Files the settings name that are devices (/dev/null) are written where
// they are, and the run that wrote them completes.
TEST_F(ScriptedEngine, FilesTheSettingsNameThatAreDevicesAreWrittenInPlace) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-devices");
  const std::string map = tools_test::deviceNode(dir + "/map-null", 3);
  const std::string keys = tools_test::deviceNode(dir + "/keys-null", 3);
  script().at = 3;
  script().act = [] {
    for (const std::string &file : script().writes) std::ofstream(file) << "this run's";
  };
  std::ostringstream out, err;
  EXPECT_EQ(tools::runReplayTool(
                {"--recording", replay_test::writeRecordingFolder(replay_test::FolderSpec()),
                 "--output", dir + "/output", "--config",
                 writeFile(dir + "/settings.yaml", "useSlam: true\nmapSavePath: " + map +
                                                       "\nkeyframeJsonPath: " + keys + "\n")},
                out, err, [](const std::string &, double) { return false; }),
            0)
      << err.str() << out.str();
  EXPECT_EQ(script().writes, (std::vector<std::string>{map, keys}));
  EXPECT_THAT(out.str(), testing::HasSubstr(", saved in " + map + "\n"));
  EXPECT_TRUE(tools_test::stillADevice(map));
  EXPECT_TRUE(tools_test::stillADevice(keys));
  EXPECT_EQ(stagingFoldersIn(dir), std::vector<std::string>());
}

// As under `nohup`, or as a background job of a script: SIGHUP and SIGINT
// ignored when the program starts stay ignored, and the run completes
// (before, either ended it as interrupted, exit 129 or 130, its results
// discarded, while `nohup sleep` survived).
TEST_F(ScriptedEngine, SignalsIgnoredWhenTheRunStartsLeaveItToComplete) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-nohup");
  const std::string output = dir + "/output";
  script().at = 3;
  script().act = [] {
    std::raise(SIGHUP);
    std::raise(SIGINT);
  };
  const Ended ended =
      runInChild({"--recording", replay_test::writeRecordingFolder(replay_test::FolderSpec()),
                  "--output", output},
                 dir + "/err.txt", [] {
                   std::signal(SIGHUP, SIG_IGN);
                   std::signal(SIGINT, SIG_IGN);
                 });
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_TRUE(fs::is_regular_file(output + "/summary.json"));
  EXPECT_EQ(stagingFoldersIn(dir), std::vector<std::string>());
}

// Passes what is written on to `to`, and raises `signal` once the text
// written holds `trigger`.
class SignallingBuffer : public std::streambuf {
 public:
  SignallingBuffer(std::streambuf *to, std::string trigger, int signal)
      : to_(to), trigger_(std::move(trigger)), signal_(signal) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char character = static_cast<char>(c);
    return xsputn(&character, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char *text, std::streamsize count) override {
    const std::streamsize put = to_->sputn(text, count);
    written_.append(text, static_cast<size_t>(count));
    if (!raised_ && !trigger_.empty() && written_.find(trigger_) != std::string::npos) {
      raised_ = true;
      std::raise(signal_);
    }
    return put;
  }
  int sync() override { return to_->pubsync(); }

 private:
  std::streambuf *to_;
  std::string trigger_, written_;
  int signal_;
  bool raised_ = false;
};

// A run has one moment of completion, when its results are put in place: a
// signal before it (while the figures are printed) leaves the earlier
// results and the interrupted status; one after it (while "saved in" is
// printed, or after the run ended while its report on a pipe is still to be
// flushed) changes nothing, and the report is whole. Run as the program
// runs, under runProgram with its standard output on a pipe (before, a
// signal after the run ended took its default action: exit 143 with the new
// results in place, the report lost).
TEST_F(ScriptedEngine, ASignalAfterTheResultsArePutInPlaceChangesNothing) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-completion");
  const std::string kept = dir + "/kept", errPath = dir + "/err.txt";
  struct Case {
    std::string name;
    // The signal comes once the report holds this; empty: after the run.
    std::string trigger;
    int status;
  };
  const std::vector<Case> cases = {
      {"while the figures are printed", "replayed ", 128 + SIGTERM},
      {"while `saved in` is printed", "saved in", 0},
      {"after the run ended", "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> earlier = writeEarlierResults(kept);
    const std::vector<std::string> args = {
        "--recording", replay_test::writeRecordingFolder(replay_test::FolderSpec()), "--output",
        kept};
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
      alarm(30);
      const int errFile = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (dup2(report[1], STDOUT_FILENO) < 0 || dup2(errFile, STDERR_FILENO) < 0) std::_Exit(90);
      close(report[0]);
      close(report[1]);
      std::_Exit(tools::runProgram([&] {
        SignallingBuffer buffer(std::cout.rdbuf(), c.trigger, SIGTERM);
        std::ostream out(&buffer);
        const int status = tools::runReplayTool(args, out, std::cerr,
                                                [](const std::string &, double) { return false; });
        if (c.trigger.empty()) std::raise(SIGTERM);
        return status;
      }));
    }
    close(report[1]);
    std::string printed;
    char buffer[4096];
    for (ssize_t got; (got = read(report[0], buffer, sizeof(buffer))) > 0;) {
      printed.append(buffer, static_cast<size_t>(got));
    }
    close(report[0]);
    int wait = 0;
    ASSERT_EQ(waitpid(child, &wait, 0), child);
    ASSERT_TRUE(WIFEXITED(wait)) << "the program was ended by signal " << WTERMSIG(wait);
    const std::string err = util::readFile(errPath);
    EXPECT_EQ(WEXITSTATUS(wait), c.status) << err;
    EXPECT_THAT(printed, testing::HasSubstr("replayed 10 frames"));
    if (c.status == 0) {
      EXPECT_THAT(printed, testing::EndsWith("outputs and trajectory saved in " + kept + "\n"));
      EXPECT_NE(util::readFile(kept + "/summary.json"), "earlier summary.json");
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, testing::HasSubstr("Quorvex error: interrupted by SIGTERM: the run stopped "
                                          "and its files are removed"));
      EXPECT_THAT(printed, testing::Not(testing::HasSubstr("saved in")));
      expectEarlierResults(kept, earlier);
    }
    EXPECT_EQ(stagingFoldersIn(dir), std::vector<std::string>());
  }
}

// Sets or clears a folder's immutable flag (chattr +i); false when the file
// system or this process cannot.
bool setImmutable(const std::string &folder, bool immutable) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

// An output folder made immutable during the run takes none of its files,
// nor lets it remove its staging folder: the run fails with the earlier
// results kept, and a warning names the folder it leaves (before, no
// message named it).
TEST_F(ScriptedEngine, AStagingFolderThatCannotBeRemovedIsNamed) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-immutable");
  const std::string output = dir + "/output";
  const std::set<std::string> earlier = writeEarlierResults(output);
  if (!setImmutable(output, true)) {
    GTEST_SKIP() << "the file system of " << dir
                 << " cannot make a folder immutable (chattr +i), or this process may not";
  }
  setImmutable(output, false);
  // Never left immutable, which would keep the folder for good.
  struct Unfreeze {
    std::string folder;
    ~Unfreeze() { setImmutable(folder, false); }
  } unfreeze{output};
  script().at = 3;
  script().act = [output] { setImmutable(output, true); };
  const std::string warnings = dir + "/stderr.txt";
  const Ended ended =
      runInChild({"--recording", replay_test::writeRecordingFolder(replay_test::FolderSpec()),
                  "--output", output},
                 dir + "/err.txt", [warnings] {
                   const int file = open(warnings.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                   if (dup2(file, STDERR_FILENO) < 0) std::_Exit(90);
                 });
  ASSERT_TRUE(setImmutable(output, false));
  EXPECT_EQ(ended.status, 1) << ended.err;
  EXPECT_THAT(ended.err, testing::HasSubstr("Nothing of this run is put in place"));
  const std::vector<std::string> left = stagingFoldersIn(output);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(util::readFile(warnings),
              testing::HasSubstr("Quorvex WARN: the run's temporary folder " + left.front() +
                                 " could not be removed (Operation not permitted)"));
  fs::remove_all(left.front());
  expectEarlierResults(output, earlier);
}

// A second Ctrl-C while the interrupted run still ends (an engine that takes
// its time, here one that never ends) ends the program at once, as the
// program runs: the staging folders and the folders made for the run are
// removed, the earlier results and the earlier file the settings name stay,
// and the run says once that it was interrupted (before, the second signal's
// default action ended it without a word and left 3 staging folders).
TEST_F(ScriptedEngine, ASecondSignalEndsTheRunAtOnceLeavingNothingOfIt) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-second-signal");
  const std::string kept = dir + "/kept", errPath = dir + "/err.txt";
  fs::create_directories(dir + "/export");
  const std::string keys = writeFile(dir + "/export/keys.json", "earlier keys");
  const std::string settings =
      writeFile(dir + "/settings.yaml", "useSlam: true\nmapSavePath: " + dir +
                                            "/maps/m.bin\nkeyframeJsonPath: " + keys + "\n");
  const std::set<std::string> earlier = writeEarlierResults(kept);
  script().at = 3;
  script().act = [] {
    for (const std::string &file : script().writes) std::ofstream(file) << "this run's";
    std::raise(SIGINT);
    std::raise(SIGINT);
    for (int wait = 0; wait < 300; ++wait) usleep(100000);
  };
  const std::vector<std::string> args = {
      "--recording", replay_test::writeRecordingFolder(replay_test::FolderSpec()),
      "--output",    kept,
      "--config",    settings};
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    const int errFile = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (dup2(errFile, STDERR_FILENO) < 0) std::_Exit(90);
    std::_Exit(tools::runProgram([&] {
      return tools::runReplayTool(args, std::cout, std::cerr,
                                  [](const std::string &, double) { return false; });
    }));
  }
  int wait = 0;
  ASSERT_EQ(waitpid(child, &wait, 0), child);
  ASSERT_TRUE(WIFEXITED(wait)) << "the program was ended by signal " << WTERMSIG(wait);
  EXPECT_EQ(WEXITSTATUS(wait), 128 + SIGINT);
  EXPECT_EQ(util::readFile(errPath),
            "Quorvex error: interrupted by SIGINT (Ctrl-C) twice: the run stopped and its files "
            "are removed; an earlier run's results are as they were.\n");
  expectEarlierResults(kept, earlier);
  EXPECT_EQ(util::readFile(keys), "earlier keys");
  EXPECT_FALSE(fs::exists(dir + "/maps"));
  EXPECT_EQ(stagingFoldersIn(dir), std::vector<std::string>());
}

// What the engine says of a file it writes under the staged name names the
// file as the user gave it: a warning is said once the file is in place,
// and not at all by a run that puts nothing in place (before, "the mesh
// saved to mesh/.quorvex-partial-.../room.obj is empty" of a run that then
// failed); an error names the user's file too.
TEST_F(ScriptedEngine, TheEnginesLinesNameFilesWhereTheyGo) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-engine-lines");
  const std::string keys = dir + "/export/keys.json", stderrPath = dir + "/stderr.txt";
  // A point cloud, which is not read back: the scripted engine saves no map.
  const std::string settings =
      writeFile(dir + "/settings.yaml",
                "useSlam: true\nmapSavePath: " + dir + "/m.ply\nkeyframeJsonPath: " + keys + "\n");
  const std::string warning = "Quorvex WARN: the key frames saved to " + keys + " are empty\n";
  struct Case {
    const char *name;
    // The engine gives no output, and the run fails.
    bool silent;
    // The engine raises an error naming the staged file.
    bool raises;
    std::string said;
    int status;
  };
  const std::vector<Case> cases = {
      {"a run that completes", false, false, warning, 0},
      {"a run that fails", true, false, "", 1},
      {"an error", false, true, "Cannot write " + keys + " (No space left on device)", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    script() = Script();
    script().silent = c.silent;
    script().at = 3;
    script().act = [&c] {
      std::string staged;
      for (const std::string &file : script().writes) {
        std::ofstream(file) << "this run's";
        if (file.find("keys.json") != std::string::npos) staged = file;
      }
      util::logWarn("the key frames saved to %s are empty", staged.c_str());
      if (c.raises) util::throwError("Cannot write %s (No space left on device)", staged.c_str());
    };
    const Ended ended =
        runInChild({"--recording", replay_test::writeRecordingFolder(replay_test::FolderSpec()),
                    "--output", dir + "/output", "--config", settings},
                   dir + "/err.txt", [&stderrPath] {
                     const int file = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                     if (dup2(file, STDERR_FILENO) < 0) std::_Exit(90);
                   });
    EXPECT_EQ(ended.status, c.status) << ended.err;
    const std::string stderrText = util::readFile(stderrPath);
    for (const std::string &text : {ended.err, stderrText}) {
      EXPECT_THAT(text, testing::Not(testing::HasSubstr(".quorvex-partial-"))) << text;
    }
    if (c.said.empty()) {
      EXPECT_THAT(ended.err + stderrText, testing::Not(testing::HasSubstr("are empty")));
    } else {
      EXPECT_THAT(ended.err, testing::HasSubstr(c.said));
    }
  }
}

// A recording with frames but no IMU samples: the engine gives no output,
// which is no result.
TEST(ReplayTool, ARunWithoutOutputsIsAFailure) {
  const auto noSample = [](const std::string &, double) { return false; };
  const std::string recording = replay_test::writeRecordingFolder(replay_test::FolderSpec());
  std::string frames;
  std::ifstream data(recording + "/data.jsonl");
  for (std::string line; std::getline(data, line);) {
    if (line.find("\"frames\"") != std::string::npos) frames += line + "\n";
  }
  writeFile(recording + "/data.jsonl", frames);
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-silent");
  const std::set<std::string> earlier = writeEarlierResults(dir + "/kept");
  std::ostringstream out, err;
  int status = 0;
  const std::string error = quorvex_test::errorOf([&] {
    status = tools::runReplayTool({"--recording", recording, "--output", dir + "/kept"}, out, err,
                                  noSample);
  });
  EXPECT_THAT(error, testing::StartsWith("Quorvex error: ")) << error << out.str();
  EXPECT_EQ(out.str().find("saved"), std::string::npos) << out.str();
  expectEarlierResults(dir + "/kept", earlier);
  // Without --output, the folders the run made for its results go again,
  // quorvex-output/ too.
  const std::string working = quorvex_test::makeTempDir("quorvex-replay-silent-default");
  const ScopedWorkingDirectory inWorking(working);
  const std::string defaultError = quorvex_test::errorOf([&] {
    tools::runReplayTool({"--recording", recording}, out, err, noSample);
  });
  EXPECT_THAT(defaultError, testing::HasSubstr("gave no output"));
  EXPECT_EQ(namesIn(working), std::set<std::string>());
}

// With replayRepeatCount 2 the recording's truth restarts with the second
// pass while the engine goes on: the first pass is judged, and the truth
// written once.
TEST_F(ScriptedEngine, ARepeatedRunIsJudgedOverItsFirstPass) {
  const std::string recording = replay_test::writeRecordingFolder(replay_test::FolderSpec());
  // A truth pose with every frame: along x, turning about z.
  std::string lines;
  std::ifstream data(recording + "/data.jsonl");
  size_t truthPoses = 0;
  for (std::string line; std::getline(data, line);) {
    lines += line + "\n";
    const nlohmann::json value = nlohmann::json::parse(line);
    if (!value.contains("frames")) continue;
    const double t = value.at("time").get<double>();
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.5 * t, Eigen::Vector3d::UnitZ()));
    lines +=
        nlohmann::json{
            {"time", t},
            {"groundTruth",
             {{"position", {{"x", t}, {"y", 0.0}, {"z", 0.0}}},
              {"orientation", {{"w", q.w()}, {"x", q.x()}, {"y", q.y()}, {"z", q.z()}}}}}}
            .dump() +
        "\n";
    ++truthPoses;
  }
  writeFile(recording + "/data.jsonl", lines);
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-repeated");
  const std::string output = dir + "/output";
  std::ostringstream out, err;
  ASSERT_EQ(tools::runReplayTool({"--recording", recording, "--output", output, "--config",
                                  writeFile(dir + "/twice.yaml", "replayRepeatCount: 2\n")},
                                 out, err, [](const std::string &, double) { return false; }),
            0)
      << err.str();
  EXPECT_EQ(out.str().find("not usable"), std::string::npos) << out.str();
  EXPECT_THAT(out.str(),
              testing::HasSubstr("replayRepeatCount 2: only the first pass is judged (10 of 20 "
                                 "outputs)"));
  EXPECT_THAT(out.str(), testing::HasSubstr("ATE (se3 alignment)"));
  EXPECT_EQ(tools::readPoseFile(output + "/ground_truth.txt").size(), truthPoses);
  EXPECT_EQ(tools::readPoseFile(output + "/trajectory.txt").size(), 2 * truthPoses);
  const nlohmann::json summary = nlohmann::json::parse(std::ifstream(output + "/summary.json"));
  EXPECT_EQ(summary.at("ate").at("se3").at("translation").at("count").get<size_t>(), truthPoses);
}

// With useSlam and no mapSavePath the map is saved among the command's own
// files, put in place with them over an earlier run's map.bin, and judged
// from there.
TEST(ReplayTool, TheDefaultMapIsPutInPlaceWithTheOtherResults) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-default-map");
  const std::string output = dir + "/output";
  writeEarlierResults(output);
  std::ostringstream out, err;
  ASSERT_EQ(tools::runReplayTool({"--recording", movingRecording(), "--output", output, "--config",
                                  writeFile(dir + "/slam.yaml", "useSlam: true\n")},
                                 out, err, synthetic::ensureSample),
            0)
      << err.str() << out.str();
  EXPECT_THAT(out.str(), testing::HasSubstr(", saved in " + output + "/map.bin\n"));
  EXPECT_EQ(namesIn(output),
            (std::set<std::string>{"outputs.jsonl", "trajectory.txt", "trajectory_aligned.txt",
                                   "alignment.json", "ground_truth.txt", "summary.json", "map.bin",
                                   "notes.txt"}));
  const nlohmann::json slam =
      nlohmann::json::parse(std::ifstream(output + "/summary.json")).at("slam");
  EXPECT_EQ(slam.at("mapFile"), output + "/map.bin");
  EXPECT_TRUE(slam.at("mapSaved").get<bool>());
  EXPECT_GE(slam.at("loopClosures").get<int>(), 0);
  EXPECT_NE(util::readFile(output + "/map.bin"), "earlier map.bin");
}

}  // namespace
}  // namespace replay_tool_test
