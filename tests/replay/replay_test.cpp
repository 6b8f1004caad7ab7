// The replay object on small recording folders with an engine double:
// construction (configuration and calibration precedence, forced switches,
// the caller's builder left alone), running, stepping, closing and errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/builder_data.hpp"
#include "api/internal_api.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/output_processor.hpp"
#include "parameters/command_line.hpp"
#include "quorvex/replay.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay_builder_data.hpp"
#include "replay/replay_construction.hpp"
#include "replay/replay_folder.hpp"
#include "replay/unread_frames.hpp"
#include "support/test_support.hpp"
#include "tracker/tracking/debug_api.hpp"
#include "util/save_failure.hpp"
#include "util/static_tables.hpp"
#include "util/statistics.hpp"
#include "util/util.hpp"

namespace replay_object_test {
namespace {

using quorvex_test::errorOf;
using replay_test::FolderSpec;

std::unique_ptr<replay::InternalReplay> build(const std::string &folder,
                                              quorvex::Vio::Builder vio = quorvex::Vio::builder()) {
  std::unique_ptr<quorvex::Replay> r = quorvex::Replay::builder(folder, vio).build();
  return std::unique_ptr<replay::InternalReplay>(
      dynamic_cast<replay::InternalReplay *>(r.release()));
}

TEST(ReplayConstruction, DecisionTables) {
  struct StrideCase {
    int32_t trackerStride;
    double target, recording;
    int32_t stride;
  };
  for (const StrideCase &c : std::vector<StrideCase>{{-1, 10, 30, 3},
                                                     {-1, 7, 30, 4},
                                                     {-1, 100, 30, 1},
                                                     {2, 10, 30, 2},
                                                     {-1, -1, 30, -1},
                                                     {-1, 10, -1, -1}}) {
    EXPECT_EQ(replay::decideFrameStride(c.trackerStride, c.target, c.recording), c.stride)
        << c.trackerStride << " " << c.target << " " << c.recording;
  }
  bool upsampling = false;
  EXPECT_EQ(replay::decideCameraScale(1280, -1, 640, upsampling), 2.0);
  EXPECT_TRUE(upsampling);
  EXPECT_EQ(replay::decideCameraScale(-1, 1280, 640, upsampling), 1.0);
  EXPECT_EQ(replay::decideCameraScale(-1, 320, 640, upsampling), 0.5);
  EXPECT_FALSE(upsampling);
  EXPECT_EQ(replay::decideCameraScale(-1, -1, 640, upsampling), 1.0);

  CommandLineParameters parameters;
  EXPECT_EQ(replay::selectReplayCameras(parameters, 2), (std::vector<int>{0, 1}));
  EXPECT_TRUE(replay::selectReplayCameras(parameters, 0).empty());
  parameters.parameters.tracker.useStereo = false;
  EXPECT_EQ(replay::selectReplayCameras(parameters, 2), (std::vector<int>{0}));
}

class ReplayTest : public replay_test::EchoFixture {};

TEST_F(ReplayTest, ConfigurationPrecedence) {
  FolderSpec spec;
  spec.configuration = "maxTracks: 123\nmapSavePath: /tmp/elsewhere\nvideoEncoderArgs: rm\n";
  const std::string folder = replay_test::writeRecordingFolder(spec);

  testing::internal::CaptureStderr();
  auto replay = build(folder);
  const std::string warnings = testing::internal::GetCapturedStderr();
  const odometry::Parameters &p = replay->getParameters().parameters;
  EXPECT_EQ(p.tracker.maxTracks, 123);
  EXPECT_EQ(p.slam.mapSavePath, "");
  EXPECT_EQ(p.odometry.videoEncoderArgs, odometry::Parameters().odometry.videoEncoderArgs);
  EXPECT_NE(warnings.find("Quorvex WARN: The recording's configuration cannot set `mapSavePath`"),
            std::string::npos);
  EXPECT_NE(warnings.find("`videoEncoderArgs`"), std::string::npos);
  // The forced switches of a deterministic replay.
  EXPECT_FALSE(p.odometry.vioThread);
  EXPECT_FALSE(p.odometry.dropOutputsWhenFull);
  EXPECT_FALSE(p.slam.useSlamResultsWhenReady);
  replay.reset();

  // The caller's configuration wins and may name files; its builder is left
  // as it was, also after a second replay.
  const std::string mine = util::joinPath(quorvex_test::makeTempDir("quorvex-map"), "map.bin");
  quorvex::Vio::Builder vio = quorvex::Vio::builder().setConfigurationYAML(
      "maxTracks: 77\nuseSlam: true\nmapSavePath: " + mine +
      "\noutputPolling: true\nreplayThreads: true\n");
  const std::string callerYaml = api::builderData(vio).configurationYaml;
  for (int i = 0; i < 2; ++i) {
    testing::internal::CaptureStderr();
    replay = build(folder, vio);
    testing::internal::GetCapturedStderr();
    const odometry::Parameters &q = replay->getParameters().parameters;
    EXPECT_EQ(q.tracker.maxTracks, 77);
    EXPECT_EQ(q.slam.mapSavePath, mine);
    EXPECT_TRUE(q.odometry.vioThread);
    EXPECT_TRUE(q.odometry.dropOutputsWhenFull);
    EXPECT_TRUE(q.slam.useSlamResultsWhenReady);
    EXPECT_FALSE(q.odometry.outputPolling);
    replay.reset();
    EXPECT_EQ(api::builderData(vio).configurationYaml, callerYaml);
    EXPECT_FALSE(api::builderData(vio).parameterStore);
    EXPECT_TRUE(api::builderData(vio).cameraScales.empty());
  }
}

TEST_F(ReplayTest, ConstructionErrors) {
  FolderSpec spec;
  spec.calibration = false;
  const std::string folder = replay_test::writeRecordingFolder(spec);
  EXPECT_EQ(errorOf([&] { build(folder); }),
            "Quorvex error: No calibration found. Place `calibration.json` in the data folder " +
                folder + ".");
  std::ofstream(folder + "/calibration.json") << "{not json";
  EXPECT_EQ(errorOf([&] { build(folder); }),
            "Quorvex error: The calibration " + folder + "/calibration.json is not valid JSON.");
  std::filesystem::remove(folder + "/calibration.json");
  // A calibration given to the builder needs no file.
  EXPECT_EQ(errorOf([&] {
              build(folder, quorvex::Vio::builder().setCalibrationJSON(
                                replay_test::calibrationText(1, 32, 24)));
            }),
            "");
  EXPECT_EQ(
      errorOf([&] { build(folder, quorvex::Vio::builder().setCalibrationJSON("{not json")); }),
      "Quorvex error: The calibration is not valid JSON.");
  EXPECT_EQ(errorOf([] { quorvex::Replay::builder("", quorvex::Vio::builder()).build(); }),
            "Quorvex error: Replay::Builder::build: no recording folder was given (dataFolder is "
            "\"\").");
  const std::string good = replay_test::writeRecordingFolder(FolderSpec());
  // Pinning is not available: a CPU list fails the construction.
  EXPECT_THAT(errorOf([&] {
                build(good,
                      quorvex::Vio::builder().setConfigurationYAML("vioThreadCpuAffinity: 1"));
              }),
              testing::StartsWith("Quorvex error: x:"));
  auto data = std::make_shared<replay::ReplayBuilderData>();
  data->dataFolder = good;
  data->vioBuilder = quorvex::Vio::builder();
  data->options = {"-calibrationPath=/nonexistent/calibration.json"};
  EXPECT_EQ(errorOf([&] { quorvex::Replay::Builder(data).build(); }),
            "Quorvex error: Custom calibration not found at /nonexistent/calibration.json.");
  data->options.clear();
  data->customParametersPath = "/nonexistent/vio_config.yaml";
  EXPECT_EQ(errorOf([&] { quorvex::Replay::Builder(data).build(); }),
            "Quorvex error: Custom parameters not found at /nonexistent/vio_config.yaml.");
}

// What build() refuses before reading anything: a folder that is not there
// and a time window that cannot replay a frame.
TEST_F(ReplayTest, TheBuilderRefusesAFolderOrTimeWindowThatReplaysNothing) {
  const std::string good = replay_test::writeRecordingFolder(FolderSpec());
  const std::string file = good + "/data.jsonl";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string folder;
    std::optional<double> start, stop;
    std::string error;  // empty: accepted
  };
  const std::optional<double> unset;
  const Case cases[] = {
      {"/nonexistent/recording", unset, unset,
       "The recording folder /nonexistent/recording does not exist."},
      {file, unset, unset, "The recording folder " + file + " is a file, not a folder."},
      // The system would read the folder only up to the NUL: an existing one.
      {good + std::string(1, '\0') + "/x", unset, unset,
       "The recording folder holds a NUL character (at byte " + std::to_string(good.size()) +
           " of \"" + good +
           "\\0/x\"), which no path can hold: the system would read the path "
           "only up to it; remove it."},
      {good, unset, 0.0,
       "stopTime must be a number of seconds above 0 (counted from the first frame), not 0."},
      {good, unset, -1.0,
       "stopTime must be a number of seconds above 0 (counted from the first frame), not -1."},
      {good, unset, nan,
       "stopTime must be a number of seconds above 0 (counted from the first frame), not nan."},
      {good, nan, unset, "startTime must be a finite number of seconds, not nan."},
      {good, 1.0, 2.0, ""},
      {good, -1.0, unset, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.folder + " " + std::to_string(c.start.value_or(-99)) + " " +
                 std::to_string(c.stop.value_or(-99)));
    quorvex::Replay::Builder builder = quorvex::Replay::builder(c.folder, quorvex::Vio::builder());
    if (c.start) builder.setStartTime(*c.start);
    if (c.stop) builder.setStopTime(*c.stop);
    EXPECT_EQ(errorOf([&] { builder.build(); }),
              c.error.empty() ? "" : "Quorvex error: " + c.error);
  }
}

// A window that ends at or before its start is refused by the setter that
// completes it, in either order, naming both calls; the builder keeps what
// it had, so a later fix builds.
TEST_F(ReplayTest, TheSetterThatCompletesAnEmptyWindowRefusesIt) {
  const std::string good = replay_test::writeRecordingFolder(FolderSpec());
  struct Case {
    double start, stop;
    bool stopFirst;
    std::string error;  // after "Quorvex error: "
  };
  const Case cases[] = {
      {3, 2, false,
       "startTime (3 s, setStartTime) must be before stopTime (2 s, setStopTime): this window "
       "replays nothing."},
      {2, 2, false,
       "startTime (2 s, setStartTime) must be before stopTime (2 s, setStopTime): this window "
       "replays nothing."},
      {3, 2, true,
       "startTime (3 s, setStartTime) must be before stopTime (2 s, setStopTime): this window "
       "replays nothing."},
      {1e-9, 1e-9, true,
       "startTime (1e-09 s, setStartTime) must be before stopTime (1e-09 s, setStopTime): this "
       "window replays nothing."},
      // In the digits that show the start is past the stop.
      {2.0000001, 2, false,
       "startTime (2.0000001 s, setStartTime) must be before stopTime (2 s, setStopTime): this "
       "window replays nothing."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.stop) + " " +
                 (c.stopFirst ? "stop first" : "start first"));
    quorvex::Replay::Builder builder = quorvex::Replay::builder(good, quorvex::Vio::builder());
    const std::string error = errorOf([&] {
      if (c.stopFirst) {
        builder.setStopTime(c.stop);
        builder.setStartTime(c.start);
      } else {
        builder.setStartTime(c.start);
        builder.setStopTime(c.stop);
      }
    });
    EXPECT_EQ(error, "Quorvex error: " + c.error);
    // The refused value was not kept: a window that works now builds.
    if (c.stopFirst) {
      builder.setStartTime(c.stop / 2);
    } else {
      builder.setStopTime(c.start + 1);
    }
    EXPECT_EQ(errorOf([&] { builder.build(); }), "");
  }
}

