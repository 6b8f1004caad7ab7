// Frames filled from caller records, reset and copied; frame sets resized,
// filled and read through the configuration's lists.
#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/test_frames.hpp"
#include "util/bitmap.hpp"

namespace {

using quorvex_test::errorOf;
using tracker::Frame;
using tracker::FrameSet;
using tracker::FrameSetConfig;

// Pixels of a grey image with padded rows, and a record over them.
struct GrayInput {
  // The record points into this object's own pixels, so the object has to outlive the frames
  // assigned from it, and a copy's record would still point at the original's pixels. The buffer
  // covers stride * h bytes, padding included.
  GrayInput(int w, int h, int stride) : pixels(static_cast<size_t>(stride * h), 7) {
    record.data = pixels.data();
    record.width = w;
    record.height = h;
    record.stride = stride;
    record.colorFormat = quorvex::ColorFormat::GRAY;
  }
  std::vector<uint8_t> pixels;
  quorvex::InputFrame record;
};

// Fills a frame that already holds other data, checks what came from the record and what was
// cleared, then reuses the frame for a record without pixels.
TEST(Frame, AssignReferencesTheCallersPixelsAndCopiesTheRecord) {
  // Rows of 8 pixels in a stride of 10 bytes, so a stride replaced by the width would show.
  GrayInput input(8, 6, 10);
  const std::vector<quorvex::MonocularFeature> features = {{3, {1.5f, 2.5f}}, {4, {3.0f, 4.0f}}};
  input.record.features = features.data();
  input.record.featureCount = 2;
  input.record.hasDepth = true;
  input.record.depthScale = 0.001f;
  input.record.exposureTimeSeconds = 0.02f;
  input.record.gain = 2.0f;

  auto frame = Frame::create();
  // These fields have no counterpart in the record. They are given values first so that the checks
  // further down can tell clearing from never having been set.
  frame->cameraIndexHint = 3;
  frame->preferredForTracking = true;
  frame->imuToCameraOverride(0, 0) = 1.0;
  frame->orbFeatures.resize(2);
  frame->linkedIndices = {1};
  frame->extraValue = 1.0;
  frame->assign(input.record);

  EXPECT_TRUE(frame->present);
  ASSERT_TRUE(frame->bitmap);
  // The same address means that no pixel is copied: the caller's buffer must stay valid for as
  // long as the bitmap is read.
  EXPECT_EQ(frame->bitmap->getData(), input.pixels.data());
  EXPECT_EQ(frame->bitmap->getStride(), 10u);
  EXPECT_EQ(frame->bitmap->getWidth(), 8);
  EXPECT_EQ(frame->frameWidth(), 8);
  EXPECT_EQ(frame->frameHeight(), 6);
  ASSERT_EQ(frame->features.size(), 2u);
  EXPECT_EQ(frame->features[1].id, 4);
  EXPECT_EQ(frame->features[1].point.y, 4.0f);
  EXPECT_TRUE(frame->getHasDepth());
  // The record's float is widened, not rounded to the nearest double of 0.001; comparing with the
  // double literal 0.001 would fail.
  EXPECT_DOUBLE_EQ(frame->getDepthScale(), static_cast<double>(0.001f));
  EXPECT_EQ(frame->getExposureTime(), 0.02f);
  EXPECT_EQ(frame->getGain(), 2.0f);
  // Whatever the frame held before is redefined.
  EXPECT_EQ(frame->cameraIndexHint, -1);
  EXPECT_FALSE(frame->preferredForTracking);
  EXPECT_TRUE(frame->imuToCameraOverride.isZero());
  EXPECT_TRUE(frame->orbFeatures.empty());
  EXPECT_TRUE(frame->linkedIndices.empty());
  EXPECT_FALSE(frame->extraValue);

  // Without pixels: a present frame with the record's size and no bitmap.
  quorvex::InputFrame empty;
  empty.width = 640;
  empty.height = 480;
  frame->assign(empty);
  EXPECT_TRUE(frame->present);
  EXPECT_FALSE(frame->bitmap);
  EXPECT_EQ(frame->width, 640);
  EXPECT_EQ(frame->height, 480);
  // Exposure and gain of 0 or less are unknown.
  EXPECT_FALSE(frame->getExposureTime());
  EXPECT_FALSE(frame->getGain());
  // Exposure and gain are judged one by one: a negative exposure is unknown while the gain of 0.5
  // beside it is kept.
  empty.exposureTimeSeconds = -1.0f;
  empty.gain = 0.5f;
  frame->assign(empty);
  EXPECT_FALSE(frame->getExposureTime());
  EXPECT_EQ(frame->getGain(), 0.5f);
}

// Each case spoils a valid 8x6 grey record of stride 10 in one respect and expects the exact
// message. The frame must then still be in its initial state, so all checks have to come before
// the first assignment.
TEST(Frame, BadRecordsAreRefusedBeforeTheFrameChanges) {
  const std::vector<quorvex::MonocularFeature> features(2);
  // The lambda below captures this list by reference and the record stores its address, so it has
  // to live until the loop is done.
  const quorvex::FreakKeypointList negativeKeypoints{nullptr, -1};
  struct Case {
    const char *name;
    std::function<void(quorvex::InputFrame &)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"negative feature count",
       [&](quorvex::InputFrame &r) {
         // The data pointer is valid here, so the message must come from the count and not from
         // missing data.
         r.features = features.data();
         r.featureCount = -1;
       },
       "Quorvex error: Input frame 0: negative feature count -1."},
      {"features without data", [](quorvex::InputFrame &r) { r.featureCount = 2; },
       "Quorvex error: Input frame 0: 2 features but no feature data."},
      {"stride below a row", [](quorvex::InputFrame &r) { r.stride = 7; },
       "Quorvex error: Input frame 0: stride 7 is shorter than a row of 8 bytes."},
      {"stride below an RGB row",
       [](quorvex::InputFrame &r) { r.colorFormat = quorvex::ColorFormat::RGB; },
       "Quorvex error: Input frame 0: stride 10 is shorter than a row of 24 bytes."},
      {"zero width with pixels", [](quorvex::InputFrame &r) { r.width = 0; },
       "Quorvex error: Input frame 0: invalid image size 0x6."},
      {"negative height with pixels", [](quorvex::InputFrame &r) { r.height = -6; },
       "Quorvex error: Input frame 0: invalid image size 8x-6."},
      {"unknown colour format",
       [](quorvex::InputFrame &r) { r.colorFormat = quorvex::ColorFormat(4); },
       "Quorvex error: unsupported colorFormat"},
      {"negative key point count",
       [&](quorvex::InputFrame &r) {
         r.extraData = &negativeKeypoints;
         r.extraDataType = quorvex::EXTRA_DATA_FREAK_KEYPOINTS;
       },
       "Quorvex error: Input frame 0: negative key point count -1."},
  };
  for (const Case &c : cases) {
    // Created anew for each case, so the damage done by one spoil function does not carry over to
    // the next.
    GrayInput input(8, 6, 10);
    c.spoil(input.record);
    auto frame = Frame::create();
    EXPECT_EQ(errorOf([&] { frame->assign(input.record); }), c.error) << c.name;
    EXPECT_FALSE(frame->present) << c.name;
    // -1 is the width of a frame that was never filled.
    EXPECT_EQ(frame->width, -1) << c.name;
  }
  // A packed stride (0 or less) and an exact row are fine.
  for (const int stride : {0, -3, 8}) {
    GrayInput input(8, 6, 10);
    input.record.stride = stride;
    auto frame = Frame::create();
    EXPECT_NO_THROW(frame->assign(input.record)) << stride;
  }
}

