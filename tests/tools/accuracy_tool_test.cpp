// quorvex_accuracy's runner with stand-in workers (small shell scripts in
// place of replays): arguments that cannot work are refused before anything
// is made or run, a replay that fails or cannot start says why in its row
// and in the log, and any such row makes the exit code non-zero; targets
// that are not files are written in place; an interrupted or killed run
// leaves no worker and no temporary folder.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorvex/types.hpp"
#include "replay/replay_folder.hpp"
#include "support/file_size_limit.hpp"
#include "support/test_support.hpp"
#include "tools/bounded_child.hpp"
#include "tools/common/accuracy.hpp"
#include "tools/common/accuracy_tool.hpp"
#include "tools/common/interruption.hpp"
#include "tools/special_files.hpp"
#include "util/util.hpp"

namespace accuracy_tool_test {
namespace {

namespace fs = std::filesystem;

// This test program is no replay worker. Started as one (by a run a test
// meant to be refused), it says so and ends at once, instead of running its
// tests again and starting workers in turn.
[[maybe_unused]] const bool NOT_A_WORKER = [] {
  if (std::getenv(tools::ACCURACY_WORKER_MARKER)) {
    std::fputs("Quorvex error: the test program was started as an accuracy replay worker\n",
               stderr);
    std::_Exit(97);
  }
  return true;
}();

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
    // Runs that are refused start no worker; one that was not would fail
    // its row at once.
    setup.workerProgram =
        script(dir + "/no-worker", "echo 'this test starts no worker' >&2\nexit 97\n");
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
  const std::string pipe = tools_test::namedPipe(tool.dir + "/pipe.json");
  const std::string socket = tools_test::socketFile(tool.dir + "/socket.json");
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
      // Two entries that name one CPU (an entry given twice is a usage error).
      {{"--cpus", cpu + "-" + cpu + "," + cpu, "--jobs", "2"},
       1,
       "--cpus " + cpu + "-" + cpu + "," + cpu + " names CPU " + cpu + " twice"},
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
      // Targets a write would wait on for good, or could not open.
      {{"--json", pipe},
       1,
       "--json " + pipe + " is a named pipe: writing it would wait for another program to read it"},
      {{"--json", socket}, 1, "--json " + socket + " is a socket, which cannot be written"},
      {{"--worker", "--recording", cached, "--modes", "ekf", "--result", pipe},
       1,
       "--result " + pipe + " is a named pipe"},
      {{"--recording", tool.dir}, 2, "--recording and --result belong to --worker"},
      {{"--sequences", "tiny,huge"}, 2, "--sequences: unknown sequence `huge`"},
      {{"--modes", "best"}, 2, "--modes: unknown mode `best`"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    std::ostringstream out, err;
    EXPECT_EQ(tool.run(c.args, out, err), c.code);
    EXPECT_THAT(err.str(), testing::HasSubstr(c.error));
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

// --json naming something other than a file: a device, or this process's
// own standard output (after the table), is written where it is and never
// renamed over; a write that fails says so.
TEST(AccuracyTool, AJsonTargetThatIsNoFileIsWrittenInPlace) {
  Tool tool;
  tools::AccuracyFigures figures;
  figures.ateRms = 0.0123;
  figures.frames = figures.outputs = 10;
  const std::string figuresPath = tool.dir + "/figures.json";
  std::ofstream(figuresPath) << tools::toJson(figures).dump() << "\n";
  tool.setup.workerProgram = script(tool.dir + "/measured", "cp '" + figuresPath + "' \"$7\"\n");
  const std::string cpu = std::to_string(usableCpus().front());
  const struct {
    const char *name;
    std::string json;
    int status;
    std::string error;  // empty: none
  } cases[] = {
      {"a device", tools_test::deviceNode(tool.dir + "/null", 3), 0, ""},
      {"a full device", tools_test::deviceNode(tool.dir + "/full", 7), 1,
       "Quorvex error: Cannot write --json " + tool.dir + "/full (No space left on device)."},
      // As /dev/stdout of a command whose output goes to a file.
      {"the standard output", "/proc/self/fd/1", 0, ""},
  };
  const std::string printed = tool.dir + "/printed.txt";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Run as the program runs: its table goes to its standard output.
    const tools_test::ChildOutcome ended = tools_test::runInBoundedChild(
        [&](std::ostream &, std::ostream &err) {
          const int file = open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (file < 0 || dup2(file, STDOUT_FILENO) < 0) return 90;
          const int status = tools::runAccuracyTool(
              {"--modes", "ekf", "--cpus", cpu, "--json", c.json, "--cache", tool.dir + "/cache"},
              std::cout, err, tool.setup);
          std::cout.flush();
          return status;
        },
        tool.dir);
    EXPECT_EQ(ended.status, c.status) << ended.err;
    if (c.error.empty()) {
      EXPECT_EQ(ended.err.find("Quorvex error"), std::string::npos) << ended.err;
    } else {
      EXPECT_THAT(ended.err, testing::HasSubstr(c.error));
    }
    if (c.json.rfind("/proc/", 0) == 0) {
      const std::string text = util::readFile(printed);
      const size_t table = text.find("| a tiny recording | EKF | 0.0123");
      EXPECT_NE(table, std::string::npos) << text;
      EXPECT_GT(text.find("\"ateRms\": 0.0123"), table) << text;
    } else {
      EXPECT_TRUE(tools_test::stillADevice(c.json)) << c.json;
    }
  }
}

// A run stopped by Ctrl-C, SIGTERM or SIGHUP while its workers replay says
// so, stops them, removes its temporary folder (theirs are made in it) and
// leaves --json as it was; so does one stopped by Ctrl-C twice, as the
// program runs (before, the second ended it at once, its temporary folder
// left); one killed outright cannot, but its workers end with it. Each
// worker is told that it is one.
TEST(AccuracyTool, AnInterruptedOrKilledRunLeavesNoWorkerBehind) {
  Tool tool;
  const std::string cpu = std::to_string(usableCpus().front());
  const std::string table = tool.dir + "/table.json";
  const std::string started = tool.dir + "/started";
  // Says its process and the marker it was given, then waits.
  tool.setup.workerProgram =
      script(tool.dir + "/waits", "echo \"$$ $" + std::string(tools::ACCURACY_WORKER_MARKER) +
                                      "\" > '" + started + ".tmp'\nmv '" + started + ".tmp' '" +
                                      started + "'\nexec sleep 30\n");
  struct Case {
    int signal;
    // Sent this often, to the program only, 1 ms apart.
    int count;
  };
  for (const Case &c :
       {Case{SIGTERM, 1}, Case{SIGINT, 1}, Case{SIGHUP, 1}, Case{SIGINT, 2}, Case{SIGKILL, 1}}) {
    const int signal = c.signal;
    SCOPED_TRACE(std::string(strsignal(signal)) + " x" + std::to_string(c.count));
    std::ofstream(table) << "earlier\n";
    fs::remove(started);
    const std::string temporary =
        tool.dir + "/tmp-" + std::to_string(signal) + "-" + std::to_string(c.count);
    fs::create_directories(temporary);
    const std::string errPath = tool.dir + "/err.txt";
    const pid_t child = fork();
    if (child == 0) {
      alarm(30);
      setenv("TMPDIR", temporary.c_str(), 1);
      const std::vector<std::string> args = {"--modes", "ekf", "--cpus", cpu, "--json", table};
      if (c.count > 1) {
        // As the program runs, its standard error in the file.
        const int file = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (dup2(file, STDERR_FILENO) < 0) std::_Exit(90);
        std::vector<std::string> withCache = args;
        withCache.insert(withCache.end(), {"--cache", tool.dir + "/cache"});
        std::_Exit(tools::runProgram([&] {
          std::ostringstream out;
          return tools::runAccuracyTool(withCache, out, std::cerr, tool.setup);
        }));
      }
      std::ostringstream out, err;
      const int status = tool.run(args, out, err);
      std::ofstream(errPath) << err.str();
      std::_Exit(status);
    }
    // Waits for the worker, not for a time: the bound only ends a broken run.
    for (int wait = 0; wait < 2000 && !fs::exists(started); ++wait) usleep(5000);
    std::istringstream said(fs::exists(started) ? util::readFile(started) : "");
    pid_t worker = -1;
    std::string marker;
    said >> worker >> marker;
    ASSERT_GT(worker, 0) << "no worker started";
    EXPECT_EQ(marker, std::to_string(child));
    for (int i = 0; i < c.count; ++i) {
      if (i > 0) usleep(1000);
      kill(child, signal);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const auto workerEnded = [worker] {
      // Gone, or a zombie its new parent has not reaped yet.
      std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
      std::string pid, name, state;
      return !(stat >> pid >> name >> state) || state == "Z";
    };
    for (int wait = 0; wait < 1000 && !workerEnded(); ++wait) usleep(5000);
    EXPECT_TRUE(workerEnded()) << "the run did not stop its worker (pid " << worker
                               << ") within 5 s";
    if (!workerEnded()) kill(worker, SIGKILL);
    EXPECT_EQ(util::readFile(table), "earlier\n");
    if (signal == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status));
      continue;
    }
    // The bound (SIGALRM) ends a run that waits on its worker for good.
    ASSERT_TRUE(WIFEXITED(status))
        << (WTERMSIG(status) == SIGALRM
                ? "the run did not stop its worker (pid " + std::to_string(worker) + ") within 30 s"
                : "the run was ended by signal " + std::to_string(WTERMSIG(status)));
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    const std::string name = signal == SIGINT   ? "SIGINT (Ctrl-C)"
                             : signal == SIGHUP ? "SIGHUP"
                                                : "SIGTERM";
    const std::string after = ": the replays are stopped and their files removed; --json " + table +
                              " is left as it was.\n";
    // The second signal hurries the end, unless the run had ended first.
    const std::string err = util::readFile(errPath);
    EXPECT_THAT(err,
                testing::AnyOf(testing::EndsWith("Quorvex error: interrupted by " + name + after),
                               testing::EndsWith("Quorvex error: interrupted by " + name +
                                                 (c.count > 1 ? " twice" : "") + after)));
    EXPECT_EQ(err.find("Quorvex error"), err.rfind("Quorvex error")) << err;
    EXPECT_TRUE(fs::is_empty(temporary));
  }
}

// As under `nohup`, or as a background job of a script: SIGHUP and SIGINT
// ignored when the program starts stay ignored, by the table and its
// workers, and the table completes (before, exit 129 or 130 and no table).
// Each worker signals the table while it runs.
TEST(AccuracyTool, SignalsIgnoredWhenTheTableStartsLeaveItToComplete) {
  Tool tool;
  tools::AccuracyFigures figures;
  figures.ateRms = 0.0123;
  figures.frames = figures.outputs = 10;
  const std::string figuresPath = tool.dir + "/figures.json";
  std::ofstream(figuresPath) << tools::toJson(figures).dump() << "\n";
  tool.setup.workerProgram = script(
      tool.dir + "/signals", "kill -HUP $PPID\nkill -INT $PPID\ncp '" + figuresPath + "' \"$7\"\n");
  const std::string cpu = std::to_string(usableCpus().front());
  const std::string table = tool.dir + "/table.json";
  const tools_test::ChildOutcome ended = tools_test::runInBoundedChild(
      [&](std::ostream &out, std::ostream &err) {
        std::signal(SIGHUP, SIG_IGN);
        std::signal(SIGINT, SIG_IGN);
        return tools::runAccuracyTool({"--modes", "ekf,ekf-slam", "--cpus", cpu, "--json", table,
                                       "--cache", tool.dir + "/cache"},
                                      out, err, tool.setup);
      },
      tool.dir);
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_THAT(ended.out, testing::HasSubstr("| a tiny recording | EKF | 0.0123 / "));
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(table)).size(), 2u);
}

