/*
 * Checks with GoogleTest the parameter block and the reflection table that describes its fields by
 * name, number, group and type. The first tests use the block directly: defaults, deep copying,
 * and the selectors that pick between two noise settings. The table tests then walk the rows to
 * check numbering and types, and compare a default block with a text list of expected values. The
 * last ones read and write fields through rows returned by findParameter, which ties the table
 * back to the real members. Each test builds its own blocks, so they can run in any order.
 */
#include "parameters/parameters.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "parameters/parameter_reflection.hpp"
#include "support/test_support.hpp"

namespace {

using parameters::ParameterInfo;
using parameters::ParameterType;

TEST(Parameters, HeaderDefaults) {
  const odometry::Parameters block;
  EXPECT_EQ(block.instanceNamingLevel, 1);
  EXPECT_EQ(block.verbosity, 1);
  // A tolerance of 0 makes Eigen compare exactly, so a default that is off by rounding fails too.
  EXPECT_TRUE(block.imuToOutput.isIdentity(0));
  EXPECT_TRUE(block.imuToMagnetometer.isIdentity(0));
  for (const Eigen::Vector3d &v :
       {block.imuToGnss, block.imuForward, block.accelerometerAdditiveBias,
        block.gyroscopeAdditiveBias, block.magnetometerAdditiveBias}) {
    EXPECT_TRUE(v.isZero(0));
  }
  EXPECT_TRUE(block.lidars.empty());
  EXPECT_TRUE(block.calibrationJson.empty());
}

TEST(Parameters, CopiesAreIndependent) {
  odometry::Parameters source;
  // Lidars and calibrationJson are filled before copying so that the copy has contents of its own
  // to change, not just empty members.
  source.lidars.push_back({2, Eigen::Matrix4d::Identity()});
  source.calibrationJson = "{}";
  odometry::Parameters copy = source;
  copy.odometry.externalPoseName = "changed";
  copy.odometry.parameterSets.push_back("more");
  copy.odometry.initPoseAcceleration[0] = 5.0;
  // Writes into an element of the copied vector; if the two blocks shared storage, the source
  // matrix would stop being the identity.
  copy.lidars[0].imuToLidar(0, 3) = 1.0;
  copy.calibrationJson += " ";
  EXPECT_EQ(source.odometry.externalPoseName, "externalPose");
  EXPECT_EQ(source.odometry.parameterSets, (std::vector<std::string>{"none"}));
  EXPECT_EQ(source.odometry.initPoseAcceleration, (std::vector<double>{0.0}));
  EXPECT_TRUE(source.lidars[0].imuToLidar.isIdentity(0));
  EXPECT_EQ(source.calibrationJson, "{}");
  // Five members differ by now, but only externalPoseName, parameterSets and initPoseAcceleration
  // count: the lidars and the calibration JSON are not table parameters, so differingParameters
  // does not report them.
  EXPECT_EQ(parameters::differingParameters(source, copy).size(), 3u);

  odometry::Parameters assigned;
  // Covers copy assignment, as opposed to the copy construction above. The push_back comes after
  // it, so the assigned list must stay {0} while the copy becomes {0, 1}.
  assigned = copy;
  copy.odometry.frameToCameraInd.push_back(1);
  EXPECT_EQ(assigned.odometry.frameToCameraInd, (std::vector<int32_t>{0}));
}

TEST(Parameters, GlobalPoseSelectors) {
  odometry::Parameters block;
  // With defaults both sources give the same value, so these lines pin only the numbers; which
  // source is chosen shows up below, once the fields differ.
  EXPECT_EQ(block.maxGlobalPoseUncertainty(1), 6.0);
  EXPECT_EQ(block.maxGlobalPoseUncertainty(0), 6.0);
  EXPECT_EQ(block.positionUncertaintyScale(0), 0.01);
  EXPECT_EQ(block.orientationUncertaintyScale(1), 0.01);
  // Six different values, so that a selector reading the wrong field cannot pass by coincidence.
  block.odometry.maxExternalPoseUncertainty = 1.0;
  block.odometry.maxGnssUncertainty = 2.0;
  block.odometry.externalPosePositionNoiseScale = 3.0;
  block.odometry.gnssPositionNoiseScale = 4.0;
  block.odometry.externalPoseOrientationNoiseScale = 5.0;
  block.odometry.gnssOrientationNoiseScale = 6.0;
  EXPECT_EQ(block.maxGlobalPoseUncertainty(1), 1.0);
  // The argument works as a flag, not an index: any nonzero value, even a negative one, selects
  // the external pose, and 0 selects GNSS.
  EXPECT_EQ(block.maxGlobalPoseUncertainty(-3), 1.0);
  EXPECT_EQ(block.maxGlobalPoseUncertainty(0), 2.0);
  EXPECT_EQ(block.positionUncertaintyScale(1), 3.0);
  EXPECT_EQ(block.positionUncertaintyScale(0), 4.0);
  EXPECT_EQ(block.orientationUncertaintyScale(1), 5.0);
  EXPECT_EQ(block.orientationUncertaintyScale(0), 6.0);
}

TEST(ParameterTable, EveryParameterWithTheSpecifiedTypes) {
  std::map<ParameterType, int> counts;
  std::set<ParameterDigest> digests;
  size_t enumValues = 0;
  int expectedNumber = 1;
  // Holds pointers to rows beyond the loop, so it relies on the table keeping its rows in place.
  std::vector<const ParameterInfo *> extensions;
  for (const ParameterInfo &info : parameters::parameterTable()) {
    // Extension rows are numbered in blocks handed out per change, so they
    // may leave gaps; they only have to ascend.
    if (info.number > 752 && info.number > expectedNumber) expectedNumber = info.number;
    // Rows up to 752 must be consecutive. Past that, expectedNumber first jumps forward over a
    // gap: if 760 is expected and 765 comes, it becomes 765, passes and moves on to 766. A later
    // row 763 would not move it and would fail, so order and uniqueness are still enforced.
    EXPECT_EQ(info.number, expectedNumber++);
    // The insert reports false for a digest already in the set, which makes this a check that no
    // two rows share one.
    EXPECT_TRUE(digests.insert(info.digest).second) << "#" << info.number;
    // Rows after #751 are settings of their own, outside the numbered lists.
    if (info.number > 751) {
      // Leaving the loop body here keeps these rows out of the type counts and the enum total, so
      // adding one does not disturb the fixed numbers below.
      extensions.push_back(&info);
      continue;
    }
    // The numbered lists are contiguous: 1 to 395 is odometry, 396 to 536 tracker and 537 to 751
    // SLAM.
    const parameters::ParameterGroup group =
        info.number <= 395   ? parameters::ParameterGroup::Odometry
        : info.number <= 536 ? parameters::ParameterGroup::Tracker
                             : parameters::ParameterGroup::Slam;
    EXPECT_EQ(info.group, group) << "#" << info.number;
    ++counts[info.type];
    // Holds in both directions: an enum row must list values, and a row of another type must list
    // none.
    EXPECT_EQ(info.enumValueCount > 0, info.type == ParameterType::Enum) << "#" << info.number;
    // Duplicates collapse in the set, so its size falls below enumValueCount if a value is
    // repeated within one enum.
    std::set<ParameterDigest> values(info.enumValues, info.enumValues + info.enumValueCount);
    EXPECT_EQ(values.size(), info.enumValueCount) << "#" << info.number;
    enumValues += info.enumValueCount;
  }
  EXPECT_EQ(static_cast<int>(parameters::parameterTable().size() - extensions.size()), 751);
  const std::map<ParameterType, int> expected = {
      {ParameterType::Bool, 225},    {ParameterType::Float64, 183},   {ParameterType::Float32, 128},
      {ParameterType::UInt32, 88},   {ParameterType::Int32, 69},      {ParameterType::String, 24},
      {ParameterType::Enum, 18},     {ParameterType::ListFloat64, 9}, {ParameterType::ListInt32, 5},
      {ParameterType::ListString, 2}};
  // Comparing whole maps also catches a type that is missing or unexpected. The ten expected
  // counts add up to 751.
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(enumValues, 74u);

  // Extension rows in table order: each new row adds one line here.
  struct Extension {
    const char *name;
    parameters::ParameterGroup group;
    ParameterType type;
  };
  const std::vector<Extension> expectedExtensions = {
      {"initialOrientationStd", parameters::ParameterGroup::Odometry, ParameterType::Float64},
      {"exportDetectionMask", parameters::ParameterGroup::Tracker, ParameterType::Bool},
      {"frameRateLimiter", parameters::ParameterGroup::Odometry, ParameterType::Bool},
      {"processImuBeforeFirstFrame", parameters::ParameterGroup::Odometry, ParameterType::Bool},
      {"recordOnlyDepthVideo", parameters::ParameterGroup::Odometry, ParameterType::Bool},
      {"fuseStereoPoints", parameters::ParameterGroup::Odometry, ParameterType::Bool},
      {"loopClosureMinVotes", parameters::ParameterGroup::Slam, ParameterType::UInt32},
      {"holdKeyframeHeight", parameters::ParameterGroup::Slam, ParameterType::Bool},
      {"barometerReferenceClimb", parameters::ParameterGroup::Odometry, ParameterType::Float64},
      {"gnssAltitudeOnlyAfterReference", parameters::ParameterGroup::Odometry,
       ParameterType::Bool},
      {"optimizeCameras", parameters::ParameterGroup::Slam, ParameterType::Bool},
      {"optimizeCameraIntrinsics", parameters::ParameterGroup::Slam, ParameterType::Bool},
      {"optimizeCameraPosition", parameters::ParameterGroup::Slam, ParameterType::Bool},
      {"optimizeCameraOrientation", parameters::ParameterGroup::Slam, ParameterType::Bool},
      {"cameraIntrinsicsPriorLayout", parameters::ParameterGroup::Slam, ParameterType::Int32},
      {"stereoLocalMapSearch", parameters::ParameterGroup::Slam, ParameterType::Bool},
      {"stereoKeyPointPairs", parameters::ParameterGroup::Slam, ParameterType::Bool},
      {"aprilTagRequireStereo", parameters::ParameterGroup::Slam, ParameterType::Bool},
      {"localBaLookBack", parameters::ParameterGroup::Slam, ParameterType::Int32},
      {"slamThreadCpuAffinity", parameters::ParameterGroup::Slam, ParameterType::String},
      {"addKeyframesToReconstruction", parameters::ParameterGroup::Slam, ParameterType::Bool},
      {"depthErrorScale", parameters::ParameterGroup::Tracker, ParameterType::Float64},
      {"mapPairUpdateNeedsFlag", parameters::ParameterGroup::Slam, ParameterType::Bool},
      {"vioCullingThinningLevels", parameters::ParameterGroup::Slam, ParameterType::Int32},
      {"vioCullingThinningOffset", parameters::ParameterGroup::Slam, ParameterType::Int32},
      {"vioCullingThinningIdPeriod", parameters::ParameterGroup::Slam, ParameterType::Int32},
      {"recoveredFactorScale", parameters::ParameterGroup::Slam, ParameterType::Float32},
      {"maxTiltAlignments", parameters::ParameterGroup::Slam, ParameterType::UInt32},
      {"tiltAlignmentMinAngle", parameters::ParameterGroup::Slam, ParameterType::Float32},
      {"loopClosureGapFactor", parameters::ParameterGroup::Slam, ParameterType::Int32},
      {"useImuPredictedPose", parameters::ParameterGroup::Odometry, ParameterType::Bool},
  };
  // Must be fatal, because the loop below uses one index for both lists and would read past the
  // shorter one.
  ASSERT_EQ(extensions.size(), expectedExtensions.size());
  for (size_t i = 0; i < extensions.size(); ++i) {
    const Extension &e = expectedExtensions[i];
    // Compares row addresses, so this proves both that the name resolves and that its row sits at
    // this position in the table.
    EXPECT_EQ(parameters::findParameter(e.name), extensions[i]) << e.name;
    EXPECT_EQ(extensions[i]->group, e.group) << e.name;
    EXPECT_EQ(extensions[i]->type, e.type) << e.name;
  }
  const odometry::Parameters defaults;
  // These are exact comparisons, so a changed default has to be changed here as well.
  EXPECT_EQ(defaults.odometry.initialOrientationStd, 0.0316227766);
  EXPECT_FALSE(defaults.tracker.exportDetectionMask);
  EXPECT_FALSE(defaults.odometry.frameRateLimiter);
  EXPECT_FALSE(defaults.odometry.processImuBeforeFirstFrame);
  EXPECT_FALSE(defaults.odometry.recordOnlyDepthVideo);
  EXPECT_TRUE(defaults.odometry.fuseStereoPoints);
  EXPECT_EQ(defaults.slam.loopClosureMinVotes, 10u);
  EXPECT_FALSE(defaults.slam.holdKeyframeHeight);
  EXPECT_EQ(defaults.odometry.barometerReferenceClimb, 5.0);
  EXPECT_FALSE(defaults.odometry.gnssAltitudeOnlyAfterReference);
  EXPECT_FALSE(defaults.slam.optimizeCameras);
  EXPECT_FALSE(defaults.slam.optimizeCameraIntrinsics);
  EXPECT_FALSE(defaults.slam.optimizeCameraPosition);
  EXPECT_FALSE(defaults.slam.optimizeCameraOrientation);
  EXPECT_EQ(defaults.slam.cameraIntrinsicsPriorLayout, 0);
  EXPECT_EQ(defaults.slam.localBaLookBack, 4);
  EXPECT_EQ(defaults.slam.slamThreadCpuAffinity, "");
  EXPECT_FALSE(defaults.slam.addKeyframesToReconstruction);
  EXPECT_EQ(defaults.tracker.depthErrorScale, 0.1);
  EXPECT_FALSE(defaults.slam.mapPairUpdateNeedsFlag);
  EXPECT_EQ(defaults.slam.vioCullingThinningLevels, 3);
  EXPECT_EQ(defaults.slam.vioCullingThinningOffset, 0);
  EXPECT_EQ(defaults.slam.vioCullingThinningIdPeriod, 1);
  EXPECT_EQ(defaults.slam.recoveredFactorScale, 0.25f);
  EXPECT_EQ(defaults.slam.maxTiltAlignments, 10u);
  EXPECT_EQ(defaults.slam.tiltAlignmentMinAngle, 0.5f);
  EXPECT_EQ(defaults.slam.loopClosureGapFactor, 2);
  EXPECT_FALSE(defaults.odometry.useImuPredictedPose);
}

// Gives the type word used in the defaults list, where enums are lower case. The switch has no
// default case, which lets compilers warn when a new type is not handled; a value outside the enum
// yields an empty string.
const char *typeName(ParameterType type) {
  switch (type) {
    case ParameterType::Bool:
      return "Bool";
    case ParameterType::Int32:
      return "Int32";
    case ParameterType::UInt32:
      return "UInt32";
    case ParameterType::Float32:
      return "Float32";
    case ParameterType::Float64:
      return "Float64";
    case ParameterType::String:
      return "String";
    case ParameterType::Enum:
      return "enum";
    case ParameterType::ListInt32:
      return "ListInt32";
    case ParameterType::ListFloat64:
      return "ListFloat64";
    case ParameterType::ListString:
      return "ListString";
  }
  return "";
}

// Every default as the parameter lists state it, one "number type default" per line.
TEST(ParameterTable, DefaultsOfADefaultBlock) {
  std::ifstream file(quorvex_test::sourceDir() + "/tests/parameters/parameter_defaults.txt");
  ASSERT_TRUE(file.is_open());
  const odometry::Parameters block;
  int rows = 0;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    int number;
    std::string type, value;
    fields >> number >> type;
    // Reads the rest of the line after skipping blanks, so that a value with spaces inside, such
    // as encoder arguments, stays whole.
    std::getline(fields >> std::ws, value);
    SCOPED_TRACE(line);
    const ParameterInfo *info = parameters::findParameter(number);
    ASSERT_NE(info, nullptr);
    ++rows;
    EXPECT_EQ(type, typeName(info->type));
    const std::string actual = parameters::valueText(block, *info);
    switch (info->type) {
      case ParameterType::Float32:
        // Floating point values are parsed and compared as numbers, since the printed text may
        // differ from the listed one: 0.1 as a double can print as 0.10000000000000001.
        EXPECT_EQ(parameters::field<float>(block, *info), std::strtof(value.c_str(), nullptr));
        break;
      case ParameterType::Float64:
        EXPECT_EQ(parameters::field<double>(block, *info), std::strtod(value.c_str(), nullptr));
        break;
      case ParameterType::String:
        // Strings are listed in quotes, which substr strips by dropping the first and last
        // character; the bare word empty stands for an empty string.
        EXPECT_EQ(actual, value == "empty" ? "" : value.substr(1, value.size() - 2));
        break;
      case ParameterType::ListFloat64:
        // The list's text is pinned literally and the field is checked separately, because
        // valueText drops the trailing ".0" and would not match.
        EXPECT_EQ(value, "[0.0]");
        EXPECT_EQ(parameters::field<std::vector<double>>(block, *info), std::vector<double>{0.0});
        break;
      case ParameterType::ListInt32:
        EXPECT_EQ("[" + actual + "]", value);
        break;
      case ParameterType::ListString:
        // The quotes go around the whole joined text, so this works for one-element lists:
        // {"none"} becomes ["none"], while {"a", "b"} would become ["a,b"].
        EXPECT_EQ("[\"" + actual + "\"]", value);
        break;
      // Bools, integers and enums print just as they are listed, enums as their number.
      default:
        EXPECT_EQ(actual, value);
        break;
    }
  }
  // Without this count, a truncated or empty list would pass, as the loop checks only the lines it
  // finds.
  EXPECT_EQ(rows, 751);
}

