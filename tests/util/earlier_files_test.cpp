// The files of a run's end held apart while the engine ends: what each path
// holds after the run was given up (restore) or completed (keep).
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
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

// A link is set aside itself, so the file it points to is never written;
// a device is neither moved nor removed.
TEST(EarlierFiles, LinksAreSetAsideAndDevicesLeftAlone) {
  const std::string folder = quorvex_test::makeTempDir("quorvex-earlier");
  std::ofstream(folder + "/target") << "target";
  std::filesystem::create_symlink(folder + "/target", folder + "/link");
  {
    util::EarlierFiles earlier({{"mapSavePath", folder + "/link"}, {"meshSavePath", "/dev/null"}});
    std::ofstream(folder + "/link") << "written";
    std::ofstream("/dev/null") << "written";
    earlier.restore();
  }
  EXPECT_TRUE(std::filesystem::is_symlink(folder + "/link"));
  EXPECT_EQ(util::readFile(folder + "/target"), "target");
  EXPECT_TRUE(std::filesystem::exists("/dev/null"));
  EXPECT_FALSE(std::filesystem::is_regular_file("/dev/null"));
}

}  // namespace
}  // namespace earlier_files_test
