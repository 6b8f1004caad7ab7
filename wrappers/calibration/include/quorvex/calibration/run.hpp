// The whole offline calibration in one call: path checks, the dataset (a
// recording folder or a video file), the target, the camera phase and, unless
// visual-only, the camera-IMU phase, then the calibration document and the
// report. Runs on the caller's thread (corner detection joins its own
// workers) and prints its progress to standard output. A stop check
// installed on that thread (calibcore/utils/stop_check.hpp) is called between
// the run's steps; what it raises ends the run like any error.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "quorvex/calibration/args.hpp"

namespace quorvex {
namespace calibration {

// A run that stopped early, with the reason it printed: "No such folder:
// <path>" (with ": the video file is missing." for a path named like a
// video) or "Failed to detect any corners. Aborting. " followed by a hint
// naming the target options and the dataset.
class RunStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The compact JSON text {"calibration": document, "report": report}, or ""
// when the dataset path does not exist or no corner was found. The
// calibration and the report are written together at the end, all or none
// (run_files.hpp): a phase whose fit failed (fit_check.hpp), a stop, or one
// of them that cannot be written leaves both as they were. A run that fails
// after it wrote caches to the work folder removes them (caches it read, from
// an earlier run, stay): a rerun starts afresh. Updates the
// caller's record in place: work_folder (a trailing "/"),
// base_calibration_path, visual_only, tag_size and pattern_json. The tool's
// errors are raised, never caught.
std::string run(Args &args);

// run(), raising RunStopped where run() returns "" (the Python module's run:
// a failed calibration is an exception there).
std::string runOrThrow(Args &args);

// False (after the "No such folder: <path>" text of RunStopped on standard
// error) when the dataset path does not exist. Derives
// base_calibration_path, makes a video input visual-only and checks the
// option values (checkArgValues). Refuses a file the run will write (the
// calibration: output, else work_folder's output/calibration.json; the
// report: report_path; the work folder's caches) that is one of the files it
// reads (the video, the recording's data.jsonl and videos, the base
// calibration, the target file) or another of them. Then gives work_folder
// its "/", checks the work folder, that no cache in it is a folder, and that
// the files can be written (output_paths.hpp). Makes nothing: runOrThrow
// makes the work folder and the missing folders on the files' way once the
// dataset, the base calibration and the target have passed their checks
// too, and removes the ones it made when the run fails or is stopped.
bool checkPaths(Args &args);

// printf-style text of two unsigned 64-bit values.
std::string formatString(const char *format, uint64_t first, uint64_t second);

// The iteration loop of both phases: step("Iteration i/limit. ") for
// i = 1..limit until a step reports convergence, then one line end. The stop
// check is called before each step.
void iterate(uint64_t limit, const std::function<bool(const std::string &label)> &step);

}  // namespace calibration
}  // namespace quorvex
