#include "plugin/device_pipeline.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "embedded_python.hpp"
#include "support/test_support.hpp"

namespace device_pipeline_test {
namespace {

namespace py = pybind11;
using quorvex::daiPlugin::Configuration;
using quorvex::daiPlugin::OptionalObject;
using quorvex::daiPlugin::Pipeline;
using quorvex_test::errorOf;
using quorvex_test::standinDepthai;
using Strings = std::vector<std::string>;

// Going through standinDepthai() starts the interpreter if it isn't running yet, so a test has to
// call this before it makes any other Python object. Each call returns a new pipeline, which keeps
// the nodes of one case out of the counts of the next.
py::object newDaiPipeline() { return standinDepthai().attr("Pipeline")(); }

py::object value(const std::string &path) {
  return quorvex::daiPlugin::depthaiValue(path.c_str());
}

// The nodes of a depthai pipeline by class name, in creation order.
Strings nodeClasses(const py::object &daiPipeline) {
  Strings names;
  for (const py::handle node : daiPipeline.attr("nodes")) {
    names.push_back(py::str(py::type::of(node).attr("__name__")).cast<std::string>());
  }
  return names;
}

// The names are the full ones, with the "quorvex_" prefix; streamNames() adds the same prefix to
// the short names of a table row.
Strings outputStreams(const py::object &daiPipeline) {
  return daiPipeline.attr("outputStreams")().cast<Strings>();
}

// The filled node slots that are no aliases, in member order.
Strings filledSlots(const Pipeline &p) {
  // The order matters: the result is compared as a vector, so the slots of a GraphCase must be
  // listed in this order. Aliases such as monoPrimary stay out because they hold a node that
  // already has a slot here, and counting it twice would break the node total in NodesAndStreams.
  const std::vector<std::pair<const char *, bool>> slots = {
      {"imu", p.imu.present},
      {"monoLeft", p.monoLeft.present},
      {"monoRight", p.monoRight.present},
      {"colorLeft", p.colorLeft.present},
      {"colorRight", p.colorRight.present},
      {"color", p.color.present},
      {"imageManip", p.imageManip.present},
      {"stereo", p.stereo.present},
      {"featureTracker", p.featureTracker.present},
      {"primaryScript", p.primaryScript.present},
      {"secondaryScript", p.secondaryScript.present},
      {"encoderLeft", p.encoderLeft.present},
      {"encoderRight", p.encoderRight.present},
      {"xinControl", p.xinControl.present}};
  Strings names;
  for (const auto &[name, present] : slots) {
    if (present) names.push_back(name);
  }
  return names;
}

// The argument tuples of every call of a setter on a stand-in node.
py::list calls(const py::object &node, const char *setter) {
  return node.attr("called")(setter);
}

// Exactly one call is required, so a repeated call with the same arguments fails as well. The size
// is tested first, which keeps made[0] from being read when the setter was never called. Arguments
// are compared with Python equality, not identity.
bool calledOnceWith(const py::object &node, const char *setter, const py::tuple &arguments) {
  const py::list made = calls(node, setter);
  return made.size() == 1 && py::object(made[0]).equal(arguments);
}

// The input ports an output port is linked to, in link order.
std::vector<py::object> targetsOf(const py::object &daiPipeline, const py::object &output) {
  return daiPipeline.attr("linksFrom")(output).cast<std::vector<py::object>>();
}

bool isLinked(const py::object &daiPipeline, const py::object &output, const py::object &input) {
  for (const py::object &target : targetsOf(daiPipeline, output)) {
    if (target.is(input)) return true;
  }
  return false;
}

// "depth" or "rectify" after the stereo node's settings, "" without one.
std::string stereoMode(const Pipeline &p) {
  if (!p.stereo.present) return "";
  const py::list check = calls(p.stereo.node, "setLeftRightCheck");
  // Only a single setLeftRightCheck(True) counts as "depth". No call, several calls or a call with
  // False all give "rectify", so the left-right check is what tells the two modes apart here.
  return check.size() == 1 && py::object(check[0]).equal(py::make_tuple(true)) ? "depth" : "rectify";
}

// One row of the graph table. `change` is applied to a default Configuration; `slots` follows the
// order of filledSlots(), `stereo` is a stereoMode() result, and `streams` holds names without the
// "quorvex_" prefix in the order outputStreams() reports them.
struct GraphCase {
  const char *name;
  std::function<void(Configuration &)> change;
  Strings slots;
  std::string stereo;
  Strings streams;
  // Looked at only when the primary stream exists; rows without that stream leave it false.
  bool primaryMetadataOnly;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const GraphCase &c, std::ostream *os) { *os << c.name; }

Strings streamNames(const Strings &suffixes) {
  Strings names;
  for (const std::string &suffix : suffixes) names.push_back("quorvex_" + suffix);
  return names;
}

class DaiPipelineGraph : public testing::TestWithParam<GraphCase> {};

// The node total is the filled slots plus one output node per stream. For the defaults that is 7
// slots and 5 streams, so 12 nodes; a node that was created but kept in no listed slot would make
// the count differ.
TEST_P(DaiPipelineGraph, NodesAndStreams) {
  const GraphCase &c = GetParam();
  Configuration configuration;
  c.change(configuration);
  const py::object daiPipeline = newDaiPipeline();
  const Pipeline pipeline(daiPipeline, configuration);
  EXPECT_EQ(filledSlots(pipeline), c.slots);
  EXPECT_EQ(stereoMode(pipeline), c.stereo);
  EXPECT_EQ(outputStreams(daiPipeline), streamNames(c.streams));
  // Nothing else was added to the caller's pipeline.
  EXPECT_EQ(py::len(daiPipeline.attr("nodes")), c.slots.size() + c.streams.size());
  // With stereo depth and the feature tracker on there is no primary stream, so the slot may be
  // empty and its node must not be touched.
  if (pipeline.xoutPrimary.present) {
    // Only the number of calls is compared, not the argument they were made with.
    EXPECT_EQ(calls(pipeline.xoutPrimary.node, "setMetadataOnly").size(),
              c.primaryMetadataOnly ? 1u : 0u);
  }
  // The text has to match what the caller's own configuration gives, so this also shows that these
  // rows need no switch changed by the constructor.
  EXPECT_EQ(pipeline.quorvexConfigurationYAML, buildVioConfigYaml(configuration));
}

// The rows hold plain strings and functions but no Python objects, because the table is built
// during static initialization, before any test has started the interpreter. Leaving out a slot is
// as much a check as listing it: the stereo colour row, for example, has a primary script but no
// secondary one.
const std::vector<GraphCase> GRAPH_CASES = {
    {"defaults", [](Configuration &) {},
     {"imu", "monoLeft", "monoRight", "stereo", "featureTracker", "primaryScript",
      "secondaryScript"},
     "depth",
     {"imu", "trackedFeatures", "primaryScript", "secondaryScript", "depth"},
     false},
    {"no feature tracker", [](Configuration &c) { c.useFeatureTracker = false; },
     {"imu", "monoLeft", "monoRight", "stereo"},
     "rectify",
     {"imu", "primary", "secondary"},
     false},
    {"mono", [](Configuration &c) { c.useStereo = false; },
     {"imu", "monoRight", "featureTracker", "primaryScript"},
     "",
     {"imu", "primary", "trackedFeatures", "primaryScript"},
     true},
    {"mono colour",
     [](Configuration &c) {
       // Without stereo the colour camera takes the place of the right mono camera, so monoRight
       // is missing from the slots and imageManip appears. The streams are the same as in the
       // plain mono row.
       c.useStereo = false;
       c.useColor = true;
     },
     {"imu", "color", "imageManip", "featureTracker", "primaryScript"},
     "",
     {"imu", "primary", "trackedFeatures", "primaryScript"},
     true},
    {"stereo colour", [](Configuration &c) { c.useColor = true; },
     {"imu", "monoLeft", "monoRight", "color", "imageManip", "stereo", "featureTracker",
      "primaryScript"},
     "depth",
     {"imu", "trackedFeatures", "primaryScript", "depth"},
     false},
    {"gray and depth without feature tracker",
     [](Configuration &c) {
       // Asking for gray images with depth keeps the stereo node in "depth" mode although the
       // feature tracker is off. Without this flag the same setting gives "rectify" and a
       // secondary stream in place of depth.
       c.useGrayDepth = true;
       c.useFeatureTracker = false;
     },
     {"imu", "monoLeft", "monoRight", "stereo"},
     "depth",
     {"imu", "primary", "depth"},
     false},
    {"encoded video", [](Configuration &c) { c.useEncodedVideo = true; },
     {"imu", "monoLeft", "monoRight", "encoderLeft", "encoderRight"},
     "",
     {"imu", "primary", "secondary"},
     false},
    {"unrectified without feature tracker",
     [](Configuration &c) {
       // Unrectified stereo is refused while the feature tracker is on, which is the default, so
       // both fields have to change for a graph to be built at all.
       c.forceUnrectified = true;
       c.useFeatureTracker = false;
     },
     {"imu", "monoLeft", "monoRight"},
     "",
     {"imu", "primary", "secondary"},
     false},
    {"cameras disabled", [](Configuration &c) { c.disableCameras = true; }, {"imu"}, "", {"imu"},
     false},
};

// The table is defined above in the same source, so it is initialized before ValuesIn reads it.
INSTANTIATE_TEST_SUITE_P(Configurations, DaiPipelineGraph, testing::ValuesIn(GRAPH_CASES),
                         [](const testing::TestParamInfo<GraphCase> &info) {
                           // Test names may hold only letters, digits and underscores, while the
                           // row names contain spaces. The index is used instead, giving Row0 to
                           // Row8; adding a row in the middle renumbers the later ones.
                           return "Row" + std::to_string(info.index);
                         });

TEST(DaiPipeline, DefaultWiring) {
  const py::object daiPipeline = newDaiPipeline();
  // No configuration is passed, so the expectations below pin the default values as well as the
  // wiring.
  const Pipeline p(daiPipeline);
  EXPECT_TRUE(p.configuration.useSlam);
  // Without a configuration from the caller no hook is set, and one that was would make the whole
  // expression true.
  EXPECT_FALSE(p.hooks.imu || p.hooks.monoPrimary || p.hooks.monoSecondary || p.hooks.depth ||
               p.hooks.color || p.hooks.trackedFeatures);
  EXPECT_EQ(p.imuToCameraLeft, quorvex::daiPlugin::Matrix4x4{});
  EXPECT_FALSE(p.mapperCallback);
  // Rectified left feeds the feature tracker and the primary key-frame script.
  EXPECT_TRUE(isLinked(daiPipeline, *p.stereo.rectifiedLeft, *p.featureTracker.inputImage));
  // The script node's ports are looked up by the names "in" and "out", the same names the
  // generated script uses with node.io. Renaming them on one side only would leave the script
  // without frames.
  EXPECT_TRUE(isLinked(daiPipeline, *p.stereo.rectifiedLeft, p.primaryScript.node.attr("inputs")["in"]));
  EXPECT_TRUE(
      isLinked(daiPipeline, *p.stereo.rectifiedRight, p.secondaryScript.node.attr("inputs")["in"]));
  // The stereo node also offers this port, but the default graph must take its left image from the
  // rectified output alone.
  EXPECT_TRUE(targetsOf(daiPipeline, *p.stereo.syncedLeft).empty());
  EXPECT_TRUE(isLinked(daiPipeline, *p.monoLeft.out, *p.stereo.left));
  EXPECT_TRUE(isLinked(daiPipeline, *p.monoRight.out, *p.stereo.right));
  EXPECT_TRUE(isLinked(daiPipeline, *p.stereo.depth, *p.xoutDepth.input));
  EXPECT_TRUE(isLinked(daiPipeline, *p.featureTracker.outputFeatures, *p.xoutFeatures.input));
  EXPECT_TRUE(isLinked(daiPipeline, p.primaryScript.node.attr("outputs")["out"],
                       *p.xoutPrimaryScript.input));
  EXPECT_TRUE(isLinked(daiPipeline, *p.imu.out, *p.xoutImu.input));
  // In stereo the left camera is the primary one. The alias must be the very same Python node and
  // not a second camera node.
  EXPECT_TRUE(p.monoPrimary.node.is(p.monoLeft.node));
  EXPECT_TRUE(p.monoSecondary.node.is(p.monoRight.node));

  const py::object socket = value("CameraBoardSocket");
  const py::object mono400 = value("MonoCameraProperties.SensorResolution.THE_400_P");
  EXPECT_TRUE(calledOnceWith(p.monoLeft.node, "setBoardSocket", py::make_tuple(socket.attr("CAM_B"))));
  EXPECT_TRUE(calledOnceWith(p.monoRight.node, "setBoardSocket", py::make_tuple(socket.attr("CAM_C"))));
  EXPECT_TRUE(calledOnceWith(p.monoLeft.node, "setResolution", py::make_tuple(mono400)));
  // Depth is aligned to the rectified left image, which is the image linked to the feature tracker
  // above, so depth and tracked features refer to the same view.
  EXPECT_TRUE(calledOnceWith(
      p.stereo.node, "setDepthAlign",
      py::make_tuple(value("RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT"))));
  EXPECT_TRUE(calledOnceWith(p.stereo.node, "setSubpixel", py::make_tuple(true)));
  EXPECT_TRUE(calledOnceWith(p.stereo.node, "setRectification", py::make_tuple(true)));
  EXPECT_TRUE(calledOnceWith(p.featureTracker.node, "setHardwareResources", py::make_tuple(2, 2)));
  // The 6 is the default of keyframeCandidateEveryNthFrame, so the default graph passes every
  // sixth frame to the key-frame stream.
  EXPECT_TRUE(calledOnceWith(p.primaryScript.node, "setScript",
                             py::make_tuple(quorvex::daiPlugin::frameDropScript(6))));
  EXPECT_TRUE(calledOnceWith(p.xoutImu.node, "setStreamName", py::make_tuple("quorvex_imu")));
  // Each entry is the argument tuple of one call, sensor first and rate second. Comparing whole
  // lists checks the order, accelerometer before gyroscope, and rules out a further call.
  py::list rates;
  rates.append(py::make_tuple(value("IMUSensor.ACCELEROMETER_RAW"), 500));
  rates.append(py::make_tuple(value("IMUSensor.GYROSCOPE_RAW"), 400));
  EXPECT_TRUE(calls(p.imu.node, "enableIMUSensor").equal(rates));
}

TEST(DaiPipeline, MonoUsesTheRightCamera) {
  Configuration configuration;
  configuration.useStereo = false;
  const py::object daiPipeline = newDaiPipeline();
  const Pipeline p(daiPipeline, configuration);
  // With a single camera the primary role moves from the left to the right camera, and the
  // secondary alias stays empty.
  EXPECT_TRUE(p.monoPrimary.node.is(p.monoRight.node));
  EXPECT_FALSE(p.monoSecondary.present);
  EXPECT_TRUE(calledOnceWith(p.monoRight.node, "setBoardSocket",
                             py::make_tuple(value("CameraBoardSocket.CAM_C"))));
  EXPECT_TRUE(isLinked(daiPipeline, *p.monoRight.out, *p.featureTracker.inputImage));
  EXPECT_TRUE(isLinked(daiPipeline, *p.monoRight.out, p.primaryScript.node.attr("inputs")["in"]));
  // The primary stream is fed by the tracker's pass-through port and not by the camera, so the
  // images sent are the ones the tracker has worked on.
  EXPECT_TRUE(isLinked(daiPipeline, *p.featureTracker.passthroughInputImage, *p.xoutPrimary.input));
  // The left and right stream aliases follow the camera's side: the right camera is primary here,
  // so xoutRight is the primary output and xoutLeft has nothing to refer to.
  EXPECT_TRUE(p.xoutRight.node.is(p.xoutPrimary.node));
  EXPECT_FALSE(p.xoutLeft.present);
}

TEST(DaiPipeline, ImuSettings) {
  struct Case {
    std::function<void(Configuration &)> change;
    int threshold, maxReports;
  };
  // The defaults batch IMU reports with a threshold of 8 and at most 15 per batch. Either fastImu
  // or lowLatency alone brings both numbers down to 0.
  const std::vector<Case> cases = {{[](Configuration &) {}, 8, 15},
                                   {[](Configuration &c) { c.fastImu = true; }, 0, 0},
                                   {[](Configuration &c) { c.lowLatency = true; }, 0, 0}};
  for (const Case &c : cases) {
    Configuration configuration;
    c.change(configuration);
    // The pipeline is a temporary that is gone after this statement; the nodes read below stay
    // alive through the references that p holds.
    const Pipeline p(newDaiPipeline(), configuration);
    EXPECT_TRUE(calledOnceWith(p.imu.node, "setBatchReportThreshold", py::make_tuple(c.threshold)));
    EXPECT_TRUE(calledOnceWith(p.imu.node, "setMaxBatchReports", py::make_tuple(c.maxReports)));
  }
  Configuration deprecated;
  // The deprecated field is set to a rate that differs from both defaults, so that using it by
  // mistake would show in the rates below.
  deprecated.imuFrequencyHz = 100;
  testing::internal::CaptureStderr();
  const Pipeline p(newDaiPipeline(), deprecated);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and "
            "gyroFrequencyHz instead\n");
  const py::list rates = calls(p.imu.node, "enableIMUSensor");
  // Element 1 of each recorded tuple is the rate. Both stay at their defaults of 500 and 400
  // because the 100 set above is ignored with a warning.
  EXPECT_EQ(rates[0].cast<py::tuple>()[1].cast<int>(), 500);
  EXPECT_EQ(rates[1].cast<py::tuple>()[1].cast<int>(), 400);
}

// The camera control inputs that the control stream feeds, in link order.
std::vector<py::object> controlTargets(const py::object &daiPipeline, const Pipeline &p) {
  // The control input must be present, since its output port is read without a check.
  return targetsOf(daiPipeline, *p.xinControl.out);
}

TEST(DaiPipeline, ControlInputOrder) {
  using Inputs = std::function<std::vector<OptionalObject>(const Pipeline &)>;
  struct Case {
    std::function<void(Configuration &)> change;
    // The expected ports belong to nodes that exist only once the Pipeline is built, so a row
    // stores a function that picks them from the finished object.
    Inputs expected;
  };
  const std::vector<Case> cases = {
      {[](Configuration &) {},
       [](const Pipeline &p) {
         // The right camera is linked before the left one, and the colour camera comes last when
         // there is one.
         return std::vector<OptionalObject>{p.monoRight.inputControl, p.monoLeft.inputControl};
       }},
      {[](Configuration &c) { c.useColor = true; },
       [](const Pipeline &p) {
         return std::vector<OptionalObject>{p.monoRight.inputControl, p.monoLeft.inputControl,
                                            p.color.inputControl};
       }},
      {[](Configuration &c) {
         // The default 400p is no colour camera resolution, and 720p has no matching colour
         // preview. At 1200p the stereo pair is tracked at a height of 800, for which a preview
         // exists.
         c.useColor = true;
         c.useColorStereoCameras = true;
         c.inputResolution = "1200p";
       },
       [](const Pipeline &p) {
         return std::vector<OptionalObject>{p.colorRight.inputControl, p.colorLeft.inputControl,
                                            p.color.inputControl};
       }},
  };
  for (const Case &c : cases) {
    Configuration configuration;
    configuration.useVioAutoExposure = true;
    c.change(configuration);
    const py::object daiPipeline = newDaiPipeline();
    testing::internal::CaptureStderr();
    const Pipeline p(daiPipeline, configuration);
    // With SLAM and the feature tracker both on, automatic exposure has to be accepted without a
    // warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::vector<py::object> targets = controlTargets(daiPipeline, p);
    const std::vector<OptionalObject> expected = c.expected(p);
    // A length mismatch must stop the test here, as the loop below indexes both vectors with the
    // same counter.
    ASSERT_EQ(targets.size(), expected.size());
    for (size_t i = 0; i < targets.size(); ++i) EXPECT_TRUE(targets[i].is(*expected[i])) << i;
    EXPECT_EQ(daiPipeline.attr("inputStreams")().cast<Strings>(), Strings{"quorvex_control"});
  }
  Configuration noSlam;
  noSlam.useVioAutoExposure = true;
  noSlam.useSlam = false;
  testing::internal::CaptureStderr();
  const Pipeline p(newDaiPipeline(), noSlam);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: useVioAutoExposure doesn't work with useFeatureTracker && "
            "useSlam=False\n");
  // The setting is only warned about, not refused: the control input is still built when SLAM is
  // off.
  EXPECT_TRUE(p.xinControl.present);
}

