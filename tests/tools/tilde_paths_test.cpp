// A path that starts with "~" reaches a program only when no shell expanded
// it (a settings file, --name=~/x): each program says where it really is.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "synthetic/sample.hpp"
#include "synthetic/synthesize_tool.hpp"
#include "tools/bounded_child.hpp"
#include "tools/common/accuracy_tool.hpp"
#include "tools/common/replay_run.hpp"

namespace tilde_paths_test {
namespace {

namespace fs = std::filesystem;

using Command =
    std::function<int(const std::vector<std::string> &, std::ostream &, std::ostream &)>;

// Both tables go through one loop: each command runs in this process with its stderr captured, and
// the text must hold the expected warning and exactly one "starts with `~`". A last run with no
// leading tilde must leave stderr empty.
TEST(TildePaths, EachProgramSaysWhereAPathStartingWithTildeIs) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-tilde");
  const std::string config = dir + "/settings.yaml";
  // The temporary stream closes at the end of the statement, so the settings are on disk before a
  // run reads them.
  std::ofstream(config) << "useSlam: true\nmapSavePath: ~/quorvex-map.bin\n";
  // The first case expects the full resolved path: with /work as the current folder,
  // ~/quorvex-map.bin is reported as /work/~/quorvex-map.bin.
  const std::string here = fs::current_path().string();
  const Command replay = [](const std::vector<std::string> &args, std::ostream &out,
                            std::ostream &err) {
    return tools::runReplayTool(args, out, err, [](const std::string &, double) { return false; });
  };
  // The `accuracy` lambda holds this by reference, and so do its copies in the tables, so it has
  // to outlive the loop below.
  tools::AccuracyToolSetup setup;
  setup.sequences = {{"tiny", "a tiny recording"}};
  setup.makeRecording = [](const std::string &, const std::string &) { return false; };
  // A worker started from this program exits at once with a failure, so no replay is done.
  setup.workerProgram = "/bin/false";
  const Command accuracy = [&setup](const std::vector<std::string> &args, std::ostream &out,
                                    std::ostream &err) {
    return tools::runAccuracyTool(args, out, err, setup);
  };
  struct Case {
    const char *command;
    // Called directly with `args`; `command` is only a label for the trace.
    Command run;
    std::vector<std::string> args;
    std::string warning;
  };
  // Each run is refused or fails after the warning, so nothing is made.
  const std::vector<Case> cases = {
      {"replay",
       replay,
       {"--config", config, "--recording", dir + "/missing", "--output", dir + "/out"},
       "mapSavePath ~/quorvex-map.bin starts with `~`, which only a shell turns into the home "
       "folder: it is " +
           here + "/~/quorvex-map.bin, under a folder named `~` in the current folder"},
      {"replay",
       replay,
       {"--recording=~/missing", "--output", dir + "/out"},
       "--recording ~/missing starts with `~`"},
      {"synthesize",
       synthetic::runSynthesizeTool,
       {"--output=~/sequence", "--data", dir + "/missing"},
       "--output ~/sequence starts with `~`"},
      {"accuracy",
       accuracy,
       {"--modes", "ekf", "--cache", dir + "/cache", "--json=~/table.json"},
       "--json ~/table.json starts with `~`"},
  };
  // Each path once, however many files the program makes in it or for it.
  const std::string config2 = dir + "/settings2.yaml";
  // The expected text for this path stops at "~/map.", so it matches only the beginning of the
  // path as written here.
  std::ofstream(config2) << "useSlam: true\nmapSavePath: ~/map._\n";
  const std::vector<Case> once = {
      {"replay",
       replay,
       {"--recording", dir + "/missing", "--output=~/results"},
       "--output ~/results starts with `~`"},
      {"replay",
       replay,
       {"--config", config2, "--recording", dir + "/missing", "--output", dir + "/out"},
       "mapSavePath ~/map."},
  };
  for (const std::vector<Case> *table : {&cases, &once}) {
    for (const Case &c : *table) {
      SCOPED_TRACE(std::string(c.command) + " " + c.warning);
      std::ostringstream out, err;
      // The warning is looked for on the process's stderr, not in `err`. errorOf takes in whatever
      // the run throws, so the capture is always ended before the next one starts.
      testing::internal::CaptureStderr();
      quorvex_test::errorOf([&] { c.run(c.args, out, err); });
      const std::string warnings = testing::internal::GetCapturedStderr();
      EXPECT_THAT(warnings, testing::HasSubstr("Quorvex WARN: " + c.warning));
      size_t count = 0;
      // Counts the phrase, not the bare `~`: the first case's warning also says "a folder named
      // `~`", which must not add to the count. One warning gives 1; a path reported again for a
      // second file would give 2 and fail.
      for (size_t at = warnings.find("starts with `~`"); at != std::string::npos;
           at = warnings.find("starts with `~`", at + 1)) {
        ++count;
      }
      EXPECT_EQ(count, 1u) << warnings;
      // The filesystem library does not expand a tilde, so this is a folder literally named `~` in
      // the test's current folder, which a run would have made by using its path.
      EXPECT_FALSE(fs::exists("~"));
    }
  }
  // A path without it is not warned about.
  std::ostringstream out, err;
  // Here the tilde ends the name instead of starting it, and the whole of stderr must stay empty,
  // not just lack the phrase.
  testing::internal::CaptureStderr();
  quorvex_test::errorOf([&] {
    replay({"--recording", dir + "/missing~", "--output", dir + "/out"}, out, err);
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The report names such a file where it is, as a shell would open it
// (before: "saved in ~/room.map", which a shell reads as one in the home
// folder).
TEST(TildePaths, TheReportNamesTheFilesWhereTheyAre) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string dir = quorvex_test::makeTempDir("quorvex-tilde-report");
  const std::string recording = dir + "/recording";
  ASSERT_TRUE(synthetic::ensureSampleRecording(recording, synthetic::sampleSequenceConfig(4.0)));
  std::ofstream(dir + "/settings.yaml") << "useSlam: true\nmapSavePath: ~/room.map\n";
  const tools_test::ChildOutcome run = tools_test::runInBoundedChild(
      [&](std::ostream &out, std::ostream &err) {
        // The working folder belongs to the whole process, so it is changed inside the child
        // command. It makes both settings.yaml and the `~` folder resolve under `dir`; 90 marks a
        // failed change and stops the test at the status check.
        if (chdir(dir.c_str()) != 0) return 90;
        return tools::runReplayTool(
            {"--recording", recording, "--config", "settings.yaml", "--output=~/results"}, out, err,
            [](const std::string &, double) { return false; });
      },
      dir, 60);
  ASSERT_EQ(run.status, 0) << run.err;
  // A shell expands a tilde only at the start of a word, so the leading "./" lets the printed path
  // be pasted as it is.
  EXPECT_THAT(run.out, testing::HasSubstr(" map points, saved in ./~/room.map\n"));
  EXPECT_THAT(run.out, testing::HasSubstr("outputs and trajectory saved in ./~/results\n"));
  // The map path comes from the settings and the results path from the command line; both must end
  // up in the same literal `~` folder.
  EXPECT_TRUE(fs::is_regular_file(dir + "/~/room.map"));
  EXPECT_TRUE(fs::is_regular_file(dir + "/~/results/summary.json"));
  const tools_test::ChildOutcome made = tools_test::runInBoundedChild(
      [&](std::ostream &out, std::ostream &err) {
        if (chdir(dir.c_str()) != 0) return 90;
        // Half a second without images keeps this run short, as only the folder and its printed
        // name matter.
        return synthetic::runSynthesizeTool(
            {"--output=~/sequence", "--duration", "0.5", "--no-images"}, out, err);
      },
      dir, 60);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_THAT(made.out, testing::EndsWith(" cameras to ./~/sequence\n"));
  EXPECT_TRUE(fs::is_directory(dir + "/~/sequence/mav0"));
}

}  // namespace
}  // namespace tilde_paths_test
