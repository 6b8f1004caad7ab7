/*
 * Fills a fresh ParameterParser from an argument list, a YAML stream, a JSON stream or one
 * addParameter call, reads it back through typed get calls, and compares the values and error
 * texts. Malformed documents and items fail while parsing, while a text that does not suit the
 * wanted type fails only at get. The parser also remembers which names were read, and
 * unreadParameters and checkAllRead report the rest, so the order of get and those two calls
 * matters inside a test. Many expectations pin complete messages, so rewording one in the parser
 * means changing it here too.
 */
#include "parameters/parameter_parser.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sstream>
#include <vector>

#include "support/test_support.hpp"

namespace {

// A program name goes in front because the parser must skip the first item: "program" has no dash
// and would be refused as an invalid parameter. The list is taken by value so that the insertion
// stays local. argv points into these strings, so nothing may be added to items after the loop.
void parseArguments(ParameterParser &parser, std::vector<std::string> items) {
  items.insert(items.begin(), "program");
  std::vector<const char *> argv;
  for (const std::string &item : items) argv.push_back(item.c_str());
  parser.parseArguments(static_cast<int>(argv.size()), argv.data());
}

void parseYaml(ParameterParser &parser, const std::string &text) {
  std::istringstream stream(text);
  parser.parseYaml(stream);
}

void parseJson(ParameterParser &parser, const std::string &text) {
  std::istringstream stream(text);
  parser.parseJson(stream);
}

// Prints through operator<<, so a bool appears as 1 or 0 and a double in the stream's default six
// significant digits.
template <class T>
std::string show(const T &value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Overload resolution prefers this one for vectors because it is more specialized. The bar between
// elements keeps commas and blanks that belong to an element visible: the elements "a", " b", ""
// and "c" print as [a| b||c].
template <class T>
std::string show(const std::vector<T> &values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? "|" : "") + show(values[i]);
  return text + "]";
}

// The value read as T, or the text of the error it raised.
template <class T>
std::string readText(const std::string &text) {
  // addParameter stores the text as it is, without any document format in between, so the result
  // depends on the conversion in get alone. The name n is the one quoted in the expected messages.
  ParameterParser parser;
  parser.addParameter("n", text);
  try {
    return show(parser.get<T>("n"));
  } catch (const std::invalid_argument &e) {
    // Conversion failures have to be std::invalid_argument. Another exception type is not caught
    // here and fails the calling test.
    return std::string("error: ") + e.what();
  }
}

// Runs each item list through a new parser and then checks what is stored, also after an error:
// items before the refused one stay, so {"-a=1", "x=1"} still leaves a with the value 1.
TEST(ParameterParser, ArgumentItems) {
  struct Case {
    std::vector<std::string> items;
    std::vector<std::pair<std::string, std::string>> stored;
    // Empty when the items must parse without an error.
    std::string error;
  };
  // Leading dashes are dropped and the item is split at the first equals sign: "-k=a=b" gives k
  // the value "a=b", and "-=5" gives the empty name the value 5. An item without an equals sign
  // stores the empty text. allowDuplicateParameters, bare or with "=true", is a switch that is not
  // stored and lets the later value win; with "=false" it is stored like an ordinary name. Without
  // the switch a repeated name is an error and the first value stays.
  const Case cases[] = {
      {{"-a=1", "--b=2", "-c"}, {{"a", "1"}, {"b", "2"}, {"c", ""}}, ""},
      {{"-k=a=b"}, {{"k", "a=b"}}, ""},
      {{"-=5"}, {{"", "5"}}, ""},
      {{"---x="}, {{"x", ""}}, ""},
      {{"-a=1", "-a=2"}, {{"a", "1"}}, "Quorvex error: Got parameter `-a` multiple times."},
      {{"-a=1", "-allowDuplicateParameters", "-a=2"}, {{"a", "2"}}, ""},
      {{"-allowDuplicateParameters=true", "-a=1", "-a=2"}, {{"a", "2"}}, ""},
      {{"-allowDuplicateParameters=false"}, {{"allowDuplicateParameters", "false"}}, ""},
      {{"-a=1", "x=1"}, {{"a", "1"}}, "Quorvex error: invalid parameter x=1"},
      {{"-"}, {}, "Quorvex error: invalid parameter -"},
      {{"--"}, {}, "Quorvex error: invalid parameter --"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.items.front());
    ParameterParser parser;
    std::string error;
    try {
      parseArguments(parser, c.items);
    } catch (const std::exception &e) {
      error = e.what();
      // Duplicates are value errors, malformed items runtime errors.
      EXPECT_EQ(dynamic_cast<const std::invalid_argument *>(&e) != nullptr,
                error.find("multiple") != std::string::npos);
    }
    EXPECT_EQ(error, c.error);
    std::set<std::string> names;
    for (const auto &[name, value] : c.stored) {
      names.insert(name);
      // The ASSERT forms leave the whole test at the first failure, which keeps the next lines
      // from dereferencing a null name.
      ASSERT_TRUE(parser.has(name)) << name;
      ASSERT_NE(parser.nameForDigest(parameterDigest(name)), nullptr);
      EXPECT_EQ(*parser.nameForDigest(parameterDigest(name)), name);
    }
    // Must come before the loop below, since get marks a name as read and would remove it from
    // this set. The calls to has and nameForDigest above leave names unread. Equality also shows
    // that nothing beyond the expected names was stored.
    EXPECT_EQ(parser.unreadParameters(), names);
    for (const auto &[name, value] : c.stored) EXPECT_EQ(parser.get<std::string>(name), value);
  }
}

TEST(ParameterParser, TextConversions) {
  struct Case {
    // Points to readText for one target type, which lets rows of different types share one table.
    std::string (*read)(const std::string &);
    std::string text;
    std::string expected;
  };
  // Whole numbers must use up the text, but floating-point values may be followed by other text:
  // "2.5abc" reads as 2.5. Hexadecimal floats are read, so 0x1p-2 is 1 * 2^-2 = 0.25, and 1e50 is
  // refused for float because it exceeds the type's range. The empty text is true for bool, which
  // is what makes a bare "-flag" switch something on. In lists one trailing comma ends the last
  // element: "1,2," has two elements, and ",x," gives an empty text and x.
  const Case cases[] = {
      // Whole numbers: nothing but white space may follow the digits.
      {readText<int>, "12abc", "error: Quorvex error: invalid integer value for n: 12abc"},
      {readText<int>, "1e3", "error: Quorvex error: invalid integer value for n: 1e3"},
      {readText<int>, "0x10", "error: Quorvex error: invalid integer value for n: 0x10"},
      {readText<int>, " -7 ", "-7"},
      {readText<int>, "abc", "error: Quorvex error: invalid integer value for n: abc"},
      {readText<int>, "", "error: Quorvex error: invalid integer value for n: "},
      // The field's range, both ways: no wrap-around into the 32 bits.
      {readText<int>, "2147483647", "2147483647"},
      {readText<int>, "-2147483648", "-2147483648"},
      {readText<int>, "2147483648",
       "error: Quorvex error: invalid integer value for n: 2147483648"},
      {readText<int>, "-2147483649",
       "error: Quorvex error: invalid integer value for n: -2147483649"},
      {readText<int>, "3000000000",
       "error: Quorvex error: invalid integer value for n: 3000000000"},
      {readText<int>, "-3000000000",
       "error: Quorvex error: invalid integer value for n: -3000000000"},
      {readText<int>, "99999999999999999999",
       "error: Quorvex error: invalid integer value for n: 99999999999999999999"},
      {readText<unsigned int>, "4294967295", "4294967295"},
      {readText<unsigned int>, "0", "0"},
      {readText<unsigned int>, "-1", "error: Quorvex error: invalid unsigned value for n: -1"},
      {readText<unsigned int>, "4294967296",
       "error: Quorvex error: invalid unsigned value for n: 4294967296"},
      {readText<unsigned int>, "3000000000", "3000000000"},
      {readText<unsigned int>, "5x", "error: Quorvex error: invalid unsigned value for n: 5x"},
      {readText<float>, "2.5abc", "2.5"},
      {readText<float>, "1e50", "error: Quorvex error: invalid float value for n: 1e50"},
      {readText<double>, " 0x1p-2", "0.25"},
      {readText<double>, "1e400", "error: Quorvex error: invalid double value for n: 1e400"},
      {readText<double>, "x", "error: Quorvex error: invalid double value for n: x"},
      {readText<bool>, "", "1"},
      {readText<bool>, "true", "1"},
      {readText<bool>, "false", "0"},
      {readText<bool>, "0", "error: Quorvex error: invalid boolean value for n: 0"},
      {readText<bool>, "True", "error: Quorvex error: invalid boolean value for n: True"},
      {readText<std::string>, " a b ", " a b "},
      {readText<std::vector<int>>, "1,2,3", "[1|2|3]"},
      {readText<std::vector<int>>, "", "[]"},
      {readText<std::vector<int>>, "1,2,", "[1|2]"},
      {readText<std::vector<int>>, "1,,2",
       "error: Quorvex error: invalid value for n: 1,,2 is not a list of integers"},
      {readText<std::vector<int>>, "[1,2]",
       "error: Quorvex error: invalid value for n: [1,2] is not a list of integers"},
      {readText<std::vector<int>>, "1, 2 ", "[1|2]"},
      {readText<std::vector<int>>, "1,2.5",
       "error: Quorvex error: invalid value for n: 1,2.5 is not a list of integers"},
      {readText<std::vector<int>>, "1,-3000000000",
       "error: Quorvex error: invalid value for n: 1,-3000000000 is not a list of integers"},
      {readText<std::vector<double>>, "1.5, -2", "[1.5|-2]"},
      {readText<std::vector<double>>, "1,a",
       "error: Quorvex error: invalid value for n: 1,a is not a list of numbers"},
      {readText<std::vector<std::string>>, "a, b,,c", "[a| b||c]"},
      {readText<std::vector<std::string>>, ",x,", "[|x]"},
  };
  // The input text is added to the failure message because the rows have no other label.
  for (const Case &c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

TEST(ParameterParser, YamlValues) {
  // One parser serves the whole test, and each of its names is read once or more, including the
  // reads that fail. The final checks for unread names rely on that.
  ParameterParser parser;
  parseYaml(parser,
            "hex: 0x10\n"
            "bad: 12abc\n"
            "flat: 1, 2, 3\n"
            "list: [1, 2, 3]\n"
            "mixed: [1, x]\n"
            "empty:\n"
            "nested: {a: 1}\n");
  // YAML numbers go through the YAML conversion, where 0x10 is 16. The same characters given as
  // plain text are refused as an integer in TextConversions.
  EXPECT_EQ(parser.get<int>("hex"), 16);
  try {
    parser.get<int>("bad");
    // Reached only if get did not throw. FAIL also leaves the test, so the later reads are skipped
    // then.
    FAIL();
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "Quorvex error: invalid integer value for bad: 12abc");
  }
  try {
    // Without brackets YAML sees a single text, not a sequence. The argument and JSON forms do
    // accept "1,2,3" as a list, so the message has to explain the YAML form.
    parser.get<std::vector<int>>("flat");
    FAIL();
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(),
                 "Quorvex error: invalid value for flat: `1, 2, 3` is not a list; write it in "
                 "square brackets, "
                 "e.g. flat: [1, 2, 3]");
  }
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas between the braces.
  EXPECT_EQ(parser.get<std::vector<int>>("list"), (std::vector<int>{1, 2, 3}));
  try {
    // One unsuitable element refuses the list as a whole; the 1 before it is not returned.
    parser.get<std::vector<int>>("mixed");
    FAIL();
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(),
                 "Quorvex error: invalid value for mixed: [1, x] is not a list of integers");
  }
  EXPECT_TRUE(parser.has("empty"));
  // A null is no value, not the text "null"; where no value means none, it is the empty text.
  EXPECT_EQ(quorvex_test::errorOf([&parser] { parser.get<std::string>("empty"); }),
            "Quorvex error: no value for empty: YAML reads an empty value, ~ and null as none; "
            "write one");
  EXPECT_EQ(parser.getOptionalText("empty"), "");
  EXPECT_THROW(parser.get<int>("nested"), std::invalid_argument);
  // Empty although several reads above threw: an attempt to convert a present name counts as
  // reading it.
  EXPECT_TRUE(parser.unreadParameters().empty());
  EXPECT_NO_THROW(parser.checkAllRead());
}

