/*
 * Feeds SampleSync on a single thread and checks which IMU samples reach its callback, what is
 * attached to them and what is written to stderr. A test adjusts the harness's parameters, starts
 * it, feeds samples by time, then reads the recorded releases. An IMU sample needs a newer one
 * behind it before it can leave, and with visual updates on it also waits for frames. Most
 * warnings are compared as whole strings, so a capture opens just before the input under test and
 * closes right after it.
 */
#include "odometry/sync/sample_sync.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/image/frame.hpp"
#include "util/lidar_sample.hpp"

namespace {

using odometry::SampleSync;
using odometry::SyncedSample;

// What the callback saw of one released record.
struct Release {
  // Held by value, so the record outlives the callback; the frame set inside is shared and stays
  // alive as long as the record does.
  SyncedSample sample;
  std::vector<slam::PoseSampleMaybeWgs> poses;
  std::vector<SampleSync::Trigger> triggers;
};

// A synchroniser without the "vio" thread whose callback records every release.
class Harness {
 public:
  // Without the thread, releases happen inside the input call itself, so a test can read
  // `released` right after feeding, with no waiting or locking.
  Harness() { parameters.odometry.vioThread = false; }

  // Kept apart from the constructor so that a test can change `parameters` first. The callback
  // captures `this`, so the harness must stay where it is once started.
  void start() {
    sync = SampleSync::create(
        parameters, [this](SyncedSample &sample, const auto &poses, const auto &triggers) {
          released.push_back(Release{sample, poses, triggers});
          return callbackResult;
        });
  }

  // Sets nothing but the time: the release rules under test depend on when a sample was taken, not
  // on what it measured.
  void imu(double t) {
    odometry::ImuSample sample;
    sample.time = t;
    sync->addImu(sample);
  }

  // Returns the shared frame set so that a test can see what the synchroniser wrote into it, such
  // as the shifted time or the sequence index.
  std::shared_ptr<tracker::FrameSet> frame(double t) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->time = t;
    frameSet->inputTime = t;
    sync->addFrameSet(frameSet);
    return frameSet;
  }

  // Released IMU times in units, "F" marking an attached frame set.
  std::string releasedText(double unit = 0.001) const {
    std::ostringstream out;
    for (const Release &r : released) {
      // Puts a space before all entries but the first: nothing has been written yet when the first
      // one comes.
      if (out.tellp() > 0) out << " ";
      // Rounding matters because a quotient such as 0.02 / 0.001 need not come out as exactly 20.
      out << std::lround(r.sample.imu.time / unit) << (r.sample.frameSet ? "F" : "");
    }
    return out.str();
  }

  odometry::Parameters parameters;
  // Read anew at each release, so a test can flip it in mid-run. True tells the synchroniser that
  // outputs are allowed, which triggers wait for.
  bool callbackResult = false;
  std::vector<Release> released;
  // Declared last and so destroyed first: the members that the callback writes to still exist
  // while the synchroniser shuts down.
  std::unique_ptr<SampleSync> sync;
};

// Events in units (milliseconds unless given): "i10" an IMU sample, "f15" a
// frame set.
void play(Harness &h, const std::string &events, double unit = 0.001) {
  // Splits at white space, so an empty string plays nothing.
  std::istringstream in(events);
  std::string event;
  while (in >> event) {
    // The number after the letter is scaled to seconds: "i20000" with the default unit is an IMU
    // sample at 20 s.
    const double t = std::stod(event.substr(1)) * unit;
    if (event[0] == 'i') {
      h.imu(t);
    } else {
      h.frame(t);
    }
  }
}

