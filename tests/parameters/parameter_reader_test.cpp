/*
 * Tests the path from a configuration source to the fields of odometry::Parameters, for arguments,
 * YAML and JSON. The expected names come from expanding parameter_table.def, while findParameter
 * and ParameterInfo lead to the field, its type and its check, so tests can run over the whole
 * table instead of a list kept by hand. Results are compared through differingParameters or
 * through exact error messages. The remaining tests cover enumerations, range checks, deprecated
 * and unknown names, YAML nulls and preset lists. Changing a row, check or message usually means
 * adjusting numbers or texts here.
 */
#include "parameters/parameter_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_reflection.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"

namespace parameter_reader_test {

namespace {

using parameters::ParameterInfo;
using parameters::ParameterType;

// Configuration names and enumerated value names, which the library holds only as digests.
struct Row {
  int number;
  const char *name;
  // Filled for enumerations only. The position of a name in this list is the integer stored in the
  // field.
  std::vector<std::string> values;
};

// Expands the parameter table into rows: the two macros pick the number and name from each entry
// and drop the rest. An enumeration's names arrive as one parenthesized argument, and
// QUORVEX_EXPAND placed before it removes the parentheses, so ("A", "B") becomes the initializer
// "A", "B". The static local is built on the first call, and the reference stays valid for the
// whole run.
const std::vector<Row> &rows() {
  static const std::vector<Row> table = {
#define QUORVEX_EXPAND(...) __VA_ARGS__
#define QUORVEX_PARAMETER(number, group, field, name, type, value, check) {number, name, {}},
#define QUORVEX_ENUM_PARAMETER(number, group, field, name, value, values) \
  {number, name, {QUORVEX_EXPAND values}},
#include "parameters/parameter_table.def"
#undef QUORVEX_EXPAND
  };
  return table;
}

// items is a copy that lives until the read returns, which keeps the pointers in argv valid.
void readArguments(odometry::Parameters &block, std::vector<std::string> items) {
  items.insert(items.begin(), "program");
  std::vector<const char *> argv;
  for (const std::string &item : items) argv.push_back(item.c_str());
  readParametersArguments(block, static_cast<int>(argv.size()), argv.data());
}

void readYaml(odometry::Parameters &block, const std::string &text) {
  std::istringstream stream(text);
  readParametersYaml(block, stream);
}

void readJson(odometry::Parameters &block, const std::string &text) {
  std::istringstream stream(text);
  readParametersJson(block, stream);
}

using quorvex_test::errorOf;

// snprintf cuts longer output to the buffer. The longest form "%.17g" can produce is 24
// characters, so 64 leave room.
std::string formatted(const char *format, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

std::string lowerCase(std::string text) {
  // tolower is undefined for negative values other than EOF, so a char is made unsigned first.
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A value other than the default: its text in argument and JSON form, its YAML form,
// and the value itself written into `expected`.
struct Given {
  std::string text;
  // Differs from text only for lists, which YAML wants in square brackets.
  std::string yaml;
};

// The first candidate that the row's check accepts.
double withinCheck(const ParameterInfo &info, std::initializer_list<double> candidates) {
  for (const double candidate : candidates) {
    if (info.check.accepts(candidate)) return candidate;
  }
  // Records a failure but still returns the first candidate, so the caller has a value to go on
  // with.
  ADD_FAILURE() << "no candidate for parameter " << info.number;
  return *candidates.begin();
}

// Changes the field in expected and returns the same value as text, so a reader given that text
// must arrive at the same block. The value has to differ from the one before, since the test
// requires a difference in each row.
Given changeValue(const Row &row, const ParameterInfo &info, odometry::Parameters &expected) {
  using parameters::field;
  switch (info.type) {
    case ParameterType::Bool: {
      bool &value = field<bool>(expected, info);
      value = !value;
      return {value ? "true" : "false", value ? "true" : "false"};
    }
    case ParameterType::Int32: {
      int32_t &value = field<int32_t>(expected, info);
      // The sums are made in double, so adding to a large integer cannot overflow before the check
      // decides. A value at its upper bound falls through to value - 1.
      value = static_cast<int32_t>(withinCheck(info, {value + 3.0, value - 1.0, value + 1.0}));
      return {std::to_string(value), std::to_string(value)};
    }
    case ParameterType::UInt32: {
      uint32_t &value = field<uint32_t>(expected, info);
      value = static_cast<uint32_t>(withinCheck(info, {value + 3.0, value - 1.0, value + 1.0}));
      return {std::to_string(value), std::to_string(value)};
    }
    case ParameterType::Float32: {
      float &value = field<float>(expected, info);
      const std::string text =
          formatted("%.9g", withinCheck(info, {value + 0.5, value * 0.5, value - 0.5}));
      // The expected value is read back from the printed text, so both sides start from the same
      // digits. Nine significant digits identify a float uniquely, and the double case below uses
      // seventeen for the same reason.
      value = std::strtof(text.c_str(), nullptr);
      return {text, text};
    }
    case ParameterType::Float64: {
      double &value = field<double>(expected, info);
      const std::string text =
          formatted("%.17g", withinCheck(info, {value * 2 + 0.25, value * 0.5, value - 0.25}));
      value = std::strtod(text.c_str(), nullptr);
      return {text, text};
    }
    case ParameterType::String: {
      std::string &value = field<std::string>(expected, info);
      // The parameter number makes each text different, so two text fields swapped by the reader
      // would be noticed.
      value = "text" + std::to_string(info.number);
      return {value, value};
    }
    case ParameterType::Enum: {
      int32_t &value = field<int32_t>(expected, info);
      // Moves to the next name and wraps at the end: with three names, 2 becomes 0.
      value = (value + 1) % static_cast<int32_t>(row.values.size());
      // Enumerated values are matched in any case.
      const std::string text = lowerCase(row.values[value]);
      return {text, text};
    }
    case ParameterType::ListInt32: {
      // Each element within the row's check.
      const std::vector<int32_t> values = {static_cast<int32_t>(withinCheck(info, {7, 3})),
                                           static_cast<int32_t>(withinCheck(info, {-2, 0})),
                                           static_cast<int32_t>(withinCheck(info, {5, 2}))};
      field<std::vector<int32_t>>(expected, info) = values;
      const std::string text = std::to_string(values[0]) + "," + std::to_string(values[1]) + "," +
                               std::to_string(values[2]);
      return {text, "[" + text + "]"};
    }
    case ParameterType::ListFloat64:
      // Both numbers are exact in binary, so the short text and the stored values agree without
      // rounding.
      field<std::vector<double>>(expected, info) = {1.5, -2.25};
      return {"1.5,-2.25", "[1.5, -2.25]"};
    // Two entries are needed because a single "none" is already the default and would not count as
    // a change.
    case ParameterType::ListString:
      // The two list-of-text parameters name presets; "none" is the empty preset.
      field<std::vector<std::string>>(expected, info) = {"none", "none"};
      return {"none,none", "[none, none]"};
  }
  return {};
}

// Gives each parameter a new value and collects all of them into one argument list, one JSON
// object and one YAML text. Each source is read into its own block, which must then equal the
// expected one.
TEST(ParameterReader, EveryParameterReadsFromEachSource) {
  const odometry::Parameters defaults;
  odometry::Parameters expected;
  std::vector<std::string> items;
  nlohmann::json json = nlohmann::json::object();
  std::string yaml;
  // Guards against rows missing from either side. The lookup by name and the comparison of numbers
  // in the loop then tie each row to its entry in the library's table.
  ASSERT_EQ(rows().size(), parameters::parameterTable().size());
  for (const Row &row : rows()) {
    const ParameterInfo *info = parameters::findParameter(row.name);
    ASSERT_NE(info, nullptr) << row.name;
    ASSERT_EQ(info->number, row.number);
    const Given given = changeValue(row, *info, expected);
    items.push_back("-" + std::string(row.name) + "=" + given.text);
    json[row.name] = given.text;
    yaml += std::string(row.name) + ": " + given.yaml + "\n";
  }
  // Proves that each row really changed. Without it, a parameter the readers ignore could pass by
  // keeping its default.
  ASSERT_EQ(parameters::differingParameters(defaults, expected).size(), rows().size());

  odometry::Parameters fromArguments, fromJson, fromYaml;
  testing::internal::CaptureStderr();
  readArguments(fromArguments, items);
  readJson(fromJson, json.dump());
  readYaml(fromYaml, yaml);
  // No current name may print a warning, so a parameter also listed as deprecated would show up
  // here.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(parameters::differingParameters(expected, fromArguments), std::vector<int>());
  EXPECT_EQ(parameters::differingParameters(expected, fromJson), std::vector<int>());
  EXPECT_EQ(parameters::differingParameters(expected, fromYaml), std::vector<int>());
}

TEST(ParameterReader, ParametersNotGivenKeepTheirValues) {
  const odometry::Parameters defaults;
  odometry::Parameters block;
  // Empty input from each source in turn must leave all fields at their defaults.
  readYaml(block, "");
  readJson(block, "{}");
  readArguments(block, {});
  EXPECT_EQ(parameters::differingParameters(defaults, block), std::vector<int>());

  block.odometry.cameraTrailLength = 8;
  readYaml(block, "maxTriangulatedTracksPerFrame: 20\n");
  // Reads into the same block again: the later source replaces the 20 from YAML with 30, while the
  // field set directly in code keeps its 8.
  readArguments(block, {"-maxTriangulatedTracksPerFrame=30"});
  EXPECT_EQ(block.odometry.cameraTrailLength, 8);
  EXPECT_EQ(block.odometry.maxTriangulatedTracksPerFrame, 30);
}

TEST(ParameterReader, EnumeratedValues) {
  for (const char *text : {"shuffle", "Shuffle", "SHUFFLE"}) {
    odometry::Parameters block;
    readArguments(block, {std::string("-trackSelectionOrder=") + text});
    EXPECT_EQ(block.odometry.trackSelectionOrder, 0) << text;
  }
  odometry::Parameters block;
  // The stored value is the position of the name in its list, here 2, whatever the case of the
  // letters.
  readYaml(block, "triangulationMode: Sampled_Frames\n");
  EXPECT_EQ(block.odometry.triangulationMode, 2);

  // Parameters before the failing one are assigned, those after it are not.
  odometry::Parameters partial;
  const std::string error = errorOf([&partial] {
    readArguments(partial, {"-visualUpdateFrameInterval=3", "-trackSelectionOrder=no-such",
                            "-visualUpdateNoise=1"});
  });
  // The value appears in capitals because it is converted before it is compared with the known
  // names.
  EXPECT_EQ(error, "Quorvex error: Unknown parameter for trackSelectionOrder: NO-SUCH");
  // An enumeration is given by name; its number is refused.
  EXPECT_THROW(readArguments(block, {"-trackSelectionOrder=1"}), std::invalid_argument);
  EXPECT_EQ(partial.odometry.visualUpdateFrameInterval, 3);
  // The 1 given after the faulty parameter was not assigned. A caller that catches the error is
  // therefore left with a partly updated block.
  EXPECT_EQ(partial.odometry.visualUpdateNoise, 0.05);
}

TEST(ParameterReader, ConversionErrors) {
  odometry::Parameters block;
  EXPECT_EQ(errorOf([&block] { readArguments(block, {"-useVisualUpdates=1"}); }),
            "Quorvex error: invalid boolean value for useVisualUpdates: 1");
  EXPECT_EQ(errorOf([&block] { readJson(block, R"({"cameraTrailLength": "many"})"); }),
            "Quorvex error: invalid integer value for cameraTrailLength: many");
  // Two lenient forms of the argument conversion: text after a floating-point number is ignored,
  // and a bare boolean name means true.
  readArguments(block, {"-visualUpdateNoise=2.5abc", "-useVisualUpdates"});
  EXPECT_EQ(block.odometry.visualUpdateNoise, 2.5);
  EXPECT_TRUE(block.odometry.useVisualUpdates);
  EXPECT_EQ(errorOf([&block] { readYaml(block, "useVisualUpdates: 1\n"); }),
            "Quorvex error: invalid boolean value for useVisualUpdates: 1");
  EXPECT_EQ(errorOf([&block] { readYaml(block, "initPoseAcceleration: 1, 2, 3\n"); }),
            "Quorvex error: invalid value for initPoseAcceleration: `1, 2, 3` is not a list; write "
            "it in square brackets, "
            "e.g. initPoseAcceleration: [1, 2, 3]");
  // Lists are replaced as a whole.
  readYaml(block, "initPoseAcceleration: [1, 2, 3]\n");
  // Shorter than the list before it, so elements left over would show: the result must be {4}, not
  // {4, 2, 3}.
  readYaml(block, "initPoseAcceleration: [4]\n");
  EXPECT_EQ(block.odometry.initPoseAcceleration, std::vector<double>{4});
}

// Enumerations are stored as int32 as well, but they are given by name and so do not count here.
bool isInteger(const ParameterInfo &info) {
  return info.type == ParameterType::Int32 || info.type == ParameterType::UInt32;
}

// Values just outside the row's check that its field type can hold, and values
// at its closed bounds.
struct Probes {
  // Values the check must turn down, and values it must let through.
  std::vector<double> refused, accepted;
};

// Derives test values from the row's check instead of listing them by hand, so a changed bound is
// followed automatically.
Probes probesOf(const ParameterInfo &info) {
  using Kind = parameters::ParameterCheck::Kind;
  const parameters::ParameterCheck &check = info.check;
  const bool integer = isInteger(info);
  const double lowest = info.type == ParameterType::UInt32 ? 0.0 : -2147483648.0;
  const double highest = info.type == ParameterType::UInt32 ? 4294967295.0 : 2147483647.0;
  Probes probes;
  // Leaves out values an integer field cannot hold, because those fail earlier, in the conversion,
  // with a different message. For an unsigned field with a Positive check, 0 is kept and -1 is
  // dropped.
  auto refuse = [&](double value) {
    if (!integer || (value >= lowest && value <= highest)) probes.refused.push_back(value);
  };
  switch (check.kind) {
    case Kind::None:
      break;
    case Kind::Positive:
      refuse(0);
      refuse(-1);
      break;
    case Kind::PositiveWhole:
      refuse(0);
      // The integer part of 0.5 is 0, so a check that wants at least one whole unit refuses it.
      // Integer fields cannot be given 0.5 at all.
      if (!integer) refuse(0.5);
      break;
    case Kind::Interval:
      // An open bound is itself refused. A closed bound is accepted, and the value just outside it
      // is refused, one lower for integers and 0.001 lower otherwise: a closed low of 3 on an
      // integer field gives 2 as refused and 3 as accepted. A side without a bound gives no
      // values. The upper bound below works the same way.
      if (check.low > -parameters::checks::UNBOUNDED) {
        if (check.lowOpen) {
          refuse(check.low);
        } else {
          refuse(integer ? check.low - 1 : check.low - 0.001);
          probes.accepted.push_back(check.low);
        }
      }
      if (check.high < parameters::checks::UNBOUNDED) {
        if (check.highOpen) {
          refuse(check.high);
        } else {
          refuse(integer ? check.high + 1 : check.high + 0.001);
          probes.accepted.push_back(check.high);
        }
      }
      break;
  }
  return probes;
}

TEST(ParameterReader, ChecksRefuseValuesOutsideTheirRange) {
  // Counts the rows with at least one value to refuse. The fixed total after the loop shows when a
  // check is added to the table or lost from it, and must be updated with such a change.
  int checkedRows = 0;
  for (const Row &row : rows()) {
    const ParameterInfo &info = *parameters::findParameter(row.name);
    // A list's elements are checked below.
    if (info.type == ParameterType::ListInt32) continue;
    const Probes probes = probesOf(info);
    if (probes.refused.empty()) continue;
    ++checkedRows;
    const std::string name = row.name;
    for (const double value : probes.refused) {
      // Integers are printed without an exponent because the integer conversion refuses one;
      // "%.9g" would turn 4294967295 into 4.2949673e+09. The message is expected to repeat the
      // same text.
      const std::string text = formatted(isInteger(info) ? "%.0f" : "%.9g", value);
      odometry::Parameters block;
      EXPECT_EQ(errorOf([&] { readArguments(block, {"-" + name + "=" + text}); }),
                "Quorvex error: Invalid value for " + name + ": " + text);
      // The check gives the same message for YAML as for arguments.
      EXPECT_EQ(errorOf([&] { readYaml(block, name + ": " + text + "\n"); }),
                "Quorvex error: Invalid value for " + name + ": " + text);
    }
    // Bounds that belong to the range must be read without any error.
    for (const double value : probes.accepted) {
      const std::string text = formatted(isInteger(info) ? "%.0f" : "%.9g", value);
      odometry::Parameters block;
      EXPECT_EQ(errorOf([&] { readArguments(block, {"-" + name + "=" + text}); }), "")
          << name << " " << text;
    }
  }
  // Divisors and windows from the start; sizes, counts, fractions, angles and
  // spreads since; the map update's point limit; the SLAM side's tilt angle
  // and loop-closure gap factor.
  EXPECT_EQ(checkedRows, 227);

  struct Case {
    const char *item;
    // Empty when the item must be accepted.
    const char *error;
  };
  // Two layers can refuse an item. A text that is no number of the field's type gives "invalid
  // integer value" or "invalid unsigned value" from the conversion, and a number outside the row's
  // check gives "Invalid value for". The second message prints the number that was read, so
  // -infinity appears as -inf, and for a list it names just the faulty element. For
  // stationarityWindow 0.5 counts as 0 samples and is refused, while 1.5 counts as 1 and passes.
  const Case cases[] = {
      // Values that the tracker cannot use: OpenCV refuses them or they allocate
      // without bound.
      {"-pyramidLevels=-1", "Quorvex error: Invalid value for pyramidLevels: -1"},
      {"-flowWindowSize=2", "Quorvex error: Invalid value for flowWindowSize: 2"},
      {"-flowWindowSize=100000", "Quorvex error: Invalid value for flowWindowSize: 100000"},
      {"-subPixelWindow=1000", "Quorvex error: Invalid value for subPixelWindow: 1000"},
      {"-maxTracks=-1", "Quorvex error: Invalid value for maxTracks: -1"},
      {"-cameraTrailLength=0", "Quorvex error: Invalid value for cameraTrailLength: 0"},
      {"-mapUpdateMaxPoints=0", "Quorvex error: Invalid value for mapUpdateMaxPoints: 0"},
      // The recovered VIO factor's scale is a divisor.
      {"-recoveredFactorScale=0", "Quorvex error: Invalid value for recoveredFactorScale: 0"},
      {"-recoveredFactorScale=-0.5", "Quorvex error: Invalid value for recoveredFactorScale: -0.5"},
      {"-visualUpdateFrameInterval=-2",
       "Quorvex error: Invalid value for visualUpdateFrameInterval: -2"},
      {"-trailPoseReplacementStride=-1",
       "Quorvex error: Invalid value for trailPoseReplacementStride: -1"},
      {"-frontEndIntervalScale=-0.25",
       "Quorvex error: Invalid value for frontEndIntervalScale: -0.25"},
      // A window of samples: the integer part counts.
      {"-stationarityWindow=0.5", "Quorvex error: Invalid value for stationarityWindow: 0.5"},
      {"-stationarityWindow=1.5", ""},
      {"-essentialRansacConfidence=1",
       "Quorvex error: Invalid value for essentialRansacConfidence: 1"},
      // 0 or less has a meaning of its own here.
      {"-trailPoseReplacementB=0", ""},
      {"-visualResidualRmsLimit=-1", ""},
      // Non-finite values, where no row gives them a meaning.
      {"-startupPriorGrowthTime=nan",
       "Quorvex error: Invalid value for startupPriorGrowthTime: nan"},
      {"-visualUpdateNoise=inf", "Quorvex error: Invalid value for visualUpdateNoise: inf"},
      {"-speedConstraintValue=-infinity",
       "Quorvex error: Invalid value for speedConstraintValue: -inf"},
      {"-cameraOverlapDistance=nan", "Quorvex error: Invalid value for cameraOverlapDistance: nan"},
      {"-initialPosition=1,nan,2", "Quorvex error: Invalid value for initialPosition: nan"},
      // Unsigned values do not wrap around, and whole numbers take no fraction or exponent.
      {"-lidarPointStride=-1", "Quorvex error: invalid unsigned value for lidarPointStride: -1"},
      {"-depthSamplingStride=-1",
       "Quorvex error: invalid unsigned value for depthSamplingStride: -1"},
      {"-maxTracks=1e3", "Quorvex error: invalid integer value for maxTracks: 1e3"},
      {"-maxTracks=200.5", "Quorvex error: invalid integer value for maxTracks: 200.5"},
  };
  for (const Case &c : cases) {
    odometry::Parameters block;
    EXPECT_EQ(errorOf([&] { readArguments(block, {c.item}); }), c.error) << c.item;
  }
  // Every preset stays within the checks (presets write fields directly).
  std::ifstream presets(quorvex_test::sourceDir() + "/tests/parameters/parameter_presets.txt");
  std::string line;
  int presetCount = 0;
  while (std::getline(presets, line)) {
    // The preset name ends at the first blank. On a line without one, find returns npos and substr
    // yields the whole line.
    const std::string preset = line.substr(0, line.find(' '));
    if (preset.empty()) continue;
    ++presetCount;
    odometry::Parameters block;
    readArguments(block, {"-parameterSets=" + preset});
    for (const ParameterInfo &info : parameters::parameterTable()) {
      // A double holds each int32, uint32 and float value exactly, so one call to accepts serves
      // the four number types.
      double value = 0;
      switch (info.type) {
        case ParameterType::Int32:
          value = parameters::field<int32_t>(block, info);
          break;
        case ParameterType::UInt32:
          value = parameters::field<uint32_t>(block, info);
          break;
        case ParameterType::Float32:
          value = parameters::field<float>(block, info);
          break;
        case ParameterType::Float64:
          value = parameters::field<double>(block, info);
          break;
        default:
          // Goes on with the next parameter of the loop around the switch, so types without a
          // single number skip the check below.
          continue;
      }
      EXPECT_TRUE(info.check.accepts(value)) << preset << ": #" << info.number << " " << value;
    }
  }
  // A file that could not be opened yields no lines, and the loop would pass without checking
  // anything.
  EXPECT_GT(presetCount, 0);

  // The same through YAML, whose own conversion reads the numbers.
  const Case yamlCases[] = {
      {"visualUpdateNoise: .nan\n", "Quorvex error: Invalid value for visualUpdateNoise: nan"},
      {"cameraOverlapDistance: -.inf\n",
       "Quorvex error: Invalid value for cameraOverlapDistance: -inf"},
      {"initialPosition: [1, .inf, 2]\n", "Quorvex error: Invalid value for initialPosition: inf"},
      {"maxTracks: 1e3\n", "Quorvex error: invalid integer value for maxTracks: 1e3"},
      {"depthSamplingStride: -1\n",
       "Quorvex error: invalid unsigned value for depthSamplingStride: -1"},
      {"flowWindowSize: 2\n", "Quorvex error: Invalid value for flowWindowSize: 2"},
  };
  // YAML writes .nan, .inf and -.inf, but the messages show nan, inf and -inf because they print
  // the number that was read.
  for (const Case &c : yamlCases) {
    odometry::Parameters block;
    EXPECT_EQ(errorOf([&] { readYaml(block, c.item); }), c.error) << c.item;
  }
}

// Each element of a checked list of whole numbers: a rotation other than
// quarter turns gave a message about image sizes at the first frame.
TEST(ParameterReader, ListElementsPassTheRowsCheck) {
  // Follows the refused value in the message for this list and states its closed range.
  const std::string allowed = "; each value must be from -1 to 3";
  struct Case {
    std::string yaml;
    std::string error;
  };
  // The message names the refused element, not the list: [1, -2] reports -2 because 1 passes. The
  // bounds -1 and 3 are both allowed, and an empty list has no element to refuse.
  const std::vector<Case> cases = {
      {"imageRotation: [45]\n", "Quorvex error: Invalid value for imageRotation: 45" + allowed},
      {"imageRotation: [1, -2]\n", "Quorvex error: Invalid value for imageRotation: -2" + allowed},
      {"imageRotation: [4, 0]\n", "Quorvex error: Invalid value for imageRotation: 4" + allowed},
      {"imageRotation: [-1]\n", ""},
      {"imageRotation: [0, 1, 2, 3]\n", ""},
      {"imageRotation: []\n", ""},
  };
  for (const Case &c : cases) {
    odometry::Parameters block;
    EXPECT_EQ(errorOf([&] { readYaml(block, c.yaml); }), c.error) << c.yaml;
  }
  odometry::Parameters block;
  // The comma form goes through the same check: 2 passes and 7 is reported.
  EXPECT_EQ(errorOf([&] { readArguments(block, {"-imageRotation=2,7"}); }),
            "Quorvex error: Invalid value for imageRotation: 7" + allowed);
  readArguments(block, {"-imageRotation=3,1"});
  EXPECT_EQ(block.tracker.imageRotation, (std::vector<int32_t>{3, 1}));
}

TEST(ParameterReader, DeprecatedNamesWarnOnce) {
  // Pairs of the number held in an entry's after field and the deprecated name. Several names can
  // share a number, and the comparison below also fixes their order.
  const std::vector<std::pair<int, std::string>> expected = {
      {30, "maxLeadingImuCount"},
      {35, "sampleSyncAbsolutePoseBufferSize"},
      {58, "robot2dEnabled"},
      {58, "robot2dZVelocityR"},
      {58, "robot2dMaxAngleToGravityDegrees"},
      {58, "robot2dDetectionSeconds"},
      {118, "processingQueueSize"},
      {123, "secondImuToCameraShiftSeconds"},
      {136, "trackingStatusRecoverWindowSeconds"},
      {136, "trackingStatusRecoverWindowBase"},
      {139, "trackingStatusInitThreshold"},
      {141, "trackingStatusMinInitWindowFraction"},
      {143, "trackingStatusMaxFailureRate"},
      {179, "useLegacyGnss"},
      {190, "gnssOrigin"},
      {255, "vpsRansacEnabled"},
      {267, "vpsRelocalizationAglToInlierThreshold"},
      {276, "vpsUsePrecomputedKeypoints"},
      {294, "vpsAltitudeMapLoadRadius"},
      {294, "vpsAltitudeMapZoomLevel"},
      {321, "convertVideoToGray"},
      {377, "aeIntegrationTime"},
      {377, "aeMinDeltaTime"},
      {396, "visualStationarityMovementThreshold"},
      {398, "visualStationarityFrameCountThreshold"},
      {469, "gfttMinResponse"},
      {572, "useNextGenVio"},
      {604, "useNextGen"},
      {646, "useAbsolutePositionPrior"},
      {646, "absolutePositionPriorUncertaintyFactor"},
      {646, "absolutePositionPriorForce2d"},
      {646, "absolutePosePriorUncertaintyFactor"},
      {670, "loopClosureTargetMaxDistanceMultiplier"},
      {670, "loopClosureTargetAssumedDistance"},
  };
  std::vector<std::pair<int, std::string>> table;
  for (const parameters::DeprecatedParameter &d : parameters::deprecatedParameters()) {
    table.emplace_back(d.after, d.name);
  }
  EXPECT_EQ(table, expected);

  for (const auto &[after, name] : expected) {
    odometry::Parameters block;
    // Capturing anew for each name makes the comparison exact: one warning for this name and
    // nothing else.
    testing::internal::CaptureStderr();
    // The value of a deprecated name is not converted, so any text will do. The second item shows
    // that other parameters are still read beside it.
    readArguments(block, {"-" + name + "=whatever", "-cameraTrailLength=9"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quorvex WARN: the '" + name + "' parameter is deprecated\n");
    // 38 is cameraTrailLength, the only field that may change; the deprecated name itself writes
    // nothing.
    EXPECT_EQ(parameters::differingParameters(odometry::Parameters(), block), std::vector<int>{38});
  }
  testing::internal::CaptureStderr();
  odometry::Parameters block;
  // A list as the value is ignored just as the plain text was.
  readYaml(block, "gnssOrigin: [1, 2]\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: the 'gnssOrigin' parameter is deprecated\n");
}

TEST(ParameterReader, UnknownNamesAreRefused) {
  odometry::Parameters block;
  EXPECT_EQ(errorOf([&block] {
              // useVisualUpdates is known and so missing from the message, and the two unknown
              // names are listed in alphabetical order.
              readArguments(block, {"-zeta=1", "-alpha=2", "-useVisualUpdates=false"});
            }),
            "Quorvex error: invalid parameter(s): alpha zeta");
  // Names are case-sensitive.
  EXPECT_EQ(errorOf([&block] { readYaml(block, "UseVisualUpdates: false\n"); }),
            "Quorvex error: invalid parameter(s): UseVisualUpdates");
  EXPECT_EQ(errorOf([&block] { readJson(block, R"({"useVisualUpdatez": "false"})"); }),
            "Quorvex error: invalid parameter(s): useVisualUpdatez");
}

// YAML reads `name:` with nothing after it, `~` and `null` as null: a setting
// naming a file then names none, as the empty text does; any other setting
// is refused, never read as the text "null" or "~".
TEST(ParameterReader, YamlNullIsNoValue) {
  // What follows "name:"; the empty one also as the text's last line, without a line end.
  const std::vector<std::string> nulls = {"", " ~", " null", " Null", " NULL"};
  // Text parameters for which a null means that no file is named.
  const std::vector<std::string> files = {
      "mapSavePath", "meshSavePath", "keyframeJsonPath", "calibrationValidationPath",
      "mapLoadPath", "aprilTagPath", "vpsMapPath"};
  for (const std::string &file : files) {
    const ParameterInfo *info = parameters::findParameter(file);
    ASSERT_NE(info, nullptr) << file;
    for (const std::string &null : nulls) {
      // Without a line end the setting is the last thing in the text, which must not change how
      // the null is read.
      for (const std::string &end : {"\n", ""}) {
        odometry::Parameters block;
        // Starts from a value that is not empty, so the test can tell a null that clears the field
        // from one that is skipped.
        parameters::field<std::string>(block, *info) = "earlier";
        readYaml(block, "useSlam: true\n" + file + ":" + null + end);
        EXPECT_EQ(parameters::field<std::string>(block, *info), "") << file << ":" << null;
      }
    }
  }
  const auto refused = [](const std::string &name) {
    return "Quorvex error: no value for " + name +
           ": YAML reads an empty value, ~ and null as none; write one";
  };
  // Items are counted from 1 in the message.
  const auto refusedItem = [](int item, const std::string &name) {
    return "Quorvex error: no value for item " + std::to_string(item) + " of " + name +
           ": YAML reads an empty item, ~ and null as none; write one or remove the item";
  };
  struct Case {
    std::string text;  // `@` stands for each null form
    std::string error;
  };
  // Covers booleans, numbers, a text that is not a file, an enumeration and lists, each given as a
  // null. In the block lists only the item is null, and the message gives its position.
  const std::vector<Case> cases = {
      {"useSlam:@", refused("useSlam")},
      {"cameraTrailLength:@", refused("cameraTrailLength")},
      {"visualUpdateNoise:@", refused("visualUpdateNoise")},
      {"featureSetName:@", refused("featureSetName")},
      {"trackSelectionOrder:@", refused("trackSelectionOrder")},
      {"parameterSets:@", refused("parameterSets")},
      {"initPoseAcceleration:@", refused("initPoseAcceleration")},
      {"useSlam: true\nuseVisualUpdates:@", refused("useVisualUpdates")},
      // Items of lists; an empty item in square brackets is no item at all.
      {"parameterSets:\n  - none\n  -@", refusedItem(2, "parameterSets")},
      {"extendParameterSets:\n  -@\n  - none", refusedItem(1, "extendParameterSets")},
      {"initPoseAcceleration:\n  - 1\n  -@", refusedItem(2, "initPoseAcceleration")},
      {"imageRotation:\n  -@", refusedItem(1, "imageRotation")},
  };
  for (const Case &c : cases) {
    for (const std::string &null : nulls) {
      std::string text = c.text;
      // The null forms bring their own leading blank, because YAML needs one after the colon:
      // "useSlam:~" would be a single word and not a setting.
      text.replace(text.find('@'), 1, null);
      SCOPED_TRACE(text);
      odometry::Parameters block;
      try {
        readYaml(block, text + "\n");
        // Reached when the text was accepted. The loop goes on, so the other null forms are still
        // tried.
        ADD_FAILURE() << "read";
      } catch (const std::invalid_argument &e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
  for (const std::string &text :
       {"parameterSets: [~]", "parameterSets: [none, null]", "imageRotation: [0, NULL]"}) {
    odometry::Parameters block;
    // Compares only the start, as the position and the name differ between the three texts.
    EXPECT_THAT(errorOf([&] { readYaml(block, text); }),
                testing::StartsWith("Quorvex error: no value for item "))
        << text;
  }
  // Quoted, the same words are text.
  odometry::Parameters block;
  // Quotes make a YAML value a string, so these words are stored as they are, even for
  // mapSavePath, where an unquoted null would clear the field.
  readYaml(block, "featureSetName: '~'\nmapSavePath: \"null\"\nexternalPoseName: 'Null'\n");
  EXPECT_EQ(block.odometry.featureSetName, "~");
  EXPECT_EQ(block.slam.mapSavePath, "null");
  EXPECT_EQ(block.odometry.externalPoseName, "Null");
}

TEST(ParameterReader, PresetLists) {
  odometry::Parameters block;
  // "none" may be repeated and may stand in both lists.
  readArguments(block, {"-parameterSets=none", "-extendParameterSets=none,none"});
  readYaml(block, "parameterSets: [none]\n");
  // The later YAML list replaces the one from the arguments.
  EXPECT_EQ(block.odometry.parameterSets, std::vector<std::string>{"none"});
  EXPECT_EQ(errorOf([&block] { readArguments(block, {"-extendParameterSets=none,no-such"}); }),
            "Quorvex error: Unknown parameter set: no-such");
  // Preset names are case-sensitive, unlike the names of enumerated values.
  EXPECT_THROW(readYaml(block, "parameterSets: [None]\n"), std::invalid_argument);
}

}  // namespace

}  // namespace parameter_reader_test