TEST(ParameterParser, YamlDocuments) {
  // None of these texts names a setting: no text at all, a comment, an empty document and a null.
  // They are accepted as a configuration that changes nothing.
  for (const char *text : {"", "# only a comment\n", "---\n", "~\n"}) {
    ParameterParser parser;
    parseYaml(parser, text);
    EXPECT_TRUE(parser.unreadParameters().empty()) << text;
  }
  // A `---` line before the settings, or a trailing one, drops nothing.
  for (const char *text : {"---\na: 1\n", "a: 1\n---\n", "a: 1\n---\n# nothing more\n"}) {
    ParameterParser parser;
    parseYaml(parser, text);
    EXPECT_EQ(parser.unreadParameters(), std::set<std::string>{"a"}) << text;
  }
  {
    // allowDuplicateParameters is an ordinary name in YAML.
    ParameterParser parser;
    parseYaml(parser, "allowDuplicateParameters: true\nb: x\n");
    EXPECT_EQ(parser.unreadParameters(), (std::set<std::string>{"allowDuplicateParameters", "b"}));
    // A digest depends on the case of the name, so "b" is found and "B" is not.
    EXPECT_TRUE(parser.hasDigest(parameterDigest("b")));
    EXPECT_FALSE(parser.hasDigest(parameterDigest("B")));
  }
}

