// The description of a frame set that printFrameSets writes.
#include "odometry/control/frame_set_description.hpp"

#include <gtest/gtest.h>

#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "util/bitmap.hpp"

namespace frame_set_description_test {
namespace {

TEST(FrameSetDescription, NamesEachFrameWithItsParts) {
  tracker::FrameSet set;
  // The frames are dereferenced below without being assigned, so resize has to fill the slots with
  // frame objects. Frame 2 is left untouched and must come out as missing.
  set.resize(3);
  tracker::Frame &colour = *set.frames[0];
  colour.present = true;
  colour.bitmap = util::Bitmap::createZeroed(32, 24, quorvex::ColorFormat::GRAY);
  tracker::CameraDefinition definition;
  definition.focalLengthX = definition.focalLengthY = 30;
  definition.principalPointX = 16;
  definition.principalPointY = 12;
  colour.camera = tracker::Camera::create(definition, 32, 24);
  // Default-constructed features are enough here, as the text shows just their count.
  colour.features.resize(3);
  tracker::Frame &depth = *set.frames[1];
  depth.present = true;
  depth.hasDepth = true;
  depth.bitmap = util::Bitmap::createZeroed(16, 12, quorvex::ColorFormat::GRAY16);
  // The size in the header is that of frame 0, 32x24, although frame 1 has a 16x12 bitmap.
  EXPECT_EQ(odometry::describeFrameSet(7, set),
            "Frame 7 (32x24): frame 0 [camera, bitmap 32x24, 3 features], "
            "frame 1 [bitmap 16x12, depth], frame 2 missing\n");

  // Without pixels the size given with a frame counts.
  tracker::FrameSet sized;
  sized.resize(1);
  sized.frames[0]->present = true;
  sized.frames[0]->width = 40;
  sized.frames[0]->height = 30;
  EXPECT_EQ(odometry::describeFrameSet(0, sized), "Frame 0 (40x30): frame 0\n");
  // The number printed is the argument, not the set's own; with no frame to take a size from, both
  // dimensions read -1.
  EXPECT_EQ(odometry::describeFrameSet(1, tracker::FrameSet()), "Frame 1 (-1x-1): no frames\n");
}

}  // namespace
}  // namespace frame_set_description_test
