#include "quorvex/calibration/pattern_setup.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "calibcore/utils/error.hpp"

namespace quorvex {
namespace calibration {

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
        "N and M whole numbers above 0.",
        spec.c_str());
  }
}

std::string patternSpecToJson(const std::string &spec, float size) {
  std::string kind, cols, rows;
  if (!parsePatternSpec(spec, kind, cols, rows)) return "";
  std::ostringstream sizeOut;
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

void setupPattern(Args &args, bool singleCamera, bool hasImu) {
  const bool defaultAllowed = singleCamera && (!hasImu || args.visual_only);
  if (args.tag_size > 0.0f) {
    if (!args.calib_pattern_path.empty())
      calibcore::raiseError(
          "Both --tag_size and --calib_pattern_path provided. Please provide only one.");
  } else if (args.calib_pattern_path.empty()) {
    if (!defaultAllowed)
      calibcore::raiseError("No calibration pattern provided. Please provide --tag_size.");
    args.tag_size = 0.05f;
    args.visual_only = true;
  }
  if (args.visual_only) {
    std::printf("Enabling visual-only calibration mode.\n");
    std::fflush(stdout);
  }
  if (!args.calib_pattern_path.empty()) {
    if (!readTextFile(args.calib_pattern_path, args.pattern_json))
      calibcore::raiseError("Could not read calibration pattern file: %s",
                            args.calib_pattern_path.c_str());
    return;
  }
  args.pattern_json = patternSpecToJson(args.pattern_type, args.tag_size);
  if (args.pattern_json.empty())
    calibcore::raiseError("Invalid pattern definition: %s, %f", args.pattern_type.c_str(),
                          static_cast<double>(args.tag_size));
}

}  // namespace calibration
}  // namespace quorvex
