// Key-frame descriptor sources and the key-frame feature record.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "slam/descriptors/key_frame_features.hpp"
#include "support/test_support.hpp"

namespace {

using slam::SingleCameraDescriptorSource;
using slam::SourceKeyPoint;

// Entry i is seed + 3 * i reduced modulo 256, so bytesOf(9) begins 9, 12, 15. Two seeds differ at
// every position, so a descriptor read from the wrong range cannot pass for the right one.
std::vector<std::uint8_t> bytesOf(std::uint8_t seed, std::size_t length = 32) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 3 * i);
  return bytes;
}

// Sets just the position. The optional response and size stay without a value, which the has_value
// checks on key point 1 depend on.
SourceKeyPoint keyPoint(float x) {
  SourceKeyPoint k;
  k.x = x;
  k.y = 2 * x;
  return k;
}

// One descriptor held by value, so ranges from different sources can be compared with ==. The
// float comparison is exact, which works because angles are stored and read back without
// arithmetic.
struct Read {
  int32_t level;
  float angle;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Read &o) const {
    return level == o.level && angle == o.angle && bytes == o.bytes;
  }
};

// Copies d.length bytes from behind each pointer, so the result no longer depends on the storage
// of the source.
std::vector<Read> readAll(const SingleCameraDescriptorSource &source, std::size_t i) {
  std::vector<Read> out;
  for (const slam::SourceDescriptor &d : source.observation(i)) {
    out.push_back({d.level, d.angle, std::vector<std::uint8_t>(d.bytes, d.bytes + d.length)});
  }
  return out;
}

// Key point 0 with three descriptors, key point 1 with none, key point 2
// with one.
SingleCameraDescriptorSource makeSource() {
  SingleCameraDescriptorSource source;
  SourceKeyPoint first = keyPoint(10);
  first.response = 0.5f;
  first.angle = 30.0f;
  source.addKeyPoint(first);
  // Descriptors belong to the key point added last, so these three have to come before the next
  // addKeyPoint.
  for (int level = 0; level < 3; ++level) {
    // Level 2, for example, gets bytes 2, 5, 8 and so on with angle 20. The temporary vector dies
    // at the end of the statement, so the source has to hold its own copy of the bytes.
    source.addDescriptor(bytesOf(static_cast<std::uint8_t>(level)).data(), 32, level,
                         10.0f * level);
  }
  source.addKeyPoint(keyPoint(20));
  source.addKeyPoint(keyPoint(30));
  // Level and angle are left out here and read back as 0 and 0.0f.
  source.addDescriptor(bytesOf(9).data(), 32);
  return source;
}

TEST(DescriptorSource, KeyPointsOwnContiguousDescriptorRanges) {
  SingleCameraDescriptorSource source;
  EXPECT_EQ(source.descriptorLength, 0u);
  EXPECT_EQ(source.size(), 0u);
  source = makeSource();
  EXPECT_EQ(source.descriptorLength, 32u);
  ASSERT_EQ(source.size(), 3u);
  EXPECT_EQ(source.descriptorTotal(), 4u);
  // Each start is the sum of the counts before it: 0, 0 + 3, 3 + 0. The empty key point 1 shares
  // start 3 with key point 2, so the count is needed to tell them apart.
  EXPECT_EQ(source.firstDescriptor, (std::vector<std::uint64_t>{0, 3, 3}));
  EXPECT_EQ(source.descriptorCount, (std::vector<std::uint64_t>{3, 0, 1}));
  EXPECT_EQ(source.keyPoint(0).response, 0.5f);
  EXPECT_FALSE(source.keyPoint(1).response.has_value());
  EXPECT_FALSE(source.keyPoint(1).size.has_value());
  EXPECT_EQ(
      readAll(source, 0),
      (std::vector<Read>{{0, 0.0f, bytesOf(0)}, {1, 10.0f, bytesOf(1)}, {2, 20.0f, bytesOf(2)}}));
  EXPECT_TRUE(source.observation(1).empty());
  EXPECT_EQ(readAll(source, 2), (std::vector<Read>{{0, 0.0f, bytesOf(9)}}));

  // Clearing also forgets the descriptor length. Without that, the 64-byte descriptor below would
  // clash with the earlier 32 bytes.
  source.clear();
  EXPECT_EQ(source.descriptorLength, 0u);
  EXPECT_EQ(source.size(), 0u);
  EXPECT_TRUE(source.bytes.empty() && source.attributes.empty());
  source.addKeyPoint(keyPoint(1));
  source.addDescriptor(bytesOf(1, 64).data(), 64);
  EXPECT_EQ(source.descriptorLength, 64u);
}

