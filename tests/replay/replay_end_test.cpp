// The end of a replay's run: a replay closed before it ran saves nothing and
// says nothing; a caller interrupted while the engine ends finds the earlier
// end files in place when its call returns, whatever the engine still does;
// the error raised is not kept by the replay afterwards.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "api/internal_api_implementation.hpp"
#include "quorvex/replay.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay_folder.hpp"
#include "support/test_support.hpp"
#include "util/checked_file.hpp"
#include "util/util.hpp"

namespace replay_end_test {
namespace {

namespace fs = std::filesystem;
using replay_test::FolderSpec;

std::set<std::string> namesIn(const std::string &folder) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The real engine, SLAM included: closed before a frame reached it, its end
// has nothing to save, and nothing failed.
TEST(ReplayEnd, AReplayClosedBeforeItRanLeavesItsFilesQuietly) {
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  for (const int steps : {0, 5}) {
    SCOPED_TRACE(steps == 0 ? "never run" : "stepped over IMU lines only");
    const std::string maps = quorvex_test::makeTempDir("quorvex-replay-end");
    std::ofstream(maps + "/room.map") << "the earlier map";
    auto replay = quorvex::Replay::builder(
                      folder, quorvex::Vio::builder().setConfigurationYAML(
                                  "useSlam: true\nmapSavePath: " + maps +
                                  "/room.map\nkeyframeJsonPath: " + maps + "/room.json\n"))
                      .build();
    for (int i = 0; i < steps; ++i) ASSERT_TRUE(replay->replayOneLine());
    testing::internal::CaptureStderr();
    const std::string error = quorvex_test::errorOf([&] { replay->close(); });
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "");
    EXPECT_EQ(said.find("failed"), std::string::npos) << said;
    EXPECT_EQ(util::readFile(maps + "/room.map"), "the earlier map");
    EXPECT_EQ(namesIn(maps), std::set<std::string>{"room.map"});
  }
}

// Saves the map and, once the test lets it go on, the key frames while the
// engine is destroyed, as SLAM does after a final adjustment.
struct EndGate {
  std::atomic<bool> mapSaved{false};
  std::promise<void> goOn;
};
EndGate *gate = nullptr;

class SlowEndControl : public replay_test::EchoControl {
 public:
  SlowEndControl(std::function<void(const odometry::Output &)> output,
                 const odometry::Parameters &p)
      : EchoControl(std::move(output)),
        mapPath_(p.slam.mapSavePath),
        keyFramesPath_(p.slam.keyframeJsonPath) {}
  ~SlowEndControl() override {
    util::writeFile(mapPath_, "this run's map");
    gate->mapSaved.exchange(true);
    gate->goOn.get_future().wait_for(std::chrono::seconds(30));
    util::writeFile(keyFramesPath_, "this run's key frames");
  }

 private:
  std::string mapPath_;
  std::string keyFramesPath_;
};

TEST(ReplayEnd, ACallerInterruptedWhileTheEngineEndsFindsTheEarlierFiles) {
  EndGate endGate;
  gate = &endGate;
  const auto previous = api::InternalAPIImplementation::setControlFactory(
      [](const odometry::Parameters &p, const std::function<void(const odometry::Output &)> &cb,
         api::OutputProcessor *) { return std::make_unique<SlowEndControl>(cb, p); });
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  const std::string maps = quorvex_test::makeTempDir("quorvex-replay-end");
  std::ofstream(maps + "/room.map") << "the earlier map";
  std::ofstream(maps + "/room.json") << "the earlier key frames";
  auto replay =
      quorvex::Replay::builder(folder, quorvex::Vio::builder().setConfigurationYAML(
                                           "useSlam: true\nmapSavePath: " + maps +
                                           "/room.map\nkeyframeJsonPath: " + maps + "/room.json\n"))
          .build();
  replay->setPlaybackSpeed(-1);
  auto &internal = dynamic_cast<replay::InternalReplay &>(*replay);
  // Ctrl-C once the engine has saved the map, while it still ends.
  EXPECT_FALSE(internal.runReplayWhile([&] { return !endGate.mapSaved.load(); }));
  const std::set<std::string> earlier{"room.json", "room.map"};
  EXPECT_EQ(util::readFile(maps + "/room.map"), "the earlier map");
  EXPECT_EQ(util::readFile(maps + "/room.json"), "the earlier key frames");
  EXPECT_EQ(namesIn(maps), earlier);
  // What the engine saves afterwards is not put in place.
  endGate.goOn.set_value();
  EXPECT_EQ(quorvex_test::errorOf([&] { replay->close(); }), "");
  EXPECT_EQ(util::readFile(maps + "/room.map"), "the earlier map");
  EXPECT_EQ(util::readFile(maps + "/room.json"), "the earlier key frames");
  EXPECT_EQ(namesIn(maps), earlier);
  replay.reset();
  api::InternalAPIImplementation::setControlFactory(previous);
  gate = nullptr;
}

// Writes the map and the key frames its settings name while it is
// destroyed, as SLAM does.
class EndWritingControl : public replay_test::EchoControl {
 public:
  EndWritingControl(std::function<void(const odometry::Output &)> output,
                    const odometry::Parameters &p)
      : EchoControl(std::move(output)),
        mapPath_(p.slam.mapSavePath),
        keyFramesPath_(p.slam.keyframeJsonPath) {}
  ~EndWritingControl() override {
    util::writeFile(mapPath_, "this run's map");
    util::writeFile(keyFramesPath_, "this run's key frames");
  }