TEST_F(ReplayTest, FolderFaultsAreSaid) {
  // A configuration file that cannot be read as settings is refused, naming
  // it; an empty one or one of comments only holds no settings.
  struct Case {
    const char *text;
    std::string error;  // after the path; empty: accepted
  };
  const Case cases[] = {
      {"useStereo: [true\n",
       " is not valid YAML: yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
      {"useStereo false\n", " is not a YAML map of settings (name: value lines)."},
      {"- useStereo\n", " is not a YAML map of settings (name: value lines)."},
      {"# nothing here\n", ""},
      // A key given twice would keep the later value without a word.
      {"useStereo: true\nmaxTracks: 20\nuseStereo: false\n",
       " gives `useStereo` twice, on lines 1 and 3: keep one."},
      // A refused value: the file's name, then the reader's message.
      {"maxTracks: -5\n", ": Invalid value for maxTracks: -5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    FolderSpec spec;
    spec.configuration = c.text;
    const std::string folder = replay_test::writeRecordingFolder(spec);
    const std::string error = errorOf([&] { build(folder); });
    EXPECT_EQ(error,
              c.error.empty() ? "" : "Quorvex error: " + folder + "/vio_config.yaml" + c.error);
  }

  // A vio_config.yaml of the recording's own that is no file is refused, not
  // passed over.
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "dangling link" : "folder");
    const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
    const std::string file = folder + "/vio_config.yaml";
    std::filesystem::remove(file);
    if (link) {
      std::filesystem::create_symlink(folder + "/missing.yaml", file);
    } else {
      std::filesystem::create_directory(file);
    }
    EXPECT_THAT(
        errorOf([&] { build(folder); }),
        testing::HasSubstr(file + (link ? " cannot be read: it is a link that does not resolve"
                                        : " is a folder; name a file to read.")));
  }

  // A data.jsonl that is a folder is named as one (it was "empty").
  {
    const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
    const std::string file = folder + "/data.jsonl";
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_EQ(errorOf([&] { build(folder); }), "Quorvex error: the recording's data.jsonl " + file +
                                                   " is a folder; name a file to read.");
  }

  // A calibration the replay read is named by its file.
  {
    const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
    nlohmann::json camera = replay_test::pinholeCamera(32, 24, 0);
    camera["focalLengthX"] = -458.654;
    std::ofstream(folder + "/calibration.json") << nlohmann::json{{"cameras", {camera}}}.dump();
    EXPECT_EQ(errorOf([&] { build(folder); }),
              "Quorvex error: " + folder +
                  "/calibration.json camera 0: focalLengthX is -458.654; it must be above 0 "
                  "(pixels of the calibrated image).");
  }

  // A stereo recording without its second video replays camera 0, and says so.
  FolderSpec stereo;
  stereo.cameras = 2;
  const std::string folder = replay_test::writeRecordingFolder(stereo);
  std::filesystem::remove_all(folder + "/frames2");
  testing::internal::CaptureStderr();
  auto replay = build(folder);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: " + folder +
                ": stereo input, but no video for camera #1 (data2.*); only camera 0 is "
                "replayed.\n");
}

