/*
 * Turns the target options into the JSON description kept in args.pattern_json, and refuses
 * targets that cannot work. checkPatternType tests the text of a pattern spec by itself;
 * setupPattern settles tag size and mode, then fills pattern_json from a target file or through
 * patternSpecToJson. checkPatternFitsImages reads that JSON, so setupPattern has to run first, and
 * compares the grid with the image size. parsePatternSpec serves both the spec check and the JSON
 * writer, so the two accept the same count syntax.
 */
#include "quorvex/calibration/pattern_setup.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "calibcore/calibration/calibration_pattern.hpp"
#include "calibcore/utils/error.hpp"

namespace quorvex {
namespace calibration {

// Binary mode keeps the bytes as they are, with no newline translation. An empty file succeeds
// with an empty out; if the file cannot be opened, out keeps its old content.
bool readTextFile(const std::string &path, std::string &out) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return false;
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

namespace {

// The kind and the two counts of "<kind>-<cols>x<rows>"; false when the
// counts are not whole numbers of at most nine digits, or when anything
// follows the rows ("aprilgrid-6x6x6" is no 6 x 6 grid).
bool parsePatternSpec(const std::string &spec, std::string &kind, std::string &cols,
                      std::string &rows) {
  const size_t dash = spec.find('-');
  if (dash == std::string::npos) return false;
  kind = spec.substr(0, dash);
  const std::string grid = spec.substr(dash + 1);
  const size_t x = grid.find('x');
  if (x == std::string::npos) return false;
  cols = grid.substr(0, x);
  rows = grid.substr(x + 1);
  // Whole numbers only, written as JSON numbers: anything else reaches the
  // target reader as broken JSON, whose complaint names neither the option
  // nor the text. Nine digits keep a count within the reader's integers.
  for (std::string *count : {&cols, &rows}) {
    const bool whole = !count->empty() && count->size() <= 9 &&
                       std::all_of(count->begin(), count->end(), [](char c) {
                         return std::isdigit(static_cast<unsigned char>(c)) != 0;
                       });
    // Past this test the digits fit a long, since 999999999 is below 2147483647, so stol cannot
    // throw. The round trip through a number drops leading zeros, which JSON forbids: 06 becomes
    // 6, and 00 becomes the 0 that checkPatternType compares with.
    if (!whole) return false;
    *count = std::to_string(std::stol(*count));
  }
  return true;
}

}  // namespace

void checkPatternType(const std::string &spec) {
  std::string kind, cols, rows;
  if (!parsePatternSpec(spec, kind, cols, rows) ||
      !(kind == "aprilgrid" || kind == "circlegrid" || kind == "checkerboard") || cols == "0" ||
      rows == "0") {
    calibcore::raiseError(
        "Invalid --pattern_type %s: give aprilgrid-NxM, checkerboard-NxM or circlegrid-NxM with "
        "N and M whole numbers from 1 to 999999999.",
        spec.c_str());
  }
  const std::string small =
      calibcore::patternMinimumProblem(kind, std::stol(cols), std::stol(rows));
  if (!small.empty())
    calibcore::raiseError("Invalid --pattern_type %s: it %s", spec.c_str(), small.c_str());
}

std::string patternSpecToJson(const std::string &spec, float size) {
  std::string kind, cols, rows;
  // An empty string stands for a spec that could not be turned into JSON; setupPattern makes an
  // error of it.
  if (!parsePatternSpec(spec, kind, cols, rows)) return "";
  std::ostringstream sizeOut;
  // The stream's default six significant digits hide float rounding: 0.05f is written as 0.05.
  sizeOut << size;
  const std::string sizeText = sizeOut.str();

  std::vector<std::pair<std::string, std::string>> members;
  if (kind == "aprilgrid") {
    members = {{"kind", "\"aprilgrid\""},
               {"tagCols", cols},
               {"tagRows", rows},
               {"tagSize", sizeText},
               {"tagSpacing", "0.3"}};
  } else if (kind == "circlegrid") {
    members = {{"kind", "\"circlegrid\""},
               {"cols", cols},
               {"rows", rows},
               {"pointDistanceMeters", sizeText}};
  } else if (kind == "checkerboard") {
    members = {{"kind", "\"checkerboard\""},
               {"targetCols", cols},
               {"targetRows", rows},
               {"rowSpacingMeters", sizeText},
               {"colSpacingMeters", sizeText}};
  } else {
    return "";
  }
  std::string json = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    json += "  \"" + members[i].first + "\": " + members[i].second;
    json += i + 1 < members.size() ? ",\n" : "\n";
  }
  json += "}";
  return json;
}

void checkPatternFitsImages(const Args &args, int32_t width, int32_t height) {
  const calibcore::PatternExtent e = calibcore::CalibrationPattern::extent(args.pattern_json);
  if (e.kind.empty() || e.cols <= 0 || e.rows <= 0) return;
  const std::string what = args.calib_pattern_path.empty()
                               ? "--pattern_type " + args.pattern_type
                               : "target file " + args.calib_pattern_path;
  // A target file's counts, as the pattern type spells them (a
  // checkerboard's inner corners).
  const bool checkerboard = e.kind == "checkerboard";
  // The extent counts a checkerboard's squares, one more per side than its inner corners: 7 x 10
  // squares are tested as 6 x 9.
  const std::string small = calibcore::patternMinimumProblem(
      checkerboard              ? "checkerboard"
      : e.kind == "circle grid" ? "circlegrid"
                                : "aprilgrid",
      checkerboard ? e.cols - 1 : e.cols, checkerboard ? e.rows - 1 : e.rows);
  if (!small.empty())
    calibcore::raiseError("Invalid %s: its target %s", what.c_str(), small.c_str());
  // The minimum size above needs no image; the tests below do, and an unknown resolution skips
  // them along with the tag family limit at the end.
  if (width < 1 || height < 1) return;
  const char *kind = e.kind.c_str();
  const char *article = e.kind[0] == 'A' ? "an" : "a";
  const char *unit = e.unit.c_str();
  const long long cols = e.cols, rows = e.rows, pixels = e.pixelsPerUnit;
  // Counts are 32-bit (one more for a checkerboard's squares): their
  // products fit 64 bits.
  const long long units = cols * rows;
  // A side of the target lies along a straight line in the image, which is
  // no longer than its diagonal however the target is turned.
  const long long diagonal =
      static_cast<long long>(std::floor(std::hypot(double(width), double(height))));
  // The division rounds down. A 1280x720 image has a diagonal of 1468 pixels, so if a unit needed
  // 10 pixels, 146 would fit on a line and a side of 147 would be refused.
  const long long mostAcross = diagonal / pixels;
  if (std::max(cols, rows) > mostAcross) {
    calibcore::raiseError(
        "Invalid %s: %s %s of %lld x %lld %ss, which no image of the dataset (%dx%d pixels) can "
        "show: at the %lld pixels the detector needs per %s, a line across the image holds at "
        "most %lld.",
        what.c_str(), article, kind, cols, rows, unit, width, height, pixels, unit, mostAcross);
  }
  // An upper bound by area; the cast comes first so that the product is formed in 64 bits. With
  // the same figures, 1280 * 720 / 100 = 9216 units. It applies when the detector needs the whole
  // target in view.
  const long long mostInImage = static_cast<long long>(width) * height / (pixels * pixels);
  if (e.wholeInView && units > mostInImage) {
    calibcore::raiseError(
        "Invalid %s: %s %s of %lld x %lld %ss, which no image of the dataset (%dx%d pixels) can "
        "show: the detector needs the whole %s in view, %lld x %lld pixels per %s, and the image "
        "holds at most %lld.",
        what.c_str(), article, kind, cols, rows, unit, width, height, kind, pixels, pixels, unit,
        mostInImage);
  }
  if (e.mostUnits > 0 && units > e.mostUnits) {
    calibcore::raiseError(
        "Invalid %s: %s %s of %lld x %lld %ss, %lld in all, more than the %lld ids of its tag "
        "family: the %ss beyond them can never be found.",
        what.c_str(), article, kind, cols, rows, unit, units, static_cast<long long>(e.mostUnits),
        unit);
  }
}

void setupPattern(Args &args, bool singleCamera, bool hasImu) {
  // The default size is for one camera without IMU use; other runs must be given a size or a
  // target file.
  const bool defaultAllowed = singleCamera && (!hasImu || args.visual_only);
  args.tag_size_defaulted = false;
  if (args.tag_size) {
    if (!args.calib_pattern_path.empty())
      calibcore::raiseError(
          "Both --tag_size and --calib_pattern_path provided. Please provide only one.");
  } else if (args.calib_pattern_path.empty()) {
    if (!defaultAllowed)
      calibcore::raiseError("No calibration pattern provided. Please provide --tag_size.");
    args.tag_size = 0.05f;
    args.tag_size_defaulted = true;
    args.visual_only = true;
  }
  if (args.visual_only) {
    std::printf("Enabling visual-only calibration mode.\n");
    std::fflush(stdout);
  }
  // A target file leaves pattern_type unused and tag_size empty; its text is taken as it stands,
  // unparsed here.
  if (!args.calib_pattern_path.empty()) {
    if (!readTextFile(args.calib_pattern_path, args.pattern_json))
      calibcore::raiseError("Could not read calibration pattern file: %s",
                            args.calib_pattern_path.c_str());
    return;
  }
  // tag_size holds a value here: it was given, or the default was set above.
  args.pattern_json = patternSpecToJson(args.pattern_type, *args.tag_size);
  if (args.pattern_json.empty())
    calibcore::raiseError("Invalid pattern definition: %s, %f", args.pattern_type.c_str(),
                          static_cast<double>(*args.tag_size));
}

}  // namespace calibration
}  // namespace quorvex
