// Numeric checks that every input entry of quorvex::Vio runs before it
// records or forwards anything. A failing check raises "Quorvex error: ..."
// naming the entry, so a rejected sample is never recorded.
#pragma once

#include <string>

#include "quorvex/bitmap.hpp"
#include "quorvex/types.hpp"

namespace api {

// Every input value must be finite and, with a positive bound, at most the
// bound in magnitude. The entries use this bound.
constexpr double INPUT_BOUND = 1e20;

void checkInput(const char *name, double value, double bound);
void checkInput(const char *name, float value, float bound);
// Components in order, stopping at the first failure (also for WGS coordinates).
void checkInput(const char *name, const quorvex::Vector3d &value, double bound);
void checkInput(const char *name, const quorvex::WgsCoordinates &value, double bound);
// x, y, z, w.
void checkInput(const char *name, const quorvex::Quaternion &value, double bound);
// Time, position, orientation.
void checkInput(const char *name, const quorvex::Pose &value, double bound);
// Row by row.
void checkInput(const char *name, const quorvex::Matrix3d &value, double bound);

// A positive determinant, symmetry to 1e-6 relative (at least 1e-6
// absolute) and positive definiteness (positive leading minors: no variance
// of zero or below).
void checkCovariance(const char *name, const quorvex::Matrix3d &matrix);

// "[[a, b, c], [d, e, f], [g, h, i]]", each value in the digits that read
// back as it (util::numberText).
std::string matrixToString(const quorvex::Matrix3d &matrix);

// Finite and of norm 1 within 0.001; `norm` is always written.
bool isUnitQuaternion(const quorvex::Quaternion &q, double &norm);

// Range checks of values that are finite (checkInput) but may still mean
// nothing; each refusal names the call, the argument and the value.

// `what` is a unit quaternion (an orientation).
void checkUnitQuaternion(const char *call, const char *what, const quorvex::Quaternion &q);
// Latitude -90 ... 90 and longitude -360 ... 360 degrees.
void checkWgsCoordinates(const char *call, const char *what,
                         const quorvex::WgsCoordinates &coordinates);
// A variance of 0 or more; with `notGiven`, also exactly -1 (the inputs'
// mark of a variance not given).
void checkVariance(const char *call, const char *what, double variance, bool notGiven);

// Argument checks of the frame inputs, run before anything is recorded,
// copied or allocated. `call` is the caller's call and `argument` the
// parameter's name as the public header gives it.

// The largest frame width or height taken: far beyond any camera, small
// enough that a frame's copies can be allocated.
constexpr int MAX_FRAME_SIDE = 16384;

// A null pointer the call needs.
void checkNotNull(const char *call, const char *argument, const void *pointer);
// A width and height of 1 ... MAX_FRAME_SIDE; `what` names the image
// ("frame", "depth image").
void checkFrameSize(const char *call, const char *what, int width, int height);
// A feature count of 0 or more, with a feature list when it is above 0.
void checkFeatures(const char *call, const void *features, int count);
// Frame numbers are 0 or more.
void checkFrameNumber(const char *call, int frameNumber);
// A colour format that an image has (one the bitmaps take); `argument`
// names it in the call.
void checkColorFormat(const char *call, const char *argument, quorvex::ColorFormat format);
// A depth image's format: GRAY or GRAY16.
void checkDepthFormat(const char *call, const char *argument, quorvex::ColorFormat format);

}  // namespace api
