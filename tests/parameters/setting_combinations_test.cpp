#include "parameters/setting_combinations.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "parameters/parameter_reader.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"

namespace {

using quorvex_test::errorOf;

std::string errorFor(const std::string &yaml) {
  odometry::Parameters parameters;
  std::istringstream stream(yaml);
  readParametersYaml(parameters, stream);
  return errorOf([&] { checkSettingCombinations(parameters); });
}

constexpr const char *GRAPH = "parameterSets: [graph-slam]\n";
constexpr const char *MESH =
    "useSlam: true\npooledFrameInput: true\nundistortImages: true\n"
    "parameterSets: [mesh-reconstruction]\nmeshSavePath: m.obj\n";
const std::string BACK_END =
    " with the factor-graph back end (useFactorGraphBackEnd, which parameterSets: [graph-slam] "
    "sets)";
const std::string NEEDS =
    "useSlam, pooledFrameInput, undistortImages (a rectified stereo pair) and parameterSets: "
    "[mesh-reconstruction]";

TEST(SettingCombinations, WorkingCombinationsPass) {
  for (const std::string &yaml : {
           std::string(),
           std::string("useSlam: true\nfixedMap: true\nmapLoadPath: m.bin\n"),
           std::string("useSlam: true\nmapSavePath: m.bin\nkeyframeJsonPath: k.json\n"),
           std::string(MESH),
           std::string("useSlam: true\nuseLandmarks: true\nicpEnabled: true\n"),
           std::string(GRAPH) + "mapSavePath: m.bin\nkeyframeJsonPath: k.json\n",
           // One slot without the SLAM thread or without taking results when ready.
           std::string(GRAPH) + "slamThreadEnabled: false\nmaxPendingSlamRequests: 0\n",
           std::string(GRAPH) + "useSlamResultsWhenReady: false\nmaxPendingSlamRequests: 0\n",
           std::string("useFactorGraphBackEnd: true\nmaxPendingSlamRequests: 0\n"),
       }) {
    EXPECT_EQ(errorFor(yaml), "") << yaml;
  }
}

TEST(SettingCombinations, CombinationsThatCannotWorkAreNamed) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"useSlam: true\nmapLoadPath: m.bin\n", "mapLoadPath requires: -fixedMap"},
      // What the factor-graph drivers refuse at the first frame.
      {std::string(GRAPH) + "fixedMap: true\nmapLoadPath: m.bin\n",
       "mapLoadPath" + BACK_END +
           ": it cannot load a map; localise in a saved map with the EKF back end instead "
           "(useSlam, fixedMap and mapLoadPath, without graph-slam)"},
      {std::string(GRAPH) + "useLandmarks: true\n",
       "useLandmarks" + BACK_END +
           ": it has no landmark localisation; use the EKF back end (useSlam without graph-slam)"},
      {"useFactorGraphBackEnd: true\nicpEnabled: true\n",
       "icpEnabled" + BACK_END +
           ": it has no ICP registration; use the EKF back end (useSlam without graph-slam)"},
      {std::string(GRAPH) + "maxPendingSlamRequests: 0\n",
       "maxPendingSlamRequests 0" + BACK_END +
           ", useSlam, slamThreadEnabled and useSlamResultsWhenReady leaves its SLAM channel no "
           "slot: set maxPendingSlamRequests to 1 or more (graph-slam sets 15)"},
      // Files asked for that nothing writes.
      {"useSlam: true\npooledFrameInput: true\nundistortImages: true\n"
       "parameterSets: [mesh-reconstruction, graph-slam]\nmeshSavePath: m.obj\n",
       "meshSavePath" + BACK_END + ": it makes no mesh; make one with the EKF back end (" + NEEDS +
           ", without graph-slam)"},
      {"useSlam: true\nmeshSavePath: m.obj\n",
       "meshSavePath without reconstructionEnabled: no mesh is made; add parameterSets: "
       "[mesh-reconstruction] (a mesh needs " +
           NEEDS + ")"},
      {"meshSavePath: m.obj\nparameterSets: [mesh-reconstruction]\n",
       "meshSavePath without useSlam: no mesh is made; a mesh needs " + NEEDS},
      {"mapSavePath: m.bin\n",
       "mapSavePath without useSlam: no map is made to save; set useSlam: true"},
      {"keyframeJsonPath: k.json\n",
       "keyframeJsonPath without useSlam: no key frames are made to write; set useSlam: true"},
      {"fixedMap: true\nmapLoadPath: m.bin\n",
       "mapLoadPath without useSlam: the map is never loaded; set useSlam: true (with fixedMap)"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(errorFor(c.yaml), "Quorvex error: " + c.error) << c.yaml;
  }
}

// Depth and lidar input feed the mesh without them, so a stereo pair's
// missing settings are said, not refused.
TEST(SettingCombinations, AMeshWithoutStereoDepthIsWarnedAbout) {
  struct Case {
    std::string yaml;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {MESH, ""},
      {"useSlam: true\nparameterSets: [mesh-reconstruction]\nmeshSavePath: m.obj\n",
       "Quorvex WARN: meshSavePath: stereo key frames get no depth for the mesh without "
       "pooledFrameInput, undistortImages (or stereoInputRectified); only depth or lidar input "
       "gives it one\n"},
      {"useSlam: true\npooledFrameInput: true\nstereoInputRectified: true\n"
       "reconstructionEnabled: true\nmeshSavePath: m.obj\n",
       "Quorvex WARN: meshSavePath: stereo key frames get no depth for the mesh without "
       "slamKeyFrameStereoDepth; only depth or lidar input gives it one\n"},
      // Without a mesh file nothing is said.
      {"useSlam: true\nparameterSets: [mesh-reconstruction]\n", ""},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorFor(c.yaml), "") << c.yaml;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.yaml;
  }
}

}  // namespace