// Each row gives the exact stderr text and the nodes left in the caller's pipeline. Nothing is
// rolled back on an error, so the node list shows which step of the construction failed, and
// moving a check to another step changes the list.
TEST(DaiPipeline, ErrorsInStepOrderKeepEarlierNodes) {
  struct Case {
    const char *name;
    std::function<void(Configuration &)> change;
    std::string stderrText;
    Strings nodes;
  };
  // A resolution error quotes the list for the cameras in use first and the other list in
  // brackets, so both texts are shared by the rows below.
  const std::string monoTakes = "the mono cameras take 400p, 800p or 1200p";
  const std::string colorTakes =
      "the colour stereo cameras (useColorStereoCameras) take 720p, 800p, 1080p, 1200p or 4K";
  const std::string combination =
      "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not "
      "supported";
  // The IMU and its stream are made first and the stereo node next. A row with an empty list fails
  // before anything is added, one with imuNodes fails before the stereo node, and one with
  // stereoNodes fails before any camera is created.
  const Strings imuNodes = {"IMU", "XLinkOut"};
  const Strings stereoNodes = {"IMU", "XLinkOut", "StereoDepth"};
  const std::vector<Case> cases = {
      {"combination", [](Configuration &c) { c.forceUnrectified = true; },
       "Quorvex ERROR: " + combination + "\n", {}},
      {"combination before the key-frame count",
       [](Configuration &c) {
         // Both settings are invalid at once. The message about the combination must win, which
         // fixes the order of the two checks made before the first node.
         c.forceUnrectified = true;
         c.keyframeCandidateEveryNthFrame = 0;
       },
       "Quorvex ERROR: " + combination + "\n", {}},
      {"key-frame count", [](Configuration &c) { c.keyframeCandidateEveryNthFrame = 0; },
       "Quorvex ERROR: keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.\n", {}},
      {"unknown resolution", [](Configuration &c) { c.inputResolution = "999p"; },
       "Quorvex ERROR: inputResolution 999p is not a mono camera resolution: " + monoTakes + " (" +
           colorTakes + ")\n",
       stereoNodes},
      {"resolution names compare exactly", [](Configuration &c) { c.inputResolution = "400P"; },
       "Quorvex ERROR: inputResolution 400P is not a mono camera resolution: " + monoTakes + " (" +
           colorTakes + ")\n",
       stereoNodes},
      {"colour stereo cameras at 400p", [](Configuration &c) { c.useColorStereoCameras = true; },
       "Quorvex ERROR: inputResolution 400p is not a colour camera resolution: " + colorTakes +
           " (" + monoTakes + ")\n",
       stereoNodes},
      {"colour with depth needs the feature tracker",
       [](Configuration &c) {
         // Colour together with stereo depth depends on the tracker. This is noticed only after
         // the stereo node was added, unlike the unsupported combinations above, which leave no
         // nodes.
         c.useColor = true;
         c.useFeatureTracker = false;
       },
       "Quorvex ERROR: RGBD is currently not supported without feature tracker\n", stereoNodes},
      {"colour in stereo needs depth",
       [](Configuration &c) {
         // Encoded video builds no depth, so colour is refused before a stereo node is made and
         // only the IMU nodes remain.
         c.useColor = true;
         c.useEncodedVideo = true;
       },
       "Quorvex ERROR: useColor requires useDepth or !useStereo\n", imuNodes},
      {"no preview size for the tracking height",
       [](Configuration &c) {
         // At 720p the colour stereo pair is tracked at its full height of 720, for which the
         // socket-A camera has no preview size. A warning naming the height is printed ahead of
         // the error.
         c.useColor = true;
         c.useColorStereoCameras = true;
         c.inputResolution = "720p";
       },
       "Quorvex WARN: unsuitable mono height 720\n"
       "Quorvex ERROR: cannot find suitable color resolution\n",
       stereoNodes},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Configuration configuration;
    c.change(configuration);
    const py::object daiPipeline = newDaiPipeline();
    testing::internal::CaptureStderr();
    // Construction happens inside the lambda, so the exception is turned into text while
    // daiPipeline lives on outside and can still be inspected.
    const std::string error = errorOf([&] { Pipeline made(daiPipeline, configuration); });
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, c.stderrText);
    // A warning may come first, so the error line is searched for and not assumed to start at 0.
    const size_t errorLine = printed.find("Quorvex ERROR: ");
    ASSERT_NE(errorLine, std::string::npos);
    // The exception carries the printed text without "ERROR: " and the newline. The prefix
    // "Quorvex ERROR: " is 15 characters long and the newline adds one, hence 16: for "Quorvex
    // ERROR: X\n" of 17 characters the length is 17 - 0 - 16 = 1, which gives "Quorvex X".
    EXPECT_EQ(error, "Quorvex " + printed.substr(errorLine + 15, printed.size() - errorLine - 16));
    EXPECT_EQ(nodeClasses(daiPipeline), c.nodes);
  }

  // Without cameras the resolution is never looked at.
  Configuration noCameras;
  noCameras.disableCameras = true;
  noCameras.inputResolution = "999p";
  const py::object daiPipeline = newDaiPipeline();
  EXPECT_NO_THROW(Pipeline made(daiPipeline, noCameras));
  EXPECT_EQ(nodeClasses(daiPipeline), imuNodes);

  // Errors of the depthai package pass through.
  const py::object failing = py::module_::import("types").attr("SimpleNamespace")(
      py::arg("createIMU") = py::eval("lambda: 1 / 0"));
  // The object offers nothing but createIMU, so construction must reach that call before it needs
  // any other attribute; otherwise an AttributeError would appear in place of the division error.
  const std::string error = errorOf([&] { Pipeline made{failing}; });
  EXPECT_NE(error.find("ZeroDivisionError"), std::string::npos) << error;
  // What is no depthai pipeline is refused by name.
  EXPECT_EQ(errorOf([] { Pipeline made{py::none()}; }),
            "Quorvex error: quorvex.depthai.Pipeline(): the first argument must be a "
            "depthai.Pipeline (the device graph the VIO's nodes are added to), not NoneType None");
}

