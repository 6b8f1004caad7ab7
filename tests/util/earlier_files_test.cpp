// The files of a run's end held apart while the engine ends: what each path
// holds after the run was given up (restore) or completed (keep).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/checked_file.hpp"
#include "util/earlier_files.hpp"
#include "util/util.hpp"

namespace earlier_files_test {
namespace {

TEST(EarlierFiles, AGivenUpRunLeavesWhatWasThereAndACompletedOneItsOwn) {
  struct Case {
    const char *name;
    bool earlier, written, restore;
    std::string left;  // empty: nothing
    // What restore() says of the map; "" for a run that completed.
    std::string said;
  };
  const Case cases[] = {
      {"given up, over an earlier file", true, true, true, "earlier", "keeps its earlier file"},
      {"given up, nothing before", false, true, true, "", "was not saved"},
      {"given up, nothing written", true, false, true, "earlier", "keeps its earlier file"},
      {"completed, over an earlier file", true, true, false, "written", ""},
      {"completed, nothing written", true, false, false, "earlier", ""},
      {"completed, nothing before", false, true, false, "written", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = quorvex_test::makeTempDir("quorvex-earlier");
    const std::string path = folder + "/map.bin";
    if (c.earlier) std::ofstream(path) << "earlier";
    {
      util::EarlierFiles earlier(
          {{"mapSavePath", path}, {"keyframeJsonPath", folder + "/never.json"}});
      // Through the library's writer, as every saver of these paths writes.
      if (c.written) util::writeFile(path, "written");
      if (c.restore) {
        earlier.restore();
        // The file the run never touched is not named.
        EXPECT_EQ(earlier.restoredText(), "mapSavePath " + path + " " + c.said);
      } else {
        earlier.keep();
      }
    }
    if (c.left.empty()) {
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      EXPECT_EQ(util::readFile(path), c.left);
    }
    // No hidden file is left beside it.
    size_t entries = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
      (void)entry;
      ++entries;
    }
    EXPECT_EQ(entries, c.left.empty() ? 0u : 1u);
  }
}

std::vector<std::string> namesIn(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A save through a link writes the file the link names: that file is held
// apart, and the link stays whatever the run's end; a device is neither
// moved nor removed.
TEST(EarlierFiles, ALinkStaysAndTheFileItNamesIsHeldApart) {
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "given up" : "completed");
    const std::string folder = quorvex_test::makeTempDir("quorvex-earlier");
    std::filesystem::create_directories(folder + "/maps");
    std::ofstream(folder + "/maps/target") << "target";
    std::filesystem::create_symlink("maps/target", folder + "/link");
    {
      util::EarlierFiles earlier(
          {{"mapSavePath", folder + "/link"}, {"meshSavePath", "/dev/null"}});
      util::writeFile(folder + "/link", "written");
      util::writeFile("/dev/null", "written");
      if (restore) {
        earlier.restore();
        EXPECT_EQ(earlier.restoredText(), "mapSavePath " + folder + "/link keeps its earlier file");
      } else {
        earlier.keep();
      }
    }
    ASSERT_TRUE(std::filesystem::is_symlink(folder + "/link"));
    EXPECT_EQ(std::filesystem::read_symlink(folder + "/link"), "maps/target");
    EXPECT_EQ(util::readFile(folder + "/maps/target"), restore ? "target" : "written");
    EXPECT_EQ(namesIn(folder + "/maps"), std::vector<std::string>{"target"});
    EXPECT_TRUE(std::filesystem::exists("/dev/null"));
    EXPECT_FALSE(std::filesystem::is_regular_file("/dev/null"));
  }
}

// Once a set is given up, nothing more is put at its paths (however they
// are named) while it lives, and savers are told to skip them; a set made
// while another holds a path leaves it to that one, and what it says of the
// run counts for the outer one.
TEST(EarlierFiles, AGivenUpSetTakesNoFileAndNestsInAnOuterOne) {
  enum class Way { RESTORED, GIVEN_UP_AT_START, INNER_RESTORED };
  struct Case {
    const char *name;
    Way way;
    std::string said;
  } cases[] = {
      // A file the run had not saved by then is not named.
      {"restored while the run still saves", Way::RESTORED,
       "mapSavePath MAP keeps its earlier file"},
      {"given up before the end", Way::GIVEN_UP_AT_START,
       "mapSavePath MAP keeps its earlier file; keyframeJsonPath KEY_FRAMES was not saved"},
      {"an inner set restored, the outer one kept", Way::INNER_RESTORED, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = quorvex_test::makeTempDir("quorvex-earlier");
    const std::string map = folder + "/room.map";
    const std::string keyFrames = folder + "/room.json";
    std::ofstream(map) << "earlier";
    const std::vector<util::EarlierFiles::File> files = {{"mapSavePath", map},
                                                         {"keyframeJsonPath", keyFrames}};
    {
      util::EarlierFiles outer(files, c.way == Way::GIVEN_UP_AT_START
                                          ? util::EarlierFiles::Start::GIVEN_UP
                                          : util::EarlierFiles::Start::HOLD);
      EXPECT_EQ(util::EarlierFiles::givenUp(map), c.way == Way::GIVEN_UP_AT_START);
      {
        util::EarlierFiles inner(files);
        // The run saved the map before it was given up.
        if (c.way != Way::GIVEN_UP_AT_START) util::writeFile(map, "this run's map");
        if (c.way == Way::RESTORED) outer.restore();
        if (c.way == Way::INNER_RESTORED) {
          inner.restore();
          EXPECT_EQ(inner.restoredText(), "");
        }
        // What the run still saves (named otherwise) is dropped.
        EXPECT_TRUE(util::EarlierFiles::givenUp(folder + "/./room.json"));
        util::writeFile(
            folder + "/../" + std::filesystem::path(folder).filename().string() + "/room.json",
            "this run's key frames");
        EXPECT_EQ(util::readFile(map), c.way == Way::INNER_RESTORED ? "this run's map" : "earlier");
        EXPECT_FALSE(std::filesystem::exists(keyFrames));
      }
      if (c.way == Way::GIVEN_UP_AT_START) outer.restore();
      if (c.way == Way::INNER_RESTORED) outer.keep();
      std::string said = c.said;
      for (const auto &[from, to] : {std::pair{"MAP", map}, std::pair{"KEY_FRAMES", keyFrames}}) {
        const size_t at = said.find(from);
        if (at != std::string::npos) said.replace(at, std::string(from).size(), to);
      }
      if (c.way != Way::INNER_RESTORED) {
        EXPECT_EQ(outer.restoredText(), said);
      }
    }
    EXPECT_EQ(util::readFile(map), "earlier");
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"room.map"});
    // Once the set is gone, the paths take files again.
    EXPECT_FALSE(util::EarlierFiles::givenUp(map));
    util::writeFile(keyFrames, "the next run's key frames");
    EXPECT_EQ(util::readFile(keyFrames), "the next run's key frames");
  }
}

