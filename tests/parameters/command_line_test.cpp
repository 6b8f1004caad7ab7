/*
 * These tests run the replay's command-line parser in process and check the options and parameters
 * it stores, the error texts and the help listing. Most go through parse(), which builds an
 * argument array and captures standard output; the listing is compared with a golden file, which
 * also supplies the expected defaults. The later tests add the option file, YAML and JSON to show
 * which source wins. Standard output capture and the working directory are shared by the whole
 * process, so these tests cannot run on parallel threads.
 */
#include "parameters/command_line.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_reader.hpp"
#include "parameters/parameter_reflection.hpp"
#include "support/test_support.hpp"

namespace {

using quorvex_test::errorOf;

// A file that cannot be opened is a non-fatal failure naming the path; the function then goes on
// and returns empty text.
std::string fileText(const std::string &path) {
  std::ifstream file(path);
  EXPECT_TRUE(file.is_open()) << path;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The path starts from sourceDir(), not the working directory, because OptionFile calls this while
// withOptionFile has moved that directory.
std::string goldenListing() {
  return fileText(quorvex_test::sourceDir() + "/tests/parameters/help_listing.txt");
}

// Runs parseCommandLineParameters over "program" and the items; returns its
// result and what it wrote to standard output.
struct Parsed {
  bool help;
  std::string output;
};

// The argument array points into the strings of items, so the program name is inserted first and
// items stays untouched until the parser returns. GoogleTest allows one standard output capture at
// a time, so the capture is also ended when the parser throws; otherwise the next capture would
// abort.
Parsed parse(CommandLineParameters &target, std::vector<std::string> items,
             bool applyToParameters = true) {
  items.insert(items.begin(), "program");
  std::vector<const char *> argv;
  for (const std::string &item : items) argv.push_back(item.c_str());
  testing::internal::CaptureStdout();
  bool help = false;
  try {
    // The array holds exactly argc pointers, without the closing null pointer that main's argv
    // has, so the parser has to go by the count.
    help = parseCommandLineParameters(target, static_cast<int>(argv.size()), argv.data(),
                                      applyToParameters);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return {help, testing::internal::GetCapturedStdout()};
}

TEST(ReplayOptions, TableAndListing) {
  const std::vector<ReplayOption> &table = replayOptionTable();
  // Adding or removing an option means changing this count and the golden file together.
  ASSERT_EQ(table.size(), 56u);
  std::vector<std::string> aliased;
  for (const ReplayOption &option : table) {
    // An option without an alias holds an empty string, not a null pointer, since the first
    // character is read here.
    if (*option.alias) aliased.push_back(std::string(option.name) + "=" + option.alias);
  }
  EXPECT_EQ(aliased, (std::vector<std::string>{
                         "inputPath=i", "outputPath=o", "recordingPath=r", "logLevel=v",
                         "stepMode=step", "targetFrameWidthUpsample=width", "maxFrames=frames",
                         "displayOpticalFlow=flow", "displayStereoEpipolarCurves=epipolar"}));
  std::ostringstream listing;
  writeHelpListing(listing);
  EXPECT_EQ(listing.str(), goldenListing());
}

TEST(ReplayOptions, HelpIsReportedNotFatal) {
  // Help is accepted with one, two or three dashes, and also with a value attached.
  for (const char *item : {"-h", "--help", "-help", "-h=1", "---h"}) {
    SCOPED_TRACE(item);
    CommandLineParameters target;
    // Unknown names do not prevent the listing; known ones are still read.
    const Parsed parsed = parse(target, {"-noSuchName=1", item, "-maxFrames=3", "-maxTracks=7"});
    EXPECT_TRUE(parsed.help);
    EXPECT_EQ(parsed.output, goldenListing());
    EXPECT_EQ(target.options.maxFrames, 3);
    EXPECT_EQ(target.parameters.tracker.maxTracks, 7);
  }
  // A value that cannot be converted fails before the listing.
  CommandLineParameters target;
  // The assignment happens only if parse() returns, so the text still being "unset" shows that the
  // call ended by throwing.
  std::string output = "unset";
  EXPECT_EQ(errorOf([&] {
              output = parse(target, {"-h", "-maxFrames=many"}).output;
            }),
            "Quorvex error: invalid integer value for maxFrames: many");
  EXPECT_EQ(output, "unset");
  // Without help nothing is written.
  const Parsed plain = parse(target, {"-maxFrames=4"});
  EXPECT_FALSE(plain.help);
  EXPECT_EQ(plain.output, "");
  EXPECT_FALSE(CommandLineParameters().helpRequested);
}

TEST(ReplayOptions, Defaults) {
  const CommandLineOptions options;
  EXPECT_EQ(options.inputPath, "");
  EXPECT_FALSE(options.recordingOnly);
  EXPECT_EQ(options.replaySpeed, -1.0f);
  EXPECT_EQ(options.keyframeBitmapFilter, 1);
  EXPECT_EQ(options.targetFrameWidthUpsample, std::vector<int32_t>{-1});
  EXPECT_EQ(options.runUntilSeconds, -1.0);
  EXPECT_EQ(options.depthScaleCorrection, 1.0f);
  EXPECT_EQ(options.displayOpticalFlow, 0);
  EXPECT_TRUE(options.recordingInitUseVelocity);
  // Exact comparison works only when the literal has the field's type: 0.2f and 0.2 are different
  // numbers, as are 0.1f and 0.1.
  EXPECT_EQ(options.frameSize, 0.2f);
  EXPECT_EQ(options.guiJumpFilterAlpha, 0.1);
  EXPECT_EQ(options.vurelAerialMapZoom, 17);
  EXPECT_EQ(options.vurelAerialMapRadius, 3000.0f);
  EXPECT_EQ(options.mode, 0);
  EXPECT_EQ(options.randomSeed, 0);

  // An empty argument list leaves everything at its default.
  CommandLineParameters target;
  EXPECT_FALSE(parse(target, {}).help);
  EXPECT_EQ(target.options.maxFrames, -1);
  // An empty result means that no parameter differs from a default-constructed block.
  EXPECT_EQ(parameters::differingParameters(odometry::Parameters(), target.parameters),
            std::vector<int>{});
  EXPECT_TRUE(target.cameras.empty());
}

// The default shown in the listing (the golden file, independent of the
// table), option by option in listing order.
std::vector<std::string> listedDefaults() {
  std::istringstream listing(goldenListing());
  std::vector<std::string> defaults;
  std::string line;
  while (std::getline(listing, line)) {
    if (line.empty() || line.back() != ']') continue;
    // Takes the text between the last '[' and the closing ']'. For "x [-1]" the size is 6 and the
    // bracket is at 2, so two characters from position 3 give "-1". "[]" gives an empty string,
    // which is still added so that rows stay in step with the table.
    defaults.push_back(line.substr(line.rfind('[') + 1, line.size() - line.rfind('[') - 2));
  }
  return defaults;
}

std::string shown(const std::string &value) { return value; }
std::string shown(bool value) { return value ? "true" : "false"; }
std::string shown(int32_t value) { return std::to_string(value); }
// Commas go before each element but the first: 640 and 480 give "{640,480}", and an empty list
// gives "{}".
std::string shown(const std::vector<int32_t> &values) {
  std::string text = "{";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
  return text + "}";
}

// Numbers are compared as numbers: "1.0" and "1" show the same default.
template <class T>
void expectListed(const char *name, const std::string &listed, const T &value) {
  // The branch must be chosen at compile time: shown() has no floating-point overload, and a float
  // would convert equally well to bool or int32_t, making the call ambiguous.
  if constexpr (std::is_floating_point_v<T>) {
    char *end = nullptr;
    const double number = std::strtod(listed.c_str(), &end);
    // The whole text must be a number: end stays at the start when nothing was read, and stops
    // short of the terminator when something follows the number.
    EXPECT_TRUE(end != listed.c_str() && *end == '\0') << name << ": " << listed;
    // Narrowing to T comes first because a float option holding 0.2f would not equal the double
    // read from "0.2".
    EXPECT_EQ(static_cast<T>(number), value) << name;
  } else {
    EXPECT_EQ(shown(value), listed) << name;
  }
}

// Every option's built-in default is the one the listing shows.
TEST(ReplayOptions, EveryDefaultMatchesTheListing) {
  const std::vector<std::string> listed = listedDefaults();
  // Stops the test on a mismatch, since the macros below index listed without a bounds check.
  ASSERT_EQ(listed.size(), replayOptionTable().size());
  const CommandLineOptions options;
  size_t row = 0;
// Choice values arrive as one parenthesised argument so that their commas do not split it; placing
// this macro's name in front strips the parentheses.
#define QUORVEX_EXPAND(...) __VA_ARGS__
// Each table entry expands to one check and moves row on by one, so the .def file and the listing
// must keep the same order.
#define QUORVEX_OPTION(field, alias, defaultText, kind, value, help) \
  expectListed(#field, listed[row++], options.field);
// A choice option stores an index into its list of names. The cast turns a negative index into a
// huge one, so the bound check catches that as well.
#define QUORVEX_CHOICE_OPTION(field, alias, defaultText, values, help)     \
  {                                                                        \
    const std::vector<std::string> names = {QUORVEX_EXPAND values};        \
    ASSERT_LT(static_cast<size_t>(options.field), names.size()) << #field; \
    EXPECT_EQ(names[options.field], listed[row++]) << #field;              \
  }
#include "parameters/replay_option_table.def"
#undef QUORVEX_EXPAND
  EXPECT_EQ(row, listed.size());
}

TEST(ReplayOptions, ReadingOptions) {
  CommandLineParameters target;
  // Covers full names and aliases, one or two dashes, a flag without a value, and choice values in
  // lower and mixed case.
  parse(target,
        {"-i=in.mp4", "--outputPath=out.jsonl", "-openvx", "-replaySpeed=2.5",
         "-runUntilSeconds=1.25", "-width=640,480", "-v=3", "-flow=temporal",
         "-displayStereoEpipolarCurves=Rejected", "-mode=triangulation", "-cpuAffinityMain=1,2"});
  const CommandLineOptions &o = target.options;
  EXPECT_EQ(o.inputPath, "in.mp4");
  EXPECT_EQ(o.outputPath, "out.jsonl");
  EXPECT_TRUE(o.openvx);
  EXPECT_EQ(o.replaySpeed, 2.5f);
  EXPECT_EQ(o.runUntilSeconds, 1.25);
  EXPECT_EQ(o.targetFrameWidthUpsample, (std::vector<int32_t>{640, 480}));
  EXPECT_EQ(o.logLevel, 3);
  // Choices are stored as positions: temporal is 1 here, and stereo is 2 in the OptionFile test.
  EXPECT_EQ(o.displayOpticalFlow, 1);
  EXPECT_EQ(o.displayStereoEpipolarCurves, 3);
  EXPECT_EQ(o.mode, 2);
  // A string option keeps its comma, whereas the same form given to width is split into a list.
  EXPECT_EQ(o.cpuAffinityMain, "1,2");

  // Both spellings of one choice value; the alias is read after the name.
  parse(target, {"-flow=none", "-displayOpticalFlow=STEREO"});
  // The result is 0 for none, not 2 for STEREO, although the alias was given first: argument order
  // does not decide between the two spellings.
  EXPECT_EQ(target.options.displayOpticalFlow, 0);
  parse(target, {"-maxFrames=5", "-frames=6"});
  EXPECT_EQ(target.options.maxFrames, 6);

  struct Case {
    std::vector<std::string> items;
    std::string error;
  };
  // Messages use the spelling that was typed, alias included, and show a rejected choice value in
  // upper case. Unknown names are collected and sorted, so zeta and alpha are reported as "alpha
  // zeta". Repeating one spelling is an error, unlike giving a name together with its alias.
  const Case cases[] = {
      {{"-epipolar=sideways"}, "Quorvex error: Unknown parameter for epipolar: SIDEWAYS"},
      {{"-mode=bundle adjustment"}, "Quorvex error: Unknown parameter for mode: BUNDLE ADJUSTMENT"},
      {{"-recordingOnly=yes"}, "Quorvex error: invalid boolean value for recordingOnly: yes"},
      {{"-width=640,x"}, "Quorvex error: invalid value for width: 640,x is not a list of integers"},
      {{"-maxFrames=1", "-maxFrames=2"},
       "Quorvex error: Got parameter `-maxFrames` multiple times."},
      {{"-zeta", "-alpha=1", "-maxFrames=2"}, "Quorvex error: invalid parameter(s): alpha zeta"},
      {{"maxFrames=2"}, "Quorvex error: invalid parameter maxFrames=2"},
  };
  for (const Case &c : cases) {
    CommandLineParameters fresh;
    EXPECT_EQ(errorOf([&] { parse(fresh, c.items); }), c.error);
  }
  CommandLineParameters fresh;
  EXPECT_THROW(parse(fresh, {"-flow=up"}), std::invalid_argument);
}

// With applyToParameters false, parameter items still have their names and values checked but are
// not stored, so maxTracks stays at 200. Options are stored as usual.
TEST(ReplayOptions, CheckingOnlyLeavesTheBlock) {
  CommandLineParameters target;
  parse(target, {"-maxTracks=50", "-maxFrames=10"}, false);
  EXPECT_EQ(target.parameters.tracker.maxTracks, 200);
  EXPECT_EQ(target.options.maxFrames, 10);
  EXPECT_EQ(errorOf([&] { parse(target, {"-maxTracks=many"}, false); }),
            "Quorvex error: invalid integer value for maxTracks: many");
  EXPECT_EQ(errorOf([&] { parse(target, {"-maxTrack=50"}, false); }),
            "Quorvex error: invalid parameter(s): maxTrack");
}

TEST(ReplayOptions, OptionsAreNotConfigurationParameters) {
  odometry::Parameters block;
  std::istringstream yaml("maxFrames: 10\nmaxTracks: 5\n");
  // Only maxFrames is reported: maxTracks in the same text is a valid block parameter. The JSON
  // case shows that option aliases are refused too.
  EXPECT_EQ(errorOf([&] { readParametersYaml(block, yaml); }),
            "Quorvex error: invalid parameter(s): maxFrames");
  std::istringstream json(R"({"flow": "NONE"})");
  EXPECT_EQ(errorOf([&] { readParametersJson(block, json); }),
            "Quorvex error: invalid parameter(s): flow");
}

// Runs the body with the working directory set to a fresh folder whose
// "../data/cmd.json" holds the given text (no file for an empty text).
void withOptionFile(const std::string &text, const std::function<void()> &body) {
  const std::filesystem::path root = quorvex_test::makeTempDir();
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "work");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the body reads it.
  if (!text.empty()) std::ofstream(root / "data" / "cmd.json") << text;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(root / "work");
  // The old directory is restored on both paths; otherwise later tests would start in "work" and
  // pick up this cmd.json. A fatal assertion inside the body only returns from the body, so it
  // reaches the restore as well.
  try {
    body();
  } catch (...) {
    std::filesystem::current_path(previous);
    throw;
  }
  std::filesystem::current_path(previous);
}

TEST(CommandLineParameters, OptionFile) {
  withOptionFile("", [] { EXPECT_EQ(CommandLineParameters().options.maxFrames, -1); });
  // Option file values are written as strings, even numbers, and aliases work as keys.
  withOptionFile(R"({"maxFrames": "10", "flow": "stereo"})", [] {
    const CommandLineParameters target;
    EXPECT_EQ(target.options.maxFrames, 10);
    EXPECT_EQ(target.options.displayOpticalFlow, 2);
    // The constructor's own items come after the file.
    const char *argv[] = {"program", "-frames=5", "-maxTracks=9"};
    const CommandLineParameters overridden(3, argv);
    EXPECT_EQ(overridden.options.maxFrames, 5);
    EXPECT_EQ(overridden.parameters.tracker.maxTracks, 9);
    EXPECT_FALSE(overridden.helpRequested);
    const char *help[] = {"program", "--help"};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(CommandLineParameters(2, help).helpRequested);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), goldenListing());
  });
  // The option file accepts options only: maxTracks is valid as an argument item but is refused
  // here.
  withOptionFile(R"({"maxFrames": "10", "maxTracks": "5"})", [] {
    EXPECT_EQ(errorOf([] { CommandLineParameters(); }),
              "Quorvex error: invalid parameter(s): maxTracks");
  });
  withOptionFile(R"({"maxFrames": 10})", [] {
    EXPECT_NE(errorOf([] { CommandLineParameters(); }).find("must be a string"), std::string::npos);
  });
}

// The replay's order: defaults, option file, the file's YAML joined with the
// builder's YAML, the builder's JSON, then the argument items.
TEST(CommandLineParameters, LaterSourcesWin) {
  // Traces maxTracks through the sources, 10, 20, 30 and finally 40, while keys set by fewer
  // sources keep the last value given. cameraTrailLength stays 5 because no later text mentions
  // it, so a reader must leave absent keys alone.
  withOptionFile(R"({"maxFrames": "10"})", [] {
    CommandLineParameters target;
    // One text gives each key once; a later text wins.
    std::istringstream yaml(
        "maxTracks: 10\ncameraTrailLength: 5\nflowIterations: 3\nuseSlam: true\n");
    readParametersYaml(target.parameters, yaml);
    std::istringstream laterYaml("maxTracks: 20\nflowIterations: 4\nfastThreshold: 4\n");
    readParametersYaml(target.parameters, laterYaml);
    std::istringstream json(R"({"maxTracks": "30", "fastThreshold": "5", "delayFrames": "2"})");
    readParametersJson(target.parameters, json);
    parse(target, {"-maxTracks=40", "-frames=7"});
    const odometry::Parameters &p = target.parameters;
    EXPECT_EQ(p.odometry.cameraTrailLength, 5);
    EXPECT_TRUE(p.slam.useSlam);
    EXPECT_EQ(p.tracker.flowIterations, 4);
    EXPECT_EQ(p.tracker.fastThreshold, 5);
    EXPECT_EQ(p.slam.delayFrames, 2u);
    EXPECT_EQ(p.tracker.maxTracks, 40);
    EXPECT_EQ(target.options.maxFrames, 7);
    // Six entries for the six block parameters set above, so nothing else in the block changed.
    // maxFrames adds none, being an option outside the block.
    EXPECT_EQ(parameters::differingParameters(odometry::Parameters(), p),
              (std::vector<int>{38, 418, 465, 477, 537, 541}));
  });
}

}  // namespace

#undef QUORVEX_CHOICE_OPTION
#undef QUORVEX_OPTION
