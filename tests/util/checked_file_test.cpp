// The one writer of saved files: a write that fails anywhere (partway under
// a file size limit, a full device, a missing folder, a folder in the file's
// place, a pipe nothing reads) names the file and the system's reason, and
// leaves the earlier file byte for byte and no temporary beside it; one that
// succeeds replaces the file whole, keeping its mode and its links, and
// writes what is no regular file where it is.
#include "util/checked_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/file_size_limit.hpp"
#include "support/test_support.hpp"
#include "tools/special_files.hpp"
#include "util/util.hpp"

namespace checked_file_test {
namespace {

namespace fs = std::filesystem;
using quorvex_test::errorOf;

std::set<std::string> namesIn(const std::string &folder) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Bytes that are not all alike, so that a cut or shifted file shows.
std::string pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

TEST(CheckedFile, AWriteThatFailsLeavesTheEarlierFileAndNoTemporary) {
  const std::string dir = quorvex_test::makeTempDir("checked-file-fails");
  const std::string earlier = "the earlier file\n";
  const std::string big = pattern(300000);
  const std::string full = tools_test::deviceNode(dir + "/full", 7);
  tools_test::namedPipe(dir + "/pipe");
  fs::create_directory(dir + "/folder");
  // Streamed in pieces of every size: the buffer's own and larger ones.
  const auto streamed = [&big](const std::string &path) {
    util::CheckedFile file(path, "--out");
    for (size_t at = 0, piece = 1; at < big.size(); at += piece, piece = piece * 3 + 1) {
      file.stream().write(big.data() + at,
                          static_cast<std::streamsize>(std::min(piece, big.size() - at)));
    }
    file.commit();
  };
  const auto whole = [&big](const std::string &path) { util::writeFile(path, big, "--out"); };
  struct Case {
    const char *name;
    std::string path;
    // 0: no limit.
    rlim_t limit;
    std::string reason;
  } cases[] = {
      {"a file size limit partway", dir + "/limited.txt", 100000, "File too large"},
      {"a full device", full, 0, "No space left on device"},
      {"a missing folder", dir + "/missing/x.txt", 0, "No such file or directory"},
      {"a folder in its place", dir + "/folder", 0, "it is a folder"},
      {"a pipe nothing reads", dir + "/pipe", 0, "a pipe that nothing reads"},
  };
  for (const Case &c : cases) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stream ? ", streamed" : ", whole"));
      const bool regular = c.limit != 0;
      if (regular) std::ofstream(c.path) << earlier;
      const std::set<std::string> before = namesIn(dir);
      const auto write = [&] { stream ? streamed(c.path) : whole(c.path); };
      const std::string error =
          regular ? quorvex_test::errorUnderFileSizeLimit(write, c.limit) : errorOf(write);
      EXPECT_EQ(error, "Quorvex error: Cannot write --out " + c.path + " (" + c.reason + ").");
      if (regular) {
        EXPECT_EQ(util::readFile(c.path), earlier);
      }
      EXPECT_EQ(namesIn(dir), before);
    }
  }
  EXPECT_TRUE(tools_test::stillADevice(full));
}

TEST(CheckedFile, ReplacesAFileWholeWithItsModeAndThroughItsLinks) {
  const std::string dir = quorvex_test::makeTempDir("checked-file-replaces");
  const std::string report = dir + "/report.json";
  std::ofstream(report) << "an earlier report that is longer than the new one";
  ASSERT_EQ(chmod(report.c_str(), 0640), 0);
  util::writeFile(report, "new\n");
  EXPECT_EQ(util::readFile(report), "new\n");
  struct stat status;
  ASSERT_EQ(stat(report.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);

  // A link stays a link, the file it names replaced; one that names a file
  // still to be made makes it.
  fs::create_symlink("report.json", dir + "/link.json");
  util::writeFile(dir + "/link.json", "through the link\n");
  EXPECT_TRUE(fs::is_symlink(dir + "/link.json"));
  EXPECT_EQ(util::readFile(report), "through the link\n");
  fs::create_symlink(dir + "/later.json", dir + "/dangling.json");
  util::writeFile(dir + "/dangling.json", "made\n");
  EXPECT_EQ(util::readFile(dir + "/later.json"), "made\n");

  // Larger than the buffer, streamed: every byte in its place.
  const std::string big = pattern(1 << 20);
  {
    util::CheckedFile file(dir + "/big.bin");
    file.stream() << big.substr(0, 10);
    file.stream().write(big.data() + 10, static_cast<std::streamsize>(big.size() - 10));
    // Not in place before the commit; gone if it never comes.
    file.finish();
    EXPECT_FALSE(fs::exists(dir + "/big.bin"));
    file.commit();
  }
  EXPECT_EQ(util::readFile(dir + "/big.bin"), big);
  {
    util::CheckedFile abandoned(dir + "/abandoned.txt");
    abandoned.stream() << "never put in place";
  }
  EXPECT_EQ(namesIn(dir), (std::set<std::string>{"report.json", "link.json", "dangling.json",
                                                 "later.json", "big.bin"}));
}

// A device, or this process's standard output sent to a file, is written
// where it is: never renamed over, and after what was printed there.
TEST(CheckedFile, WritesWhatIsNoRegularFileInPlace) {
  const std::string dir = quorvex_test::makeTempDir("checked-file-in-place");
  const std::string null = tools_test::deviceNode(dir + "/null", 3);
  util::writeFile(null, "discarded\n");
  EXPECT_TRUE(tools_test::stillADevice(null));
  EXPECT_EQ(namesIn(dir), std::set<std::string>{"null"});

  const std::string printed = dir + "/printed.txt";
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);
    if (!freopen(printed.c_str(), "w", stdout)) std::_Exit(2);
    std::printf("printed first\n");
    util::writeFile("/proc/self/fd/1", "written after\n");
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(util::readFile(printed), "printed first\nwritten after\n");
}

}  // namespace
}  // namespace checked_file_test
