/*
 * Drives a descriptor store through its public calls and fields and checks that key points, the
 * flat byte buffer and the stereo entries stay in step. Descriptors go in through raw pointers
 * with a length, end to end in one buffer, and come back as views reached through an entry's key
 * point index. The first addition sets the descriptor length for the store, and a later addition
 * must use the same length until the store is cleared. Three small helpers make predictable bytes
 * and key points and copy bytes back out for comparison.
 */
#include "tracker/tracking/descriptor_store.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "support/test_support.hpp"

namespace {

using slam::DescriptorObservationBase;
using slam::DescriptorObservationView;
using slam::DescriptorStore;

std::vector<std::uint8_t> bytesOf(std::uint8_t first, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  // The cast wraps at 256: bytesOf(200, 64) runs 200 to 255 and then 0 to 7.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

DescriptorObservationBase keyPoint(float size) {
  DescriptorObservationBase k;
  k.directionX = 0.5f;
  k.size = size;
  k.logScale = 2.0f;
  return k;
}

// Copies the bytes out of the view, which is used here as a bare pointer, so the caller must pass
// the length the store was filled with.
std::vector<std::uint8_t> read(const DescriptorObservationView &view, std::size_t length) {
  return std::vector<std::uint8_t>(view.descriptor(), view.descriptor() + length);
}

TEST(DescriptorStore, AddObservationAppendsKeyPointAndDescriptorBlock) {
  DescriptorStore store;
  const auto a = bytesOf(10, 32);
  const auto b = bytesOf(100, 32);
  EXPECT_EQ(store.addObservation(keyPoint(1.0f), a.data(), 32), 0u);
  EXPECT_EQ(store.addObservation(keyPoint(2.0f), b.data(), 32), 1u);
  EXPECT_EQ(store.descriptorLength, 32u);
  ASSERT_EQ(store.keyPoints.size(), 2u);
  EXPECT_EQ(store.keyPoints[1].size, 2.0f);
  ASSERT_EQ(store.descriptorBytes.size(), 64u);
  // Key point k owns the bytes from k * length on, so the second block starts at 32.
  EXPECT_EQ(
      std::vector<std::uint8_t>(store.descriptorBytes.begin() + 32, store.descriptorBytes.end()),
      b);
  // Adding a bare observation makes no entry; entries come from addStereoEntry.
  EXPECT_TRUE(store.entries.empty());
  EXPECT_TRUE(store.indices.empty());
}

TEST(DescriptorStore, StereoEntriesRoundTripWithAbsentSlots) {
  DescriptorStore store;
  const auto a = bytesOf(1, 64);
  const auto b = bytesOf(200, 64);
  DescriptorStore::StereoObservation both;
  both[0] = {true, DescriptorObservationView(keyPoint(3.0f), a.data())};
  both[1] = {true, DescriptorObservationView(keyPoint(4.0f), b.data())};
  DescriptorStore::StereoObservation secondOnly;
  // Slot 0 keeps its default state, which has to read as absent.
  secondOnly[1] = {true, DescriptorObservationView(keyPoint(5.0f), b.data())};

  EXPECT_EQ(store.addStereoEntry(both, 64), 0u);
  EXPECT_EQ(store.addStereoEntry(secondOnly, 64), 1u);
  // Two entries with three present slots: an absent slot takes up no key point.
  EXPECT_EQ(store.keyPoints.size(), 3u);
  EXPECT_EQ(store.descriptorLength, 64u);

  const auto first = store.stereoObservation(0);
  ASSERT_TRUE(first[0].present && first[1].present);
  EXPECT_EQ(first[0].view.size, 3.0f);
  EXPECT_EQ(first[0].view.logScale, 2.0f);
  EXPECT_EQ(read(first[0].view, 64), a);
  EXPECT_EQ(read(first[1].view, 64), b);

  DescriptorStore::StereoObservation second;
  store.entryObservations(1, second);
  EXPECT_FALSE(second[0].present);
  ASSERT_TRUE(second[1].present);
  EXPECT_EQ(second[1].view.size, 5.0f);
  // Entry 0 used key points 0 and 1, so the single observation of entry 1 is number 2, although it
  // sits in slot 1.
  EXPECT_EQ(store.entries[1][1].keyPointIndex, 2u);
  EXPECT_EQ(read(second[1].view, 64), b);

  // Copying an entry into another store keeps slot layout and bytes.
  DescriptorStore copy;
  copy.addStereoEntry(second, 64);
  const auto copied = copy.stereoObservation(0);
  EXPECT_FALSE(copied[0].present);
  EXPECT_EQ(read(copied[1].view, 64), b);
}

TEST(DescriptorStore, EntriesOutOfRangeAndClear) {
  DescriptorStore store;
  EXPECT_THROW(store.stereoObservation(0), std::out_of_range);
  const auto a = bytesOf(7, 32);
  DescriptorStore::StereoObservation one;
  one[0] = {true, DescriptorObservationView(keyPoint(1.0f), a.data())};
  store.addStereoEntry(one, 32);
  // With one entry stored, index 1 is the first invalid one. The same index is asked for again
  // below, once an entry exists there.
  EXPECT_THROW(store.stereoObservation(1), std::out_of_range);
  // An entry pointing past the key points is refused, not read.
  store.entries.push_back({{{true, 9}, {false, 0}}});
  EXPECT_THROW(store.stereoObservation(1), std::out_of_range);

  // Gives indices some content, so that the emptiness check after clear covers this list as well.
  store.indices.push_back(0);
  store.clear();
  EXPECT_EQ(store.descriptorLength, 0u);
  EXPECT_TRUE(store.keyPoints.empty() && store.descriptorBytes.empty() && store.entries.empty() &&
              store.indices.empty());
}

TEST(DescriptorStore, DescriptorsFromTheSameStoreSurviveGrowth) {
  DescriptorStore store;
  const auto a = bytesOf(40, 32);
  store.addObservation(keyPoint(1.0f), a.data(), 32);
  // Re-adding the store's own descriptors (twice in one entry) must copy the
  // bytes before the buffer grows.
  for (int round = 0; round < 6; ++round) {
    DescriptorStore::StereoObservation both;
    // The view points into the buffer that addStereoEntry is about to extend. Growth may move that
    // buffer, so the pointer is taken anew in each round.
    both[0] = {true, DescriptorObservationView(keyPoint(1.0f), store.descriptorBytes.data())};
    both[1] = both[0];
    store.addStereoEntry(both, 32);
  }
  store.addObservation(keyPoint(1.0f), store.descriptorBytes.data(), 32);
  // One observation, six entries of two slots and one more observation: 1 + 12 + 1 = 14.
  ASSERT_EQ(store.keyPoints.size(), 14u);
  for (std::size_t k = 0; k < store.keyPoints.size(); ++k) {
    EXPECT_EQ(std::vector<std::uint8_t>(store.descriptorBytes.begin() + 32 * k,
                                        store.descriptorBytes.begin() + 32 * (k + 1)),
              a)
        << k;
  }
}

TEST(DescriptorStore, OneLengthPerStore) {
  DescriptorStore store;
  const auto a = bytesOf(1, 32);
  const auto wide = bytesOf(1, 64);
  // This first addition sets the store's length to 32.
  store.addObservation(keyPoint(1.0f), a.data(), 32);
  // Another length would shift the descriptor blocks: refused, store intact.
  EXPECT_THAT(quorvex_test::errorOf([&] { store.addObservation(keyPoint(2.0f), wide.data(), 64); }),
              testing::StartsWith("Quorvex error: x:"));
  DescriptorStore::StereoObservation both;
  both[0] = {true, DescriptorObservationView(keyPoint(3.0f), wide.data())};
  EXPECT_THAT(quorvex_test::errorOf([&] { store.addStereoEntry(both, 64); }),
              testing::StartsWith("Quorvex error: x:"));
  // The counts still show the one accepted observation, so neither refused call left a key point,
  // bytes or half an entry behind.
  EXPECT_EQ(store.keyPoints.size(), 1u);
  EXPECT_EQ(store.descriptorBytes.size(), 32u);
  EXPECT_TRUE(store.entries.empty());
  EXPECT_EQ(store.descriptorLength, 32u);
  // A cleared store takes any length again.
  store.clear();
  store.addObservation(keyPoint(2.0f), wide.data(), 64);
  EXPECT_EQ(store.descriptorLength, 64u);
}

}  // namespace
