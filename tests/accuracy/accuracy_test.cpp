// The accuracy table in small: 30 s slices of its sequences with the same
// character (the V1 flight from rest and from 1.8 m/s, the loop) and the
// bundled sample, replayed through every back-end mode the engine accepts
// (it refuses the factor-graph switch alone), each mode on at least one of
// them, each bound at 1.5 times the error measured when the bound was set,
// rounded up to the next centimetre. Recordings are made once and cached
// like the sample.
#include <cstdio>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "quorvex/types.hpp"
#include "support/test_support.hpp"
#include "synthetic/sample.hpp"
#include "tools/common/accuracy.hpp"
#include "tools/common/replay_run.hpp"

namespace accuracy_test {
namespace {

struct Slice {
  const char *name;
  synthetic::SequenceConfig config;
  // The cache folder's name; empty: "accuracy-test-<version>-<name>".
  std::string folder;
};

const Slice V1_REST{"v1-rest-30s", synthetic::eurocSlice(0, 30, 5), ""};
const Slice V1_MOVING{"v1-moving-30s", synthetic::eurocSlice(30, 30, 3), ""};
const Slice LOOP{"loop-30s", synthetic::parametricSequence(synthetic::TrajectoryKind::LOOP, 30),
                 ""};
// The slowest mode gets the 12 s sample (the V1 flight from rest), shared
// with the replay tool.
const Slice SAMPLE{"sample-12s", synthetic::sampleSequenceConfig(12.0),
                   "sample-" + quorvex::getSdkVersion() + "-12s"};

std::string recording(const Slice &slice) {
  const std::string folder =
      tools::cacheFolder() + "/" +
      (slice.folder.empty() ? "accuracy-test-" + quorvex::getSdkVersion() + "-" + slice.name
                            : slice.folder);
  synthetic::ensureSampleRecording(folder, slice.config);
  return folder;
}

struct Case {
  const char *name;
  const Slice *slice;
  const char *mode;
  // Metres, on the SE(3)-aligned ATE rms of the outputs and, for the modes
  // that map, of the final map's key frames.
  double ateBound;
  double keyFrameAteBound;
  // Metres, on the position-plus-yaw ATE rms (0: not checked): a wrong
  // direction of gravity hides in the SE(3) alignment but not here.
  double yawAteBound = 0;
  // Appended to the mode's configuration.
  const char *extraYaml = "";
};

// The case's name in test listings, in place of its bytes.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class Accuracy : public ::testing::TestWithParam<Case> {};

TEST_P(Accuracy, StaysWithinItsBound) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-motion");
  (void)dataDir;
  const Case &c = GetParam();
  const tools::AccuracyMode *found = tools::findAccuracyMode(c.mode);
  ASSERT_NE(found, nullptr);
  tools::AccuracyMode mode = *found;
  mode.configurationYaml += c.extraYaml;
  const tools::AccuracyFigures f = tools::measureAccuracy(recording(*c.slice), mode);
  std::printf("%s, %s: ATE %.4f m (max %.4f m, position + yaw %.4f m), key frames %zu with "
              "ATE %.4f m, %.1f ms per frame\n",
              c.slice->name, c.mode, f.ateRms, f.ateMax, f.yawAteRms, f.keyFrames,
              f.keyFrameAteRms, f.msPerFrame);
  // An output for (nearly) every frame: a mode that stops reporting cannot
  // pass on the poses it gave before.
  EXPECT_GT(f.outputs, f.frames * 9 / 10);
  EXPECT_LT(f.ateRms, c.ateBound);
  if (c.yawAteBound > 0) {
    EXPECT_LT(f.yawAteRms, c.yawAteBound);
  }
  if (c.keyFrameAteBound > 0) {
    EXPECT_GE(f.keyFrames, 10u);
    EXPECT_LT(f.keyFrameAteRms, c.keyFrameAteBound);
  }
}

// Bounds: 1.5 x the figures measured on one core each, rounded up to the
// next centimetre. The factor-graph modes' final map is the one their SLAM
// side saves (it holds the newest 100 or 50 key frames); their
// position-plus-yaw bound catches a start that takes a moving body's
// acceleration for gravity (half a metre on the flight from 1.8 m/s). Figures
// differ by build: the native build (-march=native: fused multiply-adds,
// AVX-512) rounds differently from the portable and checked builds, which
// agree to the last digit, and the mapping's discrete choices carry the
// difference on. V1InMotionEkfSlam's key-frame bound comes from the largest
// figure: 0.0124 m portable and checked, 0.0066 m native. The recordings'
// videos are encoded on one thread, the same on every machine; the bounds of
// LoopEkfSlam and of the 5 Hz cases come from the largest figure of those
// recordings over the three builds (LoopEkfSlam: ATE 0.0187 m portable,
// key frames 0.0218 m native).
INSTANTIATE_TEST_SUITE_P(
    Modes, Accuracy,
    ::testing::Values(
        Case{"V1FromRestEkf", &V1_REST, "ekf", 0.02, 0},
        Case{"V1FromRestEkfSlam", &V1_REST, "ekf-slam", 0.02, 0.02},
        Case{"V1FromRestEkfSlamMapUpdates", &V1_REST, "ekf-slam-map-updates", 0.02, 0.01},
        Case{"SampleGraphSlam", &SAMPLE, "graph-slam", 0.01, 0.01, 0.01},
        Case{"SampleGraphSlamLight", &SAMPLE, "graph-slam-light", 0.01, 0.01, 0.01},
        Case{"V1InMotionEkf", &V1_MOVING, "ekf", 0.03, 0},
        Case{"V1InMotionEkfSlam", &V1_MOVING, "ekf-slam", 0.05, 0.02},
        Case{"V1InMotionEkfSlamMapUpdates", &V1_MOVING, "ekf-slam-map-updates", 0.03, 0.02},
        Case{"V1InMotionGraphSlamLight", &V1_MOVING, "graph-slam-light", 0.02, 0.01, 0.02},
        Case{"LoopEkf", &LOOP, "ekf", 0.03, 0},
        Case{"LoopEkfSlam", &LOOP, "ekf-slam", 0.03, 0.04},
        Case{"LoopEkfSlamMapUpdates", &LOOP, "ekf-slam-map-updates", 0.02, 0.01},
        Case{"LoopGraphSlamLight", &LOOP, "graph-slam-light", 0.02, 0.01, 0.02},
        // A 5 Hz camera: the presets' four-frame cadence would span 0.8 s.
        Case{"V1FromRestAt5HzGraphSlam", &V1_REST, "graph-slam", 0.04, 0.03, 0.04,
             "videoFrameStride: 4\n"},
        Case{"V1FromRestAt5HzGraphSlamLight", &V1_REST, "graph-slam-light", 0.05, 0.05, 0.05,
             "videoFrameStride: 4\n"}),
    [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

}  // namespace
}  // namespace accuracy_test
