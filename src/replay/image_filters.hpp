// Input filters that bring camera images into the replay's frame records and
// adjust them: reading the decoded frames of every camera, evening out
// brightness over time or across a stereo pair, and keeping images only on
// every N-th frame. The simulated-occlusion filter is in input_filter.hpp.
//
// Each factory builds the filter on top of its upstream element, which it
// keeps alive; records without `frames` pass unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "replay/input_filter.hpp"
#include "replay/video_setup.hpp"

struct CommandLineParameters;

namespace replay {
class UnreadFrameLog;
}

namespace odometry {

// Decodes the frame of every listed camera into the record's `images`,
// completes the `frames` entries (colour format, size after a rotation,
// intrinsics after scaling) and drops frames that carry neither an image nor
// features. Frames pair with video frames by their numbers: a frame whose
// number repeats or goes back is dropped (with a warning when the replay does
// not check frame numbers itself), skipped numbers skip their video frames,
// and when the input repeats, a number at or below the first one starts the
// videos over. An unreadable frame warns once per camera, as the next record
// is asked for (a caller that stops first, on the Ctrl-C that also ended the
// decoders, hears nothing of it). With an empty camera
// list the cameras of the first frame record are listed, no video is read and
// the entries only get their sizes (from the record, else the video input;
// "Could not determine video resolution for camera #%d. Is the video file
// missing?" otherwise). The camera list is shared with the replay. With
// frameSetInput, a frame whose image cannot be read is kept (the image null).
// Each frame whose image of a camera cannot be read is added to `unread`
// (when given), and so is each frame listed with an image for a camera of
// the setup's missingVideos. A video whose frames are not of the size its
// data.jsonl entries give (a frame without depth that gives a width and a
// height) is refused, naming the camera, its video, both sizes and the line.
std::unique_ptr<InputFilter> createFilterReadImages(
    std::shared_ptr<InputFilter> upstream, std::unique_ptr<ReplayVideoSetup> videoSetup,
    std::shared_ptr<std::vector<int>> cameras, const CommandLineParameters &parameters,
    bool frameSetInput = false, std::shared_ptr<replay::UnreadFrameLog> unread = nullptr);

enum class IntensityMatching : int32_t {
  // Camera 0's image is pulled towards the previous adjusted camera-0 image.
  TEMPORAL = 0,
  // Camera 1's image gets the mean and deviation of camera 0's.
  STEREO = 1,
};

// Matched images become 8-bit gray (colour format 1). `strength` is used by
// the temporal mode (1 matches fully); the stereo mode always matches fully.
std::unique_ptr<InputFilter> createFilterMatchIntensities(std::shared_ptr<InputFilter> upstream,
                                                          IntensityMatching mode,
                                                          double strength);

// Keeps the images of frames 1, N+1, 2N+1, ... (counting frames that carry
// images); the others reach the engine without images. An interval below 2
// is an internal error.
std::unique_ptr<InputFilter> createFilterKeyframeBitmaps(std::shared_ptr<InputFilter> upstream,
                                                         int32_t interval);

}  // namespace odometry
