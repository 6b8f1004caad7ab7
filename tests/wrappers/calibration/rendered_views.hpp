// A lossless video of a pinhole-radtan8 camera (640 x 480) looking at the
// 6 x 6 AprilGrid of 4 cm tags from varied distances and tilts: the input of
// the end-to-end camera calibrations, in C++ and from Python.
#pragma once

#include <cstdint>
#include <string>

#include "calibcore/camera/camera_variant.hpp"

namespace calibration_test {

constexpr int VIEWS_WIDTH = 640;
constexpr int VIEWS_HEIGHT = 480;

// The camera the views are rendered with.
calibcore::CameraVariant viewsCamera();

// Writes `count` views to `path` (FFV1 in Matroska); throws when ffmpeg fails.
void writeViewsVideo(const std::string &path, int count, uint32_t seed);

}  // namespace calibration_test