TEST(DaiPipeline, ColourResolutions) {
  struct Case {
    std::function<void(Configuration &)> change;
    const char *sensor;
    int width, height;
  };
  // The colour stereo pair: sensor and video size.
  const std::vector<Case> pairs = {
      {[](Configuration &c) { c.inputResolution = "1200p"; }, "THE_1200_P", 1280, 800},
      {[](Configuration &c) { c.inputResolution = "720p"; }, "THE_720_P", 1280, 720},
      {[](Configuration &c) {
         // Without stereo the full 1920x1200 image is kept, whereas the stereo row with the same
         // sensor is brought down to 1280x800.
         c.inputResolution = "1200p";
         c.useStereo = false;
         c.useFeatureTracker = false;
       },
       "THE_1200_P", 1920, 1200},
  };
  for (const Case &c : pairs) {
    Configuration configuration;
    // Set before the row's change is applied; the default 400p would be refused for these cameras,
    // so each row also sets a resolution.
    configuration.useColorStereoCameras = true;
    c.change(configuration);
    const Pipeline p(newDaiPipeline(), configuration);
    EXPECT_TRUE(calledOnceWith(
        p.colorPrimary.node, "setResolution",
        py::make_tuple(value(std::string("ColorCameraProperties.SensorResolution.") + c.sensor))));
    EXPECT_TRUE(calledOnceWith(p.colorPrimary.node, "setVideoSize",
                               py::make_tuple(c.width, c.height)));
  }
  // The socket-A camera: a 1080p sensor and a preview for the tracking height.
  const std::vector<Case> previews = {
      {[](Configuration &c) { c.inputResolution = "1200p"; }, "THE_1080_P", 1920, 1200},
      {[](Configuration &c) { c.inputResolution = "800p"; }, "THE_1080_P", 1280, 720},
      {[](Configuration &) {}, "THE_1080_P", 640, 360},
  };
  // The sensor mode is the same in every row; only the preview follows the mono cameras'
  // resolution. A height of 400 gives 640x360, 800 gives 1280x720 and 1200 gives 1920x1200.
  for (const Case &c : previews) {
    Configuration configuration;
    configuration.useColor = true;
    c.change(configuration);
    const Pipeline p(newDaiPipeline(), configuration);
    EXPECT_TRUE(calledOnceWith(p.color.node, "setBoardSocket",
                               py::make_tuple(value("CameraBoardSocket.CAM_A"))));
    EXPECT_TRUE(calledOnceWith(
        p.color.node, "setResolution",
        py::make_tuple(value(std::string("ColorCameraProperties.SensorResolution.") + c.sensor))));
    EXPECT_TRUE(calledOnceWith(p.color.node, "setColorOrder",
                               py::make_tuple(value("ColorCameraProperties.ColorOrder.RGB"))));
    EXPECT_TRUE(calledOnceWith(p.color.node, "setPreviewSize", py::make_tuple(c.width, c.height)));
  }
}

