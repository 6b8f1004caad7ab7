// Mapping on a replay: a synthetic stereo recording whose path circles the
// room twice and so returns to where it began, replayed with and without
// SLAM, the map it saves loaded back and localised in by a second replay
// (from its file and through a pipe; also for a map made from pooled frame
// sets); and the same recording through the factor-graph back end.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvex/mapping.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "support/fed_pipe.hpp"
#include "support/test_support.hpp"
#include "synthetic/sample.hpp"
#include "tools/common/evaluation.hpp"
#include "tools/common/replay_run.hpp"
#include "util/util.hpp"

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

// The loop recording, rendered once per test program.
const std::string &loopRecording() {
  static const std::string folder = [] {
    const std::string path = quorvex_test::makeTempDir("quorvex-slam-replay") + "/loop";
    if (!synthetic::ensureSampleRecording(path, loopConfig())) {
      throw std::runtime_error("the loop recording was not written");
    }
    return path;
  }();
  return folder;
}

struct MapperLog {
  std::mutex mutex;
  std::vector<std::shared_ptr<const quorvex::mapping::MapperOutput>> outputs;
};

double ate(const tools::ReplayRun &run) {
  return tools::absoluteTrajectoryError(run.estimate, run.truth, tools::Alignment::POSITION_YAW)
      .translation.rms;
}

TEST(SlamReplay, MapsTheLoopSavesTheMapAndRelocalisesInIt) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string &folder = loopRecording();
  const std::string mapPath = folder + "-map.bin";

  const auto start = std::chrono::steady_clock::now();
  const tools::ReplayRun vio = tools::replayRecording(folder, {});

  MapperLog log;
  tools::ReplayRunOptions mapping;
  mapping.configurationYaml = "useSlam: true\nmapSavePath: " + mapPath + "\n";
  mapping.mapperCallback = [&log](std::shared_ptr<const quorvex::mapping::MapperOutput> output) {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.outputs.push_back(std::move(output));
  };
  const tools::ReplayRun slam = tools::replayRecording(folder, mapping);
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
  // Both replays are synchronous and the recording's videos are the same on
  // every machine, so a build repeats its figures exactly, but builds round
  // differently (-march=native; clang against GCC) and the mapping's discrete
  // choices carry that on: with SLAM / without is 1.65 native (on an AVX-512
  // Xeon), 1.20 portable and 1.08 checked. Videos encoded on more threads
  // (which made the figures depend on the core count) gave 0.86 to 1.65. So
  // the two cannot be ordered strictly; the map must not make the trajectory
  // worse beyond that.
  EXPECT_LT(slamAte, 2.0 * vioAte);

  // Localising in the saved map: the output reports tracking only once the
  // odometry is placed in the map.
  tools::ReplayRunOptions localising;
  localising.configurationYaml =
      "useSlam: true\nfixedMap: true\nmapLoadPath: " + mapPath + "\n";
  const tools::ReplayRun relocalised = tools::replayRecording(folder, localising);
  size_t tracking = 0;
  for (const std::string &json : relocalised.outputJson) {
    if (json.find("\"status\":\"TRACKING\"") != std::string::npos) ++tracking;
  }
  EXPECT_GT(tracking, relocalised.outputs / 2);

  // The same map through a pipe (`<(cat map)`), whose bytes can be read once:
  // the engine reads it when it is built and hands it to SLAM, so the run is
  // the file's (before: SLAM read it again with its first frame and failed,
  // "data.jsonl line N: failed to read map from /proc/self/fd/N").
  {
    quorvex_test::FedPipe pipe(util::readFile(mapPath));
    tools::ReplayRunOptions piped;
    piped.configurationYaml = "useSlam: true\nfixedMap: true\nmapLoadPath: " + pipe.path() + "\n";
    tools::ReplayRun fromPipe;
    EXPECT_EQ(quorvex_test::errorOf([&] { fromPipe = tools::replayRecording(folder, piped); }), "");
    // Compared whole, reported by count (an output's text is long).
    EXPECT_TRUE(fromPipe.outputJson == relocalised.outputJson)
        << fromPipe.outputs << " outputs from the pipe, " << relocalised.outputs
        << " from the file";
  }
  std::printf("relocalised ATE %.4f m; the test took %.1f s\n", ate(relocalised),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// A map made from pooled frame sets (the input form meshes need), whose
// frames keep no pixels of their own: its map points carry descriptors, and a
// run on pooled frame sets localises in it.
TEST(SlamReplay, MapFromPooledFramesLocalises) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string folder = quorvex_test::makeTempDir("quorvex-pooled-map") + "/sample";
  ASSERT_TRUE(synthetic::ensureSampleRecording(folder, synthetic::sampleSequenceConfig(8.0)));
  const std::string mapPath = folder + "-map.bin";

  tools::ReplayRunOptions mapping;
  mapping.configurationYaml =
      "useSlam: true\npooledFrameInput: true\nmapSavePath: " + mapPath + "\n";
  const tools::ReplayRun made = tools::replayRecording(folder, mapping);
  ASSERT_GT(made.outputs, made.frames * 9 / 10);

  std::unique_ptr<slam::Map> saved = slam::createMap();
  slam::loadMap(*saved, mapPath, false);
  size_t described = 0;
  for (const auto &entry : saved->mapPoints()) described += saved->hasDescriptors(entry.first);
  EXPECT_GT(described, saved->mapPointCount() / 3)
      << described << " of " << saved->mapPointCount() << " map points";

  tools::ReplayRunOptions localising;
  localising.configurationYaml = "useSlam: true\npooledFrameInput: true\nfixedMap: true\n"
                                 "mapLoadPath: " + mapPath + "\n";
  const tools::ReplayRun relocalised = tools::replayRecording(folder, localising);
  size_t tracking = 0;
  for (const std::string &json : relocalised.outputJson) {
    if (json.find("\"status\":\"TRACKING\"") != std::string::npos) ++tracking;
  }
  EXPECT_GT(tracking, made.outputs / 2) << relocalised.outputs << " outputs";
  std::printf("pooled map: %zu of %zu map points described; %zu of %zu outputs tracking\n",
              described, saved->mapPointCount(), tracking, relocalised.outputs);
}

