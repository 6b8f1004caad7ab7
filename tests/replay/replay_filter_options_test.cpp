// The pause, shift, offset and descriptor options of a replay: each adds its
// filter to the chain, and option errors abort the construction.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvex/replay.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay_builder_data.hpp"
#include "replay/replay_folder.hpp"

namespace replay_filter_options_test {
namespace {

using replay_test::FolderSpec;

// Runs recorded folders through replays configured by YAML text or option strings and checks which
// frames still give outputs, or which error the construction or the run raises. The fixture's
// engine double answers a frame set with one output carrying its number and time, so the collected
// tags show exactly which frames passed the filter chain. A test builds a replay, runs it to its
// end and then compares the tags. The lists keep growing over runs, so a test that runs a second
// replay clears the tags first.
class ReplayFilterOptions : public replay_test::EchoFixture {
 protected:
  std::unique_ptr<quorvex::Replay> build(const std::string &folder, const std::string &yaml,
                                         std::vector<std::string> options = {},
                                         bool frameSets = false) {
    // The builder data is filled directly because the option strings and the frame-set switch are
    // set there, beside the YAML that goes to the engine's builder.
    auto data = std::make_shared<replay::ReplayBuilderData>();
    data->switches.inputFrameSets = frameSets;
    data->dataFolder = folder;
    data->vioBuilder = quorvex::Vio::builder().setConfigurationYAML(yaml);
    data->options = std::move(options);
    return quorvex::Replay::Builder(data).build();
  }

  // Output tags and times of a full run.
  void run(quorvex::Replay &replay) {
    replay.setOutputCallback([this](std::shared_ptr<const quorvex::VioOutput> output) {
      // Outputs can arrive on the engine's delivery thread, so the lists are appended under the
      // lock. The tests read them without it, but only after close() has returned.
      std::lock_guard<std::mutex> lock(mutex_);
      tags.push_back(output->tag);
      times.push_back(output->pose.time);
    });
    replay.setPlaybackSpeed(-1);
    replay.runReplay();
    replay.close();
  }

  std::vector<int> tags;
  std::vector<double> times;

 private:
  std::mutex mutex_;
};

TEST_F(ReplayFilterOptions, PauseShiftAndOffsetsJoinTheChain) {
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  // Frames 0.1 s apart: frames 3, 4 and 5 fall into the pause.
  auto replay = build(folder, "replayPauseData: frames,0.25,0.55\nreplayShiftTime: all,2\n");
  run(*replay);
  // Relative to the first frame, frames 3, 4 and 5 lie at 0.3, 0.4 and 0.5 s, inside 0.25 to 0.55;
  // frames 2 and 6, at 0.2 and 0.6 s, stay.
  EXPECT_EQ(tags, (std::vector<int>{0, 1, 2, 6, 7, 8, 9}));
  ASSERT_FALSE(times.empty());
  // The folder's clock starts at 1.0 s and frame 0 is stamped one interval later, at 1.1 s; the
  // shift of 2 s makes it 3.1.
  EXPECT_NEAR(times[0], 3.1, 1e-9);

  // Only the construction is captured, and the whole text is compared, so a further warning from
  // the heading or velocity option would fail the test too.
  testing::internal::CaptureStderr();
  replay = build(folder, "", {"-poseOffset=gnss-foo,1", "-headingOffset=5", "-velocityOffset=10%"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: poseOffset group `gnss-foo,1`: `gnss-foo` is not an offset kind "
            "(gnss-pos, gnss-ori or gnss-heading); the group is ignored.\n");
  tags.clear();
  run(*replay);
  EXPECT_EQ(tags.size(), 10u);
}

TEST_F(ReplayFilterOptions, OptionErrorsAbortTheConstruction) {
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  EXPECT_EQ(quorvex_test::errorOf([&] { build(folder, "replayPauseData: acc,1"); }),
            "Quorvex error: replayPauseData group `acc,1` does not have a kind and start-end "
            "pairs: write a sensor kind, then start and end pairs in seconds from the first frame "
            "(`end` for no end), groups separated by `:`, e.g. replayPauseData: "
            "\"gnss,10,20:frames,30,end\".");
  // The quotes make YAML read the text null as a string instead of as its null value.
  EXPECT_EQ(quorvex_test::errorOf([&] { build(folder, "replayShiftTime: 'null'"); }),
            "Quorvex error: replayShiftTime group `null` is not a kind and a shift: write a sensor "
            "kind and a shift in seconds, groups separated by `:`, e.g. replayShiftTime: "
            "\"gyro,0.005:frames,-0.01\".");
  EXPECT_THROW(build(folder, "", {"-poseOffset=gnss-pos,a,b,c"}), std::invalid_argument);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next build reads the folder.
  std::ofstream(folder + "/info.json")
      << R"({"data": [{"name": "freak1/", "binary layout": "unknown"}]})";
  EXPECT_THROW(build(folder, "useFreakDescriptors: true"), std::out_of_range);
}

TEST_F(ReplayFilterOptions, DescriptorSwitches) {
  FolderSpec spec;
  spec.width = 160;
  spec.height = 120;
  const std::string folder = replay_test::writeRecordingFolder(spec);
  auto replay = build(folder, "useOrbTracking: true");
  run(*replay);
  EXPECT_EQ(tags.size(), 10u);

  // Recorded descriptors travel with frame sets, and frame sets without any
  // are not tracked: only the frames whose file exists give outputs.
  std::filesystem::create_directories(folder + "/freak1");
  for (int i : {0, 1, 2, 5}) {
    char name[32];
    std::snprintf(name, sizeof(name), "/freak1/%08d.bin", i);
    // Each record has 96 bytes: x as a float at offset 64, y at 68, zeros elsewhere. Frame 5 gets
    // x = 15.
    std::string record(96, '\0');
    const float x = 10.0f + i, y = 20.0f;
    std::memcpy(&record[64], &x, 4);
    std::memcpy(&record[68], &y, 4);
    std::ofstream(folder + name, std::ios::binary) << record;
  }
  replay = build(folder, "useFreakDescriptors: true", {}, true);
  tags.clear();
  run(*replay);
  // Tag 5 right after 2 shows that frames keep their recorded numbers when others are left out.
  EXPECT_EQ(tags, (std::vector<int>{0, 1, 2, 5}));

  // FREAK tracking reads cached detector output, which this recording lacks.
  replay = build(folder, "useFreakTracking: true");
  replay->setPlaybackSpeed(-1);
  // The construction succeeds here and the error comes from the run, so run() is not used and the
  // speed is set by hand.
  EXPECT_EQ(quorvex_test::errorOf([&] { replay->runReplay(); }),
            "Quorvex error: Built without FREAK detector support.");
  replay->close();
}

}  // namespace
}  // namespace replay_filter_options_test