// Both a mapper callback and an AprilTag file need SLAM, so either one overrides useSlam = false.
// The override must reach the stored configuration, the graph and the YAML text alike.
TEST(DaiPipeline, CallbackOrAprilTagsSwitchSlamOn) {
  Configuration noSlam;
  noSlam.useSlam = false;
  // Copied after useSlam was switched off, so the tag file is the only difference between the two
  // configurations.
  Configuration tags = noSlam;
  tags.aprilTagPath = "tags.json";
  const std::vector<Pipeline> pipelines = {
      Pipeline(newDaiPipeline(), noSlam, [](std::shared_ptr<const quorvex::mapping::MapperOutput>) {}),
      Pipeline(newDaiPipeline(), tags)};
  for (const Pipeline &p : pipelines) {
    EXPECT_TRUE(p.configuration.useSlam);
    EXPECT_TRUE(p.primaryScript.present && p.secondaryScript.present);
    EXPECT_NE(p.quorvexConfigurationYAML.find("useSlam: True\n"), std::string::npos);
  }
  // The counter-check: with neither a callback nor tags the setting is respected and no key-frame
  // script is built.
  EXPECT_FALSE(Pipeline(newDaiPipeline(), noSlam).primaryScript.present);
}

TEST(DaiPipeline, EncodedVideoBuildsNothingElse) {
  Configuration configuration;
  configuration.useEncodedVideo = true;
  // Automatic exposure would normally add a control input; it is requested here to show that
  // encoded video leaves it out.
  configuration.useVioAutoExposure = true;
  const py::object daiPipeline = newDaiPipeline();
  const Pipeline p(daiPipeline, configuration);
  EXPECT_FALSE(p.xinControl.present || p.primaryScript.present || p.featureTracker.present);
  EXPECT_TRUE(isLinked(daiPipeline, *p.monoLeft.out, *p.encoderLeft.input));
  EXPECT_TRUE(isLinked(daiPipeline, *p.encoderLeft.bitstream, *p.xoutLeft.input));
  EXPECT_TRUE(isLinked(daiPipeline, *p.monoRight.out, *p.encoderRight.input));
  EXPECT_TRUE(isLinked(daiPipeline, *p.encoderRight.bitstream, *p.xoutRight.input));
  // The left camera is primary in stereo, so the encoded left stream goes out through the primary
  // output.
  EXPECT_TRUE(p.xoutLeft.node.is(p.xoutPrimary.node));
  EXPECT_TRUE(calledOnceWith(
      p.encoderLeft.node, "setDefaultProfilePreset",
      py::make_tuple(30.0, value("VideoEncoderProperties.Profile.H264_MAIN"))));
}