// Times in 1/1024 s: exact binary values keep a tie a tie.
TEST(SampleSync, ReleaseRules) {
  // 15 / 1024 is exactly as far from 10 / 1024 as from 20 / 1024. In decimal milliseconds,
  // rounding could tip the half-way case to either side.
  constexpr double UNIT = 1.0 / 1024;
  struct Case {
    const char *name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*setup)(odometry::ParametersOdometry &);
    const char *events;
    const char *released;
  };
  // With visual updates off, an IMU sample leaves as soon as a newer one has come, without a
  // frame.
  const auto noWait = [](odometry::ParametersOdometry &p) { p.useVisualUpdates = false; };
  // Half-way: 15 is 5 from both 10 and 20 and the tie goes to the later sample, so 10 leaves bare
  // and 20 takes the frame. Nearer: 14 is 4 from 10 but 6 from 20, so 10 takes it and 20 waits for
  // another frame. Limit of 3: 0 and 10 leave bare, 20 takes the frame at 24, and 30 waits again.
  // Before the first frame: 0, 10 and 20 leave bare, then 30 takes the frame at 32.
  const Case cases[] = {
      {"one IMU sample is never released alone", noWait, "i0", ""},
      {"two release the older", noWait, "i0 i10", "0"},
      {"frame sets alone release nothing", [](odometry::ParametersOdometry &) {}, "f5 f15", ""},
      {"IMU waits for a frame", [](odometry::ParametersOdometry &) {}, "i0 i10 i20", ""},
      {"a frame half-way waits for the next IMU sample", [](odometry::ParametersOdometry &) {},
       "i10 f15 i20 i30", "10 20F"},
      {"the nearer IMU sample takes the frame", [](odometry::ParametersOdometry &) {},
       "f14 i10 i20 i30", "10F"},
      {"the buffer limit ends the wait for frames",
       [](odometry::ParametersOdometry &p) { p.maxBufferedImuSamples = 3; },
       "i0 i10 i20 i30 f24 i40", "0 10 20F"},
      {"processImuBeforeFirstFrame releases until the first frame",
       [](odometry::ParametersOdometry &p) { p.processImuBeforeFirstFrame = true; },
       "i0 i10 i20 f32 i30 i40", "0 10 20 30F"},
      {"the IMU buffer must span frameReleaseDelay",
       [](odometry::ParametersOdometry &p) {
         // The buffer must reach 15 units past its oldest sample. At 20 it spans 20 and lets 0 go,
         // at 30 it again spans 20 and lets 10 go; the rest spans 10, so 20 stays.
         p.useVisualUpdates = false;
         p.frameReleaseDelay = static_cast<float>(15 * UNIT);
       },
       "i0 i10 i20 i30", "0 10"},
  };
  for (const Case &c : cases) {
    // Names the failing row in the test output, since all rows share the same check.
    SCOPED_TRACE(c.name);
    // A new harness per row, so no queue or warning count carries over from the row before.
    Harness h;
    c.setup(h.parameters.odometry);
    h.start();
    // Swallows warnings that some rows cause; their wording is checked in other tests. A capture
    // must be closed before the next one opens.
    testing::internal::CaptureStderr();
    play(h, c.events, UNIT);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.releasedText(UNIT), c.released);
  }
}

// The frame's 0.124 s minus the shift of 0.1 s is 0.024 s, which is 4 ms from the IMU sample at 20
// and 6 ms from the one at 30, so 20 takes it.
TEST(SampleSync, TimeShiftMovesFramePairingToTheImuClock) {
  Harness h;
  h.start();
  h.sync->setTimeShift(0.1);
  const auto frameSet = h.frame(0.124);
  play(h, "i0 i10 i20 i30");
  // Must stop the test on failure, as the next line indexes the third release.
  ASSERT_EQ(h.releasedText(), "0 10 20F");
  EXPECT_EQ(h.released[2].sample.frameSet, frameSet);
  // A tolerance is needed because 0.124 - 0.1 is not exact in binary.
  EXPECT_NEAR(frameSet->time, 0.024, 1e-12);
  // The shift changes `time` in the caller's own frame set, while `inputTime` keeps the time as it
  // was given.
  EXPECT_EQ(frameSet->inputTime, 0.124);
}

