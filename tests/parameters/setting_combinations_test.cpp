/*
 * Pins down which combinations of settings are refused, which only draw a warning on stderr and
 * which pass in silence, down to the exact wording. The tests pair YAML snippets with expected
 * text; errorFor parses a snippet into fresh parameters, runs checkSettingCombinations on them and
 * hands back the error as a string. Refusals arrive through that string, while warnings are read
 * by capturing stderr around the call. Message parts shared by several rows are built once as
 * constants, so a rewording in the checker has to be repeated here. The last test also sends the
 * presets listed in a text file down the same path.
 */
#include "parameters/setting_combinations.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "parameters/parameter_reader.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"

namespace {

using quorvex_test::errorOf;

// Gives the text of the error raised by the check, or an empty string when the combination passes.
// Parsing happens before errorOf is entered, so only the check's own error is turned into text; an
// exception from the YAML reader would leave this function and fail the test. The three flags
// carry state that is not in the YAML: recording with no engine, a mapper callback being set, and
// a recording folder being set.
std::string errorFor(const std::string &yaml, bool recordingOnly = false,
                     bool mapperCallback = false, bool recording = false) {
  odometry::Parameters parameters;
  std::istringstream stream(yaml);
  readParametersYaml(parameters, stream);
  return errorOf(
      [&] { checkSettingCombinations(parameters, recordingOnly, mapperCallback, recording); });
}

// This is a plain character pointer, so rows wrap it in std::string before appending with +, since
// two pointers cannot be added.
constexpr const char *GRAPH = "parameterSets: [graph-slam]\n";
// Holds the four settings that NEEDS lists plus an output path, and passes without even a warning.
constexpr const char *MESH =
    "useSlam: true\npooledFrameInput: true\nundistortImages: true\n"
    "parameterSets: [mesh-reconstruction]\nmeshSavePath: m.obj\n";
// Begins with a space because rows put the setting's name directly in front: "useLandmarks" +
// BACK_END reads "useLandmarks with the factor-graph back end ...". Being a std::string, it also
// allows a literal on the left of the +.
const std::string BACK_END =
    " with the factor-graph back end (useFactorGraphBackEnd, which parameterSets: [graph-slam] "
    "sets)";
// Expected both when fixedMap is written out and when the fixed-map parameter set is named
// instead, so the check has to judge the values left after the sets are applied.
const std::string FIXED_MAP =
    "fixedMap without mapLoadPath: there is no map to localise in, so every output would be held "
    "back; set mapLoadPath to a saved map, or leave fixedMap out (also the fixed-map and "
    "relocalization parameter sets) to build a map";
// Spliced into the mesh messages, where some continue with more text, so it carries no leading
// space and no closing punctuation.
const std::string NEEDS =
    "useSlam, pooledFrameInput, undistortImages (a rectified stereo pair) and parameterSets: "
    "[mesh-reconstruction]";

// Several rows lie one setting away from a row refused in the next test. For example, useSlam with
// fixedMap alone is refused there, but passes here once useLandmarks or useAbsolutePosePrior is
// added.
TEST(SettingCombinations, WorkingCombinationsPass) {
  // Looping over a braced list needs one element type for all entries, which is why even plain
  // literals are wrapped in std::string.
  for (const std::string &yaml : {
           // An empty document leaves the defaults untouched, and these must pass by themselves.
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
           std::string("useSlam: true\nvisualMarkers: true\naprilTagPath: t.json\n"),
           std::string("useSlam: true\nparameterSets: [april-tags]\naprilTagPath: t.json\n"),
           std::string(GRAPH) + "optimizeCameraOrientation: true\ncalibrationValidationPath: c\n",
           std::string("useFactorGraphBackEnd: true\noptimizeCameraPosition: true\n"
                       "calibrationValidationPath: c\n"),
           // Markers or absolute poses place the odometry without a loaded map.
           std::string("useSlam: true\nfixedMap: true\nuseLandmarks: true\n"),
           std::string("useSlam: true\nfixedMap: true\nuseAbsolutePosePrior: true\n"),
           // The factor-graph back end does not wait for the map.
           std::string(GRAPH) + "fixedMap: true\n",
       }) {
    EXPECT_EQ(errorFor(yaml), "") << yaml;
  }
}

// Where a row lacks more than one thing, the expected text also fixes what is reported. The mesh
// path with the mesh set but no useSlam also lacks pooledFrameInput and undistortImages, yet the
// message leads with useSlam and lists the rest as needs.
TEST(SettingCombinations, CombinationsThatCannotWorkAreNamed) {
  struct Case {
    std::string yaml;
    // The message without its "Quorvex error: " prefix, which the loop below adds.
    std::string error;
  };
  // A maxPendingSlamRequests of 0 is refused only when useSlam, slamThreadEnabled and
  // useSlamResultsWhenReady all hold together with the factor-graph back end. The passing test
  // above turns off the thread, then the results-when-ready setting, and finally leaves out
  // useSlam, each time keeping the 0.
  const std::vector<Case> cases = {
      {"useSlam: true\nmapLoadPath: m.bin\n",
       "mapLoadPath needs fixedMap: true: a loaded map is only localised in, never extended; add "
       "fixedMap: true"},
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
      // A fixed map with nothing to load: every output would wait for it.
      {"useSlam: true\nfixedMap: true\n", FIXED_MAP},
      {"parameterSets: [fixed-map]\n", FIXED_MAP},
      // Files that only a mode that is off reads or writes.
      {"useSlam: true\naprilTagPath: t.json\n",
       "aprilTagPath without visualMarkers: no markers are detected, so the marker map is never "
       "read; set visualMarkers: true (or parameterSets: [april-tags])"},
      {"parameterSets: [april-tags]\naprilTagPath: t.json\n",
       "aprilTagPath without useSlam: no markers are detected, so the marker map is never read; "
       "set useSlam: true and visualMarkers: true"},
      {std::string(GRAPH) + "visualMarkers: true\naprilTagPath: t.json\n",
       "aprilTagPath" + BACK_END +
           ": it detects no markers, so the marker map is never read; use the EKF back end "
           "(useSlam and visualMarkers, without graph-slam)"},
      {"useSlam: true\noptimizeCameraPosition: true\ncalibrationValidationPath: c.json\n",
       "calibrationValidationPath without the factor-graph back end: the EKF back end never "
       "writes a calibration result; set parameterSets: [graph-slam] (useFactorGraphBackEnd) "
       "with optimizeCameraPosition or optimizeCameraOrientation"},
      {std::string(GRAPH) + "calibrationValidationPath: c.json\n",
       "calibrationValidationPath without optimizeCameraPosition or optimizeCameraOrientation: "
       "the cameras are not re-estimated, so no calibration result is written; set one of them "
       "to true"},
      // This build has no VPS support.
      {"vpsMapPath: v.bin\n", "`vpsMapPath` requires build with VPS support."},
  };
  for (const Case &c : cases) {
    // The whole message is compared, so a changed comma or a second complaint appended to it fails
    // the row. The YAML is printed because the index of a failing row is not.
    EXPECT_EQ(errorFor(c.yaml), "Quorvex error: " + c.error) << c.yaml;
  }
}

// A Vio that only records runs no engine: a file for the engine is refused
// by name, the settings alone are recorded for a later replay.
TEST(SettingCombinations, EngineFilesWhileOnlyRecordingAreNamed) {
  // Ends in "never " so that each row can finish the sentence: "written" for a file the engine
  // would produce, "read" for one it would load. The leading space again follows the setting's
  // name.
  const std::string only =
      " with recordingOnly (setRecordingOnly): the inputs are only recorded and no engine runs, "
      "so the file is never ";
  struct Case {
    std::string yaml;
    std::string error;  // empty: passes
  };
  // The rows for keyframeJsonPath without useSlam and for vpsMapPath are refused with other
  // messages in the test above. Here they must give the recording-only message, so that check has
  // to come before the others. The first row has no file at all and passes.
  const std::vector<Case> cases = {
      {"useSlam: true\n", ""},
      {"useSlam: true\nmapSavePath: m.bin\n",
       "mapSavePath" + only +
           "written; give mapSavePath when the recording is replayed, or leave recordingOnly off"},
      {"useSlam: true\nfixedMap: true\nmapLoadPath: m.bin\n",
       "mapLoadPath" + only +
           "read; give mapLoadPath when the recording is replayed, or leave recordingOnly off"},
      {std::string(MESH),
       "meshSavePath" + only +
           "written; give meshSavePath when the recording is replayed, or leave recordingOnly off"},
      // Before the settings' own faults: no SLAM setting would make it run.
      {"keyframeJsonPath: k.json\n",
       "keyframeJsonPath" + only +
           "written; give keyframeJsonPath when the recording is replayed, or leave "
           "recordingOnly off"},
      {"vpsMapPath: v.bin\n",
       "vpsMapPath" + only +
           "read; give vpsMapPath when the recording is replayed, or leave recordingOnly off"},
      // Settings that work together while the engine runs.
      {"useSlam: true\nvisualMarkers: true\naprilTagPath: t.json\n",
       "aprilTagPath" + only +
           "read; give aprilTagPath when the recording is replayed, or leave recordingOnly off"},
      {std::string(GRAPH) + "optimizeCameraOrientation: true\ncalibrationValidationPath: c\n",
       "calibrationValidationPath" + only +
           "written; give calibrationValidationPath when the recording is replayed, or leave "
           "recordingOnly off"},
  };
  for (const Case &c : cases) {
    // An empty expectation must stay empty; adding the prefix to it would demand a bare "Quorvex
    // error: " from a combination that passes.
    EXPECT_EQ(errorFor(c.yaml, true), c.error.empty() ? "" : "Quorvex error: " + c.error) << c.yaml;
  }
  // The same files while the engine runs are its own.
  EXPECT_EQ(errorFor("useSlam: true\nmapSavePath: m.bin\n"), "");
  // No engine calls a mapper callback either; one runs with the engine.
  EXPECT_EQ(errorFor("useSlam: true\n", true, true),
            "Quorvex error: a mapper callback (setMapperCallback) with recordingOnly "
            "(setRecordingOnly): the inputs are only recorded and no engine runs, so the callback "
            "is never called; set the mapper callback when the recording is replayed, or leave "
            "recordingOnly off");
  // With the engine running, the same callback is accepted, so it is the pairing with
  // recordingOnly that is refused and not the callback.
  EXPECT_EQ(errorFor("useSlam: true\n", false, true), "");
}

// Recorder settings whose every frame would fail once the recording has
// written its header files: refused while recording, harmless otherwise.
TEST(SettingCombinations, RecorderSettingsThatFailEveryFrameAreNamed) {
  // The recording flag is a column of its own because the same YAML must pass or fail depending on
  // it: an interval of 1 is refused with a recording folder and accepted without one.
  struct Case {
    std::string yaml;
    bool recording;
    std::string error;  // empty: passes
  };
  // Follows the setting's name and value, so a row reads "videoPreviewInterval 30 with
  // useFfmpegWriteBuffer ...".
  const std::string preview =
      " with useFfmpegWriteBuffer (on by default) while recording (a recording folder is set): "
      "the video encoder hands its video to the write buffer and cannot write preview images "
      "then, so every frame would fail to record; set useFfmpegWriteBuffer: false to get the "
      "previews, or leave videoPreviewInterval out";
  // The first row leaves useFfmpegWriteBuffer out and is still refused, which relies on its
  // default being on. Intervals of 0 and -1 ask for no previews and pass even while recording.
  const std::vector<Case> cases = {
      {"videoPreviewInterval: 1\n", true, "videoPreviewInterval 1" + preview},
      {"videoPreviewInterval: 30\nuseFfmpegWriteBuffer: true\n", true,
       "videoPreviewInterval 30" + preview},
      {"videoPreviewInterval: 1\n", false, ""},
      {"videoPreviewInterval: 1\nuseFfmpegWriteBuffer: false\n", true, ""},
      // Raw frame files are written without an encoder.
      {"videoPreviewInterval: 1\nrecordRawFrames: true\n", true, ""},
      {"videoPreviewInterval: 0\n", true, ""},
      {"videoPreviewInterval: -1\n", true, ""},
  };
  for (const Case &c : cases) {
    // The recording flag is the fourth argument; recordingOnly and the mapper callback stay false,
    // so neither of their refusals can hide this one.
    EXPECT_EQ(errorFor(c.yaml, false, false, c.recording),
              c.error.empty() ? "" : "Quorvex error: " + c.error)
        << c.yaml;
  }
}

// Depth and lidar input feed the mesh without them, so a stereo pair's
// missing settings are said, not refused.
TEST(SettingCombinations, AMeshWithoutStereoDepthIsWarnedAbout) {
  struct Case {
    std::string yaml;
    // Unlike the error columns, this is the complete stderr output, with its prefix and final
    // newline; an empty string means that nothing may be printed.
    std::string warning;
  };
  // The second warning row turns on reconstructionEnabled directly instead of through the
  // parameter set, and so is told that slamKeyFrameStereoDepth is missing; the row that names the
  // set is not. That row also shows stereoInputRectified standing in for undistortImages.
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
    // The capture has to start before the check runs and is ended by GetCapturedStderr, once per
    // row. Googletest permits one stderr capture at a time, so leaving one open would break the
    // next row.
    testing::internal::CaptureStderr();
    // A warning must not turn into a refusal, so the error text is still expected to be empty.
    EXPECT_EQ(errorFor(c.yaml), "") << c.yaml;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.yaml;
  }
}