TEST(DaiPipeline, UnrectifiedImagesComeStraightFromTheCameras) {
  Configuration configuration;
  configuration.forceUnrectified = true;
  configuration.useFeatureTracker = false;
  const py::object daiPipeline = newDaiPipeline();
  const Pipeline p(daiPipeline, configuration);
  // The cameras feed the two streams directly, with no stereo node in between.
  EXPECT_TRUE(isLinked(daiPipeline, *p.monoLeft.out, *p.xoutPrimary.input));
  EXPECT_TRUE(isLinked(daiPipeline, *p.monoRight.out, *p.xoutSecondary.input));

  // Rectification only: the stereo node's rectified outputs feed the streams.
  Configuration rectifying;
  rectifying.useFeatureTracker = false;
  const py::object other = newDaiPipeline();
  const Pipeline q(other, rectifying);
  EXPECT_TRUE(isLinked(other, *q.stereo.rectifiedLeft, *q.xoutPrimary.input));
  EXPECT_TRUE(isLinked(other, *q.stereo.rectifiedRight, *q.xoutSecondary.input));
  // This setting is made on the stereo node's initialConfig object, which records its own calls
  // apart from those of the node.
  EXPECT_TRUE(calledOnceWith(q.stereo.initialConfig, "setConfidenceThreshold", py::make_tuple(200)));
}