// Ten frame sets fill the queue and the eleventh makes it drop five. The warning's cause comes
// from the IMU samples seen so far: none at all, newest one behind the frames, newest one ahead of
// them, or last step backwards.
TEST(SampleSync, FullFrameQueueWarnsWithTheCause) {
  struct Case {
    const char *imuBefore;
    const char *cause;
  };
  // For "i0" the lead is measured from the oldest queued frame: 0.1 s - 0 s gives 0.1000s,
  // although the newest frame is at 1.1 s. In the third row the IMU has reached 20 s, well past
  // the frames, so slow processing is blamed. In the fourth, 20 s followed by 19 s gives 1.0000s.
  const Case cases[] = {
      {"", "Cause: No IMU input"},
      {"i0", "Likely cause: Frames are ahead of IMU by 0.1000s"},
      {"i0 i20000",
       "Likely cause: VIO is running too slow (To check CPU use, set parameter "
       "systemMetricsRecordIntervalSeconds: 10)"},
      {"i0 i20000 i19000", "Likely cause: IMU time went back by 1.0000s"},
      // Back in order: the earlier reversal is not blamed.
      {"i0 i20000 i19000 i20010",
       "Likely cause: VIO is running too slow (To check CPU use, set parameter "
       "systemMetricsRecordIntervalSeconds: 10)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cause);
    Harness h;
    h.start();
    // All IMU samples go in before the frames. None follows, so nothing takes frames out of the
    // queue while it fills.
    play(h, c.imuBefore);
    for (int i = 1; i <= 10; ++i) h.frame(0.1 * i);
    // Opened this late because the IMU jumps in some rows may cause warnings of their own, which
    // must not mix with the one compared here.
    testing::internal::CaptureStderr();
    h.frame(1.1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Quorvex WARN: Dropping 5 frames! ") + c.cause + "\n");
  }
}

// A run of queue drops with one cause is warned about once; its count
// follows when the cause changes and when the synchroniser goes.
TEST(SampleSync, RepeatedQueueDropsAreWarnedOnceWithTheirCount) {
  Harness h;
  // Frame 11 finds ten queued and drops five, which leaves six with itself. Four more fill the
  // queue again, so the next drop comes five frames later.
  h.start();
  testing::internal::CaptureStderr();
  // No IMU: drops of 5 at frames 11, 16, 21 and 26.
  for (int i = 1; i <= 30; ++i) h.frame(0.1 * i);
  // Four batches were dropped but one line is written, as the cause stayed the same.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Dropping 5 frames! Cause: No IMU input\n");
  testing::internal::CaptureStderr();
  // One IMU sample behind the oldest frame (0.1 s, never thinned away).
  play(h, "i0");
  // Drops come at frames 31 and 36. The first has a new cause, so it writes the total of the old
  // run, 4 batches of 5, and then its own warning; the second is silent.
  for (int i = 31; i <= 40; ++i) h.frame(0.1 * i);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Dropped 20 frames in 4 batches! Cause: No IMU input\n"
            "Quorvex WARN: Dropping 5 frames! Likely cause: Frames are ahead of IMU by 0.1000s\n");
  testing::internal::CaptureStderr();
  // Frame 41 drops the third batch of this run. The total written at destruction covers all three,
  // 15 frames, including the batch already warned about.
  for (int i = 41; i <= 45; ++i) h.frame(0.1 * i);
  h.sync.reset();
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "Quorvex WARN: Dropped 15 frames in 3 batches! Likely cause: Frames are ahead of IMU by "
      "0.1000s\n");
}

