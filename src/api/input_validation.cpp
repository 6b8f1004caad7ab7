/*
 * Refuses unusable input by raising an error through util::throwError, so a check that returns has
 * accepted its value. The checkInput overloads break poses, vectors and matrices down to single
 * numbers, which end in checkValue for the finite and magnitude tests. The other checks judge
 * meaning: covariance shape, unit length, geographic ranges, frame arguments and image formats.
 * They keep no state between calls, and several comparisons are written negated so that NaN is
 * refused as well.
 */
#include "api/input_validation.hpp"

#include <algorithm>
#include <cmath>

#include "util/bitmap.hpp"
#include "util/logging.hpp"
#include "util/number_text.hpp"

namespace api {

namespace {

// Values as given, in the digits that show why they were refused.
template <class T>
void checkValue(const char *name, T value, T bound) {
  // This has to come before the bound test: NaN compares false with everything and would slip
  // through there.
  if (!std::isfinite(value)) {
    util::throwError("Got non-finite floating point input `%s` (%s).",
                     util::numberText(value).c_str(), name);
  }
  // A bound of zero or below switches the magnitude test off; a value exactly at the bound passes.
  if (bound > 0 && std::abs(value) > bound) {
    util::throwError("Got unexpectedly large floating point input `%s` (%s).",
                     util::numberText(value).c_str(), name);
  }
}

}  // namespace

void checkInput(const char *name, double value, double bound) { checkValue(name, value, bound); }

// Keeps a float in its own type up to the message, since 0.1f widened to double is
// 0.10000000149011612. Value and bound must both be float: a float with a double bound is
// ambiguous between the two overloads and does not compile.
void checkInput(const char *name, float value, float bound) { checkValue(name, value, bound); }

// The components share one name, so the message shows the offending value but not which component
// held it.
void checkInput(const char *name, const quorvex::Vector3d &value, double bound) {
  checkInput(name, value.x, bound);
  checkInput(name, value.y, bound);
  checkInput(name, value.z, bound);
}

// The same bound applies to degrees and metres; geographic ranges are left to checkWgsCoordinates.
void checkInput(const char *name, const quorvex::WgsCoordinates &value, double bound) {
  checkInput(name, value.latitude, bound);
  checkInput(name, value.longitude, bound);
  checkInput(name, value.altitude, bound);
}

void checkInput(const char *name, const quorvex::Quaternion &value, double bound) {
  checkInput(name, value.x, bound);
  checkInput(name, value.y, bound);
  checkInput(name, value.z, bound);
  checkInput(name, value.w, bound);
}

void checkInput(const char *name, const quorvex::Pose &value, double bound) {
  checkInput(name, value.time, bound);
  checkInput(name, value.position, bound);
  checkInput(name, value.orientation, bound);
}

void checkInput(const char *name, const quorvex::Matrix3d &value, double bound) {
  for (const auto &row : value) {
    for (double v : row) checkInput(name, v, bound);
  }
}

std::string matrixToString(const quorvex::Matrix3d &m) {
  std::string text = "[";
  for (int r = 0; r < 3; ++r) {
    text += r == 0 ? "[" : ", [";
    for (int c = 0; c < 3; ++c) text += (c == 0 ? "" : ", ") + util::numberText(m[r][c]);
    text += "]";
  }
  return text + "]";
}

// Tests the determinant, then symmetry, then the two smaller leading minors. Positive leading
// minors prove positive definiteness only for a symmetric matrix, so the symmetry test belongs to
// the proof.
void checkCovariance(const char *name, const quorvex::Matrix3d &m) {
  const double determinant = (m[2][2] * m[1][1] - m[1][2] * m[2][1]) * m[0][0] -
                             (m[2][2] * m[1][0] - m[1][2] * m[2][0]) * m[0][1] +
                             (m[2][1] * m[1][0] - m[2][0] * m[1][1]) * m[0][2];
  // Negated so that a NaN determinant, for example from overflowing products, is refused too.
  if (!(determinant > 0)) {
    util::throwError("Got invalid covariance matrix %s (zero or negative determinant) (%s).",
                     matrixToString(m).c_str(), name);
  }
  // Each pair names an entry above the diagonal; swapping its indices gives the mirrored entry
  // below.
  const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (const auto &pair : pairs) {
    const double upper = m[pair[0]][pair[1]];
    const double lower = m[pair[1]][pair[0]];
    // The floor of 1.0 keeps small entries from needing near-exact equality. For 2000 and 2000.001
    // the tolerance is about 0.002 and the pair passes; for 0.5 and 0.50001 it is 0.000001 and the
    // pair is refused.
    const double tolerance = std::max(std::max(upper, lower), 1.0) * 1e-6;
    if (std::abs(upper - lower) > tolerance) {
      util::throwError("Got invalid covariance matrix %s (not symmetric: abs(%s - %s) > %s) (%s).",
                       matrixToString(m).c_str(), util::numberText(upper).c_str(),
                       util::numberText(lower).c_str(), util::numberText(tolerance).c_str(), name);
    }
  }
  // With the determinant positive, two negative variances would still pass.
  const double minor = m[0][0] * m[1][1] - m[0][1] * m[1][0];
  // Variances of 1, -1, -1 on the diagonal have determinant 1 but a minor of -1, so they fail
  // here; -1, -1, 1 has a minor of 1 and fails on the first entry instead.
  if (!(m[0][0] > 0) || !(minor > 0)) {
    util::throwError(
        "Got invalid covariance matrix %s (not positive definite: a variance is zero or "
        "negative) (%s).",
        matrixToString(m).c_str(), name);
  }
}

bool isUnitQuaternion(const quorvex::Quaternion &q, double &norm) {
  // Written before the verdict so that checkUnitQuaternion can print the length of a refused
  // quaternion. Huge components overflow to infinity here and are refused.
  norm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  return std::isfinite(norm) && std::abs(norm - 1.0) < 0.001;
}

void checkUnitQuaternion(const char *call, const char *what, const quorvex::Quaternion &q) {
  double norm = 0;
  if (isUnitQuaternion(q, norm)) return;
  util::throwError(
      "%s: %s [x %s, y %s, z %s, w %s] has length %s; an orientation is a unit quaternion.", call,
      what, util::numberText(q.x).c_str(), util::numberText(q.y).c_str(),
      util::numberText(q.z).c_str(), util::numberText(q.w).c_str(), util::numberText(norm).c_str());
}

void checkWgsCoordinates(const char *call, const char *what,
                         const quorvex::WgsCoordinates &coordinates) {
  // The negated comparison refuses NaN as well. Altitude is not looked at in this function.
  if (!(std::abs(coordinates.latitude) <= 90)) {
    util::throwError("%s: the latitude of %s is %s degrees; a latitude is -90 ... 90.", call, what,
                     util::numberText(coordinates.latitude).c_str());
  }
  // The wide range takes both common conventions, -180 ... 180 and 0 ... 360.
  if (!(std::abs(coordinates.longitude) <= 360)) {
    util::throwError("%s: the longitude of %s is %s degrees; a longitude is -360 ... 360.", call,
                     what, util::numberText(coordinates.longitude).c_str());
  }
}

void checkVariance(const char *call, const char *what, double variance, bool notGiven) {
  // The comparison with -1 can be exact because a double holds -1 exactly. A value of -0.5 is
  // refused whatever notGiven says, and NaN fails both tests.
  if (variance >= 0 || (notGiven && variance == -1)) return;
  util::throwError("%s: %s is %s; a variance is 0 or more%s.", call, what,
                   util::numberText(variance).c_str(), notGiven ? " (or -1: not given)" : "");
}

void checkNotNull(const char *call, const char *argument, const void *pointer) {
  if (!pointer) util::throwError("%s: `%s` is null; give the data it points at.", call, argument);
}

void checkFrameSize(const char *call, const char *what, int width, int height) {
  // Limiting both sides also keeps the pixel count within a 32-bit int: 16384 x 16384 is
  // 268435456.
  if (width < 1 || height < 1 || width > MAX_FRAME_SIDE || height > MAX_FRAME_SIDE) {
    util::throwError("%s: the %s size %dx%d is out of range: width and height must be 1 ... %d.",
                     call, what, width, height, MAX_FRAME_SIDE);
  }
}

void checkFeatures(const char *call, const void *features, int count) {
  if (count < 0) {
    util::throwError("%s: `count` is %d; a feature count is 0 or more.", call, count);
  }
  // A null list is accepted with a count of 0, since there is nothing to read.
  if (count > 0 && !features) {
    util::throwError("%s: `features` is null while `count` is %d.", call, count);
  }
}

void checkFrameNumber(const char *call, int frameNumber) {
  if (frameNumber < 0) {
    util::throwError("%s: `frameNumber` is %d; frame numbers are 0 or more.", call, frameNumber);
  }
}

}  // namespace api

namespace api {

void checkColorFormat(const char *call, const char *argument, quorvex::ColorFormat format) {
  int channels = 0;
  util::Bitmap::DataType type;
  try {
    // Called only to see whether it throws; the channel count and data type it fills in are
    // discarded. This leaves the list of accepted formats to colorFormatLayout, and the handler
    // replaces its exception with one that names the call and argument.
    util::colorFormatLayout(format, channels, type);
  } catch (const std::exception &) {
    util::throwError(
        "%s: `%s` is %d, which is no colour format of an image (quorvex::ColorFormat).", call,
        argument, static_cast<int>(format));
  }
}

void checkDepthFormat(const char *call, const char *argument, quorvex::ColorFormat format) {
  if (format == quorvex::ColorFormat::GRAY || format == quorvex::ColorFormat::GRAY16) return;
  // The numbers 1 and 7 are fixed text in the message, so they must be kept in step with the enum.
  util::throwError("%s: `%s` is %d; a depth image is GRAY (1) or GRAY16 (7).", call, argument,
                   static_cast<int>(format));
}

}  // namespace api