// Key points arrive through an untyped pointer, and extraDataType alone says how to read it. The
// record has neither pixels nor features, which is accepted.
TEST(Frame, FreakKeypointsComeFromExtraDataOfType7) {
  std::vector<quorvex::FreakKeypoint> keypoints(2);
  // The last byte of the descriptor is set, so a copy that stops short of 64 bytes would be
  // noticed.
  keypoints[1].descriptor[63] = 0xab;
  keypoints[1].x = 10.5f;
  keypoints[1].y = 20.25f;
  keypoints[1].value = 0.75f;
  // This value must not come through: the frame's extra field is expected to be -1.
  keypoints[1].reserved = 99;
  keypoints[1].size = 31;
  quorvex::FreakKeypointList list{keypoints.data(), 2};
  quorvex::InputFrame record;
  record.extraData = &list;
  record.extraDataType = quorvex::EXTRA_DATA_FREAK_KEYPOINTS;

  auto frame = Frame::create();
  frame->assign(record);
  ASSERT_EQ(frame->freakFeatures.size(), 2u);
  const auto &f = frame->freakFeatures[1];
  EXPECT_EQ(f.descriptor[63], 0xab);
  EXPECT_EQ(f.x, 10.5f);
  EXPECT_EQ(f.y, 20.25f);
  EXPECT_EQ(f.value, 0.75f);
  // The size is an integer in the record and a float in the frame.
  EXPECT_EQ(f.size, 31.0f);
  EXPECT_EQ(f.extra, -1.0f);

  // The record refers to the list by address, so the change is seen by the next assign, which must
  // also drop the two key points from before.
  list.count = 0;
  frame->assign(record);
  EXPECT_TRUE(frame->freakFeatures.empty());

  // Any other type is ignored with a warning.
  list.count = 2;
  record.extraDataType = 3;
  // Capturing starts just before the call and the whole output is compared, so a second message
  // would fail the test as well.
  testing::internal::CaptureStderr();
  frame->assign(record);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: inputFrame.extraData is not nullptr and inputFrame.extraDataType is "
            "unknown type (3)! Ignoring it\n");
  EXPECT_TRUE(frame->freakFeatures.empty());
  EXPECT_TRUE(frame->present);
}