// The earlier file keeps its path while the run ends: a reader looking all
// the while finds a whole file there, the earlier one until the run's file
// replaces it, and the earlier one again once a failed run is undone.
TEST(EarlierFiles, ThePathHoldsAWholeFileAtEveryInstant) {
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "given up" : "completed");
    const std::string folder = quorvex_test::makeTempDir("quorvex-earlier");
    const std::string path = folder + "/room.map";
    const std::string earlier(100000, 'e'), written(200000, 'w');
    util::writeFile(path, earlier);
    std::atomic<bool> done{false};
    std::atomic<int> looks{0}, missing{0}, partial{0};
    std::thread reader([&] {
      while (!done.load()) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
          ++missing;
        } else {
          const std::string text((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
          if (text != earlier && text != written) ++partial;
        }
        ++looks;
      }
    });
    for (int run = 0; run < 20; ++run) {
      util::EarlierFiles held({{"mapSavePath", path}});
      util::writeFile(path, written);
      if (restore) {
        held.restore();
      } else {
        held.keep();
        util::writeFile(path, earlier);
      }
    }
    done = true;
    reader.join();
    EXPECT_GT(looks.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(partial.load(), 0);
    EXPECT_EQ(util::readFile(path), earlier);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"room.map"});
  }
}

// The number of a process that has ended.
long endedProcess() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return static_cast<long>(child);
}