// A document that is not a map of settings, or gives a key twice, would
// otherwise run with the defaults, keep the later value, or fail with the
// YAML library's bare message.
TEST(ParameterParser, YamlDocumentsThatAreNotSettingsAreRefused) {
  struct Case {
    std::string text;
    std::string source;  // empty: the default
    // Start of the expected message without the common "Quorvex error: " prefix. Some rows stop
    // early, for instance where the YAML library's own words follow the line and column.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"hello\n", "",
       "the configuration text holds the single value `hello`, not a map of settings (name: "
       "value lines, e.g. useSlam: true)."},
      {"- useSlam: true\n- b\n", "c.yaml",
       "c.yaml holds a list, not a map of settings (name: value lines, e.g. useSlam: true)."},
      {"useSlam: true\nmaxTracks: 3\n# note\nuseSlam: false\n", "c.yaml",
       "c.yaml gives `useSlam` twice, on lines 1 and 4: keep one."},
      {"a: [1, 2\n", "", "the configuration text is not valid YAML: line 2, column 1: "},
      {"[a]: 1\n", "c.yaml", "c.yaml line 1: a setting's name must be a single word."},
      // A second document's settings would be dropped in silence.
      {"useSlam: false\n---\nuseSlam: true\n", "c.yaml",
       "c.yaml holds more than one YAML document: a `---` line starts another, whose settings "
       "(from line 3) would be dropped; write all settings as one map, without `---` lines."},
      {"---\na: 1\n---\nb: 2\n---\n", "", "the configuration text holds more than one YAML"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ParameterParser parser;
    std::istringstream stream(c.text);
    const std::string error = quorvex_test::errorOf([&] {
      // The call without a source name has to produce the wording "the configuration text"; with a
      // name, the message begins with that name.
      if (c.source.empty()) {
        parser.parseYaml(stream);
      } else {
        parser.parseYaml(stream, c.source);
      }
    });
    // errorOf gives an empty text when nothing was thrown, so a document accepted by mistake fails
    // here as well.
    EXPECT_THAT(error, testing::StartsWith("Quorvex error: " + c.error)) << error;
  }
}

