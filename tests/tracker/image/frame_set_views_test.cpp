// The frame-set views of the mapping output over a set of frames: tracking
// frames by index, the colour copy, and where the depth frame hangs.
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "tracker/test_frames.hpp"
#include "util/bitmap.hpp"

namespace frame_set_views_test {
namespace {

using tracker::FrameSet;

// Two cameras with grey bitmaps, bound to `config`.
std::unique_ptr<FrameSet> twoFrames(const std::shared_ptr<tracker::FrameSetConfig> &config,
                                    const odometry::Parameters &parameters) {
  // Both cameras share one pose and one size, as these tests look only at which frame a view
  // picks. The empty braces in the build call mean that no camera has a rolling shutter time.
  auto set = std::make_unique<FrameSet>();
  set->resize(2);
  for (int i = 0; i < 2; ++i) {
    tracker::Frame &frame = *set->frames[i];
    frame.present = true;
    frame.bitmap = util::Bitmap::createZeroed(64, 48, quorvex::ColorFormat::GRAY);
    frame.camera = tracker_test::makePinhole(50.0, 64, 48);
  }
  // The set takes a share in the configuration, so a caller may pass a temporary and the views
  // still find their lists later.
  set->config = config;
  config->buildFrameSet(*set, {0, 1}, {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()},
                        {}, parameters);
  return set;
}

// An index given to a view counts in the list of tracking frames, which here is the same as the
// order of the set because neither frame is flagged.
TEST(FrameSetViews, ReadTheTrackingFramesByIndex) {
  odometry::Parameters parameters;
  const std::unique_ptr<FrameSet> set =
      twoFrames(std::shared_ptr<tracker::FrameSetConfig>(tracker::FrameSetConfig::create()),
                parameters);
  // One scratch list serves all calls, so each view has to refill it and must not rely on what the
  // call before left there.
  FrameSet::FrameList scratch;
  EXPECT_EQ(set->frameCount(scratch), 2u);
  EXPECT_EQ(set->bitmapAt(1, scratch), set->frames[1]->bitmap.get());
  EXPECT_EQ(set->cameraAt(0, scratch), set->frames[0]->camera);
  EXPECT_EQ(set->sharedBitmapAt(1, scratch), set->frames[1]->bitmap);
  // Past the end this view answers with null, whereas the other four throw out_of_range; callers
  // may probe with this one only.
  EXPECT_EQ(set->sharedBitmapAt(2, scratch), nullptr);
  EXPECT_EQ(set->imageMatAt(0, scratch)->cols, 64);
  EXPECT_THROW(set->bitmapAt(2, scratch), std::out_of_range);
  EXPECT_THROW(set->cameraAt(2, scratch), std::out_of_range);
  EXPECT_THROW(set->imageMatAt(2, scratch), std::out_of_range);
  EXPECT_THROW(set->colorBitmapAt(2, scratch), std::out_of_range);
  // Without a colour copy the frame's own bitmap is its colour picture.
  EXPECT_EQ(set->colorBitmapAt(0, scratch), set->frames[0]->bitmap);
  // Once present, the rectified bitmap takes precedence over the frame's own grey one.
  set->frames[0]->rectifiedBitmap = util::Bitmap::createZeroed(64, 48, quorvex::ColorFormat::RGB);
  EXPECT_EQ(set->colorBitmapAt(0, scratch), set->frames[0]->rectifiedBitmap);
  EXPECT_FALSE(set->hasDepth(scratch));
  EXPECT_EQ(set->depthFrame(scratch), nullptr);
  // No pair is configured here, so the depth is looked for on the first tracking frame.
  set->frames[0]->depthFrame = tracker::DepthFrame::create(parameters);
  EXPECT_TRUE(set->hasDepth(scratch));
  EXPECT_EQ(set->depthFrame(scratch), set->frames[0]->depthFrame);
}

TEST(FrameSetViews, TheDepthOfACameraPairHangsOnItsSecondFrame) {
  odometry::Parameters parameters;
  std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
  // Set before the build so that the tracking frames are the pair {0, 1}, colour first and depth
  // second.
  config->setFirstFramePair(0, 1);
  const std::unique_ptr<FrameSet> set = twoFrames(config, parameters);
  // Frame 0 has no depth frame. A view that looked only at the first tracking frame, as in the
  // test above, would return null.
  set->frames[1]->depthFrame = tracker::DepthFrame::create(parameters);
  FrameSet::FrameList scratch;
  EXPECT_TRUE(set->hasDepth(scratch));
  EXPECT_EQ(set->depthFrame(scratch), set->frames[1]->depthFrame);
}

}  // namespace
}  // namespace frame_set_views_test
