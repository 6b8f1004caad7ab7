/*
 * Checks that the random engine and the polynomial scratch buffer handed out by the thread helpers
 * belong to the calling thread. Work is done inside short-lived std::threads and compared after
 * the join, which is what makes the captured vectors readable without a lock. Expected draws come
 * from a locally built std::mt19937 with the same seed.
 */
#include "util/thread_state.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

std::vector<std::uint32_t> draw(std::mt19937 &engine, int count) {
  std::vector<std::uint32_t> values;
  for (int i = 0; i < count; ++i) values.push_back(engine());
  return values;
}

std::vector<std::uint32_t> defaultSequence(int count) {
  // 5489 is the default seed of std::mt19937, so this engine matches one that was never seeded.
  std::mt19937 reference(5489u);
  return draw(reference, count);
}

TEST(ThreadState, FreshThreadDrawsTheDefaultSeedSequence) {
  std::vector<std::uint32_t> drawn;
  std::thread([&] { drawn = draw(util::threadRandomEngine(), 20); }).join();
  EXPECT_EQ(drawn, defaultSequence(20));
  // The first value of seed 5489 is a well-known constant of MT19937.
  EXPECT_EQ(drawn.front(), 3499211612u);
}

TEST(ThreadState, ReseedingOneThreadLeavesAnotherAlone) {
  // Thread A reseeds and draws while thread B is part-way through its
  // default sequence; B continues exactly where it was.
  std::mutex mutex;
  std::condition_variable changed;
  int phase = 0;
  std::vector<std::uint32_t> bValues, aValues;

  std::thread b([&] {
    std::vector<std::uint32_t> first = draw(util::threadRandomEngine(), 5);
    {
      std::unique_lock<std::mutex> lock(mutex);
      phase = 1;
      changed.notify_all();
      // The predicate makes the start order irrelevant, and the wait releases the mutex so that A
      // can read phase.
      changed.wait(lock, [&] { return phase == 2; });
    }
    bValues = first;
    for (std::uint32_t v : draw(util::threadRandomEngine(), 5)) bValues.push_back(v);
  });
  std::thread a([&] {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return phase == 1; });
    }
    util::threadRandomEngine().seed(42u);
    aValues = draw(util::threadRandomEngine(), 5);
    std::lock_guard<std::mutex> lock(mutex);
    // Set after the reseed and the draws, so B resumes only once both could have disturbed it.
    phase = 2;
    changed.notify_all();
  });
  a.join();
  b.join();

  EXPECT_EQ(bValues, defaultSequence(10));
  std::mt19937 seeded(42u);
  EXPECT_EQ(aValues, draw(seeded, 5));
}

TEST(ThreadState, PolynomialScratchIsPerThread) {
  util::threadPolynomialRoots().assign({1.0, 2.0});
  // 99 cannot be mistaken for the expected 0 if the assignment never happens.
  std::size_t otherSize = 99;
  std::thread([&] { otherSize = util::threadPolynomialRoots().size(); }).join();
  EXPECT_EQ(otherSize, 0u);
  EXPECT_EQ(util::threadPolynomialRoots().size(), 2u);
  util::threadPolynomialRoots().clear();
}

}  // namespace
