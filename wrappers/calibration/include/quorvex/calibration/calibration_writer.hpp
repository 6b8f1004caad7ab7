// Turns the tool's calibration result into the engine's calibration
// document (calibration.json) and writes it where the run's options say.
// The document reads back with both the engine's reader and the base
// calibration reader.
//
// Per camera: focal lengths and principal point, "model" with
// "distortionCoefficients" ("kb4" kannala-brandt4, "kb18" kannala-brandt18,
// "ds" doublesphere with "xi" and "alpha" as well, "pinhole", and
// "pinhole-radtan8" brown-conrady; "eucm" and "ucm" have no document name),
// image size, "imuToCamera" and, when not zero, "imuToCameraShiftSeconds".
// With an IMU calibration, the "additiveBias" of "gyroscope" and
// "accelerometer". Keys are sorted; the text is indented by 4 blanks.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "calibcore/calibration.hpp"
#include "quorvex/calibration/args.hpp"
#include "quorvex/calibration/run_files.hpp"

namespace quorvex {
namespace calibration {

// `calibration` supplies the cameras (one per entry of its `resolution`),
// transforms and time offset. `cameraCalibration`, when given, supplies the
// camera-to-camera transforms (camera 0 to camera i), placed after
// calibration's IMU-to-camera-0; it may be `calibration` itself.
// `imuCalibration` is the calibration of the camera-IMU optimisation, whose
// biases are written, or null. No file is written.
nlohmann::json calibrationToJson(const calibcore::Calibration<double> &calibration,
                                 const calibcore::Calibration<double> *cameraCalibration,
                                 const calibcore::Calibration<double> *imuCalibration,
                                 double shiftSeconds);

// Builds the document with the shift -(time offset + shift_frame_timestamps_
// seconds) and writes it, followed by a line end, to args.output; else to
// args.work_folder + "/output/calibration.json" (creating that folder); else
// prints it after "\nCalibration result:\n". Returns the document.
// "\nCalibration written to: <path>\n" is printed once the file is in place.
// With `files` the file is added to the run's files, written when the run
// commits them; without, it is written now (replacing an earlier file only
// once written in full). A file that cannot be written is the tool error
// "Cannot write the calibration (output) to <path>: <reason>." (or
// "(work_folder)"); a failure to create the output folder is the standard
// library's std::filesystem::filesystem_error.
nlohmann::json writeCalibration(const Args &args, const calibcore::Calibration<double> &calibration,
                                const calibcore::Calibration<double> *cameraCalibration,
                                const calibcore::Calibration<double> *imuCalibration,
                                RunFiles *files = nullptr);

// The document text as written: indent 4, keys sorted, no trailing newline.
std::string calibrationText(const nlohmann::json &document);

}  // namespace calibration
}  // namespace quorvex
