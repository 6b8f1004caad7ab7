/*
 * Exercises the path, text, file, thread and process helpers on real resources: temporary
 * directories, a named pipe, threads and child programs. The tables fix edge cases that callers
 * may rely on, such as empty pieces, missing files and repeated slashes. File tests build their
 * own tree under a fresh root, and those needing relative paths run through inDirectory, which
 * switches the process's current directory and puts it back.
 */
#include "util/util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "support/test_support.hpp"

namespace {

using testing::ElementsAre;
using testing::StartsWith;

using quorvex_test::errorOf;

void writeFile(const std::string &path, const std::string &content) {
  // Binary mode keeps every byte as given, and the stream closes on return, so the content is on
  // file before a test reads it.
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Runs the body with the current directory set to dir.
void inDirectory(const std::string &dir, const std::function<void()> &body) {
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // A failed ASSERT inside the body returns from the body only, so the directory is still restored
  // below.
  body();
  ASSERT_EQ(chdir(previous), 0);
}

TEST(PathAndText, Table) {
  EXPECT_EQ(util::joinPath("out/", "x.txt"), "out/x.txt");
  // A slash is added only when none is there; existing ones are not merged.
  EXPECT_EQ(util::joinPath("out//", "x.txt"), "out//x.txt");
  EXPECT_EQ(util::joinPath("out", "x.txt"), "out/x.txt");
  EXPECT_EQ(util::joinPath("", "x.txt"), "/x.txt");
  EXPECT_EQ(util::stripTrailingSlash("a\\"), "a\\");
  EXPECT_EQ(util::splitExtension("clip.data.mp4"), "mp4");
  EXPECT_EQ(util::splitExtension("README"), "");
  // The text after the last dot is taken even when that dot belongs to a folder.
  EXPECT_EQ(util::splitExtension("dir.old/file"), "old/file");
  EXPECT_EQ(util::toUpper("Gray16-le"), "GRAY16-LE");
  // In C++ -1 % 4 is -1, so the result has to be moved up into 0..3; -8 must stay at 0 and not
  // become 4.
  EXPECT_EQ(util::positiveModulo(-1, 4), 3);
  EXPECT_EQ(util::positiveModulo(5, 4), 1);
  EXPECT_EQ(util::positiveModulo(-8, 4), 0);
  EXPECT_THAT(errorOf([] { util::positiveModulo(3, 0); }), StartsWith("Quorvex error: x:"));

  // Pieces are appended to what the vector holds. A trailing separator adds no empty piece, though
  // an empty piece between separators counts: "a,,b," gives three.
  std::vector<std::string> pieces = {"kept"};
  util::splitLines("a,,b,", pieces, ',');
  EXPECT_THAT(pieces, ElementsAre("kept", "a", "", "b"));
  pieces.clear();
  util::splitLines("", pieces, ',');
  EXPECT_TRUE(pieces.empty());
  util::splitLines(",", pieces, ',');
  EXPECT_THAT(pieces, ElementsAre(""));
}

TEST(PathAndText, SplitAndConvertAndCpuAffinity) {
  // std::stoi skips leading blanks and stops at the first character that is no digit, so " 1" and
  // "2x" convert. It throws on an empty piece, and that exception reaches the caller unchanged.
  auto stoi = [](const std::string &s) { return std::stoi(s); };
  EXPECT_THAT(util::splitAndConvert(" 1,2x,-3", ',', stoi), ElementsAre(1, 2, -3));
  EXPECT_THROW(util::splitAndConvert("1,,2", ',', stoi), std::invalid_argument);

  EXPECT_NO_THROW(util::setCpuAffinity(""));
  EXPECT_THAT(errorOf([] { util::setCpuAffinity("0"); }), StartsWith("Quorvex error: x:"));
  EXPECT_THAT(errorOf([] { util::setCpuAffinity("1,3"); }), StartsWith("Quorvex error: x:"));
  EXPECT_THROW(util::setCpuAffinity("x"), std::invalid_argument);
  // Too large for an int, so the number conversion itself throws.
  EXPECT_THROW(util::setCpuAffinity("99999999999"), std::out_of_range);
}

TEST(PathAndText, ThreadNameIsCutTo15Characters) {
  std::string name;
  // Renames a thread of its own, so the test runner's thread keeps its name. Linux allows 16 bytes
  // including the terminating zero.
  std::thread t([&] {
    util::setThreadName("dense reconstruction");
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    name = buffer;
  });
  t.join();
  EXPECT_EQ(name, "dense reconstru");
}

TEST(Files, DirectoriesFilesAndReading) {
  const std::string root = quorvex_test::makeTempDir();
  const std::string abc = root + "/a/b/c";
  ASSERT_TRUE(util::createDirectories(root + "/a"));
  // Two levels, b and c, are missing here and are made in one call.
  EXPECT_TRUE(util::createDirectories(abc));
  EXPECT_TRUE(util::isDirectory(root + "/a/b"));
  EXPECT_TRUE(util::isDirectory(abc));
  EXPECT_TRUE(util::createDirectories(abc));  // already there
  EXPECT_TRUE(util::createDirectories(abc + "/"));

  const std::string file = root + "/a/data.bin";
  // The length is given because a plain C string would end at the zero byte: 5 + 1 + 5 = 11.
  const std::string content("line\n\0bytes", 11);
  writeFile(file, content);
  // A file in the way, as the last part or in the middle of the path, gives false.
  EXPECT_FALSE(util::createDirectories(file));
  EXPECT_FALSE(util::createDirectories(file + "/below"));
  EXPECT_TRUE(util::fileExists(file));
  EXPECT_FALSE(util::fileExists(root + "/a"));
  EXPECT_FALSE(util::fileExists(root + "/missing"));
  {
    // Answered without opening: the open of a named pipe waits for a writer.
    const std::string pipe = root + "/a/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Asked on another thread so that a blocking open becomes a failed check after 10 seconds. The
    // writer opened below matters because get() would otherwise never return.
    auto asked = std::async(std::launch::async, [&] { return util::fileExists(pipe); });
    const bool answered = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) close(open(pipe.c_str(), O_WRONLY | O_NONBLOCK));  // frees the waiting open
    EXPECT_TRUE(answered) << "fileExists waited on a named pipe";
    asked.get();
  }
  EXPECT_FALSE(util::isDirectory(file));
  EXPECT_EQ(util::readFile(file), content);
  // A missing file reads the same as an empty one.
  EXPECT_EQ(util::readFile(root + "/missing"), "");

  inDirectory(root, [] {
    EXPECT_TRUE(util::createDirectories("plain"));
    EXPECT_TRUE(util::isDirectory("plain"));
  });
}

TEST(Files, FindFileUpwards) {
  const std::string root = quorvex_test::makeTempDir();
  ASSERT_TRUE(util::createDirectories(root + "/rec/a/b"));
  writeFile(root + "/rec/settings.yaml", "x");
  writeFile(root + "/top.yaml", "x");

  // The second argument is how many folders the search may climb: 0 tries only the given path, and
  // from rec/a/b it takes 2 to reach rec.
  EXPECT_EQ(util::findFileUpwards(root + "/rec/settings.yaml", 0), root + "/rec/settings.yaml");
  EXPECT_EQ(util::findFileUpwards(root + "/rec/a/settings.yaml", 0), "");
  EXPECT_EQ(util::findFileUpwards(root + "/rec/a/settings.yaml", 1), root + "/rec/settings.yaml");
  EXPECT_EQ(util::findFileUpwards(root + "/rec/a/b/settings.yaml", 1), "");
  EXPECT_EQ(util::findFileUpwards(root + "/rec/a/b/settings.yaml", 2), root + "/rec/settings.yaml");
  EXPECT_EQ(util::findFileUpwards(root + "/rec/a/b/none.yaml", 20), "");

  inDirectory(root, [] {
    // A folder without a parent falls back to the bare name in the current directory.
    EXPECT_EQ(util::findFileUpwards("rec/top.yaml", 1), "top.yaml");
    EXPECT_EQ(util::findFileUpwards("rec/a/settings.yaml", 1), "rec/settings.yaml");
    EXPECT_EQ(util::findFileUpwards("rec/none.yaml", 3), "");
    EXPECT_EQ(util::findFileUpwards("top.yaml", 0), "top.yaml");
  });
}

TEST(Processes, ArgumentsReachTheProgramUnchanged) {
  const std::string root = quorvex_test::makeTempDir();
  const std::string marker = root + "/injected";
  // Quotes, substitutions, redirections and wildcards would all act if a shell read them; the
  // marker file would then exist.
  const std::string argument = "it's \"quoted\" $(touch " + marker + ") `touch " + marker +
                               "` ; touch " + marker + " > out & | *  two  spaces";
  EXPECT_EQ(util::runCommand({"printf", "%s|%s", argument, ""}), argument + "|");
  EXPECT_FALSE(util::fileExists(marker));

  // Long output arrives whole.
  const std::string longText(100000, 'q');
  EXPECT_EQ(util::runCommand({"printf", "%s", longText}), longText);
  // The exit status is not examined.
  EXPECT_EQ(util::runCommand({"false"}), "");

  EXPECT_THAT(errorOf([] { util::runCommand({"quorvex-no-such-program"}); }),
              StartsWith("Quorvex error: cannot start `quorvex-no-such-program`"));
  EXPECT_THAT(errorOf([] { util::runCommand({}); }), StartsWith("Quorvex error: "));
}

TEST(Processes, CommandExists) {
  EXPECT_TRUE(util::commandExists("true"));
  // The program `false` is present but exits with failure, so the answer depends on the exit
  // status and not on mere presence.
  EXPECT_FALSE(util::commandExists("false"));
  EXPECT_FALSE(util::commandExists("quorvex-no-such-program"));
  EXPECT_FALSE(util::commandExists("true; false"));
  EXPECT_FALSE(util::commandExists(""));
}

}  // namespace