TEST(ParameterParser, JsonDocuments) {
  {
    ParameterParser parser;
    // JSON members hold text, which get converts in the same way as an argument. That is why "1,2"
    // can be read as a list without brackets. Reading stops after the closing brace of the object.
    parseJson(parser, R"({"b": "1,2", "a": "1"} trailing text is not read)");
    EXPECT_EQ(parser.unreadParameters(), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(parser.get<int>("a"), 1);
    EXPECT_EQ(parser.get<std::vector<int>>("b"), (std::vector<int>{1, 2}));
  }
  // An empty array counts as no settings, like null and an empty object. An array with an element
  // is refused below.
  for (const char *text : {"null", "{}", "[]"}) {
    ParameterParser parser;
    parseJson(parser, text);
    EXPECT_TRUE(parser.unreadParameters().empty()) << text;
  }
  struct Refused {
    const char *text;
    const char *message;
  };
  const Refused refused[] = {
      {"[1]",
       "Quorvex error: Configuration JSON (the configuration text) must be an object of "
       "settings, e.g. {\"useSlam\": \"true\"}, but holds a list."},
      {"\"a\"",
       "Quorvex error: Configuration JSON (the configuration text) must be an object of "
       "settings, e.g. {\"useSlam\": \"true\"}, but holds the single value `\"a\"`."},
      // A key given twice would keep the later value without a word.
      {"{\"a\": \"1\",\n \"b\": \"{\\\"a\\\": 1}\",\n \"a\": \"2\"}",
       "Quorvex error: the configuration text gives `a` twice, on lines 1 and 3: keep one."},
      {R"({"a": 1})", "Quorvex error: Configuration JSON member `a` must be a string"},
      {R"({"a": "1", "b": true})", "Quorvex error: Configuration JSON member `b` must be a string"},
      {"{\"a\": ", "Quorvex error: Failed to parse configuration JSON"},
      {"", "Quorvex error: Failed to parse configuration JSON"},
      // A number beyond double range is the library's out-of-range error.
      {R"({"a": 1e309})", "Quorvex error: Failed to parse configuration JSON"},
      {"{\"a\": \"\xff\"}", "Quorvex error: Failed to parse configuration JSON"},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.text);
    ParameterParser parser;
    // Only std::runtime_error is caught. std::invalid_argument derives from std::logic_error, so
    // it would escape and fail the test; the exception type is therefore checked along with the
    // message.
    try {
      parseJson(parser, r.text);
      // ADD_FAILURE records the failure and goes on, so the remaining documents are still tried.
      ADD_FAILURE() << r.text;
    } catch (const std::runtime_error &e) {
      EXPECT_THAT(std::string(e.what()), testing::StartsWith(r.message)) << e.what();
    }
  }
}

