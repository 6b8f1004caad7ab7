// A run that ends with an error gives up the files of its end as an
// interrupted one does: what was at the map's path stays byte for byte, and
// the error raised says so. A completed run replaces the file.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/internal_api_implementation.hpp"
#include "api/output_processor.hpp"
#include "quorvex/mapping.hpp"
#include "quorvex/replay.hpp"
#include "replay/replay_folder.hpp"
#include "support/test_support.hpp"
#include "util/checked_file.hpp"
#include "util/earlier_files.hpp"
#include "util/save_failure.hpp"
#include "util/util.hpp"

namespace replay_failed_run_test {
namespace {

namespace fs = std::filesystem;
using replay_test::FolderSpec;

// Answers each frame set with an output and, with a mapper callback, a
// mapper output; writes the map and the key-frame export its settings name
// while the engine is destroyed, as SLAM does. A key-frame export named
// full.json cannot be saved (a full device).
class EndWritingControl : public replay_test::EchoControl {
 public:
  EndWritingControl(std::function<void(const odometry::Output &)> output,
                    const odometry::Parameters &p, api::OutputProcessor *processor)
      : EchoControl(std::move(output)),
        mapPath_(p.slam.mapSavePath),
        keyFramesPath_(p.slam.keyframeJsonPath),
        processor_(processor) {}
  void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
    EchoControl::addFrameSet(frameSet);
    if (!processor_ || !processor_->hasMapperCallback()) return;
    auto output = std::make_shared<quorvex::mapping::MapperOutput>();
    output->map = std::make_shared<quorvex::mapping::Map>();
    processor_->pushMapperOutput(std::make_shared<api::MapperOutputTask>(output, nullptr));
  }
  // Through the library's writer; a file whose run was given up is skipped.
  ~EndWritingControl() override {
    if (!mapPath_.empty()) util::writeFile(mapPath_, "this run's map");
    if (keyFramesPath_.empty() || util::EarlierFiles::givenUp(keyFramesPath_)) return;
    if (fs::path(keyFramesPath_).filename() == "full.json") {
      util::reportSaveFailure("exporting the key frames", keyFramesPath_,
                              "No space left on device");
    } else {
      util::writeFile(keyFramesPath_, "this run's key frames");
    }
  }

 private:
  std::string mapPath_;
  std::string keyFramesPath_;
  api::OutputProcessor *processor_;
};

// An application's own kind of error: it keeps its kind on the way out.
struct OwnError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::set<std::string> namesIn(const std::string &folder) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class ReplayFailedRun : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = api::InternalAPIImplementation::setControlFactory(
        [](const odometry::Parameters &p, const std::function<void(const odometry::Output &)> &cb,
           api::OutputProcessor *processor) {
          return std::make_unique<EndWritingControl>(cb, p, processor);
        });
  }
  void TearDown() override { api::InternalAPIImplementation::setControlFactory(previous_); }

 private:
  api::InternalAPIImplementation::ControlFactory previous_;
};

