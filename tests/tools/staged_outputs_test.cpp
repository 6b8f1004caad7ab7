// Putting a run's files in place: what a reader of a path finds while a
// commit replaces the file there and while a commit that failed takes it
// back (within one file system and across two), and what the next run makes
// of the staging folders of a run killed meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tools/common/staged_outputs.hpp"
#include "tools/folder_elsewhere.hpp"
#include "tools/whole_file_reader.hpp"
#include "util/checked_file.hpp"
#include "util/util.hpp"

namespace staged_outputs_test {
namespace {

namespace fs = std::filesystem;

std::string writeFile(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
  return path;
}

std::vector<std::string> namesIn(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One of the command's files is replaced by each commit (the run's file
// over the earlier one), and put back by each commit that cannot put a
// later file in place (a folder took its place): a reader of the path finds
// one whole file or the other at every instant, never none (before, the
// earlier file was moved aside first).
TEST(StagedOutputs, AReaderFindsAWholeFileWhileACommitReplacesItOrTakesItBack) {
  const std::string folder = quorvex_test::makeTempDir("quorvex-staged-reader");
  const std::string target = folder + "/summary.json";
  const std::string earlier(1 << 12, 'e'), ours(1 << 12, 'r');
  fs::create_directories(folder + "/blocked/inside");
  struct Case {
    const char *name;
    bool takenBack;
  };
  for (const Case &c : {Case{"committed", false}, Case{"taken back", true}}) {
    SCOPED_TRACE(c.name);
    writeFile(target, earlier);
    tools_test::WholeFileReader reader(target, {earlier, ours});
    for (int i = 0; i < 300; ++i) {
      tools::StagedOutputs staged(folder);
      staged.prepare("--output");
      // Committed, the path holds each run's file in turn.
      writeFile(staged.path("summary.json"), c.takenBack || i % 2 == 0 ? ours : earlier);
      if (!c.takenBack) {
        staged.commit({"summary.json"}, {});
        continue;
      }
      writeFile(staged.path("blocked"), "never");
      EXPECT_THAT(quorvex_test::errorOf([&] {
                    staged.commit({"summary.json", "blocked"}, {});
                  }),
                  testing::HasSubstr("Nothing of this run is put in place: its files put in "
                                     "place before are moved back"));
    }
    EXPECT_EQ(reader.stop(), "") << reader.reads() << " reads";
    EXPECT_EQ(util::readFile(target), earlier);
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"blocked", "summary.json"}));
  }
}

// A file the settings name through a link to another file system: the
// run's file cannot be renamed over it, so a whole copy is written beside
// it and renamed over it; taken back, the earlier file comes back the same
// way. A reader finds one whole file or the other at every instant (before,
// the copy was written over the file in place), the link stays, and nothing
// is left beside either.
TEST(StagedFiles, AFileOnAnotherFileSystemIsReplacedAndTakenBackWhole) {
  const std::string folder = quorvex_test::makeTempDir("quorvex-staged-elsewhere");
  const tools_test::FolderElsewhere elsewhere(folder);
  if (elsewhere.path().empty()) {
    GTEST_SKIP() << "no /dev/shm on another file system than " << folder
                 << ": a commit across file systems is not tried";
  }
  const std::string real = elsewhere.path() + "/room.map", link = folder + "/room.map";
  const std::string earlier(4 << 20, 'e'), ours(4 << 20, 'r');
  fs::create_symlink(real, link);
  fs::create_directories(folder + "/output/blocked/inside");
  struct Case {
    const char *name;
    bool takenBack;
  };
  for (const Case &c : {Case{"committed", false}, Case{"taken back", true}}) {
    SCOPED_TRACE(c.name);
    writeFile(real, earlier);
    ::chmod(real.c_str(), 0640);
    tools_test::WholeFileReader reader(link, {earlier, ours});
    for (int i = 0; i < 8; ++i) {
      tools::StagedOutputs outputs(folder + "/output");
      outputs.prepare("--output");
      tools::StagedFiles settings;
      const std::string staged = settings.path("mapSavePath", link);
      settings.prepare();
      util::writeFile(staged, c.takenBack || i % 2 == 0 ? ours : earlier);
      if (!c.takenBack) {
        tools::commitRun(outputs, {}, {}, settings, {{staged, link}});
        continue;
      }
      util::writeFile(outputs.path("blocked"), "never");
      EXPECT_THAT(quorvex_test::errorOf([&] {
                    tools::commitRun(outputs, {"blocked"}, {}, settings, {{staged, link}});
                  }),
                  testing::HasSubstr("Nothing of this run is put in place: its files put in "
                                     "place before are moved back"));
    }
    EXPECT_EQ(reader.stop(), "") << reader.reads() << " reads";
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(util::readFile(real), earlier);
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::mask, fs::perms(0640));
    EXPECT_EQ(namesIn(elsewhere.path()), std::vector<std::string>{"room.map"});
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"output", "room.map"}));
    EXPECT_EQ(namesIn(folder + "/output"), std::vector<std::string>{"blocked"});
  }
}