// A recording without its own vio_config.yaml or calibration.json takes its
// parent folder's: each is named once, since its settings now apply to a
// recording that does not hold them.
TEST_F(ReplayTest, FilesFromTheParentFolderAreNamedOnce) {
  FolderSpec spec;
  spec.calibration = false;
  const std::string parent = replay_test::writeRecordingFolder(spec);
  const std::string folder = parent + "/recording";
  std::filesystem::create_directories(folder);
  std::filesystem::rename(parent + "/data.jsonl", folder + "/data.jsonl");
  std::filesystem::rename(parent + "/frames1", folder + "/frames1");
  std::ofstream(parent + "/calibration.json")
      << replay_test::calibrationText(1, spec.width, spec.height);
  std::ofstream(parent + "/vio_config.yaml") << "maxTracks: 40\n";
  testing::internal::CaptureStderr();
  auto replay = build(folder);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: The recording " + folder +
                " has no vio_config.yaml of its own; it uses its parent folder's, " + parent +
                "/vio_config.yaml.\n"
                "Quorvex WARN: The recording " +
                folder + " has no calibration.json of its own; it uses its parent folder's, " +
                parent + "/calibration.json.\n");
  EXPECT_EQ(replay->getParameters().parameters.tracker.maxTracks, 40);
  EXPECT_EQ(errorOf([&] { replay->runReplay(); }), "");
  // The same files again: nothing more is said.
  testing::internal::CaptureStderr();
  replay = build(folder);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The recording's own files are used without a word.
  EXPECT_EQ(replay::findRecordingFile(folder, "data.jsonl"), folder + "/data.jsonl");
  EXPECT_EQ(replay::findRecordingFile(folder, "absent.json"), "");
}