TEST_F(ReplayFailedRun, KeepsTheEarlierFilesAndSaysSo) {
  enum class Drive { RUN, START_AND_CLOSE, STEP, DESTROYED };
  enum class Failure {
    OUTPUT_CALLBACK,
    OWN_ERROR,
    MAPPER_CALLBACK,
    MALFORMED_LINE,
    KEY_FRAMES_SAVE,
    NONE
  };
  struct Case {
    const char *name;
    Failure failure;
    // The run's own error, before the sentence on the files.
    std::string error;
    // The call that raises the error; DESTROYED: none (nobody is left to
    // raise to).
    Drive drive = Drive::RUN;
  };
  const std::string malformed = R"({"sensor":{"type":"gyroscope","values":[1,2]},"time":1.25})";
  const Case cases[] = {
      {"an output callback throws", Failure::OUTPUT_CALLBACK, "Quorvex error: output 4 refused"},
      {"an output callback throws its own kind", Failure::OWN_ERROR, "output 4 refused"},
      {"a mapper callback throws", Failure::MAPPER_CALLBACK,
       "Quorvex error: mapper output 3 refused"},
      {"a malformed line mid-run", Failure::MALFORMED_LINE,
       "Quorvex error: Malformed data.jsonl line 85: key `values`: an array of three numbers, but "
       "it has 2"},
      {"the key frames are not saved while the map is", Failure::KEY_FRAMES_SAVE,
       "Quorvex error: exporting the key frames to KEY_FRAMES failed: No space left on device"},
      {"raised by close() after startReplay", Failure::OUTPUT_CALLBACK,
       "Quorvex error: output 4 refused", Drive::START_AND_CLOSE},
      {"raised by the last replayOneLine", Failure::OUTPUT_CALLBACK,
       "Quorvex error: output 4 refused", Drive::STEP},
      {"a replay destroyed after a failed run", Failure::OUTPUT_CALLBACK,
       "Quorvex error: output 4 refused", Drive::DESTROYED},
      {"a run that completes", Failure::NONE, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FolderSpec spec;
    spec.frames = 8;
    spec.images = 8;
    const std::string folder = replay_test::writeRecordingFolder(spec);
    if (c.failure == Failure::MALFORMED_LINE) {
      // After the fourth frame's line (21 lines a frame).
      std::string data = util::readFile(folder + "/data.jsonl");
      size_t at = 0;
      for (int line = 0; line < 84; ++line) at = data.find('\n', at) + 1;
      data.insert(at, malformed + "\n");
      std::ofstream(folder + "/data.jsonl") << data;
    }
    const std::string maps = quorvex_test::makeTempDir("quorvex-failed-run");
    const std::string mapPath = maps + "/room.map";
    const std::string keyFramesPath =
        maps + (c.failure == Failure::KEY_FRAMES_SAVE ? "/full.json" : "/room.json");
    // Bytes of every value, so that any change shows.
    std::string earlier;
    for (int i = 0; i < 3000; ++i) earlier += static_cast<char>(i % 256);
    std::ofstream(mapPath, std::ios::binary) << earlier;

    quorvex::Vio::Builder vio = quorvex::Vio::builder().setConfigurationYAML(
        "useSlam: true\nmapSavePath: " + mapPath + "\nkeyframeJsonPath: " + keyFramesPath + "\n");
    int mapperOutputs = 0;
    if (c.failure == Failure::MAPPER_CALLBACK) {
      vio.setMapperCallback([&](std::shared_ptr<const quorvex::mapping::MapperOutput>) {
        if (++mapperOutputs == 3) {
          throw std::runtime_error("Quorvex error: mapper output 3 refused");
        }
      });
    }
    std::unique_ptr<quorvex::Replay> replay = quorvex::Replay::builder(folder, vio).build();
    std::atomic<int> outputs{0};
    replay->setOutputCallback([&](std::shared_ptr<const quorvex::VioOutput>) {
      if (++outputs != 4) return;
      if (c.failure == Failure::OUTPUT_CALLBACK) {
        throw std::runtime_error("Quorvex error: output 4 refused");
      }
      if (c.failure == Failure::OWN_ERROR) throw OwnError("output 4 refused");
    });
    replay->setPlaybackSpeed(-1);
    testing::internal::CaptureStderr();
    std::string error;
    if (c.drive == Drive::START_AND_CLOSE || c.drive == Drive::DESTROYED) {
      replay->startReplay();
      // Once the callback has failed (the run stops then by itself).
      for (int i = 0; i < 10000 && outputs.load() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (c.drive == Drive::DESTROYED) {
      replay.reset();
    } else {
      try {
        if (c.drive == Drive::RUN) replay->runReplay();
        if (c.drive == Drive::START_AND_CLOSE) replay->close();
        for (int i = 0; c.drive == Drive::STEP && i < 10000 && replay->replayOneLine(); ++i) {
        }
      } catch (const OwnError &e) {
        error = std::string("own: ") + e.what();
      } catch (const std::exception &e) {
        error = e.what();
      }
    }
    const std::string warnings = testing::internal::GetCapturedStderr();

    std::string expected = c.error;
    const size_t named = expected.find("KEY_FRAMES");
    if (named != std::string::npos) expected.replace(named, 10, keyFramesPath);
    // The key frames the run wrote go, the map it wrote makes way for the
    // earlier one.
    const std::string sentence =
        "The run failed, so the files it writes at its end were not put in place: mapSavePath " +
        mapPath + " keeps its earlier file" +
        (c.failure == Failure::KEY_FRAMES_SAVE
             ? std::string()
             : "; keyframeJsonPath " + keyFramesPath + " was not saved") +
        ".";
    if (c.failure == Failure::NONE) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(util::readFile(mapPath), "this run's map");
      EXPECT_EQ(util::readFile(keyFramesPath), "this run's key frames");
      EXPECT_EQ(namesIn(maps), (std::set<std::string>{"room.json", "room.map"}));
      EXPECT_EQ(warnings.find("The run failed"), std::string::npos) << warnings;
      continue;
    }
    if (c.drive == Drive::DESTROYED) {
      // The error and what became of the files, each in its line.
      EXPECT_THAT(warnings, testing::HasSubstr("Quorvex ERROR: output 4 refused\n"));
      EXPECT_THAT(warnings, testing::HasSubstr("Quorvex WARN: " + sentence + "\n"));
    } else if (c.failure == Failure::OWN_ERROR) {
      // Another kind is raised as it is; the sentence goes to standard error.
      EXPECT_EQ(error, "own: " + expected);
      EXPECT_THAT(warnings, testing::HasSubstr("Quorvex WARN: " + sentence + "\n"));
    } else {
      EXPECT_EQ(error, expected + ". " + sentence);
    }
    EXPECT_TRUE(util::readFile(mapPath) == earlier) << util::readFile(mapPath).size() << " bytes";
    EXPECT_EQ(namesIn(maps), std::set<std::string>{"room.map"});
    if (replay) {
      EXPECT_EQ(quorvex_test::errorOf([&] { replay->close(); }), "");
    }
  }
}

// A save failure is raised as one, with the sentence, also when no other
// file was held apart: the caller still learns which file failed.
TEST_F(ReplayFailedRun, ASaveFailureKeepsItsKindAndFiles) {
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  const std::string maps = quorvex_test::makeTempDir("quorvex-failed-save");
  std::ofstream(maps + "/room.map") << "the earlier map";
  auto replay =
      quorvex::Replay::builder(folder, quorvex::Vio::builder().setConfigurationYAML(
                                           "useSlam: true\nmapSavePath: " + maps +
                                           "/room.map\nkeyframeJsonPath: " + maps + "/full.json\n"))
          .build();
  replay->setPlaybackSpeed(-1);
  try {
    replay->runReplay();
    ADD_FAILURE() << "no error";
  } catch (const util::SaveFailure &e) {
    ASSERT_EQ(e.files().size(), 1u);
    EXPECT_EQ(e.files()[0].path, maps + "/full.json");
    EXPECT_THAT(e.what(),
                testing::EndsWith("mapSavePath " + maps + "/room.map keeps its earlier file."));
  }
  EXPECT_EQ(util::readFile(maps + "/room.map"), "the earlier map");
}

}  // namespace
}  // namespace replay_failed_run_test
