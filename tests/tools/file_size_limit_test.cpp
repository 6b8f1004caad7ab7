// A file size limit set by the shell (`ulimit -f`) with SIGXFSZ at its
// default: the programs used to be ended by the signal (status 153), without a
// word and with their staging files left; now the write fails and is named.
#include "tools/common/file_size_limit.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tools/common/interruption.hpp"
#include "util/checked_file.hpp"
#include "util/util.hpp"

namespace file_size_limit_test {
namespace {

void onSignal(int) {}

TEST(FileSizeLimit, AWritePastTheLimitFailsTheRunNamingTheFile) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-file-size-limit");
  const std::string target = dir + "/result.json", errPath = dir + "/err.txt";
  struct Case {
    std::string name;
    bool ownHandler;  // the caller's handler stays
  };
  for (const Case &c :
       std::vector<Case>{{"SIGXFSZ at its default", false}, {"a handler of the caller's", true}}) {
    SCOPED_TRACE(c.name);
    util::writeFile(target, "earlier\n");
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);
      struct sigaction action {};
      action.sa_handler = c.ownHandler ? onSignal : SIG_DFL;
      sigaction(SIGXFSZ, &action, nullptr);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0 || dup2(err, STDERR_FILENO) < 0) std::_Exit(90);
      rlimit limit{};
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = 4096;
      setrlimit(RLIMIT_FSIZE, &limit);
      const int status = tools::runProgram([&] {
        util::writeFile(target, std::string(100000, 'x'));
        return 0;
      });
      struct sigaction after {};
      sigaction(SIGXFSZ, nullptr, &after);
      // The caller's own handler is left as it was.
      if (c.ownHandler && after.sa_handler != onSignal) std::_Exit(91);
      std::_Exit(status);
    }
    int wait = 0;
    ASSERT_EQ(waitpid(child, &wait, 0), child);
    ASSERT_TRUE(WIFEXITED(wait)) << "ended by signal " << WTERMSIG(wait);
    EXPECT_EQ(WEXITSTATUS(wait), 1);
    EXPECT_THAT(util::readFile(errPath),
                testing::HasSubstr("Cannot write " + target + " (File too large)"));
    EXPECT_EQ(util::readFile(target), "earlier\n");
    // Nothing of the failed write is left beside the file.
    int entries = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) (void)entry, ++entries;
    EXPECT_EQ(entries, 2);
  }
}

}  // namespace
}  // namespace file_size_limit_test
