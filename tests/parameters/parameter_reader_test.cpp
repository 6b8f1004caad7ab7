#include "parameters/parameter_reader.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_reflection.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"

namespace {

using parameters::ParameterInfo;
using parameters::ParameterType;

// Configuration names and enumerated value names, which the library holds only as digests.
struct Row {
  int number;
  const char *name;
  std::vector<std::string> values;
};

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

std::string formatted(const char *format, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

std::string lowerCase(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A value other than the default: its text in argument and JSON form, its YAML form,
// and the value itself written into `expected`.
struct Given {
  std::string text;
  std::string yaml;
};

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
      value += 3;
      return {std::to_string(value), std::to_string(value)};
    }
    case ParameterType::UInt32: {
      uint32_t &value = field<uint32_t>(expected, info);
      value += 3;
      return {std::to_string(value), std::to_string(value)};
    }
    case ParameterType::Float32: {
      float &value = field<float>(expected, info);
      const std::string text = formatted("%.9g", value + 0.5f);
      value = std::strtof(text.c_str(), nullptr);
      return {text, text};
    }
    case ParameterType::Float64: {
      double &value = field<double>(expected, info);
      // A fraction stays within [0, 1].
      const bool fraction = info.check == parameters::ParameterCheck::Fraction;
      const std::string text = formatted("%.17g", fraction ? value / 2 : value * 2 + 0.25);
      value = std::strtod(text.c_str(), nullptr);
      return {text, text};
    }
    case ParameterType::String: {
      std::string &value = field<std::string>(expected, info);
      value = "text" + std::to_string(info.number);
      return {value, value};
    }
    case ParameterType::Enum: {
      int32_t &value = field<int32_t>(expected, info);
      value = (value + 1) % static_cast<int32_t>(row.values.size());
      // Enumerated values are matched in any case.
      const std::string text = lowerCase(row.values[value]);
      return {text, text};
    }
    case ParameterType::ListInt32:
      field<std::vector<int32_t>>(expected, info) = {7, -2, 5};
      return {"7,-2,5", "[7, -2, 5]"};
    case ParameterType::ListFloat64:
      field<std::vector<double>>(expected, info) = {1.5, -2.25};
      return {"1.5,-2.25", "[1.5, -2.25]"};
    case ParameterType::ListString:
      // The two list-of-text parameters name presets; "none" is the empty preset.
      field<std::vector<std::string>>(expected, info) = {"none", "none"};
      return {"none,none", "[none, none]"};
  }
  return {};
}

TEST(ParameterReader, EveryParameterReadsFromEachSource) {
  const odometry::Parameters defaults;
  odometry::Parameters expected;
  std::vector<std::string> items;
  nlohmann::json json = nlohmann::json::object();
  std::string yaml;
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
  ASSERT_EQ(parameters::differingParameters(defaults, expected).size(), rows().size());

  odometry::Parameters fromArguments, fromJson, fromYaml;
  testing::internal::CaptureStderr();
  readArguments(fromArguments, items);
  readJson(fromJson, json.dump());
  readYaml(fromYaml, yaml);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(parameters::differingParameters(expected, fromArguments), std::vector<int>());
  EXPECT_EQ(parameters::differingParameters(expected, fromJson), std::vector<int>());
  EXPECT_EQ(parameters::differingParameters(expected, fromYaml), std::vector<int>());
}

TEST(ParameterReader, ParametersNotGivenKeepTheirValues) {
  const odometry::Parameters defaults;
  odometry::Parameters block;
  readYaml(block, "");
  readJson(block, "{}");
  readArguments(block, {});
  EXPECT_EQ(parameters::differingParameters(defaults, block), std::vector<int>());

  block.odometry.cameraTrailLength = 8;
  readYaml(block, "maxTriangulatedTracksPerFrame: 20\n");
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
  readYaml(block, "triangulationMode: Sampled_Frames\n");
  EXPECT_EQ(block.odometry.triangulationMode, 2);

  // Parameters before the failing one are assigned, those after it are not.
  odometry::Parameters partial;
  const std::string error = errorOf([&partial] {
    readArguments(partial, {"-visualUpdateFrameInterval=3", "-trackSelectionOrder=no-such",
                            "-visualUpdateNoise=1"});
  });
  EXPECT_EQ(error, "Quorvex error: Unknown parameter for trackSelectionOrder: NO-SUCH");
  EXPECT_THROW(readArguments(block, {"-trackSelectionOrder=1"}), std::invalid_argument);
  EXPECT_EQ(partial.odometry.visualUpdateFrameInterval, 3);
  EXPECT_EQ(partial.odometry.visualUpdateNoise, 0.05);
}

TEST(ParameterReader, ConversionErrors) {
  odometry::Parameters block;
  EXPECT_EQ(errorOf([&block] { readArguments(block, {"-useVisualUpdates=1"}); }),
            "Quorvex error: invalid boolean value for useVisualUpdates: 1");
  EXPECT_EQ(errorOf([&block] { readJson(block, R"({"cameraTrailLength": "many"})"); }),
            "Quorvex error: invalid integer value for cameraTrailLength: many");
  readArguments(block, {"-visualUpdateNoise=2.5abc", "-useVisualUpdates"});
  EXPECT_EQ(block.odometry.visualUpdateNoise, 2.5);
  EXPECT_TRUE(block.odometry.useVisualUpdates);
  EXPECT_EQ(errorOf([&block] { readYaml(block, "useVisualUpdates: 1\n"); }),
            "Quorvex error: invalid boolean value for useVisualUpdates: 1");
  EXPECT_EQ(
      errorOf([&block] { readYaml(block, "initPoseAcceleration: 1, 2, 3\n"); }),
      "Quorvex error: Failed to parse node `1, 2, 3` as vector. Are square brackets missing?");
  // Lists are replaced as a whole.
  readYaml(block, "initPoseAcceleration: [1, 2, 3]\n");
  readYaml(block, "initPoseAcceleration: [4]\n");
  EXPECT_EQ(block.odometry.initPoseAcceleration, std::vector<double>{4});
}