TEST(ParameterReflection, FindsFieldsByNameAndNumber) {
  odometry::Parameters block;
  const ParameterInfo *info = parameters::findParameter("visualUpdateFrameInterval");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->number, 4);
  EXPECT_EQ(parameters::findParameter(4), info);
  // The field accessor returns a reference into the block, so the write must show up in the named
  // member and, next, as the only difference from a default block.
  parameters::field<int32_t>(block, *info) = 3;
  EXPECT_EQ(block.odometry.visualUpdateFrameInterval, 3);
  EXPECT_EQ(parameters::differingParameters(odometry::Parameters(), block), std::vector<int>{4});

  // Name lookup is case sensitive, and numbers start at 1, so both lookups find nothing and return
  // null.
  EXPECT_EQ(parameters::findParameter("VisualUpdateFrameInterval"), nullptr);
  EXPECT_EQ(parameters::findParameter(0), nullptr);
  const ParameterInfo *enumerated = parameters::findParameter("trackSelectionOrder");
  ASSERT_NE(enumerated, nullptr);
  // Enum parameters are stored as int32_t and are read with that type.
  EXPECT_EQ(parameters::field<int32_t>(block, *enumerated), 1);
  try {
    // The row describes an int32_t field, so asking for a double must throw rather than
    // reinterpret the memory. Reaching FAIL means that nothing was thrown.
    parameters::field<double>(block, *info);
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:"));
  }
}

TEST(ParameterReflection, ValueText) {
  odometry::Parameters block;
  block.odometry.initPoseAcceleration = {0.1, -2.0};
  block.odometry.triangulationNoiseScale = 0.1f;
  block.odometry.parameterSets = {"a", "b"};
  // Captures the block by reference and dereferences the lookup unchecked, so each name passed in
  // must exist in the table.
  const auto text = [&block](const char *name) {
    return parameters::valueText(block, *parameters::findParameter(name));
  };
  // Doubles print with enough digits to read back the same value, list items are joined by commas
  // without spaces, and whole numbers lose their decimals.
  EXPECT_EQ(text("initPoseAcceleration"), "0.10000000000000001,-2");
  // Parsed back instead of compared as text, so the test demands an exact round trip but leaves
  // the number of digits open.
  EXPECT_EQ(std::strtof(text("triangulationNoiseScale").c_str(), nullptr), 0.1f);
  EXPECT_EQ(text("parameterSets"), "a,b");
  EXPECT_EQ(text("useVisualUpdates"), "true");
  EXPECT_EQ(text("trackSelectionOrder"), "1");
  EXPECT_EQ(text("videoEncoderArgs"), "libx264 -crf 15 -preset ultrafast");
}

}  // namespace
