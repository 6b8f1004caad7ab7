#include "tracker/tracking/shuffle.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TrackerShuffle, FollowsTheRawGeneratorOutputs) {
  // MT19937 seeded with 0 yields 2357136044, 2546248239, 3071714933, ...:
  // j = 0 for i = 3, j = 0 for i = 2, j = 1 for i = 1.
  std::mt19937 random(0);
  std::vector<int> items = {0, 1, 2, 3};
  tracker::shuffle(items, random);
  EXPECT_EQ(items, (std::vector<int>{2, 1, 3, 0}));
  // Three draws were made.
  std::mt19937 reference(0);
  reference.discard(3);
  EXPECT_EQ(random(), reference());

  // Lists of fewer than two elements draw nothing.
  std::vector<int> one = {7};
  tracker::shuffle(one, random);
  std::vector<int> none;
  tracker::shuffle(none, random);
  EXPECT_EQ(random(), reference());
}

}  // namespace
