// Pacing of replayed frames against an injected clock.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replay/replay_pacer.hpp"
#include "replay/replay_test_support.hpp"

namespace replay_pacer_test {
namespace {

struct FakeClock {
  double now = 100.0;
  std::vector<double> sleeps;
  replay::ReplayPacer pacer() {
    return replay::ReplayPacer([this] { return now; },
                               [this](double s) {
                                 sleeps.push_back(s);
                                 now += s;
                               });
  }
};

TEST(ReplayPacer, WaitsForTheDataTimeAtTheAnchorSpeed) {
  FakeClock clock;
  replay::ReplayPacer pacer = clock.pacer();
  EXPECT_EQ(pacer.pace(replay_test::frameRecord(10.0, 0), 2.0), 0.0);
  clock.now += 0.1;
  // 0.5 data seconds at speed 2 is 0.25 s, of which 0.1 s have passed.
  EXPECT_NEAR(pacer.pace(replay_test::frameRecord(10.5, 1), 2.0), 0.15, 1e-12);
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_NEAR(clock.sleeps[0], 0.15, 1e-12);
  // A later speed change has no effect; records without frames never wait.
  EXPECT_NEAR(pacer.pace(replay_test::frameRecord(11.0, 2), 0.5), 0.25, 1e-12);
  EXPECT_EQ(pacer.pace(replay_test::imuRecord(20.0), 1.0), 0.0);
  EXPECT_EQ(clock.sleeps.size(), 2u);
}

TEST(ReplayPacer, LongGapsWarnOnceAndAreSkipped) {
  for (double speed : {1.0, 2.0}) {
    SCOPED_TRACE(speed);
    FakeClock clock;
    replay::ReplayPacer pacer = clock.pacer();
    pacer.pace(replay_test::frameRecord(0.0, 0), speed);
    testing::internal::CaptureStderr();
    const double wait = pacer.pace(replay_test::frameRecord(5.0, 1), speed);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NEAR(wait, 5.0 / speed, 1e-9);
    EXPECT_EQ(warnings, "Quorvex WARN: Long gap in the data: 5 seconds\n");
    EXPECT_TRUE(clock.sleeps.empty());
    // The next frame is paced as if the gap had not been there.
    testing::internal::CaptureStderr();
    EXPECT_NEAR(pacer.pace(replay_test::frameRecord(5.1, 2), speed), 0.1 / speed, 1e-9);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// Frame times so far apart that their gap is beyond any number: the gap is
// said by its ends, not as "inf seconds" (nor 309 digits of each).
TEST(ReplayPacer, AGapBeyondAnyNumberIsSaidByItsEnds) {
  FakeClock clock;
  replay::ReplayPacer pacer = clock.pacer();
  pacer.pace(replay_test::frameRecord(-1e308, 0), 1.0);
  testing::internal::CaptureStderr();
  pacer.pace(replay_test::frameRecord(1e308, 1), 1.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Long gap in the data: from -1e+308 s to 1e+308 s\n");
  EXPECT_TRUE(clock.sleeps.empty());
}

// A gap is one of data time: a slow speed makes long waits between frames
// close in time, which are paced (before, each wait above a second was taken
// for a gap, skipped and warned about on every frame, so that 0.5 s of data
// played in 0.2 s at speed 0.04); a fast speed still skips a gap in the data.
TEST(ReplayPacer, SlowSpeedsArePacedAndGapsAreOfDataTime) {
  struct Case {
    double speed, interval;
    const char *gap;  // the warning's gap when the frames are a gap apart
  };
  const Case cases[] = {{0.04, 0.05, nullptr},
                        {0.01, 0.05, nullptr},
                        {0.5, 0.9, nullptr},
                        {10.0, 5.0, "5 seconds"},
                        {1.0, 1.5, "1.5 seconds"}};
  for (const Case &c : cases) {
    SCOPED_TRACE("speed " + std::to_string(c.speed) + ", frames " + std::to_string(c.interval) +
                 " s apart");
    FakeClock clock;
    replay::ReplayPacer pacer = clock.pacer();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i)
      pacer.pace(replay_test::frameRecord(10.0 + c.interval * i, i), c.speed);
    const std::string warnings = testing::internal::GetCapturedStderr();
    if (c.gap) {
      EXPECT_TRUE(clock.sleeps.empty());
      EXPECT_NE(warnings.find(std::string("Quorvex WARN: Long gap in the data: ") + c.gap),
                std::string::npos)
          << warnings;
    } else {
      EXPECT_EQ(warnings, "");
      ASSERT_EQ(clock.sleeps.size(), 3u);
      for (double sleep : clock.sleeps) EXPECT_NEAR(sleep, c.interval / c.speed, 1e-9);
    }
  }
}

// A repeated pass starts the data over: it is paced from its first frame, not
// played unpaced until its times catch up with the first pass's.
TEST(ReplayPacer, DataThatStartsOverIsPacedFromThere) {
  FakeClock clock;
  replay::ReplayPacer pacer = clock.pacer();
  pacer.pace(replay_test::frameRecord(10.0, 0), 1.0);
  EXPECT_NEAR(pacer.pace(replay_test::frameRecord(10.5, 1), 1.0), 0.5, 1e-9);
  EXPECT_EQ(pacer.pace(replay_test::frameRecord(10.0, 0), 1.0), 0.0);
  EXPECT_NEAR(pacer.pace(replay_test::frameRecord(10.5, 1), 1.0), 0.5, 1e-9);
  EXPECT_EQ(clock.sleeps.size(), 2u);
}

TEST(ReplayPacer, NegativeSpeedNeverWaits) {
  FakeClock clock;
  replay::ReplayPacer pacer = clock.pacer();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(pacer.pace(replay_test::frameRecord(i * 3.0, i), -1.0), 0.0);
  }
  EXPECT_TRUE(clock.sleeps.empty());
}

}  // namespace
}  // namespace replay_pacer_test
