// quorvex_accuracy's runner with stand-in workers (small shell scripts in
// place of replays): arguments that cannot work are refused before anything
// is made or run, a replay that fails or cannot start says why in its row
// and in the log, and any such row makes the exit code non-zero.
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorvex/types.hpp"
#include "replay/replay_folder.hpp"
#include "support/test_support.hpp"
#include "tools/common/accuracy.hpp"
#include "tools/common/accuracy_tool.hpp"
#include "util/util.hpp"

namespace accuracy_tool_test {
namespace {

namespace fs = std::filesystem;

std::string script(const std::string &path, const std::string &body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

struct Tool {
  std::string dir = quorvex_test::makeTempDir("quorvex-accuracy-tool");
  tools::AccuracyToolSetup setup;
  int recordingsMade = 0;

  Tool() {
    setup.sequences = {{"tiny", "a tiny recording"}};
    setup.makeRecording = [this](const std::string &, const std::string &folder) {
      ++recordingsMade;
      fs::create_directories(folder);
      return false;
    };
  }

  int run(std::vector<std::string> args, std::ostringstream &out, std::ostringstream &err) {
    // A worker replays the recording it is given: the cache is the table's.
    if (std::find(args.begin(), args.end(), "--worker") == args.end()) {
      args.push_back("--cache");
      args.push_back(dir + "/cache");
    }
    return tools::runAccuracyTool(args, out, err, setup);
  }
};

std::vector<int> usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

TEST(AccuracyTool, RefusesArgumentsThatCannotWorkBeforeAnythingRuns) {
  const std::vector<int> usable = usableCpus();
  ASSERT_FALSE(usable.empty());
  const std::string cpu = std::to_string(usable.front());
  const std::string unusable = std::to_string(usable.back() + 1);
  Tool tool;
  const std::string file = tool.dir + "/a-file";
  std::ofstream(file) << "x";
  // A recording the cache holds from an earlier run.
  const std::string cached = tool.dir + "/cache/accuracy-" + quorvex::getSdkVersion() + "-tiny";
  fs::create_directories(cached);
  std::ofstream(cached + "/data.jsonl") << "{}\n";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string error;
  } cases[] = {
      {{"--cpus", unusable},
       1,
       "Quorvex error: --cpus " + unusable + ": this process may not run on CPU " + unusable +
           "; it may use " + cpu},
      {{"--cpus", cpu + "," + cpu, "--jobs", "2"},
       1,
       "--cpus " + cpu + "," + cpu + " names CPU " + cpu + " twice"},
      {{"--cpus", "x"}, 2, "--cpus: bad CPU `x`"},
      {{"--json", file + "/table.json"},
       1,
       "--json " + file + "/table.json cannot be written: " + file + " is not a folder."},
      {{"--json", tool.dir}, 1, "--json " + tool.dir + " is a folder"},
      {{"--json", cached + "/data.jsonl"},
       1,
       "--json " + cached + "/data.jsonl is the recording's data.jsonl " + cached +
           "/data.jsonl, which the run reads"},
      {{"--worker", "--recording", cached, "--modes", "ekf", "--result", file + "/r.json"},
       1,
       "--result " + file + "/r.json cannot be written: " + file + " is not a folder."},
      {{"--worker", "--recording", cached, "--modes", "ekf", "--result", cached + "/data.jsonl"},
       1,
       "--result " + cached + "/data.jsonl is the recording's data.jsonl"},
      {{"--recording", tool.dir}, 2, "--recording and --result belong to --worker"},
      {{"--sequences", "tiny,huge"}, 2, "--sequences: unknown sequence `huge`"},
      {{"--modes", "best"}, 2, "--modes: unknown mode `best`"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    std::ostringstream out, err;
    EXPECT_EQ(tool.run(c.args, out, err), c.code);
    EXPECT_NE(err.str().find(c.error), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_EQ(tool.recordingsMade, 0);
  EXPECT_EQ(util::readFile(cached + "/data.jsonl"), "{}\n");
}

TEST(AccuracyTool, EveryRowSaysWhatBecameOfItsReplay) {
  Tool tool;
  tools::AccuracyFigures figures;
  figures.ateRms = 0.0123;
  figures.frames = figures.outputs = 10;
  figures.msPerFrame = 5.0;
  const std::string figuresPath = tool.dir + "/figures.json";
  std::ofstream(figuresPath) << tools::toJson(figures).dump() << "\n";
  const std::string cpu = std::to_string(usableCpus().front());
  const std::string table = tool.dir + "/table.json";
  struct Case {
    const char *name;
    std::string worker;
    std::vector<std::string> extra;
    std::string row;
  };
  const std::vector<Case> cases = {
      // "--worker --recording R --modes M --result F": F is $7.
      {"measured",
       script(tool.dir + "/measured", "cp '" + figuresPath + "' \"$7\"\n"),
       {},
       "| a tiny recording | EKF | 0.0123 / "},
      {"fails",
       script(tool.dir + "/fails",
              "echo replaying >&2\necho 'Quorvex error: the recording is broken' >&2\n"
              "exit 3\n"),
       {},
       "exit code 3: Quorvex error: the recording is broken"},
      {"cannot start",
       tool.dir + "/no-such-worker",
       {},
       "could not start: cannot run " + tool.dir + "/no-such-worker: No such file or directory"},
      {"stopped",
       script(tool.dir + "/sleeps", "exec sleep 30\n"),
       {"--timeout", "0.3"},
       "stopped after 0.3 s"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier run's table.
    std::ofstream(table) << "earlier\n";
    tool.setup.workerProgram = c.worker;
    std::vector<std::string> args = {"--modes", "ekf", "--cpus", cpu, "--json", table};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::ostringstream out, err;
    const bool measured = std::string(c.name) == "measured";
    EXPECT_EQ(tool.run(args, out, err), measured ? 0 : 1) << err.str();
    EXPECT_NE(out.str().find(c.row), std::string::npos) << out.str();
    if (measured) {
      // A run that completes replaces the table, leaving nothing beside it.
      const nlohmann::json rows = nlohmann::json::parse(std::ifstream(table));
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].at("figures").at("ateRms").get<double>(), 0.0123);
      EXPECT_EQ(err.str().find("failed"), std::string::npos) << err.str();
      for (const auto &entry : fs::directory_iterator(tool.dir)) {
        EXPECT_THAT(entry.path().filename().string(),
                    testing::Not(testing::StartsWith(".quorvex-partial")))
            << entry.path();
      }
    } else {
      // The log says it too, and the earlier table is kept.
      EXPECT_NE(err.str().find(c.row), std::string::npos) << err.str();
      EXPECT_NE(err.str().find("Quorvex error: 1 of 1 replays failed to run or to finish: see "
                               "their rows; --json " +
                               table + " is left as it was"),
                std::string::npos)
          << err.str();
      EXPECT_EQ(util::readFile(table), "earlier\n");
    }
  }
  // A table in a folder that is not there yet is made with it.
  tool.setup.workerProgram = cases[0].worker;
  std::ostringstream out, err;
  const std::string nested = tool.dir + "/new/table.json";
  EXPECT_EQ(tool.run({"--modes", "ekf", "--cpus", cpu, "--json", nested}, out, err), 0)
      << err.str();
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(nested)).size(), 1u);
}

// The switch modes are refused by the engine by design: their rows show the
// refusal and fail no run, while any other error of theirs still does.
TEST(AccuracyTool, TheEnginesRefusalOfASwitchModeIsNoFailure) {
  Tool tool;
  const std::string cpu = std::to_string(usableCpus().front());
  const struct {
    const char *error;
    int code;
  } cases[] = {
      {"Quorvex error: useFactorGraphBackEnd with the EKF's noise settings drift far off", 0},
      {"Quorvex error: the recording is broken", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.error);
    tool.setup.workerProgram =
        script(tool.dir + "/refuses", std::string("echo \"") + c.error + "\" >&2\nexit 1\n");
    std::ostringstream out, err;
    EXPECT_EQ(tool.run({"--modes", "graph-solver", "--cpus", cpu}, out, err), c.code) << err.str();
    EXPECT_NE(out.str().find(std::string("exit code 1: ") + c.error), std::string::npos)
        << out.str();
  }
}

// A worker whose recording's video ends before the frames data.jsonl lists
// writes no result: its figures would judge part of the sequence (before, it
// wrote them and said "done"). It fails naming the camera, the video and the
// first frame missing.
TEST(AccuracyTool, AWorkerOnACutVideoWritesNoResult) {
  Tool tool;
  const std::string recording = replay_test::writeRecordingFolder(replay_test::FolderSpec());
  for (int i = 8; i < 10; ++i) {
    fs::remove(recording + "/frames1/0000000" + std::to_string(i) + ".png");
  }
  const std::string result = tool.dir + "/result.json";
  std::ostringstream out, err;
  EXPECT_EQ(tool.run({"--worker", "--recording", recording, "--modes", "ekf", "--result", result},
                     out, err),
            1);
  EXPECT_NE(err.str().find("the replay read only part of the recording " + recording +
                           ": camera #0's video " + recording + "/frames1 gave no image for 2"),
            std::string::npos)
      << err.str();
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(fs::exists(result));
  EXPECT_FALSE(fs::exists(result + ".partial"));
}

}  // namespace
}  // namespace accuracy_tool_test