// A run killed while it put its files in place leaves its staging folder
// with the earlier files it held under ".earlier/". The next run into the
// folder removes it with those that are what stands at their paths (the
// same file, the same bytes, a link to the same place; through a link, the
// file it leads to), and the copies and temporary files the killed run was
// writing; an earlier file that differs (its path now holds the run's
// file, or none) is kept beside its path and named in one warning (before,
// it went with the folder without a word).
TEST(StagedOutputs, EarlierFilesThatAKilledRunLeftAreKeptWhereTheyDiffer) {
  const pid_t gone = fork();
  if (gone == 0) std::_Exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string pid = std::to_string(gone);
  const std::string dir = quorvex_test::makeTempDir("quorvex-staged-killed");
  const std::string folder = dir + "/output", other = dir + "/maps";
  const std::string stale = folder + "/.quorvex-partial-" + pid + "-0123abcd";
  const std::string held = stale + "/.earlier/";
  fs::create_directories(held);
  fs::create_directories(other);
  writeFile(stale + "/summary.json", "the killed run's summary");
  // Replaced by the killed run's file.
  writeFile(folder + "/summary.json", "the killed run's summary");
  writeFile(held + "summary.json", "the earlier summary");
  // Removed by the killed run.
  writeFile(held + "alignment.json", "the earlier alignment");
  // Not replaced yet: the same file, or a copy of it.
  writeFile(folder + "/trajectory.txt", "the trajectory");
  fs::create_hard_link(folder + "/trajectory.txt", held + "trajectory.txt");
  writeFile(folder + "/outputs.jsonl", "the outputs");
  writeFile(held + "outputs.jsonl", "the outputs");
  fs::create_symlink("somewhere", folder + "/notes.txt");
  fs::create_symlink("somewhere", held + "notes.txt");
  // A copy being written when the run was killed.
  writeFile(held + ".summary.json.partial-" + pid + "-0badcafe", "the earl");
  // Through a link to a file elsewhere, not replaced yet; the temporary
  // file of the killed run's copy beside it goes, another process's stays.
  writeFile(other + "/room.map", "the map");
  fs::create_symlink(other + "/room.map", folder + "/room.map");
  writeFile(stale + "/room.map", "the killed run's map");
  writeFile(held + "room.map", "the map");
  const std::string copying = other + "/.room.map.partial-" + pid + "-0123beef";
  const std::string anothers =
      other + "/.room.map.partial-" + std::to_string(getpid()) + "-0123beef";
  writeFile(copying, "the killed");
  writeFile(anothers, "another's");

  testing::internal::CaptureStderr();
  {
    tools::StagedOutputs next(folder);
    next.prepare("--output");
  }
  const std::string warnings = testing::internal::GetCapturedStderr();
  const std::string kept = folder + "/.quorvex-earlier-" + pid + "-0123abcd-";
  EXPECT_EQ(util::readFile(kept + "summary.json"), "the earlier summary");
  EXPECT_EQ(util::readFile(kept + "alignment.json"), "the earlier alignment");
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
  EXPECT_THAT(warnings, testing::StartsWith("Quorvex WARN: "));
  EXPECT_THAT(warnings, testing::HasSubstr(kept + "summary.json"));
  EXPECT_THAT(warnings, testing::HasSubstr(kept + "alignment.json"));
  EXPECT_THAT(warnings, testing::Not(testing::HasSubstr("partial")));
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{
                                 ".quorvex-earlier-" + pid + "-0123abcd-alignment.json",
                                 ".quorvex-earlier-" + pid + "-0123abcd-summary.json", "notes.txt",
                                 "outputs.jsonl", "room.map", "summary.json", "trajectory.txt"}));
  EXPECT_EQ(util::readFile(folder + "/summary.json"), "the killed run's summary");
  EXPECT_EQ(util::readFile(folder + "/trajectory.txt"), "the trajectory");
  EXPECT_EQ(util::readFile(folder + "/outputs.jsonl"), "the outputs");
  EXPECT_EQ(fs::read_symlink(folder + "/notes.txt").string(), "somewhere");
  EXPECT_EQ(util::readFile(folder + "/room.map"), "the map");
  EXPECT_FALSE(fs::exists(copying));
  EXPECT_EQ(util::readFile(anothers), "another's");
}

}  // namespace
}  // namespace staged_outputs_test