// Documents nested deeper than 64 levels are refused before anything walks
// them: printing or copying such a value recursed once per level.
TEST(ParameterParser, DeeplyNestedDocumentsAreRefused) {
  // Builds an object with one member whose value is depth brackets inside each other. With depth 2
  // and square brackets the text is {"a": [[]]}.
  const auto nested = [](int depth, const std::string &open, const std::string &close) {
    std::string text = "{\"a\": ";
    for (int i = 0; i < depth; ++i) text += open;
    for (int i = 0; i < depth; ++i) text += close;
    return text + "}";
  };
  // With the enclosing object, 63 arrays make 64 levels, which is the deepest nesting still
  // accepted. The large depth would exhaust the stack if the parser recursed once per level before
  // checking.
  for (const int depth : {63, 100000}) {
    ParameterParser parser;
    const std::string error =
        quorvex_test::errorOf([&] { parseJson(parser, nested(depth, "[", "]")); });
    if (depth < 64) {
      // Within the bound: refused only because the member is no string.
      EXPECT_THAT(error, testing::StartsWith(
                             "Quorvex error: Configuration JSON member `a` must be a string"))
          << error;
    } else {
      EXPECT_EQ(error,
                "Quorvex error: Failed to parse configuration JSON (the configuration text): "
                "arrays or objects nested deeper than 64 levels");
    }
  }
  {
    // Brackets inside strings are text, not nesting.
    ParameterParser parser;
    // The string also holds an escaped quote followed by a brace. A depth check that took the
    // escaped quote for the end of the string would count that brace as nesting.
    parseJson(parser, "{\"a\": \"" + std::string(1000, '[') + "\\\"{\"}");
    EXPECT_EQ(parser.get<std::string>("a"), std::string(1000, '[') + "\"{");
  }
  {
    ParameterParser parser;
    const std::string error = quorvex_test::errorOf(
        [&] { parseYaml(parser, "a: " + std::string(100, '[') + std::string(100, ']') + "\n"); });
    EXPECT_EQ(error,
              "Quorvex error: the configuration text is nested deeper than 64 levels or has more "
              "than 1000000 values.");
  }
  {
    // Aliases make a small text a huge tree.
    std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Each line is a list of ten aliases to the line before. a0 has 10 values, a1 stands for 100,
    // and a8 for 10^9, from a text of only a few hundred characters. The limit therefore has to
    // count the values after aliases are followed.
    for (int i = 1; i < 9; ++i) {
      const std::string previous = "*a" + std::to_string(i - 1);
      text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
      for (int j = 0; j < 10; ++j) text += (j ? ", " : "") + previous;
      text += "]\n";
    }
    ParameterParser parser;
    EXPECT_NE(quorvex_test::errorOf([&] { parseYaml(parser, text); }).find("1000000 values"),
              std::string::npos);
  }
}

