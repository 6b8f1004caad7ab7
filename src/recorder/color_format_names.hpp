// The colour-format names of the data log: how a frames line names the
// format of a stored image, and the reverse for readers of a recording.
#pragma once

#include <string>

#include "quorvex/bitmap.hpp"

namespace recorder {

// "none", "gray", "rgb", "rgba" (3 and 4), "gray16", "encoded_h264". BGR and
// BGRA raise "BGR(A) color formats should not be used in JSONL"; other
// values "Unsupported recorder color format %d".
std::string colorFormatName(quorvex::ColorFormat format);

// The name of the format in which a frame reaches its video file: RGBA, BGR,
// BGRA and YUYV are stored as RGB ("rgb"); others as colorFormatName.
std::string recordedColorFormatName(quorvex::ColorFormat format);

// "none" 0, "gray" 1, "rgb" 2, "rgba" 2 (the videos hold no alpha), "gray16"
// 7; other text raises "Unsupported recorder color format %s".
quorvex::ColorFormat parseColorFormatName(std::string name);

}  // namespace recorder