// The account of the frame sets received: released, and per cause dropped
// or still waiting, with the words of the cause's latest warning.
TEST(SampleSync, FrameDropsAccountForEveryFrameSet) {
  using Cause = odometry::FrameDropCause;
  // What one cause should account for. In the rows below, the frames released and those dropped or
  // waiting under the causes add up to the frames received.
  struct Expected {
    Cause cause;
    uint64_t dropped;
    uint64_t waiting;
    const char *text;
  };
  struct Case {
    const char *name;
    const char *events;  // milliseconds
    uint64_t received;
    uint64_t released;
    std::vector<Expected> causes;
  };
  // With no IMU, the eleventh of 12 frames drops five and leaves six, and the twelfth makes seven
  // waiting: 5 + 7 = 12. In the last row, 50 is behind 100 and the second 100 repeats it, so two
  // are dropped while the first still waits, 0.1 s ahead of the IMU.
  const Case cases[] = {
      {"nothing", "", 0, 0, {}},
      {"released", "i0 f10 i10 i20", 1, 1, {}},
      {"no IMU: dropped and waiting",
       "f100 f200 f300 f400 f500 f600 f700 f800 f900 f1000 f1100 f1200",
       12,
       0,
       {{Cause::NO_IMU, 5, 7, "Cause: No IMU input"}}},
      {"a frame behind the previous one",
       "i0 f100 f50 f100",
       3,
       0,
       {{Cause::UNORDERED_TIME, 2, 0, "Cause: the frame time is not after the previous frame's"},
        {Cause::FRAMES_AHEAD_OF_IMU, 0, 1, "Likely cause: Frames are ahead of IMU by 0.1000s"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.start();
    testing::internal::CaptureStderr();
    play(h, c.events);
    // Taken before the reset below, as the account belongs to the synchroniser.
    const odometry::FrameDrops drops = h.sync->frameDrops();
    // Destroyed while stderr is still captured, so that closing warnings do not reach the test
    // output.
    h.sync.reset();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(drops.received, c.received);
    EXPECT_EQ(drops.released, c.released);
    ASSERT_EQ(drops.causes.size(), c.causes.size());
    for (const Expected &e : c.causes) {
      // Guards the `at` below, which would throw for a missing cause.
      ASSERT_EQ(drops.causes.count(e.cause), 1u) << e.text;
      const odometry::FrameDrops::Cause &cause = drops.causes.at(e.cause);
      EXPECT_EQ(cause.dropped, e.dropped) << e.text;
      EXPECT_EQ(cause.waiting, e.waiting) << e.text;
      EXPECT_EQ(cause.text, e.text);
    }
    if (!c.causes.empty()) {
      // Rows list the main cause first: 2 frames out of order outweigh 1 that waits. With no
      // causes there is nothing to dereference, hence the condition.
      EXPECT_EQ(drops.mainCause()->first, c.causes[0].cause);
    }
  }
}

// Which frame sets survive thinning, seen through their sequence indices.
TEST(SampleSync, ThinningKeepsEvenPositionsAndTheNewFrame) {
  Harness h;
  h.start();
  std::vector<std::shared_ptr<tracker::FrameSet>> frames;
  for (int i = 1; i <= 10; ++i) frames.push_back(h.frame(i));
  testing::internal::CaptureStderr();
  frames.push_back(h.frame(11));
  testing::internal::GetCapturedStderr();
  // IMU samples 10 ms apart hit each frame time and run past the last frame at 11 s, since an IMU
  // sample needs a newer one before it can leave.
  for (int ms = 0; ms <= 12000; ms += 10) h.imu(ms / 1000.0);
  std::vector<int> indices;
  for (const Release &r : h.released) {
    if (r.sample.frameSet) indices.push_back(r.sample.frameSet->index);
  }
  // Indices are given on arrival, before thinning, so the gaps show which frame sets were removed.
  EXPECT_EQ(indices, (std::vector<int>{0, 2, 4, 6, 8, 10}));
  // Dropped frame sets are no longer shared by the synchroniser.
  EXPECT_EQ(frames[1].use_count(), 1);
}

TEST(SampleSync, DuplicateFrameTimesAreDiscardedWithThinnedWarnings) {
  Harness h;
  h.start();
  h.frame(1.0);
  testing::internal::CaptureStderr();
  // Even turns repeat the accepted time and odd turns go behind it. The 1.0 after a 0.5 is still
  // refused, so a discarded frame does not become the new reference time.
  for (int i = 0; i < 100; ++i) h.frame(i % 2 == 0 ? 1.0 : 0.5);
  const std::string warnings = testing::internal::GetCapturedStderr();
  // The count covers both kinds of fault and is written at 1, 10 and 100.
  EXPECT_EQ(warnings,
            "Quorvex WARN: Duplicate or unordered frame timestamps, discarded frame count 1\n"
            "Quorvex WARN: Duplicate or unordered frame timestamps, discarded frame count 10\n"
            "Quorvex WARN: Duplicate or unordered frame timestamps, discarded frame count 100\n");
  // The sequence index counts accepted frame sets only.
  EXPECT_EQ(h.frame(2.0)->index, 1);
}

TEST(SampleSync, TimeWarningsOfImuAndFrames) {
  Harness h;
  h.parameters.odometry.useVisualUpdates = false;
  h.start();
  testing::internal::CaptureStderr();
  // The second and third samples repeat 200 s, but just the first repeat is written.
  play(h, "i200000 i200000 i200000");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Duplicate IMU timestamps, count 1\n");
  // Sets the frame clock to 200 s, so that the frame at 10 s further down is out of order.
  h.frame(200);
  testing::internal::CaptureStderr();
  // The step from 200 to 200.5 s is a gap. The next two both go backwards, 200.5 to 50 and 50 to
  // 1, yet the order warning comes once.
  play(h, "i200500 i50000 i1000");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Large time gap between IMU samples: 0.5000s\n"
            "Quorvex WARN:   Gaps in IMU data may cause frame drops and degrade VIO accuracy.\n"
            "Quorvex WARN: IMU timestamps should increase monotonically, but 200.500000s was "
            "followed by 50.000000s.\n");
  // One warning about order for both kinds.
  testing::internal::CaptureStderr();
  h.frame(10);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Duplicate or unordered frame timestamps, discarded frame count 1\n");
}

TEST(SampleSync, NonFiniteTimesAreDroppedWithThinnedWarnings) {
  Harness h;
  h.parameters.odometry.useVisualUpdates = false;
  // Needed for the trigger check at the end, as triggers are held back until the callback has
  // returned true.
  h.callbackResult = true;
  h.start();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One counter serves all kinds of input: IMU, frame, trigger and pose make 1 to 4 and the six
  // altitudes 5 to 10. Lines appear at 1 and 10, each naming the kind that reached that count.
  testing::internal::CaptureStderr();
  h.imu(nan);
  h.frame(inf);
  h.sync->addTrigger(nan, 1);
  slam::PoseSampleMaybeWgs pose;
  pose.time = nan;
  h.sync->addPose(pose);
  for (int i = 0; i < 6; ++i) h.sync->addAltitude(-inf, 1.0f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Dropping IMU sample with a non-finite time, count 1\n"
            "Quorvex WARN: Dropping altitude sample with a non-finite time, count 10\n");
  // The run goes on as if they had never come.
  h.sync->addTrigger(0.005, 2);
  play(h, "i10 i20 i30");
  EXPECT_EQ(h.releasedText(), "10 20");
  for (const Release &r : h.released) {
    EXPECT_TRUE(r.poses.empty());
    EXPECT_FALSE(r.sample.altitude);
  }
  // The trigger at 5 ms misses the first release, which is assembled before the callback has first
  // returned true, and leaves with the second.
  ASSERT_EQ(h.released[1].triggers.size(), 1u);
  EXPECT_EQ(h.released[1].triggers[0].tag, 2);
}

TEST(SampleSync, FrameRateLimiterAtHalfSpeedDropsEverySecondIndex) {
  Harness h;
  h.parameters.odometry.frameRateLimiter = true;
  // Long enough for all 40 frames, so that drops by a full queue cannot be mistaken for those of
  // the limiter.
  h.parameters.odometry.frameQueueLength = 100;
  h.start();
  // The back end has been taking frames at 5 Hz ...
  for (int i = 0; i < 15; ++i) h.frame(0.2 * i);
  // Runs past the last frame at 2.8 s, so all 15 frames are taken and the back end's rate is
  // known.
  for (int ms = 0; ms <= 3000; ms += 10) h.imu(ms / 1000.0);
  int processed = 0;
  for (const Release &r : h.released) processed += r.sample.frameSet ? 1 : 0;
  ASSERT_EQ(processed, 15);
  // ... when the input doubles its rate and the IMU falls behind.
  std::vector<int> dropped;
  // These are indices 15 to 39, all later than the last IMU sample at 3 s, so none of them is
  // released.
  for (int i = 0; i < 25; ++i) {
    // One capture per frame ties a warning to the frame that caused it.
    testing::internal::CaptureStderr();
    const auto frameSet = h.frame(3.1 + 0.1 * i);
    const std::string warnings = testing::internal::GetCapturedStderr();
    // The window of input times holds only the new rate from index 29 on.
    if (frameSet->index < 30) continue;
    if (!warnings.empty()) {
      EXPECT_EQ(warnings,
                "Quorvex WARN: Dropping frames! VIO is running too slow or data is being input "
                "too fast. (warning from frame rate limiter)\n");
      dropped.push_back(frameSet->index);
    }
  }
  // Input at 10 Hz against processing at 5 Hz leaves room for half the frames. A dropped frame
  // still uses up an index, so the dropped ones are the even indices.
  EXPECT_EQ(dropped, (std::vector<int>{30, 32, 34, 36, 38}));
}

// Side samples attach to the IMU sample at 10 ms or 20 ms. The altitude queue holds 5, 8 and 25
// ms: 8 is nearest to 10 and is attached, and the other two are discarded with it.
TEST(SampleSync, SideSamplesFollowTheirRules) {
  Harness h;
  h.parameters.odometry.useVisualUpdates = false;
  h.start();
  h.sync->addAltitude(0.005, 1.0f);
  h.sync->addAltitude(0.008, 2.0f);
  h.sync->addAltitude(0.025, 3.0f);  // newer than the first release, but leaves with it
  h.sync->addBarometer(0.004, 1013.0, 290.0);
  h.sync->addHeading(0.003, 45.0f);
  odometry::SpeedSample speed;
  speed.time = 0.002;
  speed.speed = 1.5;
  h.sync->addSpeed(speed);
  odometry::VelocitySample velocity;
  velocity.time = 0.001;
  velocity.velocity = Eigen::Vector3d(1, 2, 3);
  h.sync->addVelocity(velocity);
  // Set before the magnetometer sample is added; the released sample carries this field along with
  // its own reading.
  h.sync->addWorldMagneticField(Eigen::Vector3d(0, 20, -40));
  // 19 ms is 9 from the IMU sample at 10 but 1 from the one at 20, so it skips the first release.
  h.sync->addMagnetometer(0.019, Eigen::Vector3d(1, 0, 0));
  play(h, "i10 i20 i30");
  ASSERT_EQ(h.releasedText(), "10 20");
  const SyncedSample &first = h.released[0].sample;
  ASSERT_TRUE(first.altitude);
  EXPECT_EQ(first.altitude->altitude, 2.0f);
  ASSERT_TRUE(first.barometer);
  EXPECT_EQ(first.barometer->temperatureKelvins, 290.0);
  ASSERT_TRUE(first.heading && first.speed && first.velocity);
  EXPECT_EQ(first.velocity->velocity, Eigen::Vector3d(1, 2, 3));
  // The magnetometer sample waits: the next IMU sample is closer to it.
  EXPECT_FALSE(first.magnetometer);
  EXPECT_FALSE(first.barometerBiasKfAltitude || first.processedMagnetometer);
  const SyncedSample &second = h.released[1].sample;
  ASSERT_TRUE(second.magnetometer);
  EXPECT_EQ(second.magnetometer->worldMagneticField, Eigen::Vector3d(0, 20, -40));
  // A match empties the whole queue.
  EXPECT_FALSE(second.altitude || second.barometer || second.heading || second.speed ||
               second.velocity);
}

TEST(SampleSync, LaggingMagnetometerSamplesAreDiscarded) {
  Harness h;
  h.parameters.odometry.useVisualUpdates = false;
  h.start();
  // All three are about 5 s behind the IMU. Two are discarded, with a line for the first, and the
  // last stays queued.
  for (double t : {0.0, 0.1, 0.2}) h.sync->addMagnetometer(t, Eigen::Vector3d::Zero());
  testing::internal::CaptureStderr();
  play(h, "i5000 i5010");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Discarded magnetometer sample count is 1. Magnetometer is lagging over "
            "1.20s behind IMU.\n");
  // The last one is kept, too old to attach.
  EXPECT_FALSE(h.released[0].sample.magnetometer);
}

TEST(SampleSync, LidarJoinsFramesOnlyAndAgesOut) {
  Harness h;
  h.start();
  // At the frame time of 4.0 s, the scan from 0.5 s is 3.5 s old and is discarded, while the one
  // from 1.1 s is 2.9 s old and still joins. The scan at 4.005 s is newer than the frame and stays
  // queued.
  for (double t : {0.5, 1.1, 3.995, 4.005}) {
    auto scan = std::make_shared<util::LidarSample>();
    scan->time = t;
    h.sync->addLidar(scan);
  }
  h.frame(4.0);
  testing::internal::CaptureStderr();
  play(h, "i3990 i4000 i4010");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: discarding lidar sample at 0.500000\n");
  ASSERT_EQ(h.releasedText(), "3990 4000F");
  // The IMU sample at 3.99 s has no frame, so it gets no scans although older ones are queued.
  EXPECT_TRUE(h.released[0].sample.lidar.empty());
  std::vector<double> times;
  for (const auto &scan : h.released[1].sample.lidar) times.push_back(scan->time);
  EXPECT_EQ(times, (std::vector<double>{1.1, 3.995}));
  // The newer scan waits for a later frame.
  h.frame(4.02);
  // Releases 4.01 s bare and 4.02 s with the second frame, which makes four releases in all and
  // puts the waiting scan in the last.
  play(h, "i4020 i4030");
  ASSERT_EQ(h.released.size(), 4u);
  ASSERT_EQ(h.released[3].sample.lidar.size(), 1u);
  EXPECT_EQ(h.released[3].sample.lidar[0]->time, 4.005);
}

// A queue holds as many samples as its capacity, without a warning; one
// more drops the oldest.
TEST(SampleSync, BoundedQueuesHoldTheirCapacity) {
  // Three scans just fit; with four, the one at 3.990 s has to go.
  for (const int scans : {3, 4}) {
    SCOPED_TRACE(scans);
    Harness h;
    h.parameters.odometry.lidarQueueLength = 3;
    h.start();
    testing::internal::CaptureStderr();
    for (int i = 0; i < scans; ++i) {
      auto scan = std::make_shared<util::LidarSample>();
      scan->time = 3.99 + 0.001 * i;
      h.sync->addLidar(scan);
    }
    h.frame(4.0);
    play(h, "i3990 i4000 i4010");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(h.releasedText(), "3990 4000F");
    std::vector<double> times;
    for (const auto &scan : h.released[1].sample.lidar) times.push_back(scan->time);
    EXPECT_EQ(times.size(), 3u);
    // The newest scan being present shows that the loss was at the old end. Exact comparison works
    // because the expected time is computed just as the scan's was.
    EXPECT_EQ(times.back(), 3.99 + 0.001 * (scans - 1));
  }
}

// The callback returns false at first, so triggers stay queued while poses go out with the IMU
// samples. Once it returns true, triggers leave from the following release on.
TEST(SampleSync, TriggersWaitUntilOutputsAreAllowed) {
  Harness h;
  h.parameters.odometry.useVisualUpdates = false;
  h.start();
  h.sync->addTrigger(-5.0, 1);  // beyond the tolerance when finally released
  h.sync->addTrigger(0.005, 2);
  h.sync->addTrigger(0.015, 3);
  slam::PoseSampleMaybeWgs pose;
  pose.time = -2.0;
  h.sync->addPose(pose);
  pose.time = 0.015;
  h.sync->addPose(pose);
  play(h, "i10 i20");
  EXPECT_TRUE(h.released[0].triggers.empty());
  // The pose at -2 s is older than this IMU sample yet missing here and from the next release, so
  // it was too old to pass on. The one at 15 ms is newer and goes with the sample at 20 ms.
  EXPECT_TRUE(h.released[0].poses.empty());
  h.callbackResult = true;
  // Releases the sample at 20 ms, and the callback returns true for the first time.
  play(h, "i30");
  // Assembled before the callback said yes.
  EXPECT_TRUE(h.released[1].triggers.empty());
  ASSERT_EQ(h.released[1].poses.size(), 1u);
  EXPECT_EQ(h.released[1].poses[0].time, 0.015);
  // Releases the sample at 30 ms with triggers 2 and 3, at 5 and 15 ms. Trigger 1 is 5 s old by
  // now and is dropped.
  play(h, "i40");
  std::vector<int> tags;
  for (const auto &trigger : h.released[2].triggers) {
    tags.push_back(trigger.tag);
    EXPECT_EQ(trigger.requestedTime, trigger.time);
  }
  EXPECT_EQ(tags, (std::vector<int>{2, 3}));
}

TEST(SampleSync, BoundedQueuesDropTheOldestWithThinnedWarnings) {
  Harness h;
  h.parameters.odometry.useVisualUpdates = false;
  h.parameters.odometry.maxBufferedImuSamples = 2;
  h.parameters.odometry.triggerQueueLength = 2;
  h.callbackResult = true;
  h.start();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) h.sync->addHeading(0.001 * i, static_cast<float>(i));
  // Triggers are kept by time: the oldest goes, whatever the arrival order.
  h.sync->addTrigger(0.003, 3);
  h.sync->addTrigger(0.001, 1);
  h.sync->addTrigger(0.002, 2);
  // A run of drops is said when it ends, not drop by drop.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  // The limit of 2 is hit by the run as a whole, and the warning about it is written once for the
  // two releases.
  play(h, "i10 i20 i30");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: IMU buffer max size exceeded, not waiting for more frames\n");
  ASSERT_TRUE(h.released[0].sample.heading);
  EXPECT_EQ(h.released[0].sample.heading->heading, 4.0f);
  std::vector<int> tags;
  for (const auto &trigger : h.released[1].triggers) tags.push_back(trigger.tag);
  // The triggers arrived as 3, 1, 2. The third arrival pushes out the one with the earliest time,
  // and the rest leave in time order.
  EXPECT_EQ(tags, (std::vector<int>{2, 3}));
}