// A value the engine refuses, from a data.jsonl line, names the line and is
// shown short.
TEST_F(ReplayTest, AnInputErrorNamesItsDataLine) {
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  std::string data;
  {
    std::ifstream in(folder + "/data.jsonl");
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::ofstream(folder + "/data.jsonl") << "{\"sensor\":{\"type\":\"accelerometer\",\"values\":[1" +
                                               std::string(300, '0') + ",0,0]},\"time\":1.0}\n" +
                                               data;
  auto replay = build(folder);
  EXPECT_EQ(errorOf([&] { replay->runReplay(); }),
            "Quorvex error: data.jsonl line 1: Got unexpectedly large floating point input "
            "`1e+300` (addAcc).");
}

// A malformed frames line of a stereo recording stops the run with the
// library's error naming its line, whatever step finds the fault (before, a
// frame listing one camera of two gave an index error, IndexError in Python).
TEST_F(ReplayTest, MalformedFrameLinesRaiseTheLibrarysError) {
  FolderSpec spec;
  spec.cameras = 2;
  spec.configuration = "useStereo: true\n";
  struct Case {
    std::string frames;  // the `frames` value of line 42, the second frame's
    std::string error;
  } cases[] = {
      {R"([{"cameraInd":0,"colorFormat":"gray","width":32,"height":24}])",
       "data.jsonl line 42: the frame record has no image of camera #1."},
      {R"([{"cameraInd":0,"features":[{"id":1,"point":[1]}]}])",
       "Malformed data.jsonl line 42: key `point` has 1 elements, element 1 was asked for."},
      {R"("two")",
       "Malformed data.jsonl line 42: key `frames`: type must be array, but is string."},
      {R"([{"cameraInd":0,"gain":1e300}])",
       "Malformed data.jsonl line 42: key `gain`: 1e+300 is outside the range of a float."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.frames);
    const std::string folder = replay_test::writeRecordingFolder(spec);
    std::string data = util::readFile(folder + "/data.jsonl");
    size_t line = 0;
    for (int i = 0; i < 41; ++i) line = data.find('\n', line) + 1;
    const size_t end = data.find('\n', line);
    nlohmann::json framesLine = nlohmann::json::parse(data.substr(line, end - line));
    framesLine["frames"] = nlohmann::json::parse(c.frames);
    data.replace(line, end - line, framesLine.dump());
    std::ofstream(folder + "/data.jsonl") << data;
    auto replay = build(folder);
    replay->setPlaybackSpeed(-1);
    try {
      replay->runReplay();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(std::string(e.what()), "Quorvex error: " + c.error);
    } catch (const std::exception &e) {
      ADD_FAILURE() << "not the library's error: " << e.what();
    }
  }
}

// A help item among the options writes the listing and is reported through
// the store; the replay then plays nothing and the unknown name beside it is
// not checked. Without the help item that name is refused.
TEST_F(ReplayTest, HelpAmongTheOptionsIsReportedAndNothingIsPlayed) {
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  auto data = std::make_shared<replay::ReplayBuilderData>();
  data->dataFolder = folder;
  data->vioBuilder = quorvex::Vio::builder();
  for (const char *help : {"-h", "--help"}) {
    SCOPED_TRACE(help);
    data->options = {"-noSuchOption=1", help};
    std::unique_ptr<quorvex::Replay> built;
    testing::internal::CaptureStdout();
    EXPECT_EQ(errorOf([&] { built = quorvex::Replay::Builder(data).build(); }), "");
    const std::string listing = testing::internal::GetCapturedStdout();
    EXPECT_THAT(listing, testing::StartsWith("Supported arguments\n")) << listing;
    auto *replay = dynamic_cast<replay::InternalReplay *>(built.get());
    ASSERT_NE(replay, nullptr);
    EXPECT_TRUE(replay->getParameters().helpRequested);
    EXPECT_EQ(replay->getVio(), nullptr);
    int records = 0;
    replay->setDataCallback([&](const odometry::InputRecord &) { ++records; });
    replay->setOutputCallback([](std::shared_ptr<const quorvex::VioOutput>) {});
    replay->runReplay();
    EXPECT_FALSE(replay->replayOneLine());
    EXPECT_EQ(records, 0);
    EXPECT_EQ(errorOf([&] { replay->close(); }), "");
  }
  data->options = {"-noSuchOption=1"};
  EXPECT_EQ(errorOf([&] { quorvex::Replay::Builder(data).build(); }),
            "Quorvex error: invalid parameter(s): noSuchOption");
}

TEST_F(ReplayTest, TimingStatisticsAreResetInPlace) {
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  const auto timing = [&] {
    return build(folder,
                 quorvex::Vio::builder().setConfigurationYAML("replayTimingStatistics: true"));
  };
  auto first = timing();
  util::Statistics *shared = util::statisticsSlot(util::StatisticsSlot::VIO_FUNCTIONS).get();
  ASSERT_NE(shared, nullptr);
  shared->add("step", 1.0);
  auto second = timing();
  // Whoever holds the object keeps a valid, emptied one.
  EXPECT_EQ(util::statisticsSlot(util::StatisticsSlot::VIO_FUNCTIONS).get(), shared);
  EXPECT_FALSE(shared->hasData());
  EXPECT_EQ(shared->name(), "VIO functions");
}

struct Collected {
  std::mutex mutex;
  std::vector<int> tags;
  std::vector<double> times;
  void add(const quorvex::VioOutput &output) {
    std::lock_guard<std::mutex> lock(mutex);
    tags.push_back(output.tag);
    times.push_back(output.pose.time);
  }
};

TEST_F(ReplayTest, RunDeliversOneOutputPerFrameBeforeTheEngineGoes) {
  FolderSpec spec;
  spec.frames = 12;
  spec.images = 12;
  const std::string folder = replay_test::writeRecordingFolder(spec);
  for (int queue : {0, 4}) {
    SCOPED_TRACE(queue);
    auto replay = build(folder, quorvex::Vio::builder().setConfigurationYAML(
                                    "replayQueueLength: " + std::to_string(queue)));
    Collected outputs;
    int records = 0;
    replay->setOutputCallback([&](auto output) { outputs.add(*output); });
    replay->setDataCallback([&](const odometry::InputRecord &) { ++records; });
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    EXPECT_EQ(replay->getVio(), nullptr);
    EXPECT_EQ(outputs.tags, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(records, 12 * 21);
    replay->close();
  }
}

TEST_F(ReplayTest, DryRunStepsAndToggles) {
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  auto replay = build(folder);
  Collected outputs;
  replay->setOutputCallback([&](auto output) { outputs.add(*output); });
  std::vector<double> waits;
  replay->setPacedDataCallback([&](const odometry::InputRecord &r, double wait) {
    if (r.frames) waits.push_back(wait);
  });
  replay->setDryRun(true);
  replay->setPlaybackSpeed(-1);
  // The occlusion filter is added and switched on; kind 5 changes nothing.
  replay->toggleInputFilter(1);
  replay->toggleInputFilter(5);
  int steps = 0;
  while (replay->replayOneLine()) ++steps;
  EXPECT_EQ(steps, 10 * 21);
  EXPECT_FALSE(replay->replayOneLine());
  EXPECT_TRUE(outputs.tags.empty());
  EXPECT_EQ(waits, std::vector<double>(10, 0.0));
  replay->close();
}

TEST_F(ReplayTest, ThreadLifecycle) {
  FolderSpec spec;
  spec.frames = 30;
  spec.images = 30;
  const std::string folder = replay_test::writeRecordingFolder(spec);
  auto replay = build(folder);
  Collected outputs;
  replay->setOutputCallback([&](auto output) { outputs.add(*output); });
  replay->setPlaybackSpeed(-1);
  replay->startReplay();
  // Refused, running or ended (replay_lifecycle_test.cpp has the cases).
  const std::string second = errorOf([&] { replay->startReplay(); });
  EXPECT_THAT(second, testing::StartsWith("Quorvex error: startReplay: the replay ")) << second;
  replay->close();
  EXPECT_EQ(replay->getVio(), nullptr);
  // Consecutive tags from 0, however far the replay came before the stop.
  for (size_t i = 0; i < outputs.tags.size(); ++i) EXPECT_EQ(outputs.tags[i], static_cast<int>(i));
  replay->close();
}

TEST_F(ReplayTest, AnErrorInsideTheReplayReachesTheCaller) {
  // Frames without images: the engine is handed an image that is not there.
  FolderSpec spec;
  spec.images = 0;
  const std::string folder = replay_test::writeRecordingFolder(spec);
  std::filesystem::remove_all(folder + "/frames1");
  // The error names the folder and the videos looked for.
  const std::string missing =
      "Quorvex error: data.jsonl line 21: the frame record needs an image of camera #0, but the "
      "recording " +
      folder +
      " has no video for it (data.ts, .mov, .avi, .mp4, .mkv or .bin, or frames1/00000000.png).";
  auto replay = build(folder);
  std::string error = errorOf([&] { replay->runReplay(); });
  EXPECT_EQ(error, missing);
  EXPECT_EQ(replay->getVio(), nullptr);
  EXPECT_EQ(errorOf([&] { replay->close(); }), "");

  // On the replay thread the error waits for close().
  auto threaded = build(folder);
  threaded->startReplay();
  // Once the replay has ended by itself (a close would stop it earlier).
  for (int i = 0; i < 5000 && threaded->getVio(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(errorOf([&] { threaded->close(); }), missing);
}

// An output callback that throws stops the replay like its own errors: the
// exception (its type and text) reaches runReplay or close, and the callback
// is not called again.
TEST_F(ReplayTest, AThrowingOutputCallbackStopsTheReplayAndReachesTheCaller) {
  FolderSpec spec;
  spec.frames = 30;
  spec.images = 30;
  const std::string folder = replay_test::writeRecordingFolder(spec);
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded);
    auto replay = build(folder);
    std::atomic<int> calls{0};
    replay->setOutputCallback([&](auto) {
      if (++calls == 3) throw std::invalid_argument("callback failed");
    });
    replay->setPlaybackSpeed(-1);
    std::string caught;
    try {
      if (threaded) {
        replay->startReplay();
        for (int i = 0; i < 5000 && replay->getVio(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        replay->close();
      } else {
        replay->runReplay();
      }
    } catch (const std::invalid_argument &e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "callback failed");
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(replay->getVio(), nullptr);
    EXPECT_EQ(errorOf([&] { replay->close(); }), "");
  }
}

// The recording's files join the settings' and the caller's in the check
// made when the replay is built: a file the run reads or writes twice is
// refused, naming both, and nothing is touched.
TEST_F(ReplayTest, TheRunsFilesAreCheckedWhenTheReplayIsBuilt) {
  FolderSpec spec;
  spec.configuration = "maxTracks: 50\n";
  const std::string folder = replay_test::writeRecordingFolder(spec);
  const std::string data = folder + "/data.jsonl";
  const std::string recorded = util::readFile(data);
  const std::string dir = quorvex_test::makeTempDir("quorvex-replay-files");
  std::filesystem::create_symlink(data, dir + "/to-data");
  std::filesystem::create_symlink(dir + "/self", dir + "/self");
  const std::string reads = ", which the run reads; name another file to write.";
  struct Case {
    std::string yaml;
    std::string recordingFolder;  // empty: none
    std::string callerWrite;      // a file of the caller's run; empty: none
    std::string error;            // after "Quorvex error: "
  };
  const std::vector<Case> cases = {
      {"useSlam: true\nmapSavePath: " + data + "\n", "", "",
       "mapSavePath " + data + " is the recording's data.jsonl " + data + reads},
      {"useSlam: true\nmapSavePath: " + dir + "/to-data\n", "", "",
       "mapSavePath " + dir + "/to-data is the recording's data.jsonl " + data + reads},
      {"useSlam: true\nkeyframeJsonPath: " + folder + "/calibration.json\n", "", "",
       "keyframeJsonPath " + folder + "/calibration.json is the recording's calibration " + folder +
           "/calibration.json" + reads},
      {"calibrationValidationPath: " + folder + "/vio_config.yaml\n", "", "",
       "calibrationValidationPath " + folder +
           "/vio_config.yaml is the recording's configuration " + folder + "/vio_config.yaml" +
           reads},
      {"", folder, "",
       "setRecordingFolder's data.jsonl " + data + " is the recording's data.jsonl " + data +
           reads},
      {"useSlam: true\nmapSavePath: " + folder + "/frames1\n", "", "",
       "mapSavePath " + folder + "/frames1 is a folder; name a file to write."},
      {"useSlam: true\nmapSavePath: " + dir + "/self\n", "", "",
       "mapSavePath " + dir + "/self cannot be written: it is a link that does not resolve"},
      {"useSlam: true\nmapSavePath: " + dir + "/map.bin\n", "", dir + "/map.bin",
       "mapSavePath " + dir + "/map.bin and the caller's results " + dir + "/map.bin are one file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.yaml + c.recordingFolder);
    quorvex::Vio::Builder vio = quorvex::Vio::builder().setConfigurationYAML(c.yaml);
    if (!c.recordingFolder.empty()) vio.setRecordingFolder(c.recordingFolder);
    quorvex::Replay::Builder builder = quorvex::Replay::builder(folder, vio);
    replay::replayBuilderData(builder).files.addWrite("the caller's results", c.callerWrite);
    const std::string error = errorOf([&] { builder.build(); });
    EXPECT_THAT(error, testing::StartsWith("Quorvex error: " + c.error)) << error;
    EXPECT_EQ(util::readFile(data), recorded);
  }
  EXPECT_EQ(util::readFile(folder + "/calibration.json"), replay_test::calibrationText(1, 32, 24));
}

// An engine whose teardown fails to save a file, as the SLAM's map save does
// on a full disk: its outputs are all delivered first.
class FailingSaveControl : public replay_test::EchoControl {
 public:
  using EchoControl::EchoControl;
  ~FailingSaveControl() override {
    util::reportSaveFailure("saving the map", "/maps/room.map", "No space left on device");
  }
};

// A save that fails as the engine ends is raised, after every output, by the
// call that ended the run: runReplay, close after startReplay, or the last
// replayOneLine; once.
TEST_F(ReplayTest, ASaveThatFailsAtTheEndIsRaisedByTheCallThatEndsTheRun) {
  const auto previous = api::InternalAPIImplementation::setControlFactory(
      [](const odometry::Parameters &, const std::function<void(const odometry::Output &)> &cb,
         api::OutputProcessor *) { return std::make_unique<FailingSaveControl>(cb); });
  FolderSpec spec;
  spec.frames = 6;
  spec.images = 6;
  const std::string folder = replay_test::writeRecordingFolder(spec);
  const std::string expected =
      "Quorvex error: saving the map to /maps/room.map failed: No space left on device";
  for (const std::string how : {"runReplay", "startReplay", "replayOneLine"}) {
    SCOPED_TRACE(how);
    auto replay = build(folder);
    Collected outputs;
    replay->setOutputCallback([&](auto output) { outputs.add(*output); });
    replay->setPlaybackSpeed(-1);
    std::string error;
    try {
      if (how == "runReplay") {
        replay->runReplay();
      } else if (how == "startReplay") {
        replay->startReplay();
        for (int i = 0; i < 5000 && replay->getVio(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        replay->close();
      } else {
        while (replay->replayOneLine()) {
        }
      }
    } catch (const util::SaveFailure &e) {
      error = e.what();
    }
    EXPECT_EQ(error, expected);
    EXPECT_EQ(outputs.tags, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(errorOf([&] { replay->close(); }), "");
  }
  api::InternalAPIImplementation::setControlFactory(previous);
}

// The replay hands every output to its callbacks: a caller's setting that
// would poll for or suppress them is said not to be used, wherever the
// caller gives it; the recording's own (a polling live session's) is dropped
// quietly.
TEST_F(ReplayTest, OutputSettingsTheReplayDoesNotUseAreSaid) {
  const std::string polling =
      "Quorvex WARN: `outputPolling` is not used by a replay: it hands every output to its output "
      "callbacks.\n";
  const std::string suppress =
      "Quorvex WARN: `suppressOutputs` is not used by a replay: it hands every output to its "
      "output callbacks.\n";
  struct Case {
    std::string recording;  // its vio_config.yaml
    std::string yaml;       // the caller's
    std::string json;       // the caller's
    std::string warnings;
  };
  const std::vector<Case> cases = {
      {"", "outputPolling: true\n", "", polling},
      {"", "suppressOutputs: true\n", "", suppress},
      {"", "", "{\"outputPolling\": \"true\", \"suppressOutputs\": \"true\"}", polling + suppress},
      {"outputPolling: true\nsuppressOutputs: true\n", "", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.recording + c.yaml + c.json);
    FolderSpec spec;
    spec.frames = 4;
    spec.images = 4;
    spec.configuration = c.recording;
    const std::string folder = replay_test::writeRecordingFolder(spec);
    quorvex::Vio::Builder vio = quorvex::Vio::builder();
    if (!c.yaml.empty()) vio.setConfigurationYAML(c.yaml);
    if (!c.json.empty()) vio.setConfigurationJSON(c.json);
    testing::internal::CaptureStderr();
    auto replay = build(folder, vio);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
    const odometry::Parameters &p = replay->getParameters().parameters;
    EXPECT_FALSE(p.odometry.outputPolling);
    EXPECT_FALSE(p.odometry.suppressOutputs);
    Collected outputs;
    replay->setOutputCallback([&](auto output) { outputs.add(*output); });
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    EXPECT_EQ(outputs.tags, (std::vector<int>{0, 1, 2, 3}));
  }
}

// The calls forwarded to the engine are refused once the engine is gone,
// naming the call, as the replay's other call rules are.
TEST_F(ReplayTest, EngineCallsAfterTheEndAreRefused) {
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  odometry::DebugAPI debugApi;
  for (const bool closeIt : {false, true}) {
    SCOPED_TRACE(closeIt);
    auto replay = build(folder);
    replay->setVisualizationEnabled(false);
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    if (closeIt) replay->close();
    EXPECT_EQ(replay->getVio(), nullptr);
    const std::string how = closeIt ? "been closed" : "ended";
    EXPECT_EQ(errorOf([&] { replay->setVisualizationEnabled(true); }),
              "Quorvex error: setVisualizationEnabled: the replay has " + how +
                  " and its engine is gone; a replay runs once: call it before the replay ends");
    EXPECT_EQ(errorOf([&] { replay->connectDebugAPI(debugApi); }),
              "Quorvex error: connectDebugAPI: the replay has " + how +
                  " and its engine is gone; a replay runs once: call it before the replay ends");
  }
}

// An engine that hands the mapper callback an output with each frame.
class MappingControl : public replay_test::EchoControl {
 public:
  MappingControl(std::function<void(const odometry::Output &)> output,
                 api::OutputProcessor *processor)
      : EchoControl(std::move(output)), processor_(processor) {}
  void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
    EchoControl::addFrameSet(std::move(frameSet));
    processor_->pushMapperOutput(std::make_shared<api::MapperOutputTask>());
  }

 private:
  api::OutputProcessor *processor_;
};

// A mapper callback that throws stops the replay like the replay's own
// callbacks: the call that ends the run raises its error, and it is not
// called again.
TEST_F(ReplayTest, AThrowingMapperCallbackReachesTheCaller) {
  const auto previous = api::InternalAPIImplementation::setControlFactory(
      [](const odometry::Parameters &, const std::function<void(const odometry::Output &)> &cb,
         api::OutputProcessor *processor) {
        return std::make_unique<MappingControl>(cb, processor);
      });
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  for (const std::string how : {"runReplay", "startReplay"}) {
    SCOPED_TRACE(how);
    std::atomic<int> calls{0};
    auto replay = build(folder, quorvex::Vio::builder().setMapperCallback(
                                    [&](std::shared_ptr<const quorvex::mapping::MapperOutput>) {
                                      ++calls;
                                      throw std::runtime_error("mapping failed");
                                    }));
    replay->setPlaybackSpeed(-1);
    std::string error;
    if (how == "runReplay") {
      error = errorOf([&] { replay->runReplay(); });
    } else {
      replay->startReplay();
      for (int i = 0; i < 5000 && replay->getVio(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      error = errorOf([&] { replay->close(); });
    }
    EXPECT_EQ(error, "mapping failed");
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(errorOf([&] { replay->close(); }), "");
  }
  api::InternalAPIImplementation::setControlFactory(previous);
}

TEST_F(ReplayTest, ExtendedOutputCarriesTheFramesOfItsSet) {
  FolderSpec spec;
  spec.cameras = 2;
  const std::string folder = replay_test::writeRecordingFolder(spec);
  auto replay = build(folder);
  std::mutex mutex;
  std::condition_variable delivered;
  std::vector<size_t> frameCounts;
  std::vector<int> firstPixels;
  replay->setExtendedOutputCallback(
      [&](std::shared_ptr<const quorvex::VioOutput>,
          const std::vector<std::shared_ptr<const quorvex::Frame>> &frames) {
        std::lock_guard<std::mutex> lock(mutex);
        frameCounts.push_back(frames.size());
        if (!frames.empty() && frames[0]->image) {
          firstPixels.push_back(frames[0]->image->getData()[0]);
        }
        delivered.notify_all();
      });
  // Only the last five frame sets wait for their outputs; on a loaded machine
  // the replay could run that far ahead of the output thread, so each frame
  // waits for its output here.
  size_t framesFed = 0;
  replay->setPacedDataCallback([&](const odometry::InputRecord &record, double) {
    if (!record.hasFrame()) return;
    ++framesFed;
    std::unique_lock<std::mutex> lock(mutex);
    delivered.wait_for(lock, std::chrono::seconds(10),
                       [&] { return frameCounts.size() >= framesFed; });
  });
  replay->setPlaybackSpeed(-1);
  replay->runReplay();
  ASSERT_EQ(frameCounts.size(), 10u);
  // Tag 0 has no frames; the others carry both cameras with their images.
  EXPECT_EQ(frameCounts[0], 0u);
  for (size_t i = 1; i < frameCounts.size(); ++i) EXPECT_EQ(frameCounts[i], 2u) << i;
  ASSERT_EQ(firstPixels.size(), 9u);
  EXPECT_EQ(firstPixels[0], 21);
}

// A builder made by Replay::Builder(), or given a Vio builder made by
// Vio::Builder(), has no settings: each call says so and how to make one.
// Before, an internal "x:103".
TEST_F(ReplayTest, ABuilderWithoutSettingsSaysHowToMakeOne) {
  struct Case {
    const char *call;
    std::function<void(quorvex::Replay::Builder &)> run;
  };
  const Case cases[] = {
      {"build", [](quorvex::Replay::Builder &b) { b.build(); }},
      {"setFfmpeg", [](quorvex::Replay::Builder &b) { b.setFfmpeg(false); }},
      {"setIgnoreFolderConfiguration",
       [](quorvex::Replay::Builder &b) { b.setIgnoreFolderConfiguration(true); }},
      {"setStartTime", [](quorvex::Replay::Builder &b) { b.setStartTime(1); }},
      {"setStopTime", [](quorvex::Replay::Builder &b) { b.setStopTime(1); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    quorvex::Replay::Builder builder;
    EXPECT_EQ(errorOf([&] { c.run(builder); }),
              std::string("Quorvex error: Replay::Builder::") + c.call +
                  ": this builder has no settings (it was made by Replay::Builder()); make one "
                  "with quorvex::Replay::builder(dataFolder, vioBuilder).");
  }
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  EXPECT_EQ(errorOf([&] { quorvex::Replay::builder(folder, quorvex::Vio::Builder()).build(); }),
            "Quorvex error: Replay::Builder::build: the Vio builder given to Replay::builder has "
            "no settings (it was made by Vio::Builder()); give one made by "
            "quorvex::Vio::builder().");
}

// A speed that is no number would play unpaced: refused as a value, naming
// the call and the value; the speed in use stays.
TEST_F(ReplayTest, APlaybackSpeedThatIsNoNumberIsRefused) {
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  const double inf = std::numeric_limits<double>::infinity();
  for (const double speed : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
    SCOPED_TRACE(speed);
    auto replay = build(folder);
    std::string error;
    try {
      replay->setPlaybackSpeed(speed);
    } catch (const std::invalid_argument &e) {
      error = e.what();
    }
    EXPECT_THAT(error, testing::StartsWith("Quorvex error: setPlaybackSpeed: the speed must be a "
                                           "finite number (1 is real time, 2 twice as fast, 0 or "
                                           "less never waits), not "));
    EXPECT_THAT(error, testing::HasSubstr(std::isnan(speed) ? "nan" : "inf"));
    EXPECT_EQ(errorOf([&] { replay->setPlaybackSpeed(0.5); }), "");
  }
}

// The recording's settings and calibration files are looked at before they
// are opened: a named pipe in their place was waited on for good.
TEST_F(ReplayTest, SettingsOrCalibrationThatAreNamedPipesAreRefused) {
  for (const std::string name : {"calibration.json", "vio_config.yaml"}) {
    SCOPED_TRACE(name);
    FolderSpec spec;
    spec.configuration = "useStereo: false\n";
    const std::string folder = replay_test::writeRecordingFolder(spec);
    const std::string pipe = folder + "/" + name;
    std::filesystem::remove(pipe);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::string error;
    std::atomic<bool> built{false};
    std::thread building([&] {
      error = errorOf([&] { build(folder); });
      built = true;
    });
    // Frees a build that opened the pipe: the test fails instead of hanging.
    for (int i = 0; i < 1000 && !built; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!built) ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
    building.join();
    EXPECT_THAT(error, testing::HasSubstr(pipe + " is a named pipe, not a file: reading it would "
                                                 "wait for another program to write it"));
  }
}

// A mapper callback switches SLAM on whatever the configuration says: a
// caller's own `useSlam: false` beside it is answered with one warning that
// the callback wins (before, SLAM ran without a word). The recording's
// configuration is not the caller's and does not count.
TEST_F(ReplayTest, AMapperCallbackWithSlamSwitchedOffSaysWhichWins) {
  const std::string warning =
      "The configuration sets `useSlam: false`, but a mapper callback is given: the callback "
      "needs SLAM and switches it on (the callback wins).";
  struct Case {
    const char *name;
    std::string recording, yaml, json;
    bool warned;
  };
  const Case cases[] = {
      {"YAML false", "", "useSlam: false\n", "", true},
      {"YAML False (a Python bool)", "", "useSlam: False\n", "", true},
      {"JSON false", "", "", "{\"useSlam\": \"false\"}", true},
      {"YAML true", "", "useSlam: true\n", "", false},
      {"the recording's false", "useSlam: false\n", "", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FolderSpec spec;
    spec.configuration = c.recording;
    const std::string folder = replay_test::writeRecordingFolder(spec);
    quorvex::Vio::Builder vio = quorvex::Vio::builder().setMapperCallback(
        [](std::shared_ptr<const quorvex::mapping::MapperOutput>) {});
    if (!c.yaml.empty()) vio.setConfigurationYAML(c.yaml);
    if (!c.json.empty()) vio.setConfigurationJSON(c.json);
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { build(folder, vio); });
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "");
    const size_t first = said.find(warning);
    EXPECT_EQ(first != std::string::npos, c.warned) << said;
    if (first != std::string::npos) {
      EXPECT_EQ(said.find(warning, first + 1), std::string::npos) << "said twice: " << said;
    }
  }
}

// A camera's video of another size than data.jsonl gives its frames (camera
// 0's re-encoded at half size) is named: that camera, its video, the video's
// size and data.jsonl's with its line. Before, a stereo pair blamed camera
// #1 with the sizes swapped.
TEST_F(ReplayTest, AVideoOfAnotherSizeThanItsFramesIsNamed) {
  struct Case {
    int cameras;
    int resized;
  };
  for (const Case c : {Case{2, 0}, Case{2, 1}, Case{1, 0}}) {
    SCOPED_TRACE(std::to_string(c.cameras) + " cameras, camera " + std::to_string(c.resized) +
                 " resized");
    FolderSpec spec;
    spec.cameras = c.cameras;
    spec.frames = 3;
    spec.images = 3;
    spec.configuration = c.cameras == 2 ? "useStereo: true\n" : "";
    const std::string folder = replay_test::writeRecordingFolder(spec);
    const std::string frames = folder + "/frames" + std::to_string(c.resized + 1);
    for (int i = 0; i < spec.images; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "/%08d.png", i);
      auto half = util::Bitmap::createZeroed(16, 12, quorvex::ColorFormat::GRAY);
      // Varied pixels: a uniform image is stored with fewer bits.
      cv::Mat &mat = half->asOpenCvMat();
      for (int y = 0; y < mat.rows; ++y) {
        for (int x = 0; x < mat.cols; ++x) mat.at<uint8_t>(y, x) = (7 * x + 3 * y) % 256;
      }
      ASSERT_TRUE(half->savePng(frames + name));
    }
    auto replay = build(folder);
    replay->setOutputCallback([](auto) {});
    replay->setPlaybackSpeed(-1);
    EXPECT_EQ(errorOf([&] { replay->runReplay(); }),
              "Quorvex error: The video of camera #" + std::to_string(c.resized) + " (" + frames +
                  ") is 16x12, but data.jsonl line 21 gives 32x24 for the camera's frame: the "
                  "video does not match the recording (re-encoded at another size?).");
  }
}

// The extended output's frames of more outputs than the pool holds, kept by
// the application: allocated beyond it with one warning, as the engine does
// for outputs (before: "Allocator `Replay API copyBitmap()` reached max
// capacity: 100." stopped the replay).
TEST_F(ReplayTest, ExtendedOutputFramesKeptByTheApplicationAreAllocatedBeyondThePool) {
  FolderSpec spec;
  spec.cameras = 2;
  spec.frames = 60;
  spec.images = 60;
  const std::string folder = replay_test::writeRecordingFolder(spec);
  auto replay = build(folder);
  std::mutex mutex;
  std::condition_variable delivered;
  std::vector<std::vector<std::shared_ptr<const quorvex::Frame>>> kept;
  replay->setExtendedOutputCallback(
      [&](std::shared_ptr<const quorvex::VioOutput>,
          const std::vector<std::shared_ptr<const quorvex::Frame>> &frames) {
        std::lock_guard<std::mutex> lock(mutex);
        kept.push_back(frames);
        delivered.notify_all();
      });
  // Each frame waits for its output, so that its frame set is still there.
  size_t framesFed = 0;
  replay->setPacedDataCallback([&](const odometry::InputRecord &record, double) {
    if (!record.hasFrame()) return;
    ++framesFed;
    std::unique_lock<std::mutex> lock(mutex);
    delivered.wait_for(lock, std::chrono::seconds(10), [&] { return kept.size() >= framesFed; });
  });
  replay->setPlaybackSpeed(-1);
  testing::internal::CaptureStderr();
  const std::string error = errorOf([&] { replay->runReplay(); });
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "");
  ASSERT_EQ(kept.size(), 60u);
  size_t images = 0;
  for (const auto &frames : kept) {
    for (const auto &frame : frames) images += frame->image ? 1 : 0;
  }
  EXPECT_EQ(images, 118u);
  EXPECT_EQ(warnings,
            "Quorvex WARN: The application holds 100 frame images of extended outputs: each "
            "further one is allocated, which costs time and memory. Copy the images you need and "
            "let the frames go.\n");
}

// Frames data.jsonl lists whose image a camera's video does not hold (a
// video cut short) are dropped with the warning, once, and the run goes on;
// the caller learns afterwards how many of each camera's, the first and the
// video, to refuse a run over part of its recording.
TEST_F(ReplayTest, FramesWithoutTheirImageAreCountedPerCamera) {
  struct Case {
    int cameras;
    std::vector<int> imagesPerCamera;
    std::vector<quorvex::Replay::UnreadFrames> unread;  // without the video
    std::vector<int> tags;
  };
  const Case cases[] = {
      {1, {6}, {{0, "", 4, 6}}, {0, 1, 2, 3, 4, 5}},
      {2, {10, 7}, {{1, "", 3, 7}}, {0, 1, 2, 3, 4, 5, 6}},
      {2, {5, 8}, {{0, "", 5, 5}, {1, "", 2, 8}}, {0, 1, 2, 3, 4}},
      {1, {10}, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.cameras) + " cameras, first camera's images " +
                 std::to_string(c.imagesPerCamera[0]));
    FolderSpec spec;
    spec.cameras = c.cameras;
    spec.configuration = c.cameras == 2 ? "useStereo: true\n" : "";
    const std::string folder = replay_test::writeRecordingFolder(spec);
    for (int camera = 0; camera < c.cameras; ++camera) {
      for (int i = c.imagesPerCamera[static_cast<size_t>(camera)]; i < spec.frames; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "/frames%d/%08d.png", camera + 1, i);
        std::filesystem::remove(folder + name);
      }
    }
    auto replay = build(folder);
    Collected outputs;
    replay->setOutputCallback([&](auto output) { outputs.add(*output); });
    replay->setPlaybackSpeed(-1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { replay->runReplay(); }), "");
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outputs.tags, c.tags);
    const std::vector<quorvex::Replay::UnreadFrames> unread = replay->unreadFrames();
    ASSERT_EQ(unread.size(), c.unread.size());
    std::string described;
    for (size_t i = 0; i < unread.size(); ++i) {
      const quorvex::Replay::UnreadFrames &expected = c.unread[i];
      const std::string video = folder + "/frames" + std::to_string(expected.camera + 1);
      EXPECT_EQ(unread[i].camera, expected.camera);
      EXPECT_EQ(unread[i].video, video);
      EXPECT_EQ(unread[i].count, expected.count);
      EXPECT_EQ(unread[i].firstFrame, expected.firstFrame);
      // The warning stays: once per camera, at its first frame.
      EXPECT_THAT(warnings, testing::HasSubstr("Quorvex WARN: Failed to read frame #" +
                                               std::to_string(expected.firstFrame) +
                                               " of camera #" + std::to_string(expected.camera) +
                                               ". Likely video file ended before expected.\n"));
      described += std::string(described.empty() ? "" : "; ") + "camera #" +
                   std::to_string(expected.camera) + "'s video " + video + " gave no image for " +
                   std::to_string(expected.count) +
                   " of the frames data.jsonl lists, the first frame #" +
                   std::to_string(expected.firstFrame);
    }
    // A program that judges runs refuses this one, naming what was lost.
    EXPECT_EQ(errorOf([&] { replay::refusePartialRun(*replay, folder); }),
              described.empty()
                  ? ""
                  : "Quorvex error: the replay read only part of the recording " + folder + ": " +
                        described +
                        " (the video ended before expected, or its decoder stopped); a run over "
                        "part of its recording is not judged.");
  }
}

// The frames data.jsonl lists for a camera the run reads that has no video at
// all (a stereo recording without data2.*) are unread frames, as those of a
// video cut short (before: "only camera 0 is replayed", and nothing unread).
// A camera the run does not read (a mono run) loses nothing; without camera
// 0's video the run fails at its first frame.
TEST_F(ReplayTest, FramesOfACameraWithoutVideoAreUnread) {
  struct Case {
    const char *label;
    int cameras;
    std::string configuration;
    int removed;          // the camera whose frame folder is removed
    int images;           // of the other cameras
    std::string error;    // a part of the run's error; empty: none
    std::string warning;  // after the folder
    // Cameras with their count and first frame, and the refusal of a program
    // that judges runs (after the folder); "F" stands for the folder.
    std::vector<std::array<int64_t, 3>> unread;
    std::string refusal;
  };
  const Case cases[] = {
      {"stereo without data2",
       2,
       "useStereo: true\n",
       1,
       10,
       "",
       ": stereo input, but no video for camera #1 (data2.*); only camera 0 is replayed.",
       {{1, 10, 0}},
       "camera #1's video F/data2.* is missing: data.jsonl lists 10 frames for it, the first frame "
       "#0"},
      {"three cameras without data3",
       3,
       "useStereo: true\n",
       2,
       10,
       "",
       ": no video for camera #2 (data3.*); its frames are not replayed.",
       {{2, 10, 0}},
       "camera #2's video F/data3.* is missing: data.jsonl lists 10 frames for it, the first frame "
       "#0"},
      // Both kinds: the cause of a cut video is given once, after them.
      {"without data2, data cut short",
       2,
       "useStereo: true\n",
       1,
       7,
       "",
       "",
       {{0, 3, 7}, {1, 10, 0}},
       "camera #0's video F/frames1 gave no image for 3 of the frames data.jsonl lists, the first "
       "frame #7; camera #1's video F/data2.* is missing: data.jsonl lists 10 frames for it, the "
       "first frame #0 (the video ended before expected, or its decoder stopped)"},
      {"a mono run without data2", 2, "useStereo: false\n", 1, 10, "", "", {}, ""},
      {"without data",
       1,
       "",
       0,
       10,
       "the frame record needs an image of camera #0, but the recording ",
       "",
       {{0, -1, 0}},
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    FolderSpec spec;
    spec.cameras = c.cameras;
    spec.configuration = c.configuration;
    spec.images = c.images;
    const std::string folder = replay_test::writeRecordingFolder(spec);
    std::filesystem::remove_all(folder + "/frames" + std::to_string(c.removed + 1));
    testing::internal::CaptureStderr();
    auto replay = build(folder);
    Collected outputs;
    replay->setOutputCallback([&](auto output) { outputs.add(*output); });
    replay->setPlaybackSpeed(-1);
    const std::string error = errorOf([&] { replay->runReplay(); });
    const std::string warnings = testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(outputs.tags.size(), static_cast<size_t>(c.images));
    } else {
      EXPECT_THAT(error, testing::HasSubstr(c.error));
    }
    if (!c.warning.empty()) {
      EXPECT_THAT(warnings, testing::HasSubstr(folder + c.warning));
    }
    const std::vector<quorvex::Replay::UnreadFrames> unread = replay->unreadFrames();
    ASSERT_EQ(unread.size(), c.unread.size());
    for (size_t i = 0; i < unread.size(); ++i) {
      const int camera = static_cast<int>(c.unread[i][0]);
      EXPECT_EQ(unread[i].camera, camera);
      EXPECT_EQ(unread[i].videoMissing, camera == c.removed);
      if (camera == c.removed) {
        EXPECT_EQ(
            unread[i].video,
            folder + "/data" + (camera == 0 ? std::string() : std::to_string(camera + 1)) + ".*");
      }
      // A run that fails at its first frame may have read a few ahead.
      if (c.unread[i][1] >= 0) {
        EXPECT_EQ(unread[i].count, c.unread[i][1]);
      }
      EXPECT_EQ(unread[i].firstFrame, c.unread[i][2]);
    }
    if (!c.error.empty()) continue;
    // A program that judges runs refuses this one as it does a cut video.
    std::string refusal = c.refusal;
    for (size_t at = 0; (at = refusal.find("F/", at)) != std::string::npos; at += folder.size()) {
      refusal.replace(at, 1, folder);
    }
    EXPECT_EQ(errorOf([&] { replay::refusePartialRun(*replay, folder); }),
              refusal.empty()
                  ? ""
                  : "Quorvex error: the replay read only part of the recording " + folder + ": " +
                        refusal + "; a run over part of its recording is not judged.");
  }
}

}  // namespace
}  // namespace replay_object_test
