/*
 * Checks how a Vio::Builder turns its settings into an engine, and what it refuses first. The
 * VioBuilder fixture installs a control factory that makes FakeControl objects, so the builds here
 * start no real odometry, and `log_` tells how many controls were made and with which parameters.
 * Many tests share one pattern: build with a table row's settings, compare the error text, then
 * check that `log_.created` is 0 and that the recording folder was not made. The rest follow an
 * engine that was built: its scales, callbacks, recording files, teardown and the claims it holds
 * on its output files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/builder_data.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/output_processor.hpp"
#include "api/visualization_helper.hpp"
#include "odometry/control.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "support/null_control.hpp"
#include "tracker/tracking/debug_api.hpp"
#include "util/bitmap.hpp"
#include "util/file_plan.hpp"
#include "util/logging.hpp"
#include "util/save_failure.hpp"

#include "support/file_size_limit.hpp"
#include "support/test_support.hpp"

namespace vio_builder_test {
namespace {

using nlohmann::json;
using quorvex_test::errorOf;
namespace fs = std::filesystem;

// A width of 0 or less leaves out both image size keys, which is how the tests get a calibration
// without dimensions. Otherwise the height follows as 3/4 of the width, so 640 gives 480 and 1280
// gives 960. Focal length and principal point do not change with the width.
json cameraJson(int width) {
  json c = {{"imuToCamera", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
            {"model", "pinhole"},
            {"focalLengthX", 400},
            {"focalLengthY", 400},
            {"principalPointX", 320},
            {"principalPointY", 240}};
  if (width > 0) {
    c["imageWidth"] = width;
    c["imageHeight"] = width * 3 / 4;
  }
  return c;
}

// Makes one camera per width. The text is the same for equal widths on each call, which lets tests
// compare a recorded calibration.json with a fresh call.
std::string calibrationText(const std::vector<int> &widths = {640}) {
  // An explicit array, so that an empty list of widths would still print as [] and not as null.
  json cameras = json::array();
  for (int w : widths) cameras.push_back(cameraJson(w));
  return json{{"cameras", cameras}}.dump();
}

// A missing file reads as an empty string, the same as an empty file; tests that care about the
// difference ask the file system.
std::string readFile(const fs::path &path) {
  std::ifstream stream(path);
  std::stringstream text;
  text << stream.rdbuf();
  return text.str();
}

// A VIO control object that only records what reaches it. Its destructor can
// deliver one last output, as a real one may while it stops.
class FakeControl : public quorvex_test::NullControl {
 public:
  // Kept by the fixture and not by the control, so that a test can still read it after the engine
  // has destroyed its control.
  struct Log {
    int created = 0;
    std::string refusal;  // non-empty: the engine refuses to be made
    int debugConnections = 0;
    odometry::Parameters parameters;
    bool lastOutputOnDestruction = false;
  };

  // Neither argument is owned: the log must outlive this object, and so must the output processor,
  // because the destructor may use it.
  FakeControl(Log &log, api::OutputProcessor *processor) : log_(log), processor_(processor) {}
  ~FakeControl() override {
    // Uses the processor while the control is going away. This works only if the engine destroys
    // its control before its output processor, the order TeardownDeliversTheControlsLastOutput
    // relies on.
    if (log_.lastOutputOnDestruction) {
      auto output = std::make_shared<api::InternalAPI::Output>();
      output->tag = 99;
      processor_->pushVioOutput(std::move(output));
    }
  }

  void connectDebugAPI(odometry::DebugAPI &) override { ++log_.debugConnections; }
  std::string statusString() const override { return "fake"; }

 private:
  Log &log_;
  api::OutputProcessor *processor_;
};

// Installs the fake control factory for the life of the fixture.
class VioBuilder : public testing::Test {
 protected:
  void SetUp() override {
    // The factory is a setting shared by all engines, so the previous one is kept and put back in
    // TearDown. The lambda holds `this` and must not stay installed after the fixture is gone.
    previous_ = api::InternalAPIImplementation::setControlFactory(
        [this](const odometry::Parameters &parameters,
               const std::function<void(const odometry::Output &)> &, api::OutputProcessor *p) {
          // Thrown before the count goes up, so a refused engine leaves `created` unchanged. The
          // text is passed as an argument to "%s" because a percent sign in it would otherwise be
          // read as a format.
          if (!log_.refusal.empty()) util::throwError("%s", log_.refusal.c_str());
          ++log_.created;
          // Each build overwrites this, so after several builds it holds the parameters of the
          // latest one.
          log_.parameters = parameters;
          return std::make_unique<FakeControl>(log_, p);
        });
  }
  void TearDown() override { api::InternalAPIImplementation::setControlFactory(previous_); }

  // Reaches the internal interface behind the public pointer. The reference is good for as long as
  // the Vio lives.
  static api::InternalAPIImplementation &impl(const std::unique_ptr<quorvex::Vio> &vio) {
    auto *result = dynamic_cast<api::InternalAPIImplementation *>(vio.get());
    EXPECT_NE(result, nullptr);
    return *result;
  }

  FakeControl::Log log_;
  api::InternalAPIImplementation::ControlFactory previous_;
};

// A front end that does no tracking and reports its own life. Both counters belong to the test, so
// they can be read after the builder or the engine has destroyed this object.
class CountingFrontend : public quorvex::Frontend {
 public:
  CountingFrontend(int &configured, bool &destroyed)
      : configured_(configured), destroyed_(destroyed) {}
  ~CountingFrontend() override { destroyed_ = true; }
  void configure(const std::string &) override { ++configured_; }
  void detect(int, int, const std::uint8_t *, std::vector<quorvex::PixelCoordinates> &) override {}
  void track(int, int, const std::uint8_t *, const std::uint8_t *,
             const std::vector<quorvex::PixelCoordinates> &,
             std::vector<quorvex::PixelCoordinates> &, std::vector<bool> &, bool) override {}

 private:
  int &configured_;
  bool &destroyed_;
};

TEST_F(VioBuilder, ErrorsInOrder) {
  const std::string calibration = calibrationText();
  struct Case {
    std::string name;
    // Makes the builder inside the error check, so that an error raised by a setter would be
    // caught like one raised by build().
    std::function<quorvex::Vio::Builder()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"both configurations",
       [&] {
         // The calibration is valid, so the clash of the two configurations is the one thing
         // wrong.
         return quorvex::Vio::builder()
             .setConfigurationYAML("maxTracks: 50\n")
             .setConfigurationJSON("{}")
             .setCalibrationJSON(calibration);
       },
       "Quorvex error: must have either calibration YAML or JSON"},
      {"no calibration, no configuration", [] { return quorvex::Vio::builder(); },
       "Quorvex error: no calibration JSON data"},
      {"no cameras",
       [] { return quorvex::Vio::builder().setCalibrationJSON(R"({"cameras": []})"); },
       "Quorvex error: No cameras defined in calibration file. The `cameras` list of the "
       "calibration text is missing or empty."},
      {"scaled without image width",
       [] {
         // A width of 0 leaves the image size out of the camera, and without it the scale from 640
         // cannot be computed.
         return quorvex::Vio::builder().setCalibrationJSONScaled(calibrationText({0}), 640, 480);
       },
       "Quorvex error: setCalibrationJSONScaled() requires image dimensions to be specified in "
       "the calibration JSON.\n  In all camera objects, use syntax like: \"imageHeight\": 1080, "
       "\"imageWidth\": 1920"},
      {"map to load without fixedMap",
       [&] {
         // The map file does not exist either, yet the missing fixedMap is what gets reported:
         // settings that do not fit together are found before files are looked for.
         return quorvex::Vio::builder()
             .setConfigurationYAML("useSlam: true\nmapLoadPath: /no/such/map.bin\n")
             .setCalibrationJSON(calibration);
       },
       "Quorvex error: mapLoadPath needs fixedMap: true: a loaded map is only localised in, never "
       "extended; add fixedMap: true"},
      // Settings that cannot work together, refused before anything runs
      // (the whole list is in the parameters' tests).
      {"factor-graph back end with a map to load",
       [&] {
         return quorvex::Vio::builder()
             .setConfigurationYAML(
                 "parameterSets: [graph-slam]\nfixedMap: true\n"
                 "mapLoadPath: /no/such/map.bin\n")
             .setCalibrationJSON(calibration);
       },
       "Quorvex error: mapLoadPath with the factor-graph back end (useFactorGraphBackEnd, which "
       "parameterSets: [graph-slam] sets): it cannot load a map; localise in a saved map with "
       "the EKF back end instead (useSlam, fixedMap and mapLoadPath, without graph-slam)"},
      {"mesh file without the reconstruction",
       [&] {
         return quorvex::Vio::builder()
             .setConfigurationYAML("useSlam: true\nmeshSavePath: /no/such/room.obj\n")
             .setCalibrationJSON(calibration);
       },
       "Quorvex error: meshSavePath without reconstructionEnabled: no mesh is made; add "
       "parameterSets: [mesh-reconstruction] (a mesh needs useSlam, pooledFrameInput, "
       "undistortImages (a rectified stereo pair) and parameterSets: [mesh-reconstruction])"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] { c.make().build(); }), c.error);
  }
  // A YAML syntax error is reported before the two-configurations error.
  const std::string yamlError = errorOf([&] {
    // The bracket is never closed. The exact parser text is left open; the checks below ask that
    // there is an error and that it is not the one about two configurations.
    quorvex::Vio::builder()
        .setConfigurationYAML("maxTracks: [1, 2\n")
        .setConfigurationJSON("{}")
        .setCalibrationJSON(calibration)
        .build();
  });
  EXPECT_NE(yamlError, "");
  EXPECT_EQ(yamlError.find("must have either"), std::string::npos) << yamlError;
  // Covers the whole table and the syntax error: none of these builds got as far as making a
  // control.
  EXPECT_EQ(log_.created, 0);
  // A default-made builder has no settings: every operation says so, and how
  // to make one.
  const std::string noSettings =
      ": this Vio::Builder has no settings (it was made by Vio::Builder()); make builders with "
      "quorvex::Vio::builder().";
  quorvex::Vio::Builder empty;
  EXPECT_EQ(errorOf([&] { empty.setCalibrationJSON(calibration); }),
            "Quorvex error: Vio::Builder::setCalibrationJSON" + noSettings);
  EXPECT_EQ(errorOf([&] { empty.build(); }), "Quorvex error: Vio::Builder::build" + noSettings);
  // An image size that is none is refused where it is given.
  for (const auto &size :
       {std::make_pair(0, 480), std::make_pair(-752, 480), std::make_pair(752, 0)}) {
    SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
    quorvex::Vio::Builder builder = quorvex::Vio::builder();
    // The setter itself must raise this, not a later build(). Zero and negative values are both
    // covered, in the width and in the height.
    EXPECT_EQ(
        errorOf([&] { builder.setCalibrationJSONScaled(calibration, size.first, size.second); }),
        "Quorvex error: Vio::Builder::setCalibrationJSONScaled: the image size " +
            std::to_string(size.first) + "x" + std::to_string(size.second) +
            " is no image size; give the width and height of the images, 1 or more.");
    // The refused call must not have stored the calibration, so the builder stays as it was before
    // the call.
    EXPECT_EQ(api::builderData(builder).calibrationJson, "");
  }
}

TEST_F(VioBuilder, FrontendRules) {
  int configured = 0;
  bool destroyed = false;
  // Configuration as JSON together with a front end is the combination that is refused.
  auto builder = quorvex::Vio::builder()
                     .setConfigurationJSON("{}")
                     .setCalibrationJSON(calibrationText())
                     .setFrontend(std::make_unique<CountingFrontend>(configured, destroyed));
  EXPECT_EQ(errorOf([&] { builder.build(); }), "Quorvex error: must use YAML config with frontend");
  // The failed build has already taken the front end out of the builder and destroyed it. A caller
  // who wants to try again has to hand in a new one.
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(api::builderData(builder).frontend, nullptr);

  // With YAML the front end is configured once; a second build runs without it.
  configured = 0;
  destroyed = false;
  const std::string folder = quorvex_test::makeTempDir("vio-builder");
  // This is the second builder of the test; `first` and `again` below are the two engines made
  // from it.
  auto second = quorvex::Vio::builder()
                    .setConfigurationYAML("maxTracks: 50\n")
                    .setCalibrationJSON(calibrationText())
                    .setRecordingFolder(folder)
                    .setFrontend(std::make_unique<CountingFrontend>(configured, destroyed));
  auto first = second.build();
  EXPECT_EQ(configured, 1);
  EXPECT_FALSE(destroyed);
  // The engine owns the front end, so it goes with the engine and not with the builder, which is
  // still alive.
  first.reset();
  EXPECT_TRUE(destroyed);
  // The first run's recording is cleared: a folder holds one recording.
  fs::remove(fs::path(folder) / "vio_config.yaml");
  fs::remove(fs::path(folder) / "calibration.json");
  fs::remove(fs::path(folder) / "data.jsonl");
  auto again = second.build();
  // Still 1 from the first engine: the front end moved into that engine, so this build has none to
  // configure.
  EXPECT_EQ(configured, 1);
  // The recorder adds a newline to the text it is given. The YAML already ends in one, hence two.
  EXPECT_EQ(readFile(fs::path(folder) / "vio_config.yaml"), "maxTracks: 50\n\n");
  // One control for each of the two successful builds; the refused one at the top made none.
  EXPECT_EQ(log_.created, 2);
}

// The replay hands its own filled parameter store: no configuration text is
// parsed, and both texts still go into the recording header.
TEST_F(VioBuilder, ParameterStoreFromTheReplay) {
  const std::string folder = quorvex_test::makeTempDir("vio-builder");
  // The YAML would fail to parse, and having both texts is an error of its own in ErrorsInOrder.
  // The build succeeds because a parameter store that is already filled replaces both.
  auto builder = quorvex::Vio::builder()
                     .setConfigurationYAML("not: [valid\n")
                     .setConfigurationJSON("{\"maxTracks\": 7}")
                     .setCalibrationJSON(calibrationText({640, 640}))
                     .setRecordingFolder(folder);
  api::BuilderData &data = api::builderData(builder);
  data.parameterStore = std::make_shared<CommandLineParameters>();
  // 33 differs from the 7 in the JSON text, so the check below shows which source was used.
  data.parameterStore->parameters.tracker.maxTracks = 33;
  // Non-positive entries mean "not given". Camera 0 has no target width and takes its scale of
  // 0.5; camera 1 has no scale and gets 320 / 640 = 0.5 from its target width.
  data.cameraScales = {0.5, -1.0};
  data.targetWidths = {0, 320};
  auto vio = builder.build();
  EXPECT_EQ(log_.parameters.tracker.maxTracks, 33);
  EXPECT_EQ(impl(vio).debugParameters().cameraScales, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(readFile(fs::path(folder) / "vio_config.yaml"), "not: [valid\n\n");
  // This text had no newline at its end, so the recorder's own is the only one.
  EXPECT_EQ(readFile(fs::path(folder) / "configuration.json"), "{\"maxTracks\": 7}\n");
  // The front-end rule still applies.
  int configured = 0;
  bool destroyed = false;
  // Emptying the YAML leaves JSON alone, which a front end does not allow. `vio` is still
  // recording into the same folder, so the expected error also shows that this rule is checked
  // before the folder.
  builder.setConfigurationYAML("").setFrontend(
      std::make_unique<CountingFrontend>(configured, destroyed));
  EXPECT_EQ(errorOf([&] { builder.build(); }), "Quorvex error: must use YAML config with frontend");
}

TEST(VioBuilderScales, PerCameraScaleRules) {
  api::CameraCalibrationList cameras(3);
  // The first camera sets the global scale: a scaled width of 640 gives 640 / 1280 = 0.5 for the
  // others too, even for one that is 640 wide already.
  cameras[0].imageWidth = 1280;
  cameras[1].imageWidth = 640;
  // A width of -1 stands for unknown, so a target width cannot be turned into a scale for this
  // camera.
  cameras[2].imageWidth = -1;
  struct Case {
    std::string name;
    int scaledWidth;
    std::vector<double> scales;
    std::vector<int32_t> widths;
    std::vector<double> expected;
  };
  // For each camera the order is: target width over image width when both are known, else its own
  // scale entry, else the global scale, else 1. In "own target width" the results are 640 / 1280,
  // 320 / 640 and, since the third width is unknown, the global 0.5 in place of anything based on
  // 100. In "width over scale entry" the first is 320 / 1280 = 0.25.
  const std::vector<Case> cases = {
      {"nothing given", -1, {}, {}, {1.0, 1.0, 1.0}},
      {"global scale from the first camera", 640, {}, {}, {0.5, 0.5, 0.5}},
      {"own target width", 640, {}, {640, 320, 100}, {0.5, 0.5, 0.5}},
      {"equal width keeps 1", -1, {}, {1280, 640, 300}, {1.0, 1.0, 1.0}},
      {"scale entries, then global", 640, {0.25, -1.0, 2.0}, {}, {0.25, 0.5, 2.0}},
      {"width over scale entry", -1, {0.25, 0.25, 0.25}, {320, 0, 0}, {0.25, 0.25, 0.25}},
      {"fallback to 1 without global", -1, {-1, -1, -1}, {0, 0, 0}, {1.0, 1.0, 1.0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    api::BuilderData data;
    data.scaledImageWidth = c.scaledWidth;
    data.cameraScales = c.scales;
    data.targetWidths = c.widths;
    // Exact comparison of doubles is fine here, as the expected quotients are powers of two.
    EXPECT_EQ(api::cameraScalesOf(data, cameras), c.expected);
  }
}

TEST_F(VioBuilder, ScaledCalibrationReachesTheRun) {
  // The scale comes from the width of the first camera, 640 / 1280 = 0.5, and is used for the
  // second camera as well. The height of 123 does not fit the 4:3 images and has no influence on
  // the result.
  auto vio = quorvex::Vio::builder()
                 .setCalibrationJSONScaled(calibrationText({1280, 640}), 640, 123)
                 .build();
  EXPECT_EQ(impl(vio).debugParameters().cameraScales, (std::vector<double>{0.5, 0.5}));
  // Set although no recording folder was given.
  EXPECT_TRUE(impl(vio).debugParameters().recordInputs);
}

TEST_F(VioBuilder, MapperCallbackForcesMapping) {
  const std::string folder = quorvex_test::makeTempDir("vio-builder");
  // Both settings are the opposite of what a mapper callback needs, so the checks below can tell
  // an override from a default.
  const std::string yaml = "useSlam: false\nrestartOnLostTracking: true\n";
  testing::internal::CaptureStderr();
  auto vio = quorvex::Vio::builder()
                 .setConfigurationYAML(yaml)
                 .setCalibrationJSON(calibrationText())
                 .setRecordingFolder(folder)
                 .setMapperCallback([](std::shared_ptr<const quorvex::mapping::MapperOutput>) {})
                 .build();
  // The caller's own `useSlam: false` is overridden, and said so.
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("The configuration sets `useSlam: false`, but a mapper callback "
                                 "is given: the callback needs SLAM and switches it on (the "
                                 "callback wins)."));
  ASSERT_EQ(log_.created, 1);
  EXPECT_TRUE(log_.parameters.slam.useSlam);
  EXPECT_TRUE(log_.parameters.slam.produceMapperOutputs);
  // The callback also turns this off, although the configuration asks for it.
  EXPECT_FALSE(log_.parameters.odometry.restartOnLostTracking);
  EXPECT_TRUE(impl(vio).outputProcessor().hasMapperCallback());
  // A mapper callback makes the engine keep colour copies of the frames; the build without one,
  // further down, does not.
  EXPECT_TRUE(impl(vio).keepsColorCopies());
  // The header files keep the caller's texts.
  EXPECT_EQ(readFile(fs::path(folder) / "vio_config.yaml"), yaml + "\n");
  EXPECT_EQ(readFile(fs::path(folder) / "calibration.json"), calibrationText() + "\n");
  EXPECT_FALSE(fs::exists(fs::path(folder) / "configuration.json"));

  // Without the callback the configuration stands.
  auto plain = quorvex::Vio::builder()
                   .setConfigurationYAML(yaml)
                   .setCalibrationJSON(calibrationText())
                   .build();
  EXPECT_FALSE(log_.parameters.slam.useSlam);
  EXPECT_TRUE(log_.parameters.odometry.restartOnLostTracking);
  EXPECT_FALSE(impl(plain).keepsColorCopies());

  // The settings are judged as the run will have them: the callback's SLAM
  // makes the mesh that a configuration without useSlam would never make.
  const std::string mesh =
      "pooledFrameInput: true\nundistortImages: true\nparameterSets: [mesh-reconstruction]\n"
      "meshSavePath: " +
      folder + "/room.obj\n";
  // The mesh settings are complete but for useSlam, so this error disappears once the callback
  // below switches SLAM on.
  EXPECT_THAT(errorOf([&] {
                quorvex::Vio::builder()
                    .setConfigurationYAML(mesh)
                    .setCalibrationJSON(calibrationText())
                    .build();
              }),
              testing::StartsWith("Quorvex error: meshSavePath without useSlam"));
  EXPECT_EQ(errorOf([&] {
              quorvex::Vio::builder()
                  .setConfigurationYAML(mesh)
                  .setCalibrationJSON(calibrationText())
                  .setMapperCallback([](std::shared_ptr<const quorvex::mapping::MapperOutput>) {})
                  .build();
            }),
            "");
}

// A recording folder holds one recording: one that holds a recording already,
// also one this builder made, or that another engine records into now, is
// refused before anything is made or written; an empty or new one is taken.
TEST_F(VioBuilder, ARecordingFolderHoldsOneRecording) {
  const std::string dir = quorvex_test::makeTempDir("vio-builder-recording");
  const std::string earlier = dir + "/earlier";
  fs::create_directories(earlier);
  const std::string recorded = "{\"time\": 1}\n";
  std::ofstream(earlier + "/data.jsonl") << recorded;
  std::ofstream(earlier + "/calibration.json") << "{}";
  // Recording only, so these builds need no control and the folder checks are the whole subject.
  const auto builder = [](const std::string &folder) {
    return quorvex::Vio::builder()
        .setCalibrationJSON(calibrationText())
        .setRecordingFolder(folder)
        .setRecordingOnly(true);
  };
  // The folder appears twice in the message, as the setting's value and as part of the path of the
  // file that was found.
  const auto refusal = [](const std::string &folder) {
    return "Quorvex error: setRecordingFolder " + folder + " already holds a recording (" + folder +
           "/data.jsonl), which recording into it would overwrite: choose an empty or " +
           "new folder.";
  };

  EXPECT_EQ(errorOf([&] { builder(earlier).build(); }), refusal(earlier));
  // A refusal must leave the earlier files byte for byte as they were, header file included.
  EXPECT_EQ(readFile(earlier + "/data.jsonl"), recorded);
  EXPECT_EQ(readFile(earlier + "/calibration.json"), "{}");

  // Built twice: the second run would overwrite the first one's recording.
  quorvex::Vio::Builder twice = builder(dir + "/twice");
  // The engine is a temporary and is destroyed at the end of this statement, so the recording is
  // complete when it is read on the next line.
  twice.build()->addAcc(1.0, {0, 0, 9.8});
  const std::string first = readFile(dir + "/twice/data.jsonl");
  EXPECT_EQ(errorOf([&] { twice.build(); }), refusal(dir + "/twice"));
  EXPECT_EQ(readFile(dir + "/twice/data.jsonl"), first);

  // Two engines at once, also under another name of the folder.
  fs::create_directories(dir + "/live");
  // A symbolic link gives the same folder a second path, so comparing the path texts would not be
  // enough to notice the clash.
  fs::create_directory_symlink(dir + "/live", dir + "/alias");
  {
    auto live = builder(dir + "/live").build();
    // Takes away the file that the "already holds a recording" check looks for. The refusal that
    // follows can then come only from knowing that another engine is using the folder.
    std::remove((dir + "/live/data.jsonl").c_str());
    EXPECT_EQ(errorOf([&] { builder(dir + "/alias").build(); }),
              "Quorvex error: setRecordingFolder " + dir +
                  "/alias is being recorded into by another engine of this process; record each "
                  "run into a folder of its own: choose an empty or new folder.");
  }

  // Without its data.jsonl the earlier recording's header files are still
  // there: recording would overwrite them.
  EXPECT_EQ(errorOf([&] { builder(dir + "/live").build(); }),
            "Quorvex error: setRecordingFolder " + dir +
                "/live already holds the header file calibration.json (" + dir +
                "/live/calibration.json), which recording into it would overwrite: choose an "
                "empty or new folder.");

  // Empty folders, other files and a new folder are taken.
  fs::create_directories(dir + "/other");
  std::ofstream(dir + "/other/notes.txt") << "notes";
  // Creates an empty data.jsonl. With no content it does not count as a recording and the folder
  // is accepted, unlike the one-line file in `earlier`.
  std::ofstream(dir + "/other/data.jsonl");
  // The second folder has a parent that does not exist either, so the build has to make both
  // levels.
  for (const std::string &folder : {dir + "/other", dir + "/new/a"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(errorOf([&] { builder(folder).build(); }), "");
    EXPECT_TRUE(fs::is_regular_file(folder + "/data.jsonl"));
  }
  EXPECT_EQ(readFile(dir + "/other/notes.txt"), "notes");
}

// Recording only records: without a folder the engine would do nothing.
TEST_F(VioBuilder, RecordingOnlyNeedsARecordingFolder) {
  // Refused at build time, where all settings are known, so the order of the setters does not
  // matter.
  EXPECT_EQ(errorOf([&] {
              quorvex::Vio::builder()
                  .setCalibrationJSON(calibrationText())
                  .setRecordingOnly(true)
                  .build();
            }),
            "Quorvex error: recordingOnly (setRecordingOnly) records the inputs instead of "
            "processing them, but no recordingFolder (setRecordingFolder) is set: set a recording "
            "folder, or leave recordingOnly off.");
  EXPECT_EQ(log_.created, 0);
}

// What the run could never do is refused before the recording folder is
// made: a VPS map (no VPS support here) and, while only recording, a mapper
// callback that no engine would call.
TEST_F(VioBuilder, WhatTheRunCannotDoIsRefusedBeforeTheRecordingFolder) {
  const auto mapper = [](std::shared_ptr<const quorvex::mapping::MapperOutput>) {};
  // An existing file: a missing one is refused as such.
  const fs::path vpsMap = fs::path(quorvex_test::makeTempDir("vio-builder-vps")) / "v.bin";
  std::ofstream(vpsMap) << "map";
  const std::string vps = "vpsMapPath: " + vpsMap.string() + "\n";
  // The two flags decide which setters are used. The rows with an empty error show that each half
  // of a refused pair is fine alone: recording only without a callback, and a callback without
  // recording only.
  struct Case {
    std::string yaml;
    bool recordingOnly;
    bool mapperCallback;
    std::string error;  // empty: built
  };
  const std::vector<Case> cases = {
      {vps, false, false, "`vpsMapPath` requires build with VPS support."},
      {vps, false, true, "`vpsMapPath` requires build with VPS support."},
      {"", true, true,
       "a mapper callback (setMapperCallback) with recordingOnly (setRecordingOnly): the inputs "
       "are only recorded and no engine runs, so the callback is never called; set the mapper "
       "callback when the recording is replayed, or leave recordingOnly off"},
      {"", true, false, ""},
      {"", false, true, ""},
      // Every frame would fail to record once the header files are written.
      {"videoPreviewInterval: 1\n", false, false,
       "videoPreviewInterval 1 with useFfmpegWriteBuffer (on by default) while recording (a "
       "recording folder is set): the video encoder hands its video to the write buffer and "
       "cannot write preview images then, so every frame would fail to record; set "
       "useFfmpegWriteBuffer: false to get the previews, or leave videoPreviewInterval out"},
      {"videoPreviewInterval: 1\nuseFfmpegWriteBuffer: false\n", false, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.yaml + (c.recordingOnly ? " recordingOnly" : "") +
                 (c.mapperCallback ? " mapper" : ""));
    // The recording folder is a subfolder that does not exist yet, so its presence afterwards
    // tells whether the build made it.
    const fs::path folder = fs::path(quorvex_test::makeTempDir("vio-builder")) / "recording";
    // Reset for each row, because accepted rows do make controls and would spoil the check for 0
    // in later ones.
    log_.created = 0;
    const std::string error = errorOf([&] {
      quorvex::Vio::Builder builder = quorvex::Vio::builder()
                                          .setConfigurationYAML(c.yaml)
                                          .setCalibrationJSON(calibrationText())
                                          .setRecordingFolder(folder.string())
                                          .setRecordingOnly(c.recordingOnly);
      if (c.mapperCallback) builder.setMapperCallback(mapper);
      builder.build();
    });
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      // Holds for recording only and for full engines: both open the log while they are built.
      EXPECT_TRUE(fs::exists(folder / "data.jsonl"));
    } else {
      EXPECT_EQ(error, "Quorvex error: " + c.error);
      EXPECT_FALSE(fs::exists(folder));
      EXPECT_EQ(log_.created, 0);
    }
  }
}

// An engine refused while it is made (its own checks of the settings) leaves
// the recording folder as it was: folders made for the run go, earlier files
// stay.
TEST_F(VioBuilder, AnEngineRefusedWhileMadeLeavesTheRecordingFolderAsItWas) {
  // Makes the fake factory throw. The failure thus comes after the checks of settings and files,
  // at a point where there can be something to undo.
  log_.refusal = "`useAhrs` requires build with VPS support.";
  const fs::path root = quorvex_test::makeTempDir("vio-builder-refused");
  fs::create_directories(root / "kept");
  std::ofstream(root / "kept" / "notes.txt") << "mine";
  // The first folder needs three new levels; the second exists and holds a file of the user's.
  for (const fs::path &folder : {root / "new" / "deeper" / "recording", root / "kept"}) {
    SCOPED_TRACE(folder.string());
    const std::string error = errorOf([&] {
      quorvex::Vio::builder()
          .setCalibrationJSON(calibrationText())
          .setRecordingFolder(folder.string())
          .build();
    });
    EXPECT_EQ(error, "Quorvex error: " + log_.refusal);
  }
  // The topmost new folder must be gone too, not just the innermost one.
  EXPECT_FALSE(fs::exists(root / "new"));
  std::vector<std::string> kept;
  for (const auto &entry : fs::directory_iterator(root / "kept")) {
    kept.push_back(entry.path().filename().string());
  }
  // An exact listing: no header file and no data.jsonl may remain beside the user's file.
  EXPECT_EQ(kept, std::vector<std::string>{"notes.txt"});
}

// A line that cannot be recorded is refused by the call that hands it in;
// the lines around it are recorded.
TEST_F(VioBuilder, RecordingJsonTextThatIsNotOneValueIsRefused) {
  const std::string folder = quorvex_test::makeTempDir("vio-builder-json") + "/rec";
  auto vio = quorvex::Vio::builder()
                 .setCalibrationJSON(calibrationText())
                 .setRecordingFolder(folder)
                 .setRecordingOnly(true)
                 .build();
  vio->addRecordingJsonString("{\"a\": 1}");
  // Broken JSON, two values split by a newline, and no value at all. The second matters because
  // the log holds one value per line, so a newline between values would start a line of its own,
  // and a cut one here.
  for (const std::string text : {"not json {", "{\"a\":1}\n{\"time\":", ""}) {
    SCOPED_TRACE(text);
    const std::string error = errorOf([&] { vio->addRecordingJsonString(text); });
    EXPECT_THAT(error,
                testing::StartsWith("Quorvex error: addRecordingJsonString: the text is not one "
                                    "JSON value, so it is not recorded ("));
  }
  vio->addRecordingJsonString("{\"b\": 2}");
  // Destroying the engine completes the file before it is read.
  vio.reset();
  const std::string log = readFile(folder + "/data.jsonl");
  // The two good lines must be next to each other, with their own spacing kept, so the text is
  // recorded as given and not printed anew.
  EXPECT_NE(log.find("\n{\"a\": 1}\n{\"b\": 2}\n"), std::string::npos) << log;
  // One newline for the header line and one for each of the two accepted texts.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

// A recording file that cannot be written (a full disk, a file size limit)
// reaches the caller: the next call that hands in an input raises it, naming
// the file, the system's reason and what the folder holds, and the end of
// the run reports it again (before: the run went on, and ended
// "successfully" with a cut data log).
TEST_F(VioBuilder, ARecordingFileThatCannotBeWrittenIsRaisedToTheCaller) {
  const std::string folder = quorvex_test::makeTempDir("vio-builder-full") + "/rec";
  // The function runs with the size of files limited to the number given at the end. It reports by
  // throwing, since the helper hands back the text of the error.
  const std::string error = quorvex_test::errorUnderFileSizeLimit(
      [&] {
        auto vio = quorvex::Vio::builder()
                       .setCalibrationJSON(calibrationText())
                       .setRecordingFolder(folder)
                       .setRecordingOnly(true)
                       .build();
        // The log is written on its own thread: the failure reaches a call
        // made after that thread met it, so calls go on until one raises.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string raised;
        // Ends with the first error or after 20 seconds. If nothing was raised in that time,
        // `raised` stays empty and the check of the message's start fails, so the test cannot
        // hang.
        for (int i = 0; raised.empty() && std::chrono::steady_clock::now() < deadline; ++i) {
          raised = errorOf([&] { vio->addAcc(i * 0.005, {0.0, 0.0, 9.81}); });
          // The first 5000 calls run at full speed to fill the file. After that each call waits a
          // millisecond, which gives the writing thread time to meet the limit.
          if (i >= 5000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Must exist before the engine is destroyed, because it gathers the failures reported
        // during that teardown.
        util::SaveFailureCollector failures;
        vio.reset();
        // Joins both reports, the one raised by a call first and the one from teardown after a
        // newline. The two checks below depend on that layout.
        throw std::runtime_error(raised + "\n" + (failures.empty() ? "" : failures.error().what()));
      },
      20000);
  EXPECT_THAT(error, testing::StartsWith("Quorvex error: Recording failed: cannot write " + folder +
                                         "/data.jsonl (File too large). The recording in " +
                                         folder + " stays as far as it got"));
  EXPECT_THAT(error, testing::HasSubstr("\nQuorvex error: recording to " + folder +
                                        "/data.jsonl failed: File too large. The recording in "));
}

TEST_F(VioBuilder, OptionFileIsNamed) {
  const fs::path root = quorvex_test::makeTempDir("vio-builder-cmd");
  // The options are found at ../data/cmd.json as seen from the working directory, so the test
  // needs both folders side by side.
  fs::create_directories(root / "data");
  fs::create_directories(root / "work");
  std::ofstream(root / "data" / "cmd.json") << "{}";
  // The working directory belongs to the whole process and is put back before the checks, so that
  // other tests do not run inside this one's folder.
  const fs::path previous = fs::current_path();
  fs::current_path(root / "work");
  testing::internal::CaptureStderr();
  // Catches an error of the build, so the lines that end the capture and restore the directory are
  // still reached.
  std::string error = errorOf([&] {
    quorvex::Vio::builder()
        .setCalibrationJSON(calibrationText())
        .setRecordingFolder((root / "recording").string())
        .setRecordingOnly(true)
        .build();
  });
  const std::string log = testing::internal::GetCapturedStderr();
  fs::current_path(previous);
  EXPECT_EQ(error, "");
  // The file holds an empty object, yet its use is announced. The canonical form is needed because
  // the message gives the resolved path, without ".." or links.
  EXPECT_EQ(log, "Quorvex WARN: Applied options from " +
                     fs::weakly_canonical(root / "data" / "cmd.json").string() + "\n");
}

TEST_F(VioBuilder, RecordingOnlyBuildsNoControl) {
  const std::string folder = quorvex_test::makeTempDir("vio-builder");
  auto vio = quorvex::Vio::builder()
                 .setCalibrationJSON(calibrationText())
                 .setRecordingFolder(folder)
                 .setRecordingOnly(true)
                 .build();
  api::InternalAPIImplementation &api = impl(vio);
  // The parts that need a running engine are missing and the recorder is there. The output calls
  // must still work, giving false and an empty pointer.
  EXPECT_EQ(log_.created, 0);
  EXPECT_FALSE(api.hasControl());
  EXPECT_TRUE(api.hasRecorder());
  EXPECT_FALSE(api.hasOutput());
  EXPECT_FALSE(api.getOutput());
  odometry::DebugAPI debugApi;
  api.connectDebugAPI(debugApi);  // nothing to connect to
  // The call above must return quietly although there is no control to pass the object to.
  EXPECT_EQ(log_.debugConnections, 0);
  EXPECT_TRUE(fs::exists(fs::path(folder) / "data.jsonl"));
}

TEST_F(VioBuilder, PythonBackendRefusedWithoutSideEffects) {
  struct Case {
    std::string yaml;
    bool refused;
  };
  // The backend feature modes matter only with `backendFeatureEnabled: true`: the last row repeats
  // both refused modes without that switch and is accepted. Descriptor types are judged without
  // such a switch.
  const std::vector<Case> cases = {
      {"descriptorType: TYPE_3\n", true},
      {"descriptorType: TYPE_7\n", true},
      {"descriptorType: ONNX\n", false},
      {"descriptorType: OPENCV_SIFT\n", false},
      {"descriptorUtilsMode: ALTERNATIVE\n", true},
      {"backendFeatureEnabled: true\nbackendFeatureMode: MODE_5\n", true},
      {"backendFeatureEnabled: true\nbackendFeatureSubMode: MODE_2\n", true},
      {"backendFeatureEnabled: true\nbackendFeatureMode: MODE_8\n", false},
      {"backendFeatureMode: MODE_5\nbackendFeatureSubMode: MODE_2\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.yaml);
    // Not created beforehand, so that a refused row can be checked for leaving no folder behind.
    const fs::path folder = fs::path(quorvex_test::makeTempDir("vio-builder")) / "recording";
    log_.created = 0;
    const std::string error = errorOf([&] {
      quorvex::Vio::builder()
          .setConfigurationYAML(c.yaml)
          .setCalibrationJSON(calibrationText())
          .setRecordingFolder(folder.string())
          .build();
    });
    if (c.refused) {
      EXPECT_EQ(error, "Quorvex error: Compiled without Python backend support.");
      EXPECT_FALSE(fs::exists(folder));
      EXPECT_EQ(log_.created, 0);
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(log_.created, 1);
    }
  }
  // The object refuses such parameters itself, before anything starts.
  log_.created = 0;
  // Goes around the builder and makes the object directly, so the refusal cannot come from checks
  // in build(). The type is given as a number because no configuration text is read here.
  api::InternalAPI::DebugParameters parameters;
  parameters.parameters.slam.descriptorType = 4;
  parameters.recordingFolder = (fs::path(quorvex_test::makeTempDir("vio-builder")) / "r").string();
  api::CameraCalibrationList cameras(1);
  EXPECT_EQ(errorOf([&] { api::InternalAPIImplementation(parameters, nullptr, cameras); }),
            "Quorvex error: Compiled without Python backend support.");
  // The recording folder was named in the parameters, so its absence shows that the check runs
  // before the constructor makes anything.
  EXPECT_FALSE(fs::exists(parameters.recordingFolder));
  EXPECT_EQ(log_.created, 0);
}

TEST_F(VioBuilder, AutoExposureWarningWithoutSwitch) {
  int requests = 0;
  auto callback = [&](const quorvex::AutoExposureOutput &) { ++requests; };
  // Capturing starts before the build because the warning is given there, not when a frame
  // arrives.
  testing::internal::CaptureStderr();
  auto vio = quorvex::Vio::builder()
                 .setCalibrationJSON(calibrationText())
                 .setAutoExposureCallback(callback)
                 .build();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Need to set `aeEnabled: true` to enable auto exposure.\n");
  // Without the switch the callback is accepted but unused: no controller exists and no request
  // comes.
  EXPECT_FALSE(impl(vio).hasAutoExposure());
  EXPECT_EQ(requests, 0);

  testing::internal::CaptureStderr();
  auto enabled = quorvex::Vio::builder()
                     .setConfigurationYAML("aeEnabled: true\n")
                     .setCalibrationJSON(calibrationText())
                     .setAutoExposureCallback(callback)
                     .build();
  // With the switch on, the same callback gives no warning.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(impl(enabled).hasAutoExposure());
  EXPECT_EQ(requests, 1);  // the controller's initial request
}

TEST_F(VioBuilder, InternalOperations) {
  auto vio = quorvex::Vio::builder().setCalibrationJSON(calibrationText()).build();
  api::InternalAPIImplementation &api = impl(vio);
  // An unknown type is an error that quotes the name, not an empty result.
  EXPECT_EQ(errorOf([&] { vio->createVisualization("x"); }),
            "Quorvex error: Unsupported visualization type: x.");

  odometry::DebugAPI debugApi;
  api.connectDebugAPI(debugApi);
  EXPECT_EQ(log_.debugConnections, 1);

  EXPECT_FALSE(api.keepsColorCopies());
  // The callback does nothing; setting one is enough to make the engine keep colour copies.
  api.setFrameCallback([](std::shared_ptr<const tracker::FrameSet>) {});
  EXPECT_TRUE(api.keepsColorCopies());
  api.setVisualizationEnabled(true);
  EXPECT_TRUE(api.visualizationEnabled());

  api::VisualizationHelper &helper = api.visualizationHelper();
  // The helper is made on first use and then kept, so both calls give the same object.
  EXPECT_EQ(&helper, &api.visualizationHelper());
  std::shared_ptr<const util::Bitmap> bitmap =
      util::Bitmap::createZeroed(8, 4, quorvex::ColorFormat::GRAY);
  // With no frame seen yet the helper works at 320 x 200, and the 8 x 4 bitmap is placed over that
  // whole area.
  EXPECT_EQ(helper.visualizeBitmap(bitmap)->placements,
            (std::vector<api::Placement>{{0, 0, 320, 200}}));
  // Asking with a frame size afterwards returns the existing helper, so its size is settled by
  // whichever call comes first.
  EXPECT_EQ(&api.visualizationHelperForFrame(64, 48), &helper);

  // A frame input that comes first makes the helper at the frame's size.
  auto other = quorvex::Vio::builder().setCalibrationJSON(calibrationText()).build();
  // The opposite order on a new engine: the helper is made at 64 x 48, and the plain call then
  // returns that one.
  api::VisualizationHelper &sized = impl(other).visualizationHelperForFrame(64, 48);
  EXPECT_EQ(&impl(other).visualizationHelper(), &sized);
  EXPECT_EQ(sized.visualizeBitmap(bitmap)->placements,
            (std::vector<api::Placement>{{0, 0, 64, 48}}));
}

TEST_F(VioBuilder, TeardownDeliversTheControlsLastOutput) {
  std::mutex mutex;
  std::vector<int> tags;
  // The fake control will push an output with tag 99 from its destructor, the latest moment at
  // which a control can deliver.
  log_.lastOutputOnDestruction = true;
  const std::string folder = quorvex_test::makeTempDir("vio-builder");
  {
    auto vio = quorvex::Vio::builder()
                   .setCalibrationJSON(calibrationText())
                   .setRecordingFolder(folder)
                   .build();
    vio->setOutputCallback([&](std::shared_ptr<const quorvex::VioOutput> output) {
      // The callback runs on the output processor's thread, so the list is guarded while the
      // engine lives. After the block that thread has been joined, and the list is read without
      // the lock. Both locals are declared before the engine, so they outlive it.
      std::lock_guard<std::mutex> lock(mutex);
      tags.push_back(output->tag);
    });
  }
  // The output processor outlived the control object and delivered its output
  // before it joined its thread.
  EXPECT_EQ(tags, std::vector<int>{99});
}

// Every file the settings, the recording folder and the caller's own list
// name is checked before anything is made or written: the recording folder
// stays unmade and no control object is built; a run that passes gets the
// missing folders of its files.
TEST_F(VioBuilder, TheRunsFilesAreCheckedBeforeAnythingIsMadeOrWritten) {
  const std::string dir = quorvex_test::makeTempDir("vio-builder-files");
  const std::string file = dir + "/map.bin";
  std::ofstream(file) << "a map";
  const std::string recording = dir + "/recording";
  const std::string slam = "useSlam: true\n";
  // A mesh configuration that is complete on its own, so that its rows fail for the file names and
  // nothing else.
  const std::string mesh = slam +
                           "reconstructionEnabled: true\nreconstructionTexturing: true\n"
                           "pooledFrameInput: true\nundistortImages: true\n"
                           "slamKeyFrameStereoDepth: true\nmeshSavePath: " +
                           dir + "/room.obj\n";
  struct Case {
    std::string yaml;
    std::string recordingFolder;  // empty: none
    util::FilePlan files;         // the caller's own
    std::string error;            // after "Quorvex error: "
  };
  // A plan of the caller's own, checked together with the files of the run: the map the caller
  // reads must not be a file the run writes.
  util::FilePlan readsTheMap;
  readsTheMap.addRead("the caller's input", file);
  // Names an existing folder as an output. Declared as a folder it is accepted, as the last row
  // shows.
  util::FilePlan writesAFolder;
  writesAFolder.addWrite("the caller's output", dir, util::FilePlan::Kind::FOLDER);
  // Some clashes appear only after names are worked out: `cloud._` becomes cloud.bin, and room.obj
  // brings a texture room.png. The recorder's names count from the second camera on, so camera #0
  // has data.mkv, camera #1 data2.mkv and camera #3 data4. They are reserved although this
  // calibration has one camera. The long name is 300 letters plus ".map", 304 bytes.
  const std::vector<Case> cases = {
      {slam + "mapSavePath: " + file + "/x.map\n",
       recording,
       {},
       "mapSavePath " + file + "/x.map cannot be written: " + file + " is not a folder."},
      {slam + "fixedMap: true\nmapLoadPath: " + dir + "/none.map\n",
       recording,
       {},
       "mapLoadPath " + dir + "/none.map does not exist."},
      {slam + "fixedMap: true\nmapLoadPath: " + file + "\nkeyframeJsonPath: " + file + "\n",
       "",
       {},
       "keyframeJsonPath " + file + " is mapLoadPath " + file +
           ", which the run reads; name another file to write."},
      {slam + "mapSavePath: " + dir + "/cloud._\nkeyframeJsonPath: " + dir + "/cloud.bin\n",
       "",
       {},
       "mapSavePath " + dir + "/cloud.bin and keyframeJsonPath " + dir +
           "/cloud.bin are one file, which the run would write twice; name two files."},
      {mesh + "keyframeJsonPath: " + dir + "/room.png\n",
       "",
       {},
       "meshSavePath's texture " + dir + "/room.png and keyframeJsonPath " + dir +
           "/room.png are one file"},
      {"parameterSets: [graph-slam]\noptimizeCameraPosition: true\ncalibrationValidationPath: " +
           recording + "/calibration.json\n",
       recording,
       {},
       "calibrationValidationPath " + recording +
           "/calibration.json and setRecordingFolder's calibration.json " + recording +
           "/calibration.json are one file"},
      {"", file, {}, "setRecordingFolder " + file + " is a file, not a folder."},
      // The files the recorder makes as frames come are the run's too.
      {slam + "mapSavePath: " + recording + "/data.mkv\n",
       recording,
       {},
       "mapSavePath " + recording + "/data.mkv is setRecordingFolder's video of camera #0 " +
           recording + "/data.mkv, which the run writes; name another file."},
      {slam + "mapSavePath: " + recording + "/data2.mkv\n",
       recording,
       {},
       "mapSavePath " + recording + "/data2.mkv is setRecordingFolder's video of camera #1 "},
      {"recordRawFrames: true\n" + slam + "keyframeJsonPath: " + recording + "/data4.bin.json\n",
       recording,
       {},
       "keyframeJsonPath " + recording +
           "/data4.bin.json is setRecordingFolder's raw video description of camera #3 "},
      {slam + "mapSavePath: " + recording + "/freak1/map.bin\n",
       recording,
       {},
       "mapSavePath " + recording +
           "/freak1/map.bin is setRecordingFolder's descriptor folder "
           "of camera #0 " +
           recording + "/freak1, which the run writes"},
      // The videos are named by the extension: it cannot lead out of the folder.
      {"losslessVideoExtension: ../../escaped\n",
       recording,
       {},
       "losslessVideoExtension \"../../escaped\" is no file extension"},
      {"losslessVideoExtension: mkv/x\n",
       recording,
       {},
       "losslessVideoExtension \"mkv/x\" is no file extension"},
      {"losslessVideoExtension: \"\"\n",
       recording,
       {},
       "losslessVideoExtension \"\" is no file extension"},
      // A name the file system cannot hold, refused before the run.
      {slam + "mapSavePath: " + dir + "/" + std::string(300, 'm') + ".map\n",
       "",
       {},
       "mapSavePath " + dir + "/" + std::string(300, 'm') +
           ".map cannot be written: it has a name of 304 bytes"},
      {slam + "mapSavePath: " + file + "\n", recording, readsTheMap,
       "mapSavePath " + file + " is the caller's input " + file + ", which the run reads"},
      {"", "", writesAFolder, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.yaml + c.recordingFolder);
    log_.created = 0;
    quorvex::Vio::Builder builder =
        quorvex::Vio::builder().setConfigurationYAML(c.yaml).setCalibrationJSON(calibrationText());
    // Skipped for an empty text, so that the row runs without a recording.
    if (!c.recordingFolder.empty()) builder.setRecordingFolder(c.recordingFolder);
    api::builderData(builder).files = c.files;
    const std::string error = errorOf([&] { builder.build(); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      continue;
    }
    // Compares the start only, as several rows leave out the end of a long message.
    EXPECT_THAT(error, testing::StartsWith("Quorvex error: " + c.error));
    // Holds for the whole table, since the one accepted row has no recording folder.
    EXPECT_FALSE(fs::exists(recording));
    EXPECT_EQ(log_.created, 0);
  }
  // Missing folders are made, for the files and for the recording; names a
  // recording does not make are free in its folder.
  quorvex::Vio::builder()
      .setConfigurationYAML(slam + "mapSavePath: " + dir + "/recordings/new/data.bin\n" +
                            "keyframeJsonPath: " + dir + "/maps/new/room.json\n")
      .setCalibrationJSON(calibrationText())
      .setRecordingFolder(dir + "/recordings/new")
      .build();
  // The folder of the key frame file did not exist, and the build made it. The map's name data.bin
  // lies inside the recording folder and is accepted, because the recorder makes no file of that
  // name.
  EXPECT_TRUE(fs::is_directory(dir + "/maps/new"));
  EXPECT_TRUE(fs::is_regular_file(dir + "/recordings/new/data.jsonl"));
}

// The files SLAM reads with its first frame or key frame (the marker map,
// the map to load) are read when the engine is built, not minutes into the
// run, where a replay blamed a failure on the data.jsonl line that brought
// the frame: a file the run would refuse is refused before anything is
// made, naming its setting.
TEST_F(VioBuilder, FilesSlamReadsAreReadWhenTheEngineIsBuilt) {
  const std::string dir = quorvex_test::makeTempDir("vio-builder-slam-files");
  const std::string tags = dir + "/tags.json";
  const std::string map = dir + "/room.map";
  const std::string markers = "useSlam: true\nvisualMarkers: true\naprilTagPath: " + tags + "\n";
  const std::string loaded = "useSlam: true\nfixedMap: true\nmapLoadPath: " + map + "\n";
  const std::string identity = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";
  // `path` is the file that the row's YAML names, and `text` is written there before the build. An
  // empty text has a special meaning, so an empty file cannot be tested with this table.
  struct Case {
    const char *label;
    std::string yaml, path;
    std::string text;   // the file's content; empty: a map saved by this build
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"markers not JSON", markers, tags, "tags: [1, 2]\n",
       "aprilTagPath " + tags + ": Could not parse json file: " + tags +
           ": [json.exception.parse_error.101] parse error at line 1, column 2: syntax error "
           "while parsing value - invalid literal; last read: 'ta'"},
      {"markers not an array", markers, tags, "{}",
       "aprilTagPath " + tags + ": The AprilTag file " + tags + " is not a JSON array"},
      {"no markers", markers, tags, "[]",
       "aprilTagPath " + tags + ": AprilTag: 0 markers defined in " + tags + "!"},
      {"a marker without its size", markers, tags,
       R"([{"id": 0, "family": "tag36h11", "tagToWorld": )" + identity + "}]",
       "aprilTagPath " + tags + ": An AprilTag in " + tags + " is missing field 'size'"},
      {"one marker", markers, tags,
       R"([{"id": 0, "size": 0.1, "family": "tag36h11", "tagToWorld": )" + identity + "}]", ""},
      {"not a map", loaded, map, "not a map at all",
       "mapLoadPath " + map + " cannot be loaded: failed to read map from " + map},
      {"a map", loaded, map, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // A folder for each label, because accepted rows leave a recording behind that would block the
    // next one.
    const std::string recording = dir + "/recording of " + c.label;
    if (c.text.empty()) {
      // An empty map saved by the library itself is the simplest file that the loader accepts.
      slam::saveMap(*slam::createMap(), c.path);
    } else {
      // Rows share two paths and each overwrites the file of the one before, so a row does not
      // depend on its neighbours.
      std::ofstream(c.path) << c.text;
    }
    log_.created = 0;
    const std::string error = errorOf([&] {
      quorvex::Vio::builder()
          .setConfigurationYAML(c.yaml)
          .setCalibrationJSON(calibrationText())
          .setRecordingFolder(recording)
          .build();
    });
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      continue;
    }
    // The whole text is compared: the setting that named the file comes first, then the reason
    // given by the reader of that file.
    EXPECT_EQ(error, "Quorvex error: " + c.error);
    EXPECT_FALSE(fs::exists(recording));
    EXPECT_EQ(log_.created, 0);
  }
}

TEST_F(VioBuilder, PollingThroughTheVio) {
  auto vio = quorvex::Vio::builder()
                 .setConfigurationYAML("outputPolling: true\n")
                 .setCalibrationJSON(calibrationText())
                 .build();
  // Polling and a callback are two ways to take the same outputs, and the engine allows one of
  // them.
  EXPECT_EQ(
      errorOf([&] { vio->setOutputCallback([](std::shared_ptr<const quorvex::VioOutput>) {}); }),
      "Quorvex error: Output callback not supported with `outputPolling`");
  api::InternalAPIImplementation &api = impl(vio);
  auto output = std::make_shared<api::InternalAPI::Output>();
  output->tag = 5;
  // Pushed straight into the processor, in the place of an engine that has computed something.
  api.outputProcessor().pushVioOutput(output);
  EXPECT_TRUE(api.hasOutput());
  // An output is already queued, so the wait returns at once. It also takes the output out, and
  // the next getOutput finds nothing.
  EXPECT_EQ(api.waitForOutput()->tag, 5);
  EXPECT_FALSE(api.getOutput());
}

// While an engine lives, no other engine of the process may write its
// files: the later save would overwrite the earlier without a word. The
// claim goes with the engine, so a rebuild after it (a repeated run) works.
TEST_F(VioBuilder, AFileALivingEngineWritesIsRefusedToAnother) {
  const std::string dir = quorvex_test::makeTempDir("vio-builder-claims");
  fs::create_directories(dir + "/sub");
  // Gives the file a second path, so that a claim has to be compared by the file it leads to and
  // not by its text.
  fs::create_symlink(dir + "/sub", dir + "/link");
  const std::string slam = "useSlam: true\n";
  const auto build = [&](const std::string &yaml) {
    return quorvex::Vio::builder()
        .setConfigurationYAML(slam + yaml)
        .setCalibrationJSON(calibrationText())
        .build();
  };
  const std::string map = dir + "/sub/shared.map";
  // The second engine's setting need not be the one the first engine used: the claim is on the
  // file, and another setting that names it is refused as well.
  struct Case {
    std::string yaml;   // of the second engine, while the first writes `map`
    std::string error;  // after "Quorvex error: "; empty: accepted
  };
  const std::vector<Case> cases = {
      {"mapSavePath: " + map + "\n", "mapSavePath " + map +
                                         " is already written by another Vio in this process (its "
                                         "mapSavePath " +
                                         map + "); name another file, or destroy that Vio first."},
      // Another setting, another spelling of the same file.
      {"keyframeJsonPath: " + dir + "/link/../sub/./shared.map\n",
       "keyframeJsonPath " + dir + "/link/../sub/./shared.map is already written by another Vio"},
      {"mapSavePath: " + dir + "/link/shared.map\n", "mapSavePath " + dir + "/link/shared.map is"},
      {"mapSavePath: " + dir + "/sub/other.map\n", ""},
  };
  // Must stay alive through the loop, as the claim on `map` lasts as long as this engine.
  auto first = build("mapSavePath: " + map + "\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.yaml);
    log_.created = 0;
    // Declared inside the loop, so an accepted second engine gives up its own claim before the
    // next row.
    std::unique_ptr<quorvex::Vio> second;
    const std::string error = errorOf([&] { second = build(c.yaml); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_THAT(error, testing::StartsWith("Quorvex error: " + c.error));
    EXPECT_EQ(log_.created, 0);
  }
  // A refused build claimed nothing; the first engine's file is free once it
  // is gone, also after it made the file.
  std::ofstream(map) << "saved";
  EXPECT_NE(errorOf([&] { build("keyframeJsonPath: " + map + "\n"); }), "");
  first.reset();
  // Works at once after the first engine is gone, although the file from before is still there: a
  // file that exists is no obstacle, only a living engine that writes it is.
  auto again = build("mapSavePath: " + map + "\n");
  // The claim of the new engine holds against the linked path too.
  EXPECT_NE(errorOf([&] { build("mapSavePath: " + dir + "/link/shared.map\n"); }), "");
  again.reset();
  // Frees and claims the same file once more, so refused builds in between have left no claim
  // behind.
  EXPECT_EQ(errorOf([&] { build("mapSavePath: " + map + "\n"); }), "");
}

}  // namespace
}  // namespace vio_builder_test