// Two graphs are built, one with the flags and one without, and compared by node classes and
// stream names. The socket check covers a setting that such a comparison would not show.
TEST(DaiPipeline, RaeFlagsLeaveTheGraphAlone) {
  Configuration rae;
  rae.internalParameters = {{"isRae", "true"}, {"useRaeBackCameras", "true"}};
  const py::object plain = newDaiPipeline();
  const py::object raeGraph = newDaiPipeline();
  const Pipeline a(plain);
  const Pipeline b(raeGraph, rae);
  EXPECT_EQ(nodeClasses(raeGraph), nodeClasses(plain));
  EXPECT_EQ(outputStreams(raeGraph), outputStreams(plain));
  EXPECT_TRUE(calledOnceWith(b.monoLeft.node, "setBoardSocket",
                             py::make_tuple(value("CameraBoardSocket.CAM_B"))));
}

TEST(DaiPipeline, FrameDropScript) {
  const std::string script = quorvex::daiPlugin::frameDropScript(6);
  EXPECT_EQ(script,
            "counter = 0\n"
            "while True:\n"
            "    frame = node.io['in'].get()\n"
            "    if counter % 6 == 0: node.io['out'].send(frame)\n"
            "    counter = counter + 1\n");
  const py::module_ depthai = standinDepthai();
  py::list frames;
  // Twelve numbered frames cover two full periods. The counter starts at 0, so frame 0 is passed
  // at once, frame 6 is the next multiple and 1 to 5 and 7 to 11 are dropped.
  for (int i = 0; i < 12; ++i) frames.append(i);
  const py::list sent = depthai.attr("runScript")(script, frames);
  EXPECT_EQ(sent.cast<std::vector<int>>(), (std::vector<int>{0, 6}));
}

