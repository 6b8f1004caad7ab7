// The one-line description of a frame set that the control object prints for
// every frame set handed to it when printFrameSets is set: a diagnostic aid,
// nothing reads it back.
#pragma once

#include <cstddef>
#include <string>

namespace tracker {
class FrameSet;
}

namespace odometry {

// "Frame <count> (<width>x<height>): " and then the parts: each frame with
// its camera, bitmap, depth, rectified copy and feature lists, then the
// tracker's undistorted images. The size is that of the first frame that
// knows one, else of the first image; -1x-1 when neither does. Ends in a
// newline.
std::string describeFrameSet(std::size_t count, const tracker::FrameSet &frameSet);

}  // namespace odometry
