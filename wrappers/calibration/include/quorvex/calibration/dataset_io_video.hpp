// A calibration dataset made of one video file, and the frame finishing that
// every dataset applies to a decoded frame.
//
// The video dataset has one camera and no inertial samples, poses or base
// calibration; its frame times are k * 0.1 s (the video's own times are not
// used). Frames are decoded on demand, strictly forward, unless
// preload_images decodes them all while loading.
#pragma once

#include <memory>

#include <opencv2/core.hpp>

#include "calibcore/io/dataset_io.hpp"

namespace quorvex {
namespace calibration {

// Turns a decoded 8-bit frame (three channels R, G, B as the video reader
// delivers them, or one grey channel) into the dataset's 16-bit image (grey
// value << 8). The three channels are converted as if they were B, G, R:
// the first byte gets the blue weight. With threshold >= 0 a frame nearly
// equal to the camera's previous kept frame (tracker::imagesNearlyEqual) is
// blacked out and not kept; any other frame becomes the previous kept frame.
// `frame` is converted in place.
calibcore::ManagedImage<uint16_t>::Ptr finishFrame(cv::Mat &frame, cv::Mat &previousKept,
                                                   double threshold);

// Errors (tool convention): "Failed to determine input video resolution.",
// "Failed to count frames in input video." and those of the video tools.
std::shared_ptr<calibcore::VioDataset> loadVideoDataset(const calibcore::LoadDatasetArgs &args);

}  // namespace calibration
}  // namespace quorvex
