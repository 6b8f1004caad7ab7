// Files the programs read or write that are neither files nor folders (named
// pipes, sockets, devices): refused before anything runs, naming them,
// where an open or a read could wait for good; never waited on. Each run is
// bounded, so that a program that waits fails its row in seconds.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "replay/replay_folder.hpp"
#include "support/test_support.hpp"
#include "synthetic/synthesize_tool.hpp"
#include "tools/bounded_child.hpp"
#include "tools/common/evaluate_tool.hpp"
#include "tools/common/replay_run.hpp"
#include "tools/special_files.hpp"

namespace special_files_test {
namespace {

namespace fs = std::filesystem;

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file,
// so the text is on disk by the time the path is returned. Returning the path lets a row write its
// settings file inside its own argument list.
std::string writeFile(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
  return path;
}

// Gives the replay program the same three parameters as the evaluate and synthesize programs, so
// that `run` below can bind any of them. The callback passed along returns false on each call.
int replay(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  return tools::runReplayTool(args, out, err, [](const std::string &, double) { return false; });
}

TEST(SpecialFiles, WhatCouldWaitForGoodIsRefusedBeforeAnythingRuns) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-special-files");
  // The test opens neither end of this pipe, so a program that opened it for blocking reading or
  // writing would not get past the open.
  const std::string pipe = tools_test::namedPipe(dir + "/pipe");
  // This may be a link to /dev/null instead of a node, and the rows expect "is a device" either
  // way, so the programs must judge what the path leads to.
  const std::string device = tools_test::deviceNode(dir + "/null", 3);
  const std::string recording = replay_test::writeRecordingFolder(replay_test::FolderSpec());
  // Only a path: the test never creates it, so a folder found there after a run was made by the
  // program.
  const std::string output = dir + "/output";
  const std::string poses = writeFile(dir + "/poses.txt", "1 0 0 0 0 0 0 1\n2 1 0 0 0 0 0 1\n");
  // A recording whose file is a named pipe.
  const auto recordingWithPipe = [&](const std::string &name) {
    // Written anew instead of altering `recording`, which other rows pass to replay as it is.
    const std::string folder = replay_test::writeRecordingFolder(replay_test::FolderSpec());
    // mkfifo fails on a name already taken, so the recording's own file has to go first.
    fs::remove(folder + "/" + name);
    tools_test::namedPipe(folder + "/" + name);
    return folder;
  };
  // Starts with a space because each row appends it directly to a path.
  const std::string readsPipe =
      " is a named pipe, not a file: reading it would wait for another "
      "program to write it; name a file to read.";
  const std::string writesPipe =
      " is a named pipe: writing it would wait for another program to read it; name a file to "
      "write.";
  struct Case {
    std::string name;
    tools_test::ChildCommand command;
    int status;
    std::string error;
  };
  // Captures the program and its arguments by value: the command is called in the loop below, long
  // after the parameters of `run` are gone.
  const auto run = [](const std::function<int(const std::vector<std::string> &, std::ostream &,
                                              std::ostream &)> &program,
                      std::vector<std::string> args) {
    return
        [program, args](std::ostream &out, std::ostream &err) { return program(args, out, err); };
  };
  const std::string config = dir + "/settings.yaml";
  // Building the table starts no program, but the writeFile and recordingWithPipe calls in it run
  // here, so the files exist before the first child starts. A path given in a settings file is
  // named by its key: with `mapSavePath: <dir>/pipe` the error begins "Quorvex error: mapSavePath
  // <dir>/pipe is a named pipe".
  const std::vector<Case> cases = {
      {"replay --config a named pipe",
       run(replay, {"--recording", recording, "--output", output, "--config", pipe}), 1,
       "Quorvex error: --config " + pipe + readsPipe},
      {"replay --config a device",
       run(replay, {"--recording", recording, "--output", output, "--config", device}), 1,
       "Quorvex error: --config " + device + " is a device, not a file; name a file to read."},
      {"replay mapSavePath a named pipe",
       run(replay, {"--recording", recording, "--output", output, "--config",
                    writeFile(dir + "/save.yaml", "useSlam: true\nmapSavePath: " + pipe + "\n")}),
       1, "Quorvex error: mapSavePath " + pipe + writesPipe},
      {"replay mapLoadPath a named pipe",
       run(replay, {"--recording", recording, "--output", output, "--config",
                    writeFile(dir + "/load.yaml",
                              "useSlam: true\nfixedMap: true\nmapLoadPath: " + pipe + "\n")}),
       1, "Quorvex error: mapLoadPath " + pipe + readsPipe},
      {"replay --output a named pipe", run(replay, {"--recording", recording, "--output", pipe}), 1,
       "Quorvex error: --output " + pipe + " is a named pipe, not a folder."},
      {"replay --recording a named pipe", run(replay, {"--recording", pipe, "--output", output}), 1,
       "Quorvex error: The recording " + pipe + " is a named pipe, not a folder."},
      {"replay --recording a device", run(replay, {"--recording", device, "--output", output}), 1,
       "Quorvex error: The recording " + device + " is a device, not a folder."},
      {"replay --recording a file",
       run(replay, {"--recording", writeFile(dir + "/recording.txt", "x"), "--output", output}), 1,
       "Quorvex error: The recording " + dir + "/recording.txt is a file, not a folder."},
      {"replay a recording's vio_config.yaml a named pipe",
       run(replay, {"--recording", recordingWithPipe("vio_config.yaml"), "--output", output}), 1,
       "/vio_config.yaml" + readsPipe},
      {"evaluate --truth a named pipe",
       run(tools::runEvaluateTool, {"--truth", pipe, "--estimate", poses}), 1,
       "Quorvex error: --truth " + pipe + readsPipe},
      {"evaluate --estimate a device",
       run(tools::runEvaluateTool, {"--truth", poses, "--estimate", device}), 1,
       "Quorvex error: --estimate " + device + " is a device, not a file"},
      {"synthesize --ground-truth a named pipe",
       run(synthetic::runSynthesizeTool,
           {"--output", output, "--ground-truth", pipe, "--duration", "0.2", "--no-images"}),
       1, "Quorvex error: --ground-truth " + pipe + readsPipe},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal comes at once; a run still there after 5 s waits.
    const tools_test::ChildOutcome ended = tools_test::runInBoundedChild(c.command, dir, 5);
    EXPECT_EQ(ended.status, c.status) << ended.err;
    // A part of the text is enough: the vio_config.yaml row knows only the end of the path, as its
    // folder is made inside the call.
    EXPECT_THAT(ended.err, testing::HasSubstr(c.error));
    // Has to come before the removal below, which would hide a folder the program made.
    EXPECT_FALSE(fs::exists(output));
    // What a run that was not refused left does not fail the next row.
    fs::remove_all(output);
  }
}

}  // namespace
}  // namespace special_files_test