// Samples that nothing releases fill their queue: each run of drops is one
// line, when it ends, naming the input, the count and why.
TEST(SampleSync, ARunOfQueueDropsIsSaidOnceWithItsCountAndCause) {
  const std::string poses =
      "Quorvex WARN: addGnss/addGlobalPose: dropped 4950 pose samples, the oldest first, as their "
      "queue of 50 (poseQueueLength) was full: ";
  struct Case {
    const char *name;
    const char *before;  // IMU samples before the poses (ms)
    bool visual;         // useVisualUpdates: IMU samples wait for frames
    const char *after;   // the run ends with these and a kept pose; "" ends the synchroniser
    std::string said;
  };
  const Case cases[] = {
      {"no IMU", "", true, "",
       poses + "no IMU sample has arrived, and samples are released with the IMU samples\n"},
      {"IMU waiting for frames", "i1 i2", true, "",
       poses + "no frame has arrived, and the IMU samples that release them wait for frames (up "
               "to maxBufferedImuSamples of them)\n"},
      {"IMU behind the poses, then a kept pose", "i9998 i9999", false, "i10050 i10051",
       poses + "they come faster than the IMU samples release them (the newest IMU sample is at "
               "9.999 s, the dropped sample at 10.000 s)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.parameters.odometry.poseQueueLength = 50;
    h.parameters.odometry.useVisualUpdates = c.visual;
    h.start();
    play(h, c.before);
    testing::internal::CaptureStderr();
    slam::PoseSampleMaybeWgs pose;
    pose.hasWgs = true;
    // Of 5000 poses 50 fit, hence 4950 dropped. Their times run from 10.000 to just under 10.050
    // s, so the last row's IMU sample at 10.050 s is past all of them.
    for (int i = 0; i < 5000; ++i) {
      pose.time = 10.0 + 0.00001 * i;
      h.sync->addPose(pose);
    }
    // Nothing is written while the run of drops is still going on.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    if (*c.after == '\0') {
      h.sync.reset();
    } else {
      // The IMU samples release the queued poses; the next pose is kept.
      play(h, c.after);
      pose.time = 11.0;
      // There is room again, so this pose is kept and thereby ends the run. The text quotes the
      // first dropped sample, at 10.000 s, not the last.
      h.sync->addPose(pose);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
  }
  // An absolute pose is named by its own call.
  Harness h;
  // With room for one, the second and third poses each push out the one before, which makes two
  // drops. `hasWgs` is left unset here, which changes the call named in the warning.
  h.parameters.odometry.poseQueueLength = 1;
  h.start();
  testing::internal::CaptureStderr();
  slam::PoseSampleMaybeWgs pose;
  for (double t : {1.0, 2.0, 3.0}) {
    pose.time = t;
    h.sync->addPose(pose);
  }
  h.sync.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: addAbsolutePose: dropped 2 pose samples, the oldest first, as their "
            "queue of 1 (poseQueueLength) was full: no IMU sample has arrived, and samples are "
            "released with the IMU samples\n");
}

// Both bad settings are refused by `create` itself, before any input.
TEST(SampleSync, SettingsRefusedAtConstruction) {
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  parameters.odometry.frameQueueLength = 0;
  const auto callback = [](SyncedSample &, const auto &, const auto &) { return true; };
  EXPECT_THROW(
      {
        try {
          SampleSync::create(parameters, callback);
        } catch (const std::invalid_argument &e) {
          EXPECT_STREQ(e.what(), "Quorvex error: Invalid value for frameQueueLength: 0");
          // Rethrown so that EXPECT_THROW still sees the exception after its text has been
          // checked.
          throw;
        }
      },
      std::invalid_argument);
  // Valid again, so the next error cannot be about the queue length.
  parameters.odometry.frameQueueLength = 10;
  parameters.odometry.vioThread = true;
  parameters.odometry.vioThreadCpuAffinity = "0,1";
  EXPECT_THAT(quorvex_test::errorOf([&] { SampleSync::create(parameters, callback); }),
              testing::StartsWith("Quorvex error: x:"));
}

}  // namespace
