// A program's report that cannot be written to its standard output (a full
// disk, `> /dev/full`) is an error on standard error with exit status 1;
// before, the programs exited 0 with the report lost.
#include "tools/common/standard_output.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tools/common/evaluate_tool.hpp"
#include "tools/common/interruption.hpp"
#include "tools/common/self_check_tool.hpp"
#include "util/checked_file.hpp"
#include "util/util.hpp"

namespace standard_output_test {
namespace {

TEST(StandardOutput, AReportThatCannotBeWrittenIsAnError) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-standard-output");
  const std::string errPath = dir + "/err.txt", outPath = dir + "/out.txt";
  const std::string lost =
      "Quorvex error: cannot write standard output (No space left on device)\n";
  struct Case {
    std::string name;
    std::string output;  // where standard output goes
    std::function<int()> program;
    int status;
    std::string err;
  };
  const auto report = [] {
    std::cout << "the report\n";
    return 0;
  };
  const std::vector<Case> cases = {
      {"a program's report", "/dev/full", [&] { return tools::runProgram(report); }, 1, lost},
      {"a report larger than the buffer, failing during the run", "/dev/full",
       [] {
         return tools::runProgram([] {
           std::cout << std::string(100000, 'x') << "\n";
           return 0;
         });
       },
       // The reason is kept from the write that failed (before, it was gone
       // by the end of the run, and only "cannot write standard output" said).
       1, lost},
      {"a failed run keeps its status", "/dev/full",
       [] {
         return tools::runProgram([] {
           std::cout << "usage\n";
           return 2;
         });
       },
       2, lost},
      {"quorvex_evaluate's report", "/dev/full",
       [] {
         return tools::checkStandardOutput(
             tools::runEvaluateTool({"--help"}, std::cout, std::cerr));
       },
       1, lost},
      // The version and self-check, as its program runs it (before: exit
      // status 0 with the report lost).
      {"quorvex's report", "/dev/full", [] { return tools::runSelfCheckProgram({}); }, 1, lost},
      {"quorvex's report to a closed descriptor", "", [] { return tools::runSelfCheckProgram({}); },
       1, "Quorvex error: cannot write standard output (Bad file descriptor)\n"},
      {"a report written", outPath, [&] { return tools::runProgram(report); }, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0 || dup2(err, STDERR_FILENO) < 0) std::_Exit(90);
      // No output: standard output closed (`>&-`).
      if (c.output.empty()) {
        close(STDOUT_FILENO);
      } else {
        const int out = open(c.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) std::_Exit(90);
      }
      std::_Exit(c.program());
    }
    int wait = 0;
    ASSERT_EQ(waitpid(child, &wait, 0), child);
    ASSERT_TRUE(WIFEXITED(wait)) << "ended by signal " << WTERMSIG(wait);
    EXPECT_EQ(WEXITSTATUS(wait), c.status);
    EXPECT_THAT(util::readFile(errPath), testing::HasSubstr(c.err));
    if (c.err.empty()) {
      EXPECT_EQ(util::readFile(errPath), "");
      EXPECT_EQ(util::readFile(outPath), "the report\n");
    }
  }
}

// A pipe whose reader is gone (`| head -1`) is a standard output that cannot
// be written like any other: the program is not ended by SIGPIPE (before:
// exit status 141 and no word, at whatever moment it wrote), it goes on to
// its end and says why the report was lost. A SIGPIPE the caller ignores
// stays ignored, for the program's children too.
TEST(StandardOutput, APipeWhoseReaderIsGoneIsAnError) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-standard-output-pipe");
  const std::string errPath = dir + "/err.txt", endPath = dir + "/end.txt";
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE at its default");
    std::remove(endPath.c_str());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);
      std::signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0 || dup2(ends[1], STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
        std::_Exit(90);
      }
      std::_Exit(tools::runProgram([&] {
        // A report flushed during the run, then the run's results, with
        // whether a child outlives a SIGPIPE of its own.
        std::cout << "the report" << std::endl;
        const std::string child =
            util::runCommand({"sh", "-c", "kill -PIPE $$; echo the child went on"});
        util::writeFile(endPath, "the results\n" + child);
        return 0;
      }));
    }
    close(ends[1]);
    int wait = 0;
    ASSERT_EQ(waitpid(child, &wait, 0), child);
    ASSERT_TRUE(WIFEXITED(wait)) << "ended by signal " << WTERMSIG(wait);
    EXPECT_EQ(WEXITSTATUS(wait), 1);
    EXPECT_EQ(util::readFile(errPath),
              "Quorvex error: cannot write standard output (Broken pipe)\n");
    // The programs' children get SIGPIPE at its default, unless it was
    // ignored when the program started.
    EXPECT_EQ(util::readFile(endPath),
              std::string("the results\n") + (ignored ? "the child went on\n" : ""));
  }
}

}  // namespace
}  // namespace standard_output_test
