// Settles the calibration target of a run: a short pattern text such as
// "aprilgrid-6x6" with a tag size, a target definition file, or (for one
// camera without IMU calibration) the default target in visual-only mode.
// The result is the target definition text in Args::pattern_json.
#pragma once

#include <cstdint>
#include <string>

#include "quorvex/calibration/args.hpp"

namespace quorvex {
namespace calibration {

// Fills args.pattern_json, or raises the tool error; tag_size and visual_only
// may be changed first (the default case sets 0.05 m, tag_size_defaulted and
// visual-only).
void setupPattern(Args &args, bool singleCamera, bool hasImu);

// Refuses (tool error naming --pattern_type, or the target file, the image
// size and the bound) a target no image of width x height pixels could show:
// more tags, squares or points along a side than the image's diagonal holds
// at the fewest pixels the detector reads each with, more than its area holds
// for a kind the detector must see whole, or more tags than the tag family
// has ids. Sizes of width or height below 1 (not known) pass. First, whatever
// the image size, a target below the least its detector searches for
// (calibcore::patternMinimumProblem).
void checkPatternFitsImages(const Args &args, int32_t width, int32_t height);

// The target definition of "<kind>-<cols>x<rows>" (kind "aprilgrid",
// "circlegrid" or "checkerboard") with the given size in metres, or "" when
// the text cannot be used (also when the columns or rows are not whole
// numbers of at most nine digits, or when anything follows the rows).
std::string patternSpecToJson(const std::string &spec, float size);

// Refuses (tool error naming --pattern_type) a pattern text that names no
// known kind or a count that is not a whole number above 0.
void checkPatternType(const std::string &spec);

// The whole file in `out`; false when it cannot be opened.
bool readTextFile(const std::string &path, std::string &out);

}  // namespace calibration
}  // namespace quorvex