TEST(ParameterReader, DivisorsAndWindowsMustBePositive) {
  std::vector<int> checked;
  for (const Row &row : rows()) {
    const ParameterInfo &info = *parameters::findParameter(row.name);
    if (info.check != parameters::ParameterCheck::Positive &&
        info.check != parameters::ParameterCheck::PositiveWhole) {
      continue;
    }
    checked.push_back(info.number);
    const std::string name = row.name;
    odometry::Parameters block;
    EXPECT_EQ(errorOf([&] { readArguments(block, {"-" + name + "=0"}); }),
              "Quorvex error: Invalid value for " + name + ": 0");
    EXPECT_EQ(errorOf([&] { readYaml(block, name + ": 0\n"); }),
              "Quorvex error: Invalid value for " + name + ": 0");
    EXPECT_EQ(errorOf([&] { readArguments(block, {"-" + name + "=1"}); }), "") << name;
  }
  EXPECT_EQ(checked,
            (std::vector<int>{4,   31,  33,  34,  35,  41,  55,  73,  113, 144, 145, 151, 154,
                              193, 244, 368, 395, 473, 476, 501, 515, 517, 542, 597, 621, 740}));

  struct Case {
    const char *item;
    const char *error;
  };
  const Case cases[] = {
      {"-visualUpdateFrameInterval=-2",
       "Quorvex error: Invalid value for visualUpdateFrameInterval: -2"},
      {"-trailPoseReplacementStride=-1",
       "Quorvex error: Invalid value for trailPoseReplacementStride: -1"},
      {"-startupPriorGrowthTime=nan",
       "Quorvex error: Invalid value for startupPriorGrowthTime: nan"},
      {"-frontEndIntervalScale=-0.25",
       "Quorvex error: Invalid value for frontEndIntervalScale: -0.25"},
      // A window of samples: the integer part counts.
      {"-stationarityWindow=0.5", "Quorvex error: Invalid value for stationarityWindow: 0.5"},
      {"-stationarityWindow=1.5", ""},
      // An unsigned -1 is the largest stride, not a negative one.
      {"-lidarPointStride=-1", ""},
      {"-trailPoseReplacementB=0", ""},
      // A fraction of a count: [0, 1], bounds included.
      {"-trackFrameSampleFraction=1.5",
       "Quorvex error: Invalid value for trackFrameSampleFraction: 1.5"},
      {"-trackFrameSampleFraction=-0.1",
       "Quorvex error: Invalid value for trackFrameSampleFraction: -0.1"},
      {"-trackFrameSampleFraction=nan",
       "Quorvex error: Invalid value for trackFrameSampleFraction: nan"},
      {"-trackFrameSampleFraction=0", ""},
      {"-trackFrameSampleFraction=1", ""},
  };
  for (const Case &c : cases) {
    odometry::Parameters block;
    EXPECT_EQ(errorOf([&] { readArguments(block, {c.item}); }), c.error) << c.item;
  }
}

TEST(ParameterReader, DeprecatedNamesWarnOnce) {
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
    testing::internal::CaptureStderr();
    readArguments(block, {"-" + name + "=whatever", "-cameraTrailLength=9"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quorvex WARN: the '" + name + "' parameter is deprecated\n");
    EXPECT_EQ(parameters::differingParameters(odometry::Parameters(), block), std::vector<int>{38});
  }
  testing::internal::CaptureStderr();
  odometry::Parameters block;
  readYaml(block, "gnssOrigin: [1, 2]\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: the 'gnssOrigin' parameter is deprecated\n");
}

TEST(ParameterReader, UnknownNamesAreRefused) {
  odometry::Parameters block;
  EXPECT_EQ(errorOf([&block] {
              readArguments(block, {"-zeta=1", "-alpha=2", "-useVisualUpdates=false"});
            }),
            "Quorvex error: invalid parameter(s): alpha zeta");
  // Names are case-sensitive.
  EXPECT_EQ(errorOf([&block] { readYaml(block, "UseVisualUpdates: false\n"); }),
            "Quorvex error: invalid parameter(s): UseVisualUpdates");
  EXPECT_EQ(errorOf([&block] { readJson(block, R"({"useVisualUpdatez": "false"})"); }),
            "Quorvex error: invalid parameter(s): useVisualUpdatez");
}

TEST(ParameterReader, PresetLists) {
  odometry::Parameters block;
  readArguments(block, {"-parameterSets=none", "-extendParameterSets=none,none"});
  readYaml(block, "parameterSets: [none]\n");
  EXPECT_EQ(block.odometry.parameterSets, std::vector<std::string>{"none"});
  EXPECT_EQ(errorOf([&block] { readArguments(block, {"-extendParameterSets=none,no-such"}); }),
            "Quorvex error: Unknown parameter set: no-such");
  EXPECT_THROW(readYaml(block, "parameterSets: [None]\n"), std::invalid_argument);
}

}  // namespace
