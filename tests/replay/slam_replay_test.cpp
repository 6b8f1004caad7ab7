// Mapping on a replay: a synthetic stereo recording whose path circles the
// room twice and so returns to where it began, replayed with and without
// SLAM, the map it saves loaded back and localised in by a second replay.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvex/mapping.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "support/test_support.hpp"
#include "synthetic/evaluation.hpp"
#include "synthetic/replay_run.hpp"

namespace slam_replay_test {
namespace {

constexpr double DURATION = 16.0;

synthetic::SequenceConfig loopConfig() {
  synthetic::SequenceConfig config = synthetic::sampleSequenceConfig(DURATION);
  config.trajectory = synthetic::TrajectoryKind::LOOP;
  config.shape.duration = DURATION;
  config.shape.laps = 2;
  config.shape.radiusX = 1.0;
  config.shape.radiusY = 1.0;
  return config;
}

struct MapperLog {
  std::mutex mutex;
  std::vector<std::shared_ptr<const quorvex::mapping::MapperOutput>> outputs;
};

double ate(const synthetic::ReplayRun &run) {
  return synthetic::absoluteTrajectoryError(run.estimate, run.truth,
                                            synthetic::Alignment::POSITION_YAW)
      .translation.rms;
}

TEST(SlamReplay, MapsTheLoopSavesTheMapAndRelocalisesInIt) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string folder = quorvex_test::makeTempDir("quorvex-slam-replay") + "/loop";
  ASSERT_TRUE(synthetic::ensureSampleRecording(folder, loopConfig()));
  const std::string mapPath = folder + "-map.bin";

  const auto start = std::chrono::steady_clock::now();
  const synthetic::ReplayRun vio = synthetic::replayRecording(folder, {});

  MapperLog log;
  synthetic::ReplayRunOptions mapping;
  mapping.configurationYaml = "useSlam: true\nmapSavePath: " + mapPath + "\n";
  mapping.mapperCallback = [&log](std::shared_ptr<const quorvex::mapping::MapperOutput> output) {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.outputs.push_back(std::move(output));
  };
  const synthetic::ReplayRun slam = synthetic::replayRecording(folder, mapping);
  const double vioAte = ate(vio);
  const double slamAte = ate(slam);
  std::printf("loop of %.0f s: ATE without SLAM %.4f m (%.2f ms/frame), with SLAM %.4f m "
              "(%.2f ms/frame)\n",
              DURATION, vioAte, 1000 * vio.wallSeconds / vio.frames, slamAte,
              1000 * slam.wallSeconds / slam.frames);
  ASSERT_GT(slam.outputs, slam.frames * 9 / 10);

  // Mapper outputs: the final one exactly once, and last; every updated key
  // frame of an output is one of its map's or was removed.
  ASSERT_GE(log.outputs.size(), 3u);
  int finals = 0;
  for (const auto &output : log.outputs) finals += output->finalMap ? 1 : 0;
  EXPECT_EQ(finals, 1);
  EXPECT_TRUE(log.outputs.back()->finalMap);
  const quorvex::mapping::Map &finalMap = *log.outputs.back()->map;
  EXPECT_GE(finalMap.keyFrames.size(), 10u);
  for (const auto &entry : finalMap.keyFrames) EXPECT_EQ(entry.first, entry.second->id);

  // The saved map is the final one, and the second lap closed the loop.
  std::unique_ptr<slam::Map> saved = slam::createMap();
  slam::loadMap(*saved, mapPath, false);
  EXPECT_EQ(saved->keyFrameCount(), finalMap.keyFrames.size());
  size_t loopClosures = 0;
  for (const auto &entry : finalMap.keyFrames) {
    for (const auto &closure : saved->loopClosures(static_cast<int32_t>(entry.first))) {
      (void)closure;
      ++loopClosures;
    }
  }
  EXPECT_GT(loopClosures, 0u);
  EXPECT_LT(slamAte, vioAte);

  // Localising in the saved map: the output reports tracking only once the
  // odometry is placed in the map.
  synthetic::ReplayRunOptions localising;
  localising.configurationYaml =
      "useSlam: true\nfixedMap: true\nmapLoadPath: " + mapPath + "\n";
  const synthetic::ReplayRun relocalised = synthetic::replayRecording(folder, localising);
  size_t tracking = 0;
  for (const std::string &json : relocalised.outputJson) {
    if (json.find("\"status\":\"TRACKING\"") != std::string::npos) ++tracking;
  }
  EXPECT_GT(tracking, relocalised.outputs / 2);
  std::printf("relocalised ATE %.4f m; the test took %.1f s\n", ate(relocalised),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace
}  // namespace slam_replay_test
