// Outside JSON documents: a key given twice in one object is refused with its
// path and both lines, since the JSON library would keep the later value
// without a word; the same key in different objects, and key-like text in
// strings, are not repeats.
#include "util/json_document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(JsonDocument, AKeyGivenTwiceInOneObjectIsRefusedWithItsPathAndLines) {
  struct Case {
    const char *name;
    std::string text;
    bool wholeStream;
    // Empty: the document is read.
    std::string path;
    int firstLine, secondLine;
  };
  const Case cases[] = {
      {"top level", "{\"a\": 1,\n \"b\": 2,\n \"a\": 3}", true, "a", 1, 3},
      {"nested", "{\"cameras\": [\n {\"f\": 1},\n {\"f\": 458.654,\n  \"f\": 1.0}]}", true,
       "cameras[1].f", 3, 4},
      {"an object in an object", "{\"o\": {\"p\": {\"k\": 1, \"k\": 2}}}", true, "o.p.k", 1, 1},
      {"written with an escape", "{\"ab\": 1,\n \"a\\u0062\": 2}", true, "ab", 1, 2},
      {"the second value is an object", "{\"a\": 1, \"a\": {\"b\": 2}}", true, "a", 1, 1},
      {"after a byte order mark", "\xEF\xBB\xBF{\"a\": 1, \"a\": 2}", true, "a", 1, 1},
      // Not repeats.
      {"one key in two objects", "{\"a\": {\"k\": 1}, \"b\": {\"k\": 1}, \"k\": [{\"k\": 2}]}",
       true, "", 0, 0},
      {"a value that reads like the key", "{\"a\": \"a\", \"b\": [\"a\", \"b\"]}", true, "", 0, 0},
      {"quotes, braces and commas in strings",
       "{\"a\": \"x\\\", \\\"a\\\": {,\", \"b\": \"}]\", \"c\": 1}", true, "", 0, 0},
      {"keys that differ only by case", "{\"a\": 1, \"A\": 2}", true, "", 0, 0},
      {"a single value", "42", true, "", 0, 0},
      // Text after the first value is not read.
      {"after the value", "{\"a\": 1} {\"a\": 1, \"a\": 2}", false, "", 0, 0},
      {"in the value, text after it", "{\"a\": 1, \"a\": 2} x", false, "a", 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json document;
    std::string error;
    util::RepeatedJsonKey repeated;
    const bool read = util::parseJsonDocument(c.text, document, error, c.wholeStream,
                                              util::MAX_JSON_DEPTH, &repeated);
    if (c.path.empty()) {
      EXPECT_TRUE(read) << error;
      EXPECT_EQ(repeated.firstLine, 0);
      continue;
    }
    EXPECT_FALSE(read);
    EXPECT_EQ(repeated.path, c.path);
    EXPECT_EQ(repeated.firstLine, c.firstLine);
    EXPECT_EQ(repeated.secondLine, c.secondLine);
    EXPECT_EQ(error, "`" + c.path + "` is given twice, on lines " + std::to_string(c.firstLine) +
                         " and " + std::to_string(c.secondLine) + ": keep one");
  }
  // A syntax error is no repeated key.
  nlohmann::json document;
  std::string error;
  util::RepeatedJsonKey repeated;
  EXPECT_FALSE(util::parseJsonDocument("{\"a\": 1, \"a\": }", document, error, true,
                                       util::MAX_JSON_DEPTH, &repeated));
  EXPECT_EQ(repeated.firstLine, 0);
  EXPECT_THAT(error, testing::HasSubstr("syntax error"));
}

}  // namespace
