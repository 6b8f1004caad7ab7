// Whether a camera record can describe the image it is given for, and
// whether a translation can be one within a rig: the one rule the engine's
// calibration reader and the calibration tool's base calibration share. The
// callers put their file and camera in front of the reason
// ("<file> camera 1: " + reason).
//
// A record can describe an image when its focal lengths give the image a
// field of view of at least 0.1 degrees and are no shorter than a hundredth
// of its side, and its distortion's radius map (the normalised image radius
// of a ray against the ray's angle from the optical axis) grows over the
// whole image: a map that turns back folds the image onto itself, one that
// reaches the corners within a hair of the axis leaves the image no field of
// view, and one that stays below the corners for every ray in front of a
// pinhole camera leaves them no ray at all.
#pragma once

#include <functional>
#include <string>

#include <Eigen/Core>

#include "util/camera_definition.hpp"

namespace util {

// The radius map of a camera model: the radius, on the normalised image
// plane, of the image of a ray at `angle` radians from the optical axis, for
// angles from 0 to 90 degrees (NaN where the model has no image point).
struct RadialMap {
  std::function<double(double angle)> radius;
  // Wide-angle models may leave the image's corners beyond 90 degrees (a
  // circular fisheye's black corners); a pinhole's rays must reach them.
  bool wideAngle = false;
  // The values the map comes from, as messages name them
  // ("distortionCoefficients [0.1, 0, 0]"); empty: no distortion, nothing to
  // judge beyond the focal lengths.
  std::string values;
};

// The radius map of a definition's model: the radial part of the pinhole,
// Brown-Conrady, Kannala-Brandt (4 or 18 coefficients) and omnidirectional
// models; tangential and other asymmetric terms are left out. The
// cylindrical model and a list of zeros have no distortion. Coefficient
// counts are the reader's to check: missing ones count as 0.
RadialMap radialMapOf(const tracker::CameraDefinition &definition);

// Why an intrinsic value given in a file (focalLengthX, focalLengthY,
// principalPointX, principalPointY) can never be right, as the words after
// "<file> camera <n>: "; "" when it can be: it must be above 0.
std::string intrinsicValueProblem(const char *key, double value);

// Why the definition's principal point cannot be one of an image of width x
// height pixels, as the words after "<file> camera <n>: "; "" when it can.
// On or beyond the image's far edge, the image size given is not the one
// the intrinsics were calibrated at (say, those of full frames beside the
// size of half ones). A size below one pixel (not given) passes.
std::string principalPointProblem(const tracker::CameraDefinition &definition, int width,
                                  int height);

// Why the definition cannot describe an image of width x height pixels, as
// the words after "<file> camera <n>: "; "" when it can. Focal lengths that
// are not positive (not given), or a size below one pixel (not given), leave
// out the checks that need them; a principal point that is not positive is
// the image centre, as for frames.
std::string cameraDefinitionProblem(const tracker::CameraDefinition &definition, int width,
                                    int height);

// As above, for a model given by its radius map (the definition's model and
// coefficients are not looked at).
std::string cameraDefinitionProblem(const tracker::CameraDefinition &intrinsics,
                                    const RadialMap &map, int width, int height);

// No rig is a kilometre wide: a translation between two of its sensors (an
// IMU and a camera, two cameras) longer than this is a typing error or a
// value in another unit (millimetres), never a measurement. Vehicles and
// survey rigs stay within tens of metres.
constexpr double MAX_RIG_TRANSLATION_METRES = 1000.0;

// Why `translation` (metres) cannot be one between two sensors of a rig,
// as words that follow its name ("translates by [1e+13, 0, 0] m, ..."); ""
// when it can.
std::string rigTranslationProblem(const Eigen::Vector3d &translation);

// The largest element of R^T R - I that a rotation between two sensors may
// show. Files written with six decimals stay within it (a few 1e-6); a
// scale, a shear or a typing error lies far beyond it.
constexpr double MAX_ROTATION_ERROR = 1e-5;

// Why the 3x3 `rotation` cannot be one between two sensors of a rig (not
// orthonormal within MAX_ROTATION_ERROR, or a reflection), as words that
// follow its name ("is not a rotation: ..."); "" when it can.
std::string rotationProblem(const Eigen::Matrix3d &rotation);

// As rotationProblem for the transform's top-left block, and its bottom row
// must be 0 0 0 1 (within MAX_ROTATION_ERROR).
std::string rigidTransformProblem(const Eigen::Matrix4d &transform);

}  // namespace util