// Contrasts two operations: copyFrom takes over everything but the rectified bitmap, while reset
// clears the frame but keeps its exposure, gain and rectified bitmap.
TEST(Frame, ResetKeepsExposureGainAndRectifiedBitmapCopyFromSharesThePixels) {
  GrayInput input(8, 6, 8);
  input.record.exposureTimeSeconds = 0.01f;
  input.record.gain = 3.0f;
  const std::vector<quorvex::MonocularFeature> features(3);
  input.record.features = features.data();
  input.record.featureCount = 3;
  auto frame = Frame::create();
  frame->assign(input.record);
  frame->rectifiedBitmap = util::Bitmap::create(4, 4, quorvex::ColorFormat::GRAY);
  frame->setCameraIndexHint(1);
  frame->setPreferredForTracking(true);
  frame->setLinkedIndices({2, 3});
  frame->setExtraValue(4.0);

  auto copy = Frame::create();
  copy->copyFrom(*frame);
  EXPECT_TRUE(copy->present);
  // Equal pointers: both frames refer to one bitmap object, so a change to its pixels would show
  // in both.
  EXPECT_EQ(copy->bitmap, frame->bitmap);
  EXPECT_EQ(copy->features.size(), 3u);
  EXPECT_EQ(copy->cameraIndexHint, 1);
  EXPECT_TRUE(copy->preferredForTracking);
  EXPECT_EQ(copy->linkedIndices, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(copy->extraValue, 4.0);
  EXPECT_EQ(copy->getExposureTime(), 0.01f);
  EXPECT_EQ(copy->getGain(), 3.0f);
  EXPECT_FALSE(copy->rectifiedBitmap);
  // Copying a frame onto itself keeps its lists.
  copy->copyFrom(*copy);
  EXPECT_EQ(copy->features.size(), 3u);
  EXPECT_EQ(copy->linkedIndices.size(), 2u);

  frame->reset();
  EXPECT_FALSE(frame->present);
  EXPECT_FALSE(frame->bitmap);
  EXPECT_TRUE(frame->features.empty());
  EXPECT_EQ(frame->width, -1);
  EXPECT_EQ(frame->cameraIndexHint, -1);
  EXPECT_DOUBLE_EQ(frame->depthScale, -1.0);
  EXPECT_FALSE(frame->extraValue);
  EXPECT_EQ(frame->getExposureTime(), 0.01f);
  EXPECT_EQ(frame->getGain(), 3.0f);
  EXPECT_TRUE(frame->rectifiedBitmap);

  // The camera-entry getters need an entry.
  EXPECT_THAT(errorOf([&] { frame->cameraWidth(); }), testing::StartsWith("Quorvex error: x:"));
}

// Follows one set through growing, filling, refused input, copying and reset, so each step starts
// from the state left by the one before.
TEST(FrameSet, ResizeAssignFramesAndCopyFrom) {
  FrameSet set;
  set.resize(3);
  // The third frame is altered, dropped and brought back. It must return with default values,
  // whether or not the old object is used again.
  set.frames[2]->setWidth(99);
  set.frames[2]->setDepthScale(2.0);
  set.resize(2);
  set.resize(3);
  EXPECT_EQ(set.frames[2]->width, -1);
  EXPECT_DOUBLE_EQ(set.frames[2]->depthScale, -1.0);
  EXPECT_EQ(set.frames[2]->cameraIndexHint, -1);

  GrayInput a(8, 6, 8), b(4, 4, 4);
  // The array copies the records but not the pixels, so a and b have to stay alive.
  const quorvex::InputFrame records[] = {a.record, b.record};
  quorvex::InputFrameSet input;
  input.frames = records;
  input.frameCount = 2;
  input.time = 12.5;
  input.number = 7;
  auto config = std::shared_ptr<FrameSetConfig>(FrameSetConfig::create());
  // Both members are filled beforehand to show the difference: assignFrames clears the images and
  // leaves the auxiliary list alone, which only reset() empties further down.
  set.auxiliary.resize(1);
  set.images[0] = tracker_test::placeholderImage();
  set.assignFrames(input, config);
  ASSERT_EQ(set.frames.size(), 2u);
  EXPECT_EQ(set.frames[1]->bitmap->getWidth(), 4);
  EXPECT_EQ(set.time, 12.5);
  EXPECT_EQ(set.inputTime, 12.5);
  EXPECT_EQ(set.number, 7);
  EXPECT_EQ(set.config, config);
  EXPECT_FALSE(set.images[0]);
  EXPECT_EQ(set.auxiliary.size(), 1u);

  // The third argument takes just the first frame of the record's two.
  set.assignFrames(input, config, 1);
  EXPECT_EQ(set.frames.size(), 1u);

  // Counts beyond or below the record are refused; the set is left as it was.
  EXPECT_EQ(errorOf([&] { set.assignFrames(input, config, 3); }),
            "Quorvex error: Asked for 3 frames of an input frame set of 2.");
  input.frameCount = -2;
  EXPECT_EQ(errorOf([&] { set.assignFrames(input, config); }),
            "Quorvex error: Negative frame count -2.");
  input.frameCount = 2;
  // Frame 0 is valid and only frame 1 is bad. All records must be checked before the set is
  // touched, or the set would end up with two frames instead of the one it holds.
  quorvex::InputFrame bad[] = {a.record, b.record};
  bad[1].stride = 2;
  input.frames = bad;
  EXPECT_EQ(errorOf([&] { set.assignFrames(input, config); }),
            "Quorvex error: Input frame 1: stride 2 is shorter than a row of 4 bytes.");
  EXPECT_EQ(set.frames.size(), 1u);
  EXPECT_EQ(set.time, 12.5);

  input.frames = records;
  set.assignFrames(input, config);
  FrameSet copy;
  // The configuration is not taken from the source but from the second argument, so null leaves
  // the copy without one.
  copy.copyFrom(set, nullptr);
  ASSERT_EQ(copy.frames.size(), 2u);
  EXPECT_EQ(copy.frames[0]->bitmap, set.frames[0]->bitmap);
  EXPECT_EQ(copy.number, 7);
  EXPECT_EQ(copy.auxiliary.size(), 1u);
  EXPECT_FALSE(copy.config);
  EXPECT_THROW(copy.copyFrom(set, nullptr, 3), std::runtime_error);

  // The frames stay in the set, two in number, but are no longer present. The given time also
  // becomes the input time.
  set.reset(3.0, 4, config);
  EXPECT_EQ(set.frames.size(), 2u);
  EXPECT_FALSE(set.frames[0]->present);
  EXPECT_TRUE(set.auxiliary.empty());
  EXPECT_EQ(set.inputTime, 3.0);
}

// A set of `n` present frames; frames listed in `withBitmap` get a bitmap.
struct Fixture {
  // The configuration is created empty and never built; the tests write its lists by hand. That
  // shows the getters on their own, including lists a build would not produce.
  explicit Fixture(size_t n, const std::vector<size_t> &withBitmap) {
    set.config = FrameSetConfig::create();
    set.resize(n);
    for (auto &frame : set.frames) frame->present = true;
    for (size_t i : withBitmap) {
      set.frames[i]->bitmap = util::Bitmap::create(4, 4, quorvex::ColorFormat::GRAY);
    }
  }
  std::vector<const Frame *> tracking() const {
    // Starts with five null entries, so a getter that appended to the output instead of replacing
    // it would fail the comparisons.
    std::vector<const Frame *> out = {nullptr, nullptr, nullptr, nullptr, nullptr};
    set.getTrackingFrames(out);
    return out;
  }
  const Frame *at(size_t i) const { return set.frames[i].get(); }
  FrameSet set;
};

// Goes from the lowest to the highest precedence: image frames, tracking cameras, first pair,
// second pair, feature frame, mono frame, extra list. Each step adds a setting and leaves the
// earlier ones in place, so the new one has to win over them.
TEST(FrameSet, TrackingFramesFollowTheirPrecedence) {
  Fixture f(4, {0, 1, 2, 3});
  FrameSetConfig &c = *f.set.config;
  c.imageIndices = {3};
  // Nothing else configured: the image frames.
  EXPECT_EQ(f.tracking(), (std::vector<const Frame *>{f.at(3)}));
  c.trackingCameras = {1, 2};
  EXPECT_EQ(f.tracking(), (std::vector<const Frame *>{f.at(1), f.at(2)}));
  c.firstPair = {{0, 3}};
  EXPECT_EQ(f.tracking(), (std::vector<const Frame *>{f.at(0), f.at(3)}));
  c.secondPair = {{2, 1}};
  EXPECT_EQ(f.tracking(), (std::vector<const Frame *>{f.at(2), f.at(1)}));
  // A pair naming a frame beyond the set does not count.
  c.secondPair = {{2, 4}};
  EXPECT_EQ(f.tracking(), (std::vector<const Frame *>{f.at(0), f.at(3)}));
  c.featureFrameIndex = 1;
  EXPECT_EQ(f.tracking(), (std::vector<const Frame *>{f.at(1)}));
  c.monoIndex = 2;
  EXPECT_EQ(f.tracking(), (std::vector<const Frame *>{f.at(2)}));
  c.extraListMode = FrameSetConfig::EXTRA_LIST_ORB;
  c.extraList = {0, 1, 2, 3};
  // In the extra list a frame that is not present becomes null and keeps its place, so positions
  // still match the list.
  f.set.frames[1]->present = false;
  EXPECT_EQ(f.tracking(), (std::vector<const Frame *>{f.at(0), nullptr, f.at(2), f.at(3)}));
  EXPECT_TRUE(f.set.usesExtraList());
  // Unlike a pair, an extra list with an index beyond the set is an error and does not fall back
  // to a lower setting.
  c.extraList = {5};
  EXPECT_THROW(f.tracking(), std::out_of_range);
}

TEST(FrameSet, CameraListsKeepTheirPositionsForUnusableFrames) {
  // Frame 1 has no bitmap, frame 2 is a depth frame, frame 3 is flagged.
  Fixture f(4, {0, 2, 3});
  f.set.frames[2]->hasDepth = true;
  f.set.frames[3]->preferredForTracking = true;
  FrameSetConfig &c = *f.set.config;
  // Index 7 lies beyond the set. The camera lists answer with null for it, as they do for a frame
  // without a bitmap or with depth.
  c.trackingCameras = {0, 1, 2, 3, 7};
  std::vector<const Frame *> out;
  f.set.getTrackingCameraFrames(out);
  EXPECT_EQ(out, (std::vector<const Frame *>{f.at(0), nullptr, nullptr, f.at(3), nullptr}));
  // Both lists name the same two frames. Each getter also checks the flag of the frame itself, so
  // frame 0 is null among the flagged and frame 3 among the unflagged.
  c.flaggedCameras = {0, 3};
  f.set.getFlaggedCameraFrames(out);
  EXPECT_EQ(out, (std::vector<const Frame *>{nullptr, f.at(3)}));
  c.unflaggedCameras = {0, 3};
  f.set.getUnflaggedCameraFrames(out);
  EXPECT_EQ(out, (std::vector<const Frame *>{f.at(0), nullptr}));

  EXPECT_TRUE(f.set.hasTrackingCameraFrame());
  // The scan ends at the first index beyond the set.
  c.trackingCameras = {1, 9, 0};
  EXPECT_FALSE(f.set.hasTrackingCameraFrame());
  // Neither frame qualifies: frame 1 has no bitmap, and frame 2 is an unflagged depth frame.
  c.flaggedCameras = {1, 2};
  EXPECT_FALSE(f.set.hasFlaggedCameraFrame());
  EXPECT_TRUE(f.set.hasUnflaggedCameraFrame());

  EXPECT_FALSE(f.set.hasTrackableFrame());
  c.featureFrameIndex = 0;
  EXPECT_TRUE(f.set.hasTrackableFrame());
  // No mono index is configured, and the getter reports that by throwing instead of returning
  // null.
  EXPECT_THROW(f.set.getMonoFrame(), std::out_of_range);
  // Index 4 is one past the last frame. For image frames this throws, in contrast to the camera
  // lists above.
  c.imageIndices = {4};
  EXPECT_THROW(f.set.getImageFrames(out), std::out_of_range);
}

TEST(FrameSet, OverlappingPairsNeedBothFramesListed) {
  Fixture f(3, {0, 1, 2});
  FrameSetConfig &c = *f.set.config;
  // Sized before the loop takes the entries' addresses, as growing the list later could move them.
  c.cameras.resize(3);
  for (size_t i = 0; i < 3; ++i) {
    c.cameras[i].index = i;
    f.set.frames[i]->cameraEntry = &c.cameras[i];
  }
  // Frame 0 overlaps frames 1 and 2, with distinct coordinates so that the results show which
  // rectangle was used. Entry 1 has none.
  c.cameras[0].overlaps = {{0, 1, 1, 2, 3, 4}, {0, 2, 5, 6, 7, 8}};
  c.cameras[2].overlaps = {{2, 0, 9, 9, 9, 9}};
  // Three stale elements, which the call has to drop.
  std::vector<tracker::FrameOverlap> out(3);
  // Frame 2 is not in the list, so the rectangle from 0 to 2 and the one from 2 to 0 are both left
  // out.
  FrameSet::getOverlappingFramePairs({f.at(0), f.at(1), nullptr}, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].frame, f.at(0));
  EXPECT_EQ(out[0].otherFrame, f.at(1));
  EXPECT_EQ(out[0].x1, 3.0f);
  EXPECT_EQ(out[0].otherFrameIndex, 1u);

  // Indices are positions in the given list.
  FrameSet::getOverlappingFramePairs({f.at(2), f.at(0)}, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].frame, f.at(2));
  EXPECT_EQ(out[0].frameIndex, 0u);
  EXPECT_EQ(out[0].otherFrameIndex, 1u);
  EXPECT_EQ(out[1].frame, f.at(0));
  EXPECT_EQ(out[1].x0, 5.0f);
}

}  // namespace

namespace {

// A pyramid needs the frame's bitmap, is made on the first request and is kept until the frame is
// reset.
TEST(Frame, EnsurePyramidBuildsOnce) {
  odometry::Parameters parameters;
  const auto factory = tracker::ImagePyramid::Factory::create(parameters.tracker);
  auto frame = Frame::create();
  EXPECT_EQ(errorOf([&] { frame->ensurePyramid(*factory); }),
            "Quorvex error: Cannot build an image pyramid of a frame without a bitmap.");
  frame->bitmap = util::Bitmap::createZeroed(64, 48, quorvex::ColorFormat::GRAY);
  frame->ensurePyramid(*factory);
  const auto built = frame->pyramid;
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->levels().empty());
  frame->ensurePyramid(*factory);
  // The same pointer as before shows that the second call returned early and did not build an
  // equal pyramid again.
  EXPECT_EQ(frame->pyramid, built);
  // The pyramid belongs to the old bitmap, so it has to go along with it when the frame is reset
  // for new input.
  frame->reset();
  EXPECT_FALSE(frame->pyramid);
}

}  // namespace