// What a run killed while it ended left beside a path: the next set that
// holds the path removes a second name that is the file standing there and
// a writer's temporary file, of processes that no longer run; an earlier
// file that differs from what stands is kept and named in one warning.
// Names of running processes and of other files are left alone.
TEST(EarlierFiles, WhatAKilledEndLeftIsDealtWithByTheNextSet) {
  const long ended = endedProcess();
  const std::string dead = std::to_string(ended);
  struct Case {
    const char *name;
    std::string leftover;
    // "link": a second name of the file; otherwise its content.
    std::string content;
    bool removed, warned;
  };
  const Case cases[] = {
      {"a second name of the file", ".quorvex-earlier-" + dead + "-0000abcd-room.map", "link", true,
       false},
      {"a copy of the file", ".quorvex-earlier-" + dead + "-0000abcd-room.map", "the map", true,
       false},
      {"an earlier file that differs", ".quorvex-earlier-" + dead + "-0000abcd-room.map",
       "the map before", false, true},
      {"a writer's temporary file", ".room.map.partial-" + dead + "-1234abcd", "half a map", true,
       false},
      {"a second name of a running process", ".quorvex-earlier-1-0000abcd-room.map",
       "the map before", false, false},
      {"a temporary file of a running process", ".room.map.partial-1-1234abcd", "half", false,
       false},
      {"another file's second name", ".quorvex-earlier-" + dead + "-0000abcd-room.mapx", "x", false,
       false},
      {"another file's temporary file", ".room.mapx.partial-" + dead + "-1234abcd", "x", false,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = quorvex_test::makeTempDir("quorvex-earlier");
    const std::string path = folder + "/room.map";
    util::writeFile(path, "the map");
    const std::string leftover = folder + "/" + c.leftover;
    if (c.content == "link") {
      std::filesystem::create_hard_link(path, leftover);
    } else {
      std::ofstream(leftover) << c.content;
    }
    testing::internal::CaptureStderr();
    {
      util::EarlierFiles held({{"mapSavePath", path}});
      util::writeFile(path, "this run's map");
      held.keep();
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::filesystem::exists(leftover), !c.removed);
    if (c.warned) {
      EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
      EXPECT_NE(warnings.find("Quorvex WARN: "), std::string::npos) << warnings;
      EXPECT_NE(warnings.find(leftover), std::string::npos) << warnings;
    } else {
      EXPECT_EQ(warnings, "");
    }
    EXPECT_EQ(util::readFile(path), "this run's map");
  }
}

// A run undone takes back only its own file: one that another writer put
// at the path after it stays, and the text says so.
TEST(EarlierFiles, AnotherWritersFileIsNotUndone) {
  const std::string folder = quorvex_test::makeTempDir("quorvex-earlier");
  const std::string path = folder + "/room.map";
  util::writeFile(path, "earlier");
  util::EarlierFiles held({{"mapSavePath", path}});
  util::writeFile(path, "this run's map");
  // Another process's writer: a whole file renamed over the path.
  std::ofstream(folder + "/other") << "another run's map";
  std::filesystem::rename(folder + "/other", path);
  held.restore();
  EXPECT_EQ(util::readFile(path), "another run's map");
  EXPECT_EQ(held.restoredText(),
            "mapSavePath " + path + " holds the file another writer put there");
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"room.map"});
}

}  // namespace
}  // namespace earlier_files_test
