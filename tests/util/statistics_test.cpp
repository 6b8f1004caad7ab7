/*
 * Exercises a named collector of measurements: add() accumulates values, nextFrame() closes a
 * frame, and measurement() returns what was gathered under a name, or nothing for an unknown one.
 * The constructor flag decides whether the sample and per-frame series are kept besides the
 * totals.
 */
#include "util/statistics.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using ::testing::ElementsAre;

TEST(Statistics, SumCountAndLastValue) {
  util::Statistics stats("VIO total", false);
  EXPECT_FALSE(stats.hasData());
  stats.nextFrame();
  EXPECT_FALSE(stats.hasData());  // frames alone are not data
  EXPECT_FALSE(stats.measurement("a"));

  stats.add("a", 2.0);
  stats.add("a", 4.0);
  EXPECT_TRUE(stats.hasData());
  const auto a = stats.measurement("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->lastValue, 4.0);
  EXPECT_EQ(a->sum, 6.0);
  EXPECT_EQ(a->count, 2.0);
  // No history: no series, whatever is added.
  EXPECT_TRUE(a->samples.empty());
  EXPECT_TRUE(a->perFrame.empty());
  EXPECT_FALSE(stats.measurement("A"));  // names are case-sensitive
  EXPECT_EQ(stats.frameCount(), 1.0);
  EXPECT_EQ(stats.name(), "VIO total");
}

TEST(Statistics, HistoryKeepsSamplesAndPerFrameTotals) {
  util::Statistics stats("Latency", true);
  stats.add("A", 1.0);
  stats.nextFrame();
  stats.add("A", 2.0);
  stats.add("A", 3.0);
  stats.nextFrame();
  stats.add("B", 7.0);

  const auto a = stats.measurement("A");
  ASSERT_TRUE(a);
  // A gets 1, then 2 + 3 = 5, then 0 for the open third frame, in which it was not added.
  EXPECT_THAT(a->perFrame, ElementsAre(1.0, 5.0, 0.0));
  EXPECT_THAT(a->samples, ElementsAre(1.0, 2.0, 3.0));
  const auto b = stats.measurement("B");
  ASSERT_TRUE(b);
  // B's series starts at the frame where it first appears, so index 0 here is the third frame.
  EXPECT_THAT(b->perFrame, ElementsAre(7.0));
  EXPECT_EQ(stats.frameCount(), 2.0);
}

TEST(Statistics, ConcurrentProducersLoseNothing) {
  util::Statistics stats("SLAM", true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stats] {
      for (int i = 0; i < 2000; ++i) {
        stats.add("x", 1.0);
        // Runs 20 times per thread, giving 80 frames in all.
        if (i % 100 == 0) stats.nextFrame();
      }
    });
  }
  for (auto &thread : threads) thread.join();
  const auto x = stats.measurement("x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->count, 8000.0);
  EXPECT_EQ(x->sum, 8000.0);
  EXPECT_EQ(x->samples.size(), 8000u);
  EXPECT_EQ(stats.frameCount(), 80.0);
  // How samples spread over frames depends on thread timing; only their total is fixed.
  double total = 0;
  for (double v : x->perFrame) total += v;
  EXPECT_EQ(total, 8000.0);
}

}  // namespace
