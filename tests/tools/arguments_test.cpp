// The command lines of the five programs: an option given twice (in either
// form), an empty value, a flag given a value, an option that the others
// make void and one a program does not know are refused, naming what was
// given, before anything is read, made or run.
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "synthetic/synthesize_tool.hpp"
#include "tools/common/accuracy_tool.hpp"
#include "tools/common/evaluate_tool.hpp"
#include "tools/common/replay_run.hpp"
#include "tools/common/self_check_tool.hpp"

namespace arguments_test {
namespace {

namespace fs = std::filesystem;

using Command =
    std::function<int(const std::vector<std::string> &, std::ostream &, std::ostream &)>;

TEST(CommandArguments, NothingTheUserGivesIsDroppedInSilence) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-arguments");
  const std::string made = dir + "/made";
  bool ranSomething = false;
  const Command replay = [&](const std::vector<std::string> &args, std::ostream &out,
                             std::ostream &err) {
    return tools::runReplayTool(args, out, err, [&](const std::string &, double) {
      ranSomething = true;
      return false;
    });
  };
  const Command evaluate = tools::runEvaluateTool;
  tools::AccuracyToolSetup setup;
  setup.sequences = {{"tiny", "a tiny recording"}};
  setup.makeRecording = [&](const std::string &, const std::string &) {
    ranSomething = true;
    return false;
  };
  setup.workerProgram = "/bin/false";
  const Command accuracy = [&](const std::vector<std::string> &args, std::ostream &out,
                               std::ostream &err) {
    return tools::runAccuracyTool(args, out, err, setup);
  };
  const Command synthesize = synthetic::runSynthesizeTool;
  const Command selfCheck = tools::runSelfCheckTool;
  struct Case {
    const char *command;
    const Command &run;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The main command kept the last --config and --recording.
      {"replay",
       replay,
       {"--config", dir + "/a.yaml", "--config", dir + "/b.yaml", "--output", made},
       "--config is given twice (`" + dir + "/a.yaml` and `" + dir + "/b.yaml`); give it once"},
      {"replay",
       replay,
       {"--recording", dir + "/r1", "--recording=" + dir + "/r2", "--output", made},
       "--recording is given twice (`" + dir + "/r1` and `" + dir + "/r2`)"},
      {"replay", replay, {"--output", made, "--output=" + made}, "--output is given twice"},
      {"replay", replay, {"--output="}, "--output needs a value, got an empty one"},
      {"replay", replay, {"--help=yes"}, "--help takes no value"},
      {"replay", replay, {"--output", made, "extra"}, "unexpected argument `extra`"},
      // A value left out: the next option is not taken as it.
      {"replay",
       replay,
       {"--output", "--config", made},
       "--output needs a value, got the option `--config`; a value that starts with `-` is given "
       "as --output=VALUE"},
      {"replay", replay, {"--recording", "-h"}, "--recording needs a value, got the option `-h`"},
      {"evaluate",
       evaluate,
       {"--truth", dir + "/t1", "--estimate", dir + "/e", "--truth", dir + "/t2"},
       "--truth is given twice"},
      {"evaluate",
       evaluate,
       {"--truth", dir + "/t", "--estimate", dir + "/e", "--alignment=se3", "--alignment", "sim3"},
       "--alignment is given twice (`se3` and `sim3`)"},
      {"evaluate",
       evaluate,
       {"--truth", "--estimate", dir + "/e"},
       "--truth needs a value, got the option `--estimate`"},
      {"evaluate",
       evaluate,
       {"--truth", dir + "/t", "--estimate", dir + "/e", "--json=no"},
       "--json takes no value"},
      {"evaluate",
       evaluate,
       {"--truth", dir + "/t", "--estimate", dir + "/e", "--json", "--json"},
       "--json is given twice; give it once"},
      {"accuracy", accuracy, {"--modes", "ekf", "--modes", "ekf-slam"}, "--modes is given twice"},
      {"accuracy", accuracy, {"--json", "--modes", "ekf"}, "--json needs a value, got the option"},
      // A list entry given twice ran its cell twice (both workers writing one
      // result file with --jobs 2), printed its row twice; an empty one was
      // dropped.
      {"accuracy",
       accuracy,
       {"--modes", "ekf,ekf", "--jobs", "2"},
       "--modes gives `ekf` twice; give each entry once"},
      {"accuracy",
       accuracy,
       {"--sequences", "tiny,tiny"},
       "--sequences gives `tiny` twice; give each entry once"},
      {"accuracy",
       accuracy,
       {"--modes", "ekf,"},
       "--modes has an empty entry in `ekf,`; separate the entries by single commas"},
      {"accuracy", accuracy, {"--cpus", "0,0"}, "--cpus gives `0` twice"},
      {"evaluate",
       evaluate,
       {"--truth", dir + "/t", "--estimate", dir + "/e", "--distances", "1,,2"},
       "--distances has an empty entry in `1,,2`; separate the entries by single commas"},
      {"evaluate",
       evaluate,
       {"--truth", dir + "/t", "--estimate", dir + "/e", "--distances", "1,1"},
       "--distances gives `1` twice; give each entry once"},
      {"evaluate",
       evaluate,
       {"--truth", dir + "/t", "--estimate", dir + "/e", "--distances", "2,1,1.0"},
       "--distances gives 1 m twice (`1` and `1.0`); give each entry once"},
      {"evaluate",
       evaluate,
       {"--truth", dir + "/t", "--estimate", dir + "/e", "--alignment", ",se3"},
       "--alignment has an empty entry in `,se3`"},
      // The worker replays one cell: the table's options would be dropped.
      {"accuracy",
       accuracy,
       {"--worker", "--recording", dir, "--modes", "ekf", "--result", dir + "/r.json", "--jobs",
        "2"},
       "--jobs belongs to the table, not to --worker"},
      {"synthesize",
       synthesize,
       {"--output", made, "--seed", "1", "--seed=2"},
       "--seed is given twice (`1` and `2`)"},
      {"synthesize",
       synthesize,
       {"--output", made, "--trajectory", "loop", "--ground-truth", dir + "/gt.csv"},
       "--ground-truth applies to --trajectory euroc only"},
      {"synthesize",
       synthesize,
       {"--output", made, "--no-images", "--pixel-noise", "3"},
       "--pixel-noise applies to rendered images; --no-images renders none"},
      {"synthesize",
       synthesize,
       {"--output", made, "--no-images", "--threads", "4"},
       "--threads applies to rendered images"},
      {"synthesize",
       synthesize,
       {"--output", made, "--pixel-noise", "3", "--no-pixel-noise"},
       "--pixel-noise and --no-pixel-noise contradict each other"},
      // A recording without images was made, but no replay could read it.
      {"synthesize",
       synthesize,
       {"--output", made, "--recording", "--no-images"},
       "--no-images with --recording: a recording's frames are replayed from its videos"},
      // Said by the option, not by the generator's field.
      {"synthesize",
       synthesize,
       {"--output", made, "--duration", "0"},
       "--duration must be above 0, got `0`"},
      {"synthesize",
       synthesize,
       {"--output", made, "--frame-rate", "0"},
       "--frame-rate must be above 0, got `0`"},
      {"synthesize",
       synthesize,
       {"--output", made, "--imu-rate=-200"},
       "--imu-rate must be above 0, got `-200`"},
      {"synthesize",
       synthesize,
       {"--output", made, "--pixel-noise", "-1"},
       "--pixel-noise must be 0 or more, got `-1`"},
      // The version and self-check took anything and ran (exit status 0).
      {"quorvex", selfCheck, {"--bogus"}, "unknown option `--bogus`"},
      {"quorvex", selfCheck, {"--version"}, "unknown option `--version`"},
      {"quorvex", selfCheck, {"extra"}, "unexpected argument `extra`"},
      {"quorvex", selfCheck, {"--help=yes"}, "--help takes no value"},
      {"quorvex", selfCheck, {"-h", "--help"}, "--help is given twice; give it once"},
  };
  for (const Case &c : cases) {
    std::string row = c.command;
    for (const std::string &arg : c.args) row += " " + arg;
    SCOPED_TRACE(row);
    std::ostringstream out, err;
    // A command that accepts the row may go on and raise: that fails this
    // row alone, and the later rows still run.
    int status = -1;
    const std::string raised = quorvex_test::errorOf([&] { status = c.run(c.args, out, err); });
    EXPECT_EQ(raised, "") << "expected the usage error `" << c.message << "`";
    EXPECT_EQ(status, 2) << err.str();
    EXPECT_THAT(err.str(), testing::StartsWith(c.message));
    EXPECT_THAT(err.str(), testing::HasSubstr("usage: quorvex"));
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(ranSomething);
    EXPECT_FALSE(fs::exists(made));
  }
  // "-h" is --help, of the main command as before and now of every command.
  for (const Command *command : {&replay, &evaluate, &accuracy, &synthesize, &selfCheck}) {
    std::ostringstream out, err;
    EXPECT_EQ((*command)({"-h"}, out, err), 0) << err.str();
    EXPECT_THAT(out.str(), testing::StartsWith("usage: quorvex")) << out.str();
  }
  // Without arguments it runs as before.
  std::ostringstream out, err;
  EXPECT_EQ(selfCheck({}, out, err), 0) << err.str();
  EXPECT_THAT(out.str(), testing::EndsWith("\nself-check: ok\n"));
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace arguments_test
