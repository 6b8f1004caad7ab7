/*
 * Tests how a Configuration of the plug-in becomes YAML text for the engine. The first tests
 * compare the text itself and the errors for values that buildVioConfigYaml refuses. The later
 * ones pass the text through the engine's own reader with readGenerated and check the resulting
 * settings, so a key that the two sides understand differently is noticed. Settings the engine
 * must reject go one step further, into checkSettingCombinations. The order to keep in mind is:
 * change a default Configuration, build the text, read it, check the combination.
 */
#include "plugin/configuration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "parameters/parameter_reader.hpp"
#include "parameters/parameters.hpp"
#include "parameters/setting_combinations.hpp"
#include "support/test_support.hpp"

namespace configuration_test {
namespace {

using quorvex::daiPlugin::buildVioConfigYaml;
using quorvex::daiPlugin::Configuration;
using quorvex_test::errorOf;

// `change` is applied to a default Configuration, and `yaml` is the complete expected text, so the
// order of the lines counts as well.
struct YamlCase {
  const char *name;
  std::function<void(Configuration &)> change;
  std::string yaml;
};

// The line that closes the text when the caller gives no parameterSets of their own among the
// internal parameters.
const std::string kDefaultSets = "parameterSets: [wrapper-base,oak-d,live]\n";
// The lines of the default device tracking with SLAM.
const std::string kSlamHead =
    "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n";

// Plug-in lines come first, then the caller's internal parameters in key order, then the sets.
// Some lines depend on one field: depthErrorScale is missing when useFeatureTracker is off, and
// keyframeCandidateInterval is then the configured N (6 by default) instead of 0.
TEST(DaiPluginConfiguration, GeneratedYaml) {
  const std::vector<YamlCase> cases = {
      {"defaults", [](Configuration &) {},
       kSlamHead + "stereoInputRectified: True\n" + kDefaultSets},
      {"no SLAM: the paths for the engine to refuse, no appended sets, N = 0 accepted",
       [](Configuration &c) {
         // Without SLAM neither useSlam nor keyframeCandidateInterval is written, which is why an
         // N of 0 passes here. The three paths still are, but they bring no point cloud lines and
         // no extra sets.
         c.useSlam = false;
         c.keyframeCandidateEveryNthFrame = 0;
         c.mapLoadPath = "map.bin";
         c.aprilTagPath = "tags.json";
         c.mapSavePath = "out.bin";
       },
       "depthErrorScale: 0.1\nmapLoadPath: map.bin\naprilTagPath: tags.json\n"
       "mapSavePath: out.bin\nstereoInputRectified: True\n" + kDefaultSets},
      {"no SLAM, AprilTags",
       [](Configuration &c) {
         // The same file with SLAM on would append the april-tags set.
         c.useSlam = false;
         c.aprilTagPath = "tags.json";
       },
       "depthErrorScale: 0.1\naprilTagPath: tags.json\nstereoInputRectified: True\n" +
       kDefaultSets},
      {"the caller's internal parameters replace the plug-in's lines",
       [](Configuration &c) {
         // A key given here removes the plug-in's own line for it, and the caller's line appears
         // in the sorted block instead. Lines that are not named stay: depthPointClouds still
         // follows from the map to save, and the keyframe interval is still written because the
         // useSlam field itself remains true.
         c.mapSavePath = "out.bin";
         c.internalParameters = {{"useSlam", "False"},
                                 {"maxPointDepth", "5"},
                                 {"stereoInputRectified", "False"},
                                 {"parameterSets", "[x]"}};
       },
       "depthErrorScale: 0.1\nkeyframeCandidateInterval: 0\nmapSavePath: out.bin\n"
       "depthPointClouds: True\nmaxPointDepth: 5\nparameterSets: [x]\n"
       "stereoInputRectified: False\nuseSlam: False\n"},
      {"host tracking writes N",
       [](Configuration &c) { c.useFeatureTracker = false; },
       "useSlam: True\nkeyframeCandidateInterval: 6\nstereoInputRectified: True\n" + kDefaultSets},
      {"a map to load and AprilTags",
       [](Configuration &c) {
         // Both files add a set, relocalization before april-tags, whatever the order of the
         // assignments.
         c.mapLoadPath = "/maps/a.bin";
         c.aprilTagPath = "tags.json";
       },
       kSlamHead + "mapLoadPath: /maps/a.bin\naprilTagPath: tags.json\nstereoInputRectified: True\n"
       "parameterSets: [wrapper-base,oak-d,live,relocalization,april-tags]\n"},
      {"AprilTags",
       [](Configuration &c) { c.aprilTagPath = "tags.json"; },
       kSlamHead + "aprilTagPath: tags.json\nstereoInputRectified: True\n"
       "parameterSets: [wrapper-base,oak-d,live,april-tags]\n"},
      {"map to save at 800p",
       [](Configuration &c) {
         // Saving a map turns on the depth point clouds. At 800p a sampling stride is added, which
         // the 1200p case below does not get.
         c.mapSavePath = "out.ply";
         c.inputResolution = "800p";
       },
       kSlamHead + "mapSavePath: out.ply\ndepthPointClouds: True\nmaxPointDepth: 3.0\n"
       "depthSamplingStride: 10\nstereoInputRectified: True\n" + kDefaultSets},
      {"map to save at 1200p: no stride",
       [](Configuration &c) {
         c.mapSavePath = "out.ply";
         c.inputResolution = "1200p";
       },
       kSlamHead + "mapSavePath: out.ply\ndepthPointClouds: True\nmaxPointDepth: 3.0\n"
       "stereoInputRectified: True\n" + kDefaultSets},
      {"mono, forced rectified",
       [](Configuration &c) {
         // Forcing wins over the mono camera: the rectified line is written, while the plain mono
         // case has none. "useStereo: False" opens the text and is left out when stereo is on.
         c.useStereo = false;
         c.forceRectified = true;
       },
       "useStereo: False\n" + kSlamHead + "stereoInputRectified: True\n" + kDefaultSets},
      {"mono", [](Configuration &c) { c.useStereo = false; },
       "useStereo: False\n" + kSlamHead + kDefaultSets},
      {"encoded video vetoes rectified", [](Configuration &c) { c.useEncodedVideo = true; },
       kSlamHead + kDefaultSets},
      {"forced unrectified", [](Configuration &c) { c.forceUnrectified = true; },
       kSlamHead + kDefaultSets},
      {"auto exposure and internal parameters in key order",
       [](Configuration &c) {
         // The two Rae keys are flags for the plug-in itself and are held back from the text. The
         // remaining keys are given as b, a and come out as a, b.
         c.useVioAutoExposure = true;
         c.internalParameters = {{"b", "2"}, {"a", "x y"}, {"isRae", "true"},
                                 {"useRaeBackCameras", "True"}};
       },
       kSlamHead + "stereoInputRectified: True\naeEnabled: True\na: x y\nb: 2\n" + kDefaultSets},
      {"appended sets follow the caller's, in their order",
       [](Configuration &c) {
         // The sets are appended as fast-vio, relocalization, low-latency. This fixed order is not
         // the order in which the fields are assigned here.
         c.parameterSets = {"x"};
         c.fastVio = true;
         c.lowLatency = true;
         c.mapLoadPath = "m.bin";
       },
       kSlamHead + "mapLoadPath: m.bin\nstereoInputRectified: True\n"
       "parameterSets: [x,fast-vio,relocalization,low-latency]\n"},
      {"no sets of the caller's",
       [](Configuration &c) {
         // Clearing the caller's sets does not stop the appended ones. With neither, the list is
         // written as an empty [] and not left out.
         c.parameterSets.clear();
         c.fastVio = true;
         c.lowLatency = true;
       },
       kSlamHead + "stereoInputRectified: True\nparameterSets: [fast-vio,low-latency]\n"},
      {"no sets at all", [](Configuration &c) { c.parameterSets.clear(); },
       kSlamHead + "stereoInputRectified: True\nparameterSets: []\n"},
  };
  for (const YamlCase &c : cases) {
    // A fresh object for each case, so no change carries over to the next.
    Configuration configuration;
    c.change(configuration);
    EXPECT_EQ(buildVioConfigYaml(configuration), c.yaml) << c.name;
  }
}

TEST(DaiPluginConfiguration, KeyFrameIntervalBelowOneWithSlamIsFatal) {
  // Zero is the boundary and -1 stands for the negative values. The error is both logged and
  // thrown, with "Quorvex ERROR: " as the prefix in the log and "Quorvex " in the exception.
  for (const int n : {0, -1}) {
    Configuration configuration;
    configuration.keyframeCandidateEveryNthFrame = n;
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { buildVioConfigYaml(configuration); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quorvex ERROR: keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.\n");
    EXPECT_EQ(error, "Quorvex keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
  }
}

// The offset goes into the device calibration's JSON, which has no number
// that is not finite: such an offset is refused before a pipeline is built.
TEST(DaiPluginConfiguration, AnImuToGnssOffsetThatIsNotFiniteIsFatal) {
  const double nan = std::nan("");
  struct Case {
    quorvex::Vector3d offset;
    std::string error;  // after "Quorvex "; empty: accepted
  };
  // One bad component is enough, in any position, and the message shows all three. -HUGE_VAL is
  // minus infinity and prints as -inf. The last offset is ordinary and must leave both the error
  // and the log empty.
  const Case cases[] = {
      {{nan, 0, 0}, "imuToGnss must be finite, not (nan, 0, 0)."},
      {{0, 0, -HUGE_VAL}, "imuToGnss must be finite, not (0, 0, -inf)."},
      {{0.1, -0.2, 1.5}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    Configuration configuration;
    configuration.imuToGnss = std::make_shared<quorvex::Vector3d>(c.offset);
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { buildVioConfigYaml(configuration); });
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, c.error.empty() ? "" : "Quorvex " + c.error);
    EXPECT_EQ(logged, c.error.empty() ? "" : "Quorvex ERROR: " + c.error + "\n");
  }
}

// The device's queues hold at least one message and take an int length.
TEST(DaiPluginConfiguration, AHostQueueLengthThatCannotBeUsedIsFatal) {
  struct Case {
    std::function<void(Configuration &)> change;
    std::string error;  // after "Quorvex "; empty: accepted
  };
  // 2147483647 is the largest 32-bit int and the last accepted length; 2147483648 is one more.
  // 4294967295 would become -1 if it were converted to an int, so the check has to be made on the
  // unsigned value.
  const Case cases[] = {
      {[](Configuration &c) { c.monoQueueSize = 0; },
       "monoQueueSize must be 1 ... 2147483647, not 0."},
      {[](Configuration &c) { c.depthQueueSize = 4294967295u; },
       "depthQueueSize must be 1 ... 2147483647, not 4294967295."},
      {[](Configuration &c) { c.imuQueueSize = 2147483648u; },
       "imuQueueSize must be 1 ... 2147483647, not 2147483648."},
      {[](Configuration &c) { c.imuQueueSize = 2147483647u; }, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    Configuration configuration;
    c.change(configuration);
    testing::internal::CaptureStderr();
    // Queue lengths do not show up in the generated text, yet building the text is where they are
    // checked.
    const std::string error = errorOf([&] { buildVioConfigYaml(configuration); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, c.error.empty() ? "" : "Quorvex " + c.error);
  }
}

// Just the spellings "true" and "True" switch a flag on. This is stricter than the engine's
// reading of booleans, which also takes "yes", and a trailing blank is enough to turn the flag
// off.
TEST(DaiPluginConfiguration, RaeFlags) {
  const std::vector<std::pair<std::string, bool>> values = {
      {"true", true}, {"True", true}, {"TRUE", false}, {"1", false}, {"", false}, {"true ", false}};
  for (const auto &[value, expected] : values) {
    Configuration configuration;
    configuration.internalParameters["isRae"] = value;
    EXPECT_EQ(configuration.isRae(), expected) << value;
    // Asked before its own key is set: being a Rae does not by itself select the back cameras.
    EXPECT_FALSE(configuration.useRaeBackCameras());
    configuration.internalParameters["useRaeBackCameras"] = value;
    EXPECT_EQ(configuration.useRaeBackCameras(), expected) << value;
  }
  // A key that is absent counts as false.
  EXPECT_FALSE(Configuration().isRae());
}

TEST(DaiPluginConfiguration, DerivedConditions) {
  Configuration c;
  EXPECT_TRUE(c.rectified() && c.depth());
  // The changes add up on the same object, so each check sees all the earlier ones. Turning the
  // tracker off loses depth, and useGrayDepth brings it back.
  c.useFeatureTracker = false;
  EXPECT_FALSE(c.depth());
  c.useGrayDepth = true;
  EXPECT_TRUE(c.depth());
  // Encoded video overrules the rest: depth goes although useGrayDepth is still on, and
  // rectification goes with it.
  c.useEncodedVideo = true;
  EXPECT_FALSE(c.depth() || c.rectified());
  Configuration mono;
  mono.useStereo = false;
  // Colour does not make up for the missing second camera.
  mono.useColor = true;
  EXPECT_FALSE(mono.rectified() || mono.depth());
}

// Makes the round trip from a configuration through the text to the engine's settings. The block
// starts out default-constructed, so a setting absent from the text keeps the value the engine
// gives it. Errors from building and from reading both reach the caller.
odometry::Parameters readGenerated(const Configuration &configuration) {
  std::istringstream stream(buildVioConfigYaml(configuration));
  odometry::Parameters block;
  readParametersYaml(block, stream);
  return block;
}

// Every text the plug-in writes is one the engine reads, with the meaning the
// plug-in gives it.
TEST(DaiPluginConfiguration, EngineReadsEveryGeneratedText) {
  // Variants of the device setup that change which lines are written. SLAM and the parameter sets
  // are left at their defaults, so the loop can expect the same values of those for each variant.
  const std::vector<std::function<void(Configuration &)>> devices = {
      [](Configuration &) {},
      [](Configuration &c) { c.useFeatureTracker = false; },
      [](Configuration &c) { c.useStereo = false; },
      [](Configuration &c) {
        c.useStereo = false;
        c.useColor = true;
      },
      [](Configuration &c) { c.useColor = true; },
      [](Configuration &c) {
        c.useGrayDepth = true;
        c.useFeatureTracker = false;
      },
      [](Configuration &c) { c.useEncodedVideo = true; },
      [](Configuration &c) {
        c.forceUnrectified = true;
        c.useFeatureTracker = false;
      },
      [](Configuration &c) { c.disableCameras = true; },
  };
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(i);
    Configuration c;
    devices[i](c);
    const odometry::Parameters block = readGenerated(c);
    EXPECT_EQ(block.tracker.useStereo, c.useStereo);
    EXPECT_TRUE(block.slam.useSlam);
    // 0 when the device tracks features, otherwise the default N of 6.
    EXPECT_EQ(block.slam.keyframeCandidateInterval, c.useFeatureTracker ? 0u : 6u);
    // Compared with rectified() and not with a constant, which ties the optional line in the text
    // to the condition the plug-in itself works with.
    EXPECT_EQ(block.tracker.stereoInputRectified, c.rectified());
    // Holds for the variants without the feature tracker too. Their text has no such line, so the
    // value then comes from the engine's side.
    EXPECT_EQ(block.tracker.depthErrorScale, 0.1);
    EXPECT_EQ(block.odometry.parameterSets,
              (std::vector<std::string>{"wrapper-base", "oak-d", "live"}));
  }

  // Switches on many options at once, to show that their lines and sets can be read together. The
  // interval of 3 is used because the tracker runs on the host; isRae must not get into the text
  // as a setting.
  Configuration all;
  all.useFeatureTracker = false;
  all.keyframeCandidateEveryNthFrame = 3;
  all.fastVio = true;
  all.lowLatency = true;
  all.useVioAutoExposure = true;
  all.mapLoadPath = "/maps/in.bin";
  all.mapSavePath = "/maps/out.bin";
  all.inputResolution = "800p";
  all.internalParameters = {{"maxTracks", "77"}, {"isRae", "true"}};
  odometry::Parameters block = readGenerated(all);
  EXPECT_EQ(block.slam.keyframeCandidateInterval, 3u);
  EXPECT_EQ(block.slam.mapLoadPath, "/maps/in.bin");
  // The plug-in writes no fixedMap line. The setting follows from what it adds for a map to load,
  // and stays off in the case with nothing but tags below.
  EXPECT_TRUE(block.slam.fixedMap);
  EXPECT_EQ(block.slam.mapSavePath, "/maps/out.bin");
  // This and the next two come from saving a map at 800p.
  EXPECT_TRUE(block.tracker.depthPointClouds);
  EXPECT_EQ(block.tracker.maxPointDepth, 3.0f);
  EXPECT_EQ(block.tracker.depthSamplingStride, 10u);
  EXPECT_TRUE(block.odometry.aeEnabled);
  EXPECT_EQ(block.tracker.maxTracks, 77);  // explicit, after fast-vio's 90
  EXPECT_EQ(block.odometry.cameraTrailLength, 8);  // fast-vio
  EXPECT_TRUE(block.odometry.frontEndImu);        // low-latency
  EXPECT_EQ(block.odometry.outputQueueSize, 1u);

  // Markers alone: visualMarkers goes on without any line of that name in the text, and the map is
  // not fixed.
  Configuration tags;
  tags.aprilTagPath = "tags.json";
  block = readGenerated(tags);
  EXPECT_EQ(block.slam.aprilTagPath, "tags.json");
  EXPECT_TRUE(block.slam.visualMarkers);
  EXPECT_FALSE(block.slam.fixedMap);

  // Markers are detected while localising in a loaded map: the engine takes
  // both files.
  tags.mapLoadPath = "/maps/in.bin";
  block = readGenerated(tags);
  EXPECT_EQ(block.slam.mapLoadPath, "/maps/in.bin");
  EXPECT_TRUE(block.slam.fixedMap);
  EXPECT_EQ(block.slam.aprilTagPath, "tags.json");
  EXPECT_TRUE(block.slam.visualMarkers);
  // Reading alone does not judge combinations, so the engine's check is called as well and must
  // have no objection.
  EXPECT_EQ(errorOf([&] { checkSettingCombinations(block); }), "");
}

TEST(DaiPluginConfiguration, CallerTextCannotAddSettings) {
  struct Refused {
    std::function<void(Configuration &)> change;
    std::string message;
  };
  // Written as they stand, these texts would become settings: the first path would start a second
  // line "recordingFolder: x". The key "useSlam: False #" needs no line break for that, since in
  // "useSlam: False #: 1" the rest is a YAML comment. Keys are therefore held to the form of a
  // name, which also excludes an empty key and one that begins with a digit. Each message names
  // the field at fault.
  const std::vector<Refused> refused = {
      {[](Configuration &c) { c.mapLoadPath = "a\nrecordingFolder: x"; },
       "mapLoadPath must not contain line breaks or other control characters."},
      {[](Configuration &c) { c.aprilTagPath = "a\rb"; },
       "aprilTagPath must not contain line breaks or other control characters."},
      {[](Configuration &c) { c.mapSavePath = "a\tb"; },
       "mapSavePath must not contain line breaks or other control characters."},
      {[](Configuration &c) { c.parameterSets.push_back("live]\nuseSlam: False"); },
       "parameterSets entry must not contain line breaks or other control characters."},
      {[](Configuration &c) { c.internalParameters["maxTracks"] = "5\nuseStereo: False"; },
       "internalParameters value of maxTracks must not contain line breaks or other control "
       "characters."},
      {[](Configuration &c) { c.internalParameters["a\nb"] = "1"; },
       "internalParameters key must not contain line breaks or other control characters."},
      {[](Configuration &c) { c.internalParameters["useSlam: False #"] = "1"; },
       "internalParameters key \"useSlam: False #\" is not a parameter name."},
      {[](Configuration &c) { c.internalParameters["9lives"] = "1"; },
       "internalParameters key \"9lives\" is not a parameter name."},
      {[](Configuration &c) { c.internalParameters[""] = "1"; },
       "internalParameters key \"\" is not a parameter name."},
  };
  for (const Refused &r : refused) {
    Configuration configuration;
    r.change(configuration);
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { buildVioConfigYaml(configuration); }), "Quorvex " + r.message);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvex ERROR: " + r.message + "\n");
  }
  // Paths are written, and so judged, without SLAM too.
  Configuration off;
  // Turning SLAM off does not take the path out of the text, so it must not skip the check either.
  off.useSlam = false;
  off.mapLoadPath = "a\nb";
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([&] { buildVioConfigYaml(off); }),
            "Quorvex mapLoadPath must not contain line breaks or other control characters.");
  testing::internal::GetCapturedStderr();
}

// The engine reads each key once (it refuses a text that repeats one): the
// caller's internal parameter is the value it reads.
TEST(DaiPluginConfiguration, InternalParametersWinOverGeneratedKeys) {
  Configuration c;
  c.useStereo = false;
  c.useVioAutoExposure = true;
  c.mapSavePath = "out.bin";
  // Each value differs from what the fields above or the plug-in's defaults would write, so a
  // surviving generated line would show up in the settings read back.
  c.internalParameters = {{"useStereo", "True"},        {"useSlam", "False"},
                          {"mapSavePath", "other.bin"}, {"maxPointDepth", "5.5"},
                          {"aeEnabled", "False"},       {"depthErrorScale", "0.5"},
                          {"parameterSets", "[live]"}};
  const std::string yaml = buildVioConfigYaml(c);
  for (const auto &[key, value] : c.internalParameters) {
    size_t count = 0;
    // Finds each occurrence of the key with its colon, but counts those at the start of a line. A
    // match inside a value or at the end of a longer key is passed over.
    for (size_t at = yaml.find(key + ":"); at != std::string::npos;
         at = yaml.find(key + ":", at + 1)) {
      if (at == 0 || yaml[at - 1] == '\n') ++count;
    }
    EXPECT_EQ(count, 1u) << key << " in\n" << yaml;
  }
  const odometry::Parameters block = readGenerated(c);
  EXPECT_TRUE(block.tracker.useStereo);
  EXPECT_FALSE(block.slam.useSlam);
  EXPECT_EQ(block.slam.mapSavePath, "other.bin");
  EXPECT_EQ(block.tracker.maxPointDepth, 5.5f);
  EXPECT_FALSE(block.odometry.aeEnabled);
  EXPECT_EQ(block.tracker.depthErrorScale, 0.5);
  EXPECT_EQ(block.odometry.parameterSets, std::vector<std::string>{"live"});
}

// Map and marker files without SLAM reach the engine, whose setting check
// refuses them naming the setting (instead of a session that silently saves
// or loads nothing).
TEST(DaiPluginConfiguration, FilesWithoutSlamAreRefusedByTheEngine) {
  // With SLAM off the plug-in appends neither relocalization nor april-tags, so fixedMap and
  // visualMarkers are given by hand next to their files.
  const std::vector<std::pair<std::function<void(Configuration &)>, std::string>> cases = {
      {[](Configuration &c) { c.mapSavePath = "out.bin"; }, "mapSavePath without useSlam"},
      {[](Configuration &c) {
         c.mapLoadPath = "in.bin";
         c.internalParameters["fixedMap"] = "true";
       },
       "mapLoadPath without useSlam"},
      {[](Configuration &c) {
         c.aprilTagPath = "tags.json";
         c.internalParameters["visualMarkers"] = "true";
       },
       "aprilTagPath without useSlam"},
  };
  for (const auto &[change, message] : cases) {
    Configuration c;
    // No useSlam line is written in this state; the engine has to arrive at "off" by itself for
    // its check to object.
    c.useSlam = false;
    change(c);
    const odometry::Parameters block = readGenerated(c);
    const std::string error = errorOf([&] { checkSettingCombinations(block); });
    // The beginning has to match, up to and including the name of the setting; the wording after
    // it is left open.
    EXPECT_THAT(error, testing::StartsWith("Quorvex error: " + message)) << error;
  }
}

// A path, and an internal parameter's value, reaches its setting as exactly
// its text, also one a plain YAML scalar would read as other text (before,
// an internal parameter's "x #y" saved the map at "x" and "~" at "null").
TEST(DaiPluginConfiguration, PathsReadBackUnchanged) {
  // clang-format off
  const std::vector<std::string> paths = {
      "my: map #1.bin", " lead.bin", "trail.bin ", "[a].bin", "{a}", "&a", "*a", "!a", "|a",
      ">a", "'a'", "\"a\"", "%a", "@a", "`a`", "#a", "- a", "-a", "?a", ":a", "a:", ",a",
      "~", "null", "Null", "NULL", "a  b", "a\\b\"c", "C:\\maps\\a.bin", "carte ü.bin",
      "room \xff.map", ""};
  // clang-format on
  for (const std::string &path : paths) {
    // Unquoted, "my: map #1.bin" would be split at the colon and cut at the " #", "~" would read
    // as null, and the blanks around " lead.bin" and "trail.bin " would be lost. The list also has
    // an escape character, a byte that is not valid UTF-8 and the empty string.
    SCOPED_TRACE(path);
    Configuration configuration;
    configuration.mapSavePath = path;
    // An empty field means that there is no path, so no line is written and there is nothing to
    // read back. As an internal parameter the empty text is a value and has to survive, which is
    // checked below for each path.
    if (!path.empty()) {
      EXPECT_EQ(readGenerated(configuration).slam.mapSavePath, path);
    }
    Configuration internal;
    internal.internalParameters["mapSavePath"] = path;
    EXPECT_EQ(readGenerated(internal).slam.mapSavePath, path);
  }
  // Ordinary paths stay plain.
  Configuration plain;
  // Quotes are added where the text needs them and not around each path. The slashes, dashes, dots
  // and underscores here need none, while the colon and the hash sign in the second path do.
  plain.mapSavePath = "/data/maps/a-b_c.d/x.bin";
  EXPECT_NE(buildVioConfigYaml(plain).find("mapSavePath: /data/maps/a-b_c.d/x.bin\n"),
            std::string::npos);
  plain.mapSavePath = "my: map #1.bin";
  EXPECT_NE(buildVioConfigYaml(plain).find("mapSavePath: \"my: map #1.bin\"\n"),
            std::string::npos);
}

// The text of a boolean, a number or a list in internalParameters is read as
// before.
TEST(DaiPluginConfiguration, InternalParameterValuesOfOtherTypes) {
  Configuration c;
  // Quoting must depend on the setting. These values have to stay bare to be read as a boolean,
  // numbers and lists, whereas a path that looks like a list, such as "[a].bin", has to be quoted.
  // The blanks around the list of sets do no harm.
  c.internalParameters = {{"aeEnabled", "yes"},
                          {"maxPointDepth", "0.5"},
                          {"parameterSets", " [live, none] "},
                          {"maxImageWidth", "[320, 240]"},
                          {"stationarityThresholdA", "-2.5"}};
  const odometry::Parameters block = readGenerated(c);
  EXPECT_TRUE(block.odometry.aeEnabled);
  EXPECT_EQ(block.tracker.maxPointDepth, 0.5f);
  EXPECT_EQ(block.odometry.parameterSets, (std::vector<std::string>{"live", "none"}));
  EXPECT_EQ(block.tracker.maxImageWidth, (std::vector<int>{320, 240}));
  EXPECT_EQ(block.odometry.stationarityThresholdA, -2.5);
  // A list that is no YAML is refused naming its setting, not by a line of
  // the generated text.
  c.internalParameters = {{"parameterSets", "[live, [x]"}};
  // Two brackets are opened and one is closed. The value is parsed by itself while the text is
  // being built, so the position in the message counts from the start of the value: column 1 is
  // its first bracket.
  EXPECT_EQ(errorOf([&] { buildVioConfigYaml(c); }),
            "Quorvex error: the setting `parameterSets: [live, [x]` is not valid YAML: line 1, "
            "column 1: end of sequence flow not found");
}

}  // namespace
}  // namespace configuration_test
