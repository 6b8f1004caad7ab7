// The fixed-capacity history: order from the oldest, overwriting when full.
#include <gtest/gtest.h>

#include <vector>

#include "support/test_support.hpp"
#include "util/ring_buffer.hpp"

namespace ring_buffer_test {

// Indexes from 0 (oldest) to size() - 1 (newest), so the result shows the logical order however
// the entries are stored.
std::vector<int> contents(const util::RingBuffer<int> &buffer) {
  std::vector<int> out;
  for (int i = 0; i < buffer.size(); ++i) out.push_back(buffer[i]);
  return out;
}

TEST(RingBuffer, KeepsTheNewestInOrderFromTheOldest) {
  util::RingBuffer<int> buffer(3);
  EXPECT_TRUE(buffer.empty());
  buffer.push(1);
  buffer.push(2);
  EXPECT_EQ(contents(buffer), (std::vector<int>{1, 2}));
  EXPECT_FALSE(buffer.full());
  buffer.push(3);
  // The buffer already holds 1, 2, 3, so pushing 4 drops 1 and pushing 5 drops 2, which leaves 3,
  // 4, 5.
  buffer.push(4);
  buffer.push(5);
  EXPECT_TRUE(buffer.full());
  EXPECT_EQ(contents(buffer), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(buffer.oldest(), 3);
  EXPECT_EQ(buffer.newest(), 5);
  // With three entries the valid indices are 0 to 2; index 3 must raise an error, not wrap round
  // to the oldest.
  EXPECT_THAT(quorvex_test::errorOf([&] { (void)buffer[3]; }),
              testing::StartsWith("Quorvex error: x:"));
}

TEST(RingBuffer, ZeroCapacityIsAnInternalError) {
  EXPECT_THAT(quorvex_test::errorOf([] { util::RingBuffer<int> buffer(0); }),
              testing::StartsWith("Quorvex error: x:"));
}

}  // namespace ring_buffer_test
