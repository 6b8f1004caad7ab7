// Reads an existing calibration document (calibration.json, as the engine
// reads it and as the calibration writer writes it) into the tool's
// calibration record, to start a calibration from: per camera the
// camera-to-IMU transform (the inverse of "imuToCamera"), the camera model
// and an optional vignetting curve; the IMU-to-output transform; the IMU's
// rate, bias and scale calibration and noise figures. Image sizes and the
// time offset are left alone: they come from the dataset and the run.
#pragma once

#include <cstdint>
#include <string>

#include "calibcore/calibration.hpp"

namespace quorvex {
namespace calibration {

// Appends to / sets the members of `calibration` (a fresh record). Models:
// "doublesphere" (needs "xi", "alpha"), "kannala-brandt4" (4 coefficients),
// "kannala-brandt18" (18), "pinhole-radtan8" and "brown-conrady" (8),
// "pinhole". A sensor without "calibrationBias" takes its "additiveBias" as
// the bias with a zero scale correction.
//
// Errors are tool errors ("Calibration is missing field `%s`", "Array `%s`
// length is %zu, expected %zu.", "Unknown camera model: %s", and for a file
// that cannot be read or parsed, or a value of the wrong type, a message
// naming the file). A document with neither "imuToOutput" nor any camera
// "imuToCamera" raises std::out_of_range. Refused naming the file: a camera
// whose imageWidth or imageHeight differs from the dataset's image size
// (imageWidth x imageHeight; -1 when not known), intrinsics that cannot
// describe the images (util::cameraDefinitionProblem, judged at the
// dataset's size, else at the camera's own), and an IMU-to-camera or
// camera-to-camera translation longer than any rig. After an error the
// record is partly filled and must not be used.
void readBaseCalibration(const std::string &path, calibcore::Calibration<double> &calibration,
                         int32_t imageWidth = -1, int32_t imageHeight = -1);

}  // namespace calibration
}  // namespace quorvex
