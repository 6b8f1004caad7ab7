/*
 * Checks hasTopLevelKey and renameTopLevelKey on JSON text where the key also turns up inside
 * strings, in nested objects or in truncated lines.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replay/jsonl_text.hpp"

TEST(JsonlText, TopLevelKeysOnly) {
  struct Case {
    std::string text;
    // True only for a key of the outermost object, and only when that object is closed.
    bool hasFrames;
  };
  const std::vector<Case> cases = {
      {R"({"frames":[],"time":1})", true},
      {R"(  { "time" : 1 , "frames" : {"a":"}"} } )", true},
      {R"({"note":"\"frames\":","x":{"frames":1}})", false},
      {R"({"a":[{"b":"]}"}],"frames":null})", true},
      {R"({"a":"\\","frames":1})", true},
      {R"(["frames"])", false},
      {R"({"frames")", false},
      {R"({"frames":[1,2)", false},
      {"", false},
      {"{}", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(odometry::hasTopLevelKey(c.text, "frames"), c.hasFrames) << c.text;
}

TEST(JsonlText, RenameKeepsTheRestOfTheText) {
  std::string text = R"({"a":"output", "output" :{"output":1},"output":2.50})";
  // The result counts renamed keys: both top-level ones, not the string value or the nested key.
  EXPECT_EQ(odometry::renameTopLevelKey(text, "output", "outputPrevious"), 2);
  EXPECT_EQ(text, R"({"a":"output", "outputPrevious" :{"output":1},"outputPrevious":2.50})");
  std::string broken = R"({"output":)";
  EXPECT_EQ(odometry::renameTopLevelKey(broken, "output", "x"), 0);
  EXPECT_EQ(broken, R"({"output":)");
}