// Options that only an absent mode reads do nothing: said, not refused. A
// preset may set such values with its switch off, so presets alone say
// nothing.
TEST(SettingCombinations, OptionsWithoutTheirModeAreWarnedAbout) {
  struct Case {
    std::string yaml;
    std::string warning;
  };
  // Several ignored options share one message, with "it is" or "they are" to match their number.
  // loopClosureEnabled is set in one row but not named in its warning. The dense-mapping row warns
  // because useSlam: false is written beside the set, whereas the set alone must stay silent in
  // the loop further down.
  const std::vector<Case> cases = {
      {"mapLoadIgnoreVersion: true\n",
       "Quorvex WARN: mapLoadIgnoreVersion without mapLoadPath: there is no map to load; it is "
       "ignored\n"},
      {"useSlam: true\naprilTagSize: 0.2\naprilTagFamily: tag36h11\n",
       "Quorvex WARN: aprilTagSize, aprilTagFamily without visualMarkers: no markers are detected, "
       "so they are ignored; set visualMarkers: true (with useSlam) to detect them\n"},
      {"useSlam: true\nvisualMarkers: true\naprilTagSize: 0.2\n", ""},
      // SLAM's own options without SLAM.
      {"mapBasedVioUpdates: true\n",
       "Quorvex WARN: mapBasedVioUpdates without useSlam: there is no map, so it is ignored; set "
       "useSlam: true to use it\n"},
      {"finalBundleAdjustment: true\nloopClosureEnabled: true\nglobalBaAfterLoopClosure: true\n",
       "Quorvex WARN: finalBundleAdjustment, globalBaAfterLoopClosure without useSlam: there is no "
       "map, so they are ignored; set useSlam: true to use them\n"},
      {"parameterSets: [dense-mapping]\nuseSlam: false\n",
       "Quorvex WARN: finalBundleAdjustment, globalBaAfterLoopClosure without useSlam: there is no "
       "map, so they are ignored; set useSlam: true to use them\n"},
      {"useSlam: true\nmapBasedVioUpdates: true\nfinalBundleAdjustment: true\n", ""},
      {"useSlam: true\nfixedMap: true\nmapLoadPath: m.bin\nmapLoadIgnoreVersion: true\n", ""},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorFor(c.yaml), "") << c.yaml;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.yaml;
  }
  // If the file cannot be opened, the loop below does not run at all; the count check at the end
  // turns that into a failure.
  std::ifstream presets(quorvex_test::sourceDir() + "/tests/parameters/parameter_presets.txt");
  std::string line;
  int count = 0;
  while (std::getline(presets, line)) {
    // The preset's name is the text before the first space. On a line without a space, find gives
    // npos and the whole line is taken.
    const std::string name = line.substr(0, line.find(' '));
    // A fixed map is one to load.
    const bool fixed = line.find(" fixedMap=true") != std::string::npos;
    // The space in front of fixedMap in the search above keeps a longer key that merely ends in
    // fixedMap from matching.
    testing::internal::CaptureStderr();
    // A preset that fixes the map would be refused with the FIXED_MAP text if no path were given,
    // so one is added. The other presets must not get it, because mapLoadPath without fixedMap is
    // refused as well.
    EXPECT_EQ(errorFor("parameterSets: [" + name + "]\n" + (fixed ? "mapLoadPath: m.bin\n" : "")),
              "")
        << name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
    ++count;
  }
  // Guards against passing without having tested anything: at least 61 lines must have been read.
  EXPECT_GT(count, 60);
}

}  // namespace