TEST(DaiPipeline, ResolutionTables) {
  using quorvex::daiPlugin::colorInputResolution;
  using quorvex::daiPlugin::monoInputResolution;
  using quorvex::daiPlugin::trackingInputSize;
  EXPECT_EQ(monoInputResolution("400p").width, 640);
  EXPECT_EQ(monoInputResolution("1200p").height, 1200);
  EXPECT_STREQ(colorInputResolution("4K").depthaiValue,
               "ColorCameraProperties.SensorResolution.THE_4_K");
  EXPECT_EQ(colorInputResolution("1080p").width, 1920);
  // The two refusals below also print their message; capturing keeps that out of the test output,
  // and the text is thrown away because only the exception is compared.
  testing::internal::CaptureStderr();
  // 720p is valid for colour cameras only and 400p for mono cameras only, so each table has to
  // refuse a name that the other one knows.
  EXPECT_EQ(errorOf([] { monoInputResolution("720p"); }),
            "Quorvex inputResolution 720p is not a mono camera resolution: the mono cameras take "
            "400p, 800p or 1200p (the colour stereo cameras (useColorStereoCameras) take 720p, "
            "800p, 1080p, 1200p or 4K)");
  EXPECT_EQ(errorOf([] { colorInputResolution("400p"); }),
            "Quorvex inputResolution 400p is not a colour camera resolution: the colour stereo "
            "cameras (useColorStereoCameras) take 720p, 800p, 1080p, 1200p or 4K (the mono "
            "cameras take 400p, 800p or 1200p)");
  testing::internal::GetCapturedStderr();
  Configuration c;
  c.useColorStereoCameras = true;
  c.inputResolution = "4K";
  // The three steps reuse one configuration, so their order matters. A 4K stereo pair is tracked
  // at a width of 1280, switching stereo off keeps the full 3840, and forcing rectification brings
  // back the reduced size with a height of 800.
  EXPECT_EQ(trackingInputSize(c).width, 1280);
  c.useStereo = false;
  EXPECT_EQ(trackingInputSize(c).width, 3840);
  c.forceRectified = true;
  EXPECT_EQ(trackingInputSize(c).height, 800);
}
}  // namespace
}  // namespace device_pipeline_test
