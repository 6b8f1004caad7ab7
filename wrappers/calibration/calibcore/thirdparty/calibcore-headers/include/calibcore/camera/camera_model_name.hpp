// Camera models by name: the short names of CameraVariant and their aliases,
// and the comma-separated per-camera model list of the calibration options.
// Names compare exactly (case-sensitive, no trimming).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "calibcore/camera/camera_variant.hpp"

namespace calibcore {

// A camera of the named model with all parameters (and rpmax) zero. Aliases
// resolve to a short name and may limit optimized_param_count: "kb2" and
// "kannala-brandt2" give "kb4" with 6, "kb3"/"kannala-brandt3" "kb4" with 7,
// "pinhole-radtan6" "pinhole-radtan8" with 10, "pinhole-radtan4" with 8;
// "kannala-brandt4", "opencv-fisheye", "fisheye" mean "kb4", "kannala-brandt18"
// "kb18", "brown-conrady" and "opencv" "pinhole-radtan8". Any other name is
// the tool error "invalid camera type <name>".
CameraVariant cameraModelFromName(std::string name);

// True when cameraModelFromName takes the name.
bool isCameraModelName(const std::string &name);

// Splits text at every ',' (an empty piece is an invalid name) and checks
// every piece; the pieces come back as written. For a camera_count other than
// 0 a single name is repeated camera_count times, and any other count of
// names that differs from camera_count is a tool error.
std::vector<std::string> parseCameraModels(const std::string &text, size_t camera_count);

}  // namespace calibcore
