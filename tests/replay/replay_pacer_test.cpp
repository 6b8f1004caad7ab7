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
    EXPECT_NE(warnings.find("Quorvex WARN: Long gap in the data"), std::string::npos);
    EXPECT_TRUE(clock.sleeps.empty());
    // The next frame is paced as if the gap had not been there.
    testing::internal::CaptureStderr();
    EXPECT_NEAR(pacer.pace(replay_test::frameRecord(5.1, 2), speed), 0.1 / speed, 1e-9);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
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