TEST(DescriptorSource, AppendKeyPointCopiesAllItsDescriptors) {
  const SingleCameraDescriptorSource source = makeSource();
  SingleCameraDescriptorSource copy;
  // The return value is the number of descriptors copied. Taking key points 2, 0 and 1 in that
  // order gives counts 1, 3 and 0, hence the starts 0, 1 and 4 checked below.
  EXPECT_EQ(copy.appendKeyPoint(source, 2), 1u);
  EXPECT_EQ(copy.appendKeyPoint(source, 0), 3u);
  EXPECT_EQ(copy.appendKeyPoint(source, 1), 0u);
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.keyPoint(1).x, 10.0f);
  EXPECT_EQ(copy.keyPoint(1).angle, 30.0f);
  EXPECT_EQ(copy.firstDescriptor, (std::vector<std::uint64_t>{0, 1, 4}));
  EXPECT_EQ(readAll(copy, 1), readAll(source, 0));
  EXPECT_EQ(readAll(copy, 0), readAll(source, 2));
  EXPECT_TRUE(copy.observation(2).empty());

  // Appending from the source itself is safe although its bytes move.
  EXPECT_EQ(copy.appendKeyPoint(copy, 1), 3u);
  // Key point 1 of the copy came from key point 0 of the source, so the untouched source is the
  // reference for the new key point 3.
  EXPECT_EQ(readAll(copy, 3), readAll(source, 0));
}

TEST(DescriptorSource, IndexErrorsChangeNothing) {
  SingleCameraDescriptorSource source = makeSource();
  SingleCameraDescriptorSource copy;
  // Index 3 is one past the last of three key points. The size check that follows shows that the
  // index is tested before a key point is added.
  EXPECT_THROW(copy.appendKeyPoint(source, 3), std::out_of_range);
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_THROW(source.keyPoint(3), std::out_of_range);
  EXPECT_THROW(source.observation(3), std::out_of_range);
  EXPECT_THROW(SingleCameraDescriptorSource().observation(0), std::out_of_range);
}

TEST(DescriptorSource, OneLengthPerSource) {
  SingleCameraDescriptorSource source = makeSource();
  const auto wide = bytesOf(1, 64);
  const auto isInternal = [](const std::string &error) {
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    return error.rfind("Quorvex error: x:", 0) == 0;
  };
  EXPECT_TRUE(isInternal(quorvex_test::errorOf([&] { source.addDescriptor(wide.data(), 64); })));
  EXPECT_EQ(source.descriptorTotal(), 4u);
  EXPECT_EQ(source.bytes.size(), 4u * 32u);

  SingleCameraDescriptorSource other;
  other.addKeyPoint(keyPoint(5));
  other.addDescriptor(wide.data(), 64);
  other.addKeyPoint(keyPoint(6));
  // The length conflict is found before the key point is added: the source still has three
  // afterwards, not a fourth without descriptors.
  EXPECT_TRUE(isInternal(quorvex_test::errorOf([&] { source.appendKeyPoint(other, 0); })));
  EXPECT_EQ(source.size(), 3u);
  // A key point without descriptors fits any source.
  EXPECT_EQ(source.appendKeyPoint(other, 1), 0u);

  SingleCameraDescriptorSource empty;
  // With no key point to own it, a descriptor is refused even though the source has no length yet.
  EXPECT_TRUE(isInternal(quorvex_test::errorOf([&] { empty.addDescriptor(wide.data(), 64); })));
}

TEST(KeyFrameFeatures, KindFollowsTheAccessor) {
  slam::KeyFrameFeatures features;
  EXPECT_EQ(features.kind, slam::KeyFrameFeatures::NOTHING);
  features.setKindTwo().push_back({0, 5, 17});
  EXPECT_EQ(features.kind, 2);
  EXPECT_EQ(features.keyPointMapPointList().size(), 1u);
  EXPECT_EQ(features.kind, 2);

  // The At accessor never grows the list, while descriptorSource(1) below creates the missing
  // entries and switches the kind to 1.
  EXPECT_THROW(features.descriptorSourceAt(1), std::out_of_range);
  EXPECT_TRUE(features.sources.empty());
  SingleCameraDescriptorSource &source = features.descriptorSource(1);
  EXPECT_EQ(features.kind, 1);
  EXPECT_EQ(source.size(), 0u);
  EXPECT_EQ(source.descriptorLength, 0u);
  source = makeSource();
  EXPECT_EQ(&features.descriptorSourceAt(1), &source);
  EXPECT_EQ(features.descriptorSource(1).size(), 3u);
  const slam::KeyFrameFeatures copy = features;
  EXPECT_EQ(copy.descriptorSourceAt(1).size(), 3u);
  // The list filled under kind 2 survives the switch to kind 1 and is copied along.
  EXPECT_EQ(copy.keyPointMapPoints[0].mapPointId, 17);
}

}  // namespace