 private:
  std::string mapPath_;
  std::string keyFramesPath_;
};

// A save through a link writes the file the link names, relative or
// absolute, through a chain of links too: the links stay, and a run that
// fails leaves the files they name as they were.
TEST(ReplayEnd, ASaveThroughALinkWritesTheFileItNames) {
  const auto previous = api::InternalAPIImplementation::setControlFactory(
      [](const odometry::Parameters &p, const std::function<void(const odometry::Output &)> &cb,
         api::OutputProcessor *) { return std::make_unique<EndWritingControl>(cb, p); });
  const std::string recording = replay_test::writeRecordingFolder(FolderSpec());
  enum class Link { RELATIVE, ABSOLUTE, CHAIN };
  for (const Link link : {Link::RELATIVE, Link::ABSOLUTE, Link::CHAIN}) {
    for (const bool fails : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(link)) + (fails ? " failed" : " completed"));
      const std::string folder = quorvex_test::makeTempDir("quorvex-replay-end");
      fs::create_directories(folder + "/maps");
      std::ofstream(folder + "/maps/target.map") << "the earlier map";
      std::ofstream(folder + "/maps/target.json") << "the earlier key frames";
      for (const std::string kind : {"map", "json"}) {
        const std::string target = "maps/target." + kind;
        const std::string at = folder + "/link." + kind;
        if (link == Link::RELATIVE) fs::create_symlink(target, at);
        if (link == Link::ABSOLUTE) fs::create_symlink(folder + "/" + target, at);
        if (link == Link::CHAIN) {
          fs::create_symlink(target, folder + "/first." + kind);
          fs::create_symlink("first." + kind, at);
        }
      }
      auto replay = quorvex::Replay::builder(
                        recording, quorvex::Vio::builder().setConfigurationYAML(
                                       "useSlam: true\nmapSavePath: " + folder +
                                       "/link.map\nkeyframeJsonPath: " + folder + "/link.json\n"))
                        .build();
      replay->setPlaybackSpeed(-1);
      if (fails) {
        replay->setOutputCallback([](std::shared_ptr<const quorvex::VioOutput>) {
          throw std::runtime_error("Quorvex error: refused");
        });
      }
      const std::string error = quorvex_test::errorOf([&] {
        replay->runReplay();
        replay->close();
      });
      EXPECT_EQ(error.empty(), !fails) << error;
      for (const std::string kind : {"map", "json"}) {
        EXPECT_TRUE(fs::is_symlink(folder + "/link." + kind));
        EXPECT_EQ(fs::canonical(folder + "/link." + kind), fs::canonical(folder + "/maps/target." + kind));
      }
      EXPECT_EQ(util::readFile(folder + "/maps/target.map"),
                fails ? "the earlier map" : "this run's map");
      EXPECT_EQ(util::readFile(folder + "/maps/target.json"),
                fails ? "the earlier key frames" : "this run's key frames");
      EXPECT_EQ(namesIn(folder + "/maps"), (std::set<std::string>{"target.json", "target.map"}));
    }
  }
  api::InternalAPIImplementation::setControlFactory(previous);
}

// An error holding what its thrower gave it (a Python exception holds its
// traceback, which refers back to the replay).
struct HoldingError : std::runtime_error {
  HoldingError(std::shared_ptr<int> held)
      : std::runtime_error("Quorvex error: refused"), held(std::move(held)) {}
  std::shared_ptr<int> held;
};

class ReplayEndEcho : public replay_test::EchoFixture {};

TEST_F(ReplayEndEcho, TheErrorRaisedIsNotKept) {
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  auto replay = quorvex::Replay::builder(folder, quorvex::Vio::builder()).build();
  replay->setPlaybackSpeed(-1);
  std::weak_ptr<int> held;
  replay->setOutputCallback([&](std::shared_ptr<const quorvex::VioOutput>) {
    auto token = std::make_shared<int>(1);
    held = token;
    throw HoldingError(token);
  });
  EXPECT_EQ(quorvex_test::errorOf([&] { replay->runReplay(); }), "Quorvex error: refused");
  EXPECT_TRUE(held.expired());
  // Raised once.
  EXPECT_EQ(quorvex_test::errorOf([&] { replay->close(); }), "");
}

}  // namespace
}  // namespace replay_end_test
