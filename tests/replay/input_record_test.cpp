/*
 * Pins down how the record that travels through the replay behaves as a value. clear() brings a
 * filled record back to the state of a new one, and the sizes, intrinsics and depth scale checked
 * on a new frame read -1. A copy shares the bitmaps but has its own frame list, while a move
 * leaves the source without its frames, images and line text.
 */
#include <gtest/gtest.h>

#include "replay/input_record.hpp"
#include "replay/replay_test_support.hpp"
#include "util/bitmap.hpp"

using odometry::InputRecord;

TEST(InputRecord, ClearReturnsToTheEmptyRecord) {
  // The untouched record must pass isEmpty() first, or the same check after clear() would prove
  // little.
  InputRecord record;
  EXPECT_TRUE(replay_test::isEmpty(record));
  record.time = 3.5;
  record.frameNumber = 7;
  record.heading = 1.5f;
  record.globalPoseInput = quorvex::InputGlobalPose();
  record.vpsCameraIndex = 1;
  record.triggerTag = 4;
  record.shouldSkip = true;
  record.images.emplace();
  (*record.images)[0] = util::Bitmap::create(4, 2, quorvex::ColorFormat::GRAY);
  record.jsonLine = "{}";
  record.clear();
  EXPECT_TRUE(replay_test::isEmpty(record));
}

TEST(InputRecord, DefaultsOfAFrameAndItsParts) {
  const InputRecord::Frame frame;
  EXPECT_EQ(frame.focalLengthX, -1);
  EXPECT_EQ(frame.principalPointY, -1);
  EXPECT_EQ(frame.depthScale, -1);
  EXPECT_EQ(frame.colorFormat, 5);
  EXPECT_EQ(frame.width, -1);
  EXPECT_EQ(frame.depthHeight, -1);
  EXPECT_FALSE(frame.hasDepth || frame.useFeatures || frame.unalignedDepth || frame.missingBitmap);
  EXPECT_FALSE(frame.exposureTimeSeconds || frame.gain);
  const InputRecord::Velocity velocity;
  const InputRecord::GlobalPose gnss;
  // Both covariances start as the identity, so input that gives none ends up with unit variances.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(velocity.velocityCovariance[i][j], i == j ? 1.0 : 0.0);
      EXPECT_EQ(gnss.enuPositionCovariance[i][j], i == j ? 1.0 : 0.0);
    }
  }
  EXPECT_EQ(InputRecord::Speed().variance, -1.0f);
}

TEST(InputRecord, CopySharesBitmapsAndMoveEmptiesTheSource) {
  InputRecord record = replay_test::frameRecord(2.0, 3, {1, 2});
  record.images.emplace();
  std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::create(4, 2, quorvex::ColorFormat::GRAY);
  (*record.images)[0] = bitmap;
  record.jsonLine = "{\"groundTruth\":{}}";

  const InputRecord copy = record;
  EXPECT_EQ(copy.images->at(0).get(), bitmap.get());
  ASSERT_TRUE(copy.frames);
  EXPECT_EQ(copy.frames->at(0).features.size(), 2u);
  // The source still has both features: the copy did not take them over.
  EXPECT_EQ(record.frames->at(0).features.size(), 2u);

  InputRecord moved = std::move(record);
  EXPECT_EQ(moved.frameNumber, 3);
  EXPECT_EQ(moved.images->at(0).get(), bitmap.get());
  EXPECT_EQ(*moved.jsonLine, "{\"groundTruth\":{}}");
  EXPECT_FALSE(record.frames);  // NOLINT(bugprone-use-after-move): the move's contract
  EXPECT_FALSE(record.images);
  EXPECT_FALSE(record.jsonLine);
  EXPECT_EQ(bitmap.use_count(), 3);  // this handle, the copy's and the moved record's
}
