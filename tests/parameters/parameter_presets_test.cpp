/*
 * Applies named parameter presets through the argument and YAML readers and checks which fields of
 * odometry::Parameters they change. Expected assignments come from parameter_presets.txt, and
 * differingParameters supplies the numbers of the fields that differ between two blocks, so both
 * missing and additional writes are noticed. Further tests fix the precedence: the first list,
 * then the extending list, then parameters given explicitly. A block keeps its state between
 * reads, so tests that reuse one build on the earlier result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "parameters/parameter_reader.hpp"
#include "parameters/parameter_reflection.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"

namespace {

using parameters::ParameterInfo;
using parameters::ParameterType;
using quorvex_test::errorOf;

// The block is changed in place and keeps what it held before, so several calls on one block add
// up.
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

// Converts the text with the function for the field's own type. For a float this matters:
// strtof("0.1") equals the stored float, while the double from strtod would not. Enumerations are
// compared as integers, so their value in the text must be a number.
bool holdsValue(const odometry::Parameters &block, const ParameterInfo &info,
                const std::string &value) {
  using parameters::field;
  switch (info.type) {
    case ParameterType::Bool:
      return (field<bool>(block, info) ? "true" : "false") == value;
    case ParameterType::Int32:
    case ParameterType::Enum:
      return field<int32_t>(block, info) == std::stoi(value);
    case ParameterType::UInt32:
      return field<uint32_t>(block, info) == std::stoul(value);
    case ParameterType::Float32:
      return field<float>(block, info) == std::strtof(value.c_str(), nullptr);
    case ParameterType::Float64:
      return field<double>(block, info) == std::strtod(value.c_str(), nullptr);
    default:
      // Texts and lists end up here and fail the test, so a preset that sets one needs a new case
      // first.
      ADD_FAILURE() << "no preset writes a field of this type";
      return false;
  }
}

// Each line: a preset name, then its assignments "field=value" in order.
TEST(ParameterPresets, EveryBundleWritesExactlyItsAssignments) {
  std::ifstream file(quorvex_test::sourceDir() + "/tests/parameters/parameter_presets.txt");
  ASSERT_TRUE(file.is_open());
  const odometry::Parameters defaults;
  std::set<std::string> names;
  std::string line;
  while (std::getline(file, line)) {
    SCOPED_TRACE(line);
    std::istringstream items(line);
    std::string name, assignment;
    items >> name;
    // insert reports false for a name already seen, so a preset listed twice fails.
    EXPECT_TRUE(names.insert(name).second);
    odometry::Parameters block;
    readArguments(block, {"-parameterSets=" + name});
    // The list itself is parameter #1.
    std::set<int> assigned = {1};
    while (items >> assignment) {
      const size_t equals = assignment.find('=');
      const ParameterInfo *info = parameters::findParameter(assignment.substr(0, equals));
      // Stops the test before a null info is used when the text names an unknown parameter.
      ASSERT_NE(info, nullptr) << assignment;
      assigned.insert(info->number);
      EXPECT_TRUE(holdsValue(block, *info, assignment.substr(equals + 1))) << assignment;
    }
    // The other direction: each field that differs from the defaults must be among the listed
    // assignments. An assignment that equals the default does not show up as a difference, so it
    // is only checked by holdsValue above.
    for (int number : parameters::differingParameters(defaults, block)) {
      EXPECT_TRUE(assigned.count(number)) << "#" << number << " is not in the bundle";
    }
  }
  EXPECT_EQ(names.size(), 63u);
}

TEST(ParameterPresets, OrderAndPrecedence) {
  // "none" selects nothing.
  odometry::Parameters block;
  readArguments(block, {"-parameterSets=none", "-extendParameterSets=none"});
  // Empty also for the two lists themselves, so a list holding just "none" is their default value.
  EXPECT_EQ(parameters::differingParameters(odometry::Parameters(), block), std::vector<int>{});

  // One item with commas names several presets; the later one wins.
  readArguments(block, {"-parameterSets=light-tracking,low-texture"});
  EXPECT_EQ(block.tracker.maxTracks, 100);
  EXPECT_EQ(block.tracker.flowIterations, 8);
  // The reversed order gives 90 instead of 100, as light-tracking now writes maxTracks last. The
  // same block is used on purpose: the earlier 100 has to be overwritten.
  readYaml(block, "parameterSets: [low-texture, light-tracking]\n");
  EXPECT_EQ(block.tracker.maxTracks, 90);
  // In YAML, one name without brackets is a list of one; commas separate
  // names as in the other forms.
  odometry::Parameters single;
  readYaml(single, "parameterSets: relocalization\n");
  EXPECT_TRUE(single.slam.fixedMap);
  EXPECT_EQ(single.odometry.parameterSets, std::vector<std::string>{"relocalization"});
  readYaml(single, "extendParameterSets: light-tracking,low-texture\n");
  EXPECT_EQ(single.tracker.maxTracks, 100);

  // The extending list comes after the first one.
  odometry::Parameters extended;
  // The extending list is given first here and is still applied second. In the order given,
  // maxTracks would end as 90.
  readArguments(extended, {"-extendParameterSets=low-texture", "-parameterSets=light-tracking"});
  EXPECT_EQ(extended.tracker.maxTracks, 100);

  // Explicit parameters come after every preset.
  odometry::Parameters explicitly;
  // maxTracks stands before the preset in the text and still keeps 321, where light-tracking alone
  // would set 90.
  readYaml(explicitly, "maxTracks: 321\nparameterSets: [light-tracking]\n");
  EXPECT_EQ(explicitly.tracker.maxTracks, 321);
  EXPECT_EQ(explicitly.odometry.cameraTrailLength, 8);

  // Second names select the same bundle.
  odometry::Parameters first, second;
  readArguments(first, {"-parameterSets=graph-slam"});
  readArguments(second, {"-parameterSets=graph-slam-alias"});
  // Only parameter 1 differs, because the list keeps the name as it was written.
  EXPECT_EQ(parameters::differingParameters(first, second), std::vector<int>{1});
  EXPECT_TRUE(first.slam.useFactorGraphBackEnd);
}

TEST(ParameterPresets, UnknownNames) {
  odometry::Parameters block;
  // Captures the block by reference, so what a failing read has already written can be inspected
  // afterwards.
  const auto read = [&block](const std::string &item) { readArguments(block, {item}); };
  EXPECT_EQ(errorOf([&] { read("-parameterSets=low-texture,no-such"); }),
            "Quorvex error: Unknown parameter set: no-such");
  // Presets named before the unknown one have already been applied.
  EXPECT_EQ(block.tracker.maxTracks, 100);
  EXPECT_THROW(read("-extendParameterSets=Low-Texture"), std::invalid_argument);
  EXPECT_EQ(errorOf([&] { read("-parameterSets=None"); }),
            "Quorvex error: Unknown parameter set: None");
  // A trailing comma adds no further name, so no empty preset name is looked up.
  EXPECT_EQ(errorOf([&] { read("-parameterSets=none,"); }), "");
}

}  // namespace
