// A program's report that cannot be written to its standard output (a full
// disk, `> /dev/full`) is an error on standard error with exit status 1;
// before, the programs exited 0 with the report lost.
#include "tools/common/standard_output.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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
       // The reason is gone by the end of the run.
       1, "Quorvex error: cannot write standard output"},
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
      {"a report written", outPath, [&] { return tools::runProgram(report); }, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);
      const int out = open(c.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
        std::_Exit(90);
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

}  // namespace
}  // namespace standard_output_test