// The recordings made on first use are part of the run: a signal while one
// is made stops the run as interrupted (before, the signal's default action
// ended it without a word, the half-made recording left in the cache).
TEST(AccuracyTool, ASignalWhileARecordingIsMadeInterruptsTheRun) {
  Tool tool;
  tool.setup.makeRecording = [](const std::string &, const std::string &) {
    std::raise(SIGTERM);
    // What the recording's writer calls between its frames.
    tools::checkInterruption();
    return true;
  };
  const tools_test::ChildOutcome ended = tools_test::runInBoundedChild(
      [&](std::ostream &out, std::ostream &err) {
        return tools::runAccuracyTool({"--modes", "ekf", "--cache", tool.dir + "/cache"}, out, err,
                                      tool.setup);
      },
      tool.dir);
  EXPECT_EQ(ended.status, 128 + SIGTERM) << ended.err;
  EXPECT_THAT(ended.err, testing::HasSubstr("Quorvex error: interrupted by SIGTERM: the replays "
                                            "are stopped and their files removed."));
}

// A worker starts no workers, and a table run names the program it starts.
TEST(AccuracyTool, RefusesToStartWorkersFromAWorkerOrWithoutAProgram) {
  const struct {
    const char *name;
    bool marked;
    bool program;
    std::string error;
  } cases[] = {
      {"in a worker", true, true, "a worker starts no replays of its own"},
      {"without a program", false, false, "quorvex_accuracy has no worker program set."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Tool tool;
    if (!c.program) tool.setup.workerProgram.clear();
    if (c.marked) setenv(tools::ACCURACY_WORKER_MARKER, "1", 1);
    std::ostringstream out, err;
    const int status = tool.run({"--modes", "ekf"}, out, err);
    unsetenv(tools::ACCURACY_WORKER_MARKER);
    EXPECT_EQ(status, 1);
    EXPECT_THAT(err.str(), testing::HasSubstr(c.error));
    EXPECT_EQ(tool.recordingsMade, 0);
  }
}

// A worker's --result that is a device is written where it is.
class AccuracyWorker : public replay_test::EchoFixture {};

TEST_F(AccuracyWorker, WritesAResultThatIsNoFileInPlace) {
  const std::string recording = replay_test::writeRecordingFolder(replay_test::FolderSpec());
  // A truth pose with every frame, along x.
  std::string lines;
  {
    std::ifstream data(recording + "/data.jsonl");
    for (std::string line; std::getline(data, line);) {
      lines += line + "\n";
      const nlohmann::json value = nlohmann::json::parse(line);
      if (!value.contains("frames")) continue;
      const double t = value.at("time").get<double>();
      lines += nlohmann::json{{"time", t},
                              {"groundTruth",
                               {{"position", {{"x", t}, {"y", 0.0}, {"z", 0.0}}},
                                {"orientation", {{"w", 1.0}, {"x", 0.0}, {"y", 0.0}, {"z", 0.0}}}}}}
                   .dump() +
               "\n";
    }
  }
  std::ofstream(recording + "/data.jsonl") << lines;
  const std::string dir = quorvex_test::makeTempDir("quorvex-accuracy-worker");
  const std::string earlier = dir + "/earlier.json";
  const struct {
    std::string result;
    // The worker's file size limit; 0: none.
    rlim_t limit;
    int status;
    std::string said;
  } cases[] = {
      {tools_test::deviceNode(dir + "/null", 3), 0, 0, "done\n"},
      {tools_test::deviceNode(dir + "/full", 7), 0, 1,
       "Quorvex error: Cannot write --result " + dir + "/full (No space left on device)."},
      // A result that fails partway leaves the earlier one whole.
      {earlier, 16, 1, "Quorvex error: Cannot write --result " + earlier + " (File too large)."},
  };
  std::ofstream(earlier) << "the earlier result";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.result);
    const tools_test::ChildOutcome ended = tools_test::runInBoundedChild(
        [&](std::ostream &out, std::ostream &err) {
          std::unique_ptr<quorvex_test::FileSizeLimit> limit;
          if (c.limit) limit = std::make_unique<quorvex_test::FileSizeLimit>(c.limit);
          return tools::runAccuracyTool(
              {"--worker", "--recording", recording, "--modes", "ekf", "--result", c.result}, out,
              err, tools::AccuracyToolSetup());
        },
        dir, 120);
    EXPECT_EQ(ended.status, c.status) << ended.err;
    EXPECT_THAT(ended.out + ended.err, testing::HasSubstr(c.said));
    if (c.result != earlier) {
      EXPECT_TRUE(tools_test::stillADevice(c.result));
    }
  }
  EXPECT_EQ(util::readFile(earlier), "the earlier result");
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"null", "full", "earlier.json", "child-out.txt",
                                          "child-err.txt"}));
}

}  // namespace
}  // namespace accuracy_tool_test