TEST(ParameterParser, UnreadParametersAreRefusedInNameOrder) {
  ParameterParser parser;
  parseArguments(parser, {"-zeta=1", "-alpha=2", "-mid"});
  // The bare item stored an empty text, which reads as true, so mid is no longer unread when
  // checkAllRead runs.
  parser.get<bool>("mid");
  try {
    parser.checkAllRead();
    FAIL();
  } catch (const std::runtime_error &e) {
    // Sorted by name, although zeta was given before alpha.
    EXPECT_STREQ(e.what(), "Quorvex error: invalid parameter(s): alpha zeta");
  }
  // A failed conversion still counts as read; a missing name marks nothing.
  EXPECT_THROW(parser.get<int>("zeta_"), std::runtime_error);
  // The text "1" is no boolean, so the read fails, yet zeta leaves the unread set. Only alpha
  // remains below.
  EXPECT_THROW(parser.get<bool>("zeta"), std::invalid_argument);
  EXPECT_EQ(parser.unreadParameters(), (std::set<std::string>{"alpha"}));
}

TEST(ParameterParser, MissingNames) {
  ParameterParser parser;
  parseYaml(parser, "a: 1\n");
  try {
    // A missing name raises std::runtime_error, unlike a value that cannot be converted, which
    // raises std::invalid_argument.
    parser.get<int>("nope");
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Quorvex error: key nope not found");
  }
  EXPECT_FALSE(parser.has("nope"));
  EXPECT_FALSE(parser.hasDigest(parameterDigest("nope")));
  EXPECT_EQ(parser.nameForDigest(parameterDigest("nope")), nullptr);
  // The failed lookups neither added a name nor marked one as read.
  EXPECT_EQ(parser.unreadParameters(), (std::set<std::string>{"a"}));
}

TEST(ParameterParser, DeprecatedNames) {
  ParameterParser parser;
  parseArguments(parser, {"-old=3", "-older"});
  // Capturing starts before the first call and ends in GetCapturedStderr, so the comparison covers
  // all three calls: absent was not given and must print nothing.
  testing::internal::CaptureStderr();
  parser.warnDeprecated("old", "");
  parser.warnDeprecated("older", "use newer");
  parser.warnDeprecated("absent", "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: the 'old' parameter is deprecated\n"
            "Quorvex WARN: the 'older' parameter is deprecated: use newer\n");
  // A warned name counts as read. Otherwise a deprecated parameter would be refused as unknown
  // after its warning.
  EXPECT_NO_THROW(parser.checkAllRead());
}

}  // namespace
