// The files of a run's end held apart while the engine ends: what each path
// holds after the run was given up (restore) or completed (keep).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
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
      if (c.written) std::ofstream(path) << "written";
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

}  // namespace
}  // namespace earlier_files_test
