/*
 * Maps colour formats to their data log names and back; the two directions are not exact inverses,
 * because several formats share a name.
 */
#include "recorder/color_format_names.hpp"

#include "util/logging.hpp"

namespace recorder {

using quorvex::ColorFormat;

std::string colorFormatName(ColorFormat format) {
  switch (static_cast<int>(format)) {
    case 0:
      return "none";
    case 1:
      return "gray";
    case 2:
      return "rgb";
    case 3:
    case 4:
      return "rgba";
    case 5:
    case 6:
      util::throwError("BGR(A) color formats should not be used in JSONL");
    case 7:
      return "gray16";
    case 9:
      return "encoded_h264";
    default:
      util::throwError("Unsupported recorder color format %d", static_cast<int>(format));
  }
}

// BGR and BGRA are replaced by RGB before the lookup, so they yield "rgb" here, where
// colorFormatName would raise.
std::string recordedColorFormatName(ColorFormat format) {
  switch (format) {
    case ColorFormat::RGBA:
    case ColorFormat::BGR:
    case ColorFormat::BGRA:
    case ColorFormat::YUYV:
      return colorFormatName(ColorFormat::RGB);
    default:
      return colorFormatName(format);
  }
}

ColorFormat parseColorFormatName(std::string name) {
  if (name == "gray") return ColorFormat::GRAY;
  // Both names give RGB, so a format logged as "rgba" reads back as RGB.
  if (name == "rgb" || name == "rgba") return ColorFormat::RGB;
  if (name == "gray16") return ColorFormat::GRAY16;
  if (name == "none") return ColorFormat::NONE;
  util::throwError("Unsupported recorder color format %s", name.c_str());
}

}  // namespace recorder