// A loaded map the run never localises in holds back every output: the run
// says so. The map of 4.5 s from where the motion starts (four key frames)
// is one such map today.
TEST(SlamReplay, MapThatNeverLocalisesSaysSo) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  const std::string folder = quorvex_test::makeTempDir("quorvex-unplaced-map") + "/sample";
  synthetic::SequenceConfig config = synthetic::sampleSequenceConfig(4.5);
  config.start = 3.0;
  ASSERT_TRUE(synthetic::ensureSampleRecording(folder, config));
  const std::string mapPath = folder + "-map.bin";
  const std::string settings = "useSlam: true\npooledFrameInput: true\n";
  tools::ReplayRunOptions mapping;
  mapping.configurationYaml = settings + "mapSavePath: " + mapPath + "\n";
  ASSERT_GT(tools::replayRecording(folder, mapping).outputs, 50u);

  tools::ReplayRunOptions localising;
  localising.configurationYaml = settings + "fixedMap: true\nmapLoadPath: " + mapPath + "\n";
  testing::internal::CaptureStderr();
  tools::ReplayRun run;
  const std::string error =
      quorvex_test::errorOf([&] { run = tools::replayRecording(folder, localising); });
  const std::string warnings = testing::internal::GetCapturedStderr();
  if (error.empty() && run.outputs > 0) {
    GTEST_SKIP() << "the map localises now: " << run.outputs << " outputs";
  }
  EXPECT_NE(warnings.find("Quorvex WARN: the run never localised in the map " + mapPath),
            std::string::npos)
      << warnings;
  // No output came to the output callback: the run fails saying why.
  EXPECT_NE(error.find("gave no output: the engine processed "), std::string::npos) << error;
  EXPECT_NE(error.find("but the run never localised in the map " + mapPath +
                       " (fixedMap), and outputs wait for that."),
            std::string::npos)
      << error;
}

// The factor-graph back end on the loop, set up by its presets (the switch
// alone is refused): an output for every frame once it has started, and an
// error of the EKF's order. The engine's own solver in both precisions of the
// window (slamFlag609 is the window's precision) without the SLAM side, and
// with the SLAM side on its worker thread and inline. Measured: 2.2 and
// 2.7 cm without the SLAM side, 0.9 (worker thread) and 1.7 cm (inline) with
// it; one bound for all, so that the SLAM side may not make the trajectory
// worse than the window alone does.
struct FactorGraphCase {
  const char *name;
  const char *configuration;
  double ateBound;
};

class SlamReplayFactorGraph : public ::testing::TestWithParam<FactorGraphCase> {};

TEST_P(SlamReplayFactorGraph, FollowsTheLoopWithAnOutputEveryFrame) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  tools::ReplayRunOptions options;
  options.configurationYaml =
      std::string("parameterSets: [graph-slam, graph-slam-light]\n") +
      GetParam().configuration;
  const tools::ReplayRun graph = tools::replayRecording(loopRecording(), options);
  const double graphAte = ate(graph);
  std::printf("loop of %.0f s, %s: ATE with the factor graph %.4f m (%.2f ms/frame), %zu "
              "outputs of %zu frames\n",
              DURATION, GetParam().name, graphAte, 1000 * graph.wallSeconds / graph.frames,
              graph.outputs, graph.frames);

  // Once it outputs, every frame gives one: no gap of 1.5 frame periods
  // between outputs, up to the end of the recording.
  ASSERT_GT(graph.estimate.size(), graph.frames * 9 / 10);
  const double period = 1.0 / loopConfig().frameRate;
  for (size_t i = 1; i < graph.estimate.size(); ++i) {
    ASSERT_LT(graph.estimate[i].time - graph.estimate[i - 1].time, 1.5 * period) << i;
  }
  EXPECT_GT(graph.estimate.back().time, graph.truth.back().time - 2 * period);
  EXPECT_LT(graphAte, GetParam().ateBound);
}

INSTANTIATE_TEST_SUITE_P(
    Solvers, SlamReplayFactorGraph,
    ::testing::Values(
        FactorGraphCase{"OwnSolver", "useSlam: false\nslamFlag609: false\n", 0.04},
        FactorGraphCase{"OwnSolverSingle", "useSlam: false\n", 0.04},
        FactorGraphCase{"OwnSolverWithSlam", "", 0.04},
        FactorGraphCase{"OwnSolverWithInlineSlam", "slamThreadEnabled: false\n", 0.04}),
    [](const ::testing::TestParamInfo<FactorGraphCase> &info) { return info.param.name; });

}  // namespace
}  // namespace slam_replay_test
