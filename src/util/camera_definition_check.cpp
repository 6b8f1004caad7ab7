#include "util/camera_definition_check.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/LU>

#include "util/logging.hpp"
#include "util/number_text.hpp"

namespace util {

namespace {

using tracker::CameraModel;

// A focal length that leaves the image a field of view far below a degree,
// or one below a hundredth of the image side (wider than any lens sees:
// nearly 180 degrees for a pinhole), cannot describe it: a typing error, a
// value in another unit or with extra digits.
constexpr double MIN_FIELD_OF_VIEW_DEGREES = 0.1;
constexpr double MIN_FOCAL_LENGTH_PER_SIDE = 0.01;

constexpr double RIGHT_ANGLE = M_PI / 2;
constexpr double DEGREES_PER_RADIAN = 180.0 / M_PI;

// Ray angles (radians) at which a radius map is sampled, increasing from
// near 0 to just short of 90 degrees. Geometric steps of 5 % up to 0.01
// radians, from far below the angle at which a coefficient as large as a
// double holds (1.8e308 on the lowest term) turns the map, so that a fold
// at any scale falls between two samples; then steps of 0.0005 radians
// (0.03 degrees), closing in on 90 degrees where a pinhole's plane radius
// grows without bound.
const std::vector<double> &sampleAngles() {
  static const std::vector<double> angles = [] {
    std::vector<double> a;
    for (double angle = 1e-160; angle < 0.01; angle *= 1.05) a.push_back(angle);
    constexpr double STEP = 0.0005;
    for (double angle = 0.01; angle < RIGHT_ANGLE - STEP; angle += STEP) a.push_back(angle);
    for (double gap = STEP; gap > 1e-9; gap *= 0.7) a.push_back(RIGHT_ANGLE - gap);
    return a;
  }();
  return angles;
}

double coefficient(const std::vector<double> &c, size_t index) {
  return index < c.size() ? c[index] : 0.0;
}

// 1 + a x + b x^2 + c x^3 + d x^4.
double series(double x, double a, double b, double c, double d = 0.0) {
  return 1.0 + x * (a + x * (b + x * (c + x * d)));
}

std::string listText(const std::vector<double> &values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += numberText(values[i]);
  }
  return text + "]";
}

// The focal lengths against the image side each spans.
std::string focalLengthProblem(const tracker::CameraDefinition &d, int width, int height) {
  const struct {
    const char *key;
    double focal;
    int side;
    const char *sideName;
  } axes[] = {{"focalLengthX", d.focalLengthX, width, "wide"},
              {"focalLengthY", d.focalLengthY, height, "high"}};
  for (const auto &axis : axes) {
    if (!(axis.focal > 0)) continue;
    const double degrees = 2.0 * std::atan(axis.side / (2.0 * axis.focal)) * DEGREES_PER_RADIAN;
    if (!(degrees >= MIN_FIELD_OF_VIEW_DEGREES)) {
      return formatString(
          "%s is %s, which gives the image (%d pixels %s) a field of view of %.3g degrees; it "
          "must be at least %g degrees (a focal length is in pixels of the calibrated image).",
          axis.key, numberText(axis.focal).c_str(), axis.side, axis.sideName, degrees,
          MIN_FIELD_OF_VIEW_DEGREES);
    }
    if (!(axis.focal >= MIN_FOCAL_LENGTH_PER_SIDE * axis.side)) {
      return formatString(
          "%s is %s, below %g, a hundredth of the image's %d pixels: no lens sees so wide (a "
          "focal length is in pixels of the calibrated image).",
          axis.key, numberText(axis.focal).c_str(), MIN_FOCAL_LENGTH_PER_SIDE * axis.side,
          axis.side);
    }
  }
  return std::string();
}

// The largest radius, on the normalised image plane, of the image's corners
// (the outer edges of its corner pixels, whose centres are at integers).
double cornerRadius(const tracker::CameraDefinition &d, int width, int height) {
  const double cx = d.principalPointX > 0 ? d.principalPointX : width / 2.0;
  const double cy = d.principalPointY > 0 ? d.principalPointY : height / 2.0;
  // The omnidirectional model's skew, as its pixel-to-plane step applies it.
  const double skew =
      d.model == CameraModel::OMNIDIR ? coefficient(d.distortionCoefficients, 2) : 0.0;
  double largest = 0.0;
  for (const double u : {-0.5, width - 0.5}) {
    for (const double v : {-0.5, height - 0.5}) {
      const double y = (v - cy) / d.focalLengthY;
      const double x = (u - cx - skew * y) / d.focalLengthX;
      largest = std::max(largest, std::hypot(x, y));
    }
  }
  return largest;
}

// The angle in (low, high] at which the map, increasing there, reaches
// `target`.
double angleReaching(const RadialMap &map, double target, double low, double high) {
  for (int i = 0; i < 200 && low < high; ++i) {
    // Halved in ratio while the two are far apart on a log scale: the
    // first samples span hundreds of decades.
    const double middle = low > 0 && high > 4 * low ? std::sqrt(low * high) : (low + high) / 2;
    if (middle <= low || middle >= high) break;
    if (map.radius(middle) >= target) {
      high = middle;
    } else {
      low = middle;
    }
  }
  return high;
}

std::string radialMapProblem(const RadialMap &map, double corner, int width, int height) {
  double previousAngle = 0.0;
  double previousRadius = 0.0;
  for (const double angle : sampleAngles()) {
    const double radius = map.radius(angle);
    // NaN fails too: a model without an image point for a ray inside the
    // image cannot describe it. Equal radii pass: a map that flattens
    // towards 90 degrees (sin) repeats its value at the precision of a
    // double where the samples close in on it.
    if (!(radius >= previousRadius)) {
      return formatString(
          "%s fold the image: its radius map (the image radius of a ray against the ray's angle "
          "from the optical axis) turns back at %.3g degrees, at radius %.3g on the normalised "
          "image plane, short of the image's corners at radius %.3g; a lens images farther rays "
          "farther out (a typing error, or coefficients of another model?).",
          map.values.c_str(), previousAngle * DEGREES_PER_RADIAN, previousRadius, corner);
    }
    if (radius >= corner) {
      const double reached = angleReaching(map, corner, previousAngle, angle);
      const double degrees = 2.0 * reached * DEGREES_PER_RADIAN;
      if (!(degrees >= MIN_FIELD_OF_VIEW_DEGREES)) {
        return formatString(
            "%s give the image (%dx%d pixels) a field of view of %.3g degrees from corner to "
            "corner; it must be at least %g degrees (a typing error, or coefficients of another "
            "model?).",
            map.values.c_str(), width, height, degrees, MIN_FIELD_OF_VIEW_DEGREES);
      }
      return std::string();
    }
    previousAngle = angle;
    previousRadius = radius;
  }
  if (map.wideAngle) return std::string();
  return formatString(
      "%s leave the image's corners (radius %.3g on the normalised image plane) beyond every ray "
      "in front of the camera: its radius map stays below %.3g up to 90 degrees from the optical "
      "axis (a typing error, or coefficients of another model?).",
      map.values.c_str(), corner, previousRadius);
}

}  // namespace

RadialMap radialMapOf(const tracker::CameraDefinition &definition) {
  const std::vector<double> &c = definition.distortionCoefficients;
  RadialMap map;
  const bool distorted = std::any_of(c.begin(), c.end(), [](double v) { return v != 0.0; });
  if (distorted) map.values = "distortionCoefficients " + listText(c);
  switch (definition.model) {
    case CameraModel::PINHOLE: {
      const double k1 = coefficient(c, 0), k2 = coefficient(c, 1), k3 = coefficient(c, 2);
      map.radius = [=](double angle) {
        const double r = std::tan(angle);
        return r * series(r * r, k1, k2, k3);
      };
      break;
    }
    case CameraModel::BROWN_CONRADY: {
      // k1, k2, p1, p2, k3, k4, k5, k6: a rational radial factor.
      const double k1 = coefficient(c, 0), k2 = coefficient(c, 1), k3 = coefficient(c, 4);
      const double k4 = coefficient(c, 5), k5 = coefficient(c, 6), k6 = coefficient(c, 7);
      map.radius = [=](double angle) {
        const double r = std::tan(angle);
        const double r2 = r * r;
        return r * series(r2, k1, k2, k3) / series(r2, k4, k5, k6);
      };
      break;
    }
    case CameraModel::KANNALA_BRANDT: {
      // The first four coefficients are the radial ones of both forms.
      const double k1 = coefficient(c, 0), k2 = coefficient(c, 1);
      const double k3 = coefficient(c, 2), k4 = coefficient(c, 3);
      map.radius = [=](double angle) { return angle * series(angle * angle, k1, k2, k3, k4); };
      map.wideAngle = true;
      break;
    }
    case CameraModel::OMNIDIR: {
      // k1, k2, skew, xi, p1, p2: the unit sphere seen from xi behind its
      // centre, then radial distortion.
      const double k1 = coefficient(c, 0), k2 = coefficient(c, 1), xi = coefficient(c, 3);
      map.radius = [=](double angle) {
        const double m = std::sin(angle) / (std::cos(angle) + xi);
        return m * series(m * m, k1, k2, 0.0);
      };
      map.wideAngle = true;
      break;
    }
    case CameraModel::CYLINDRICAL:
      map.values.clear();
      map.radius = [](double angle) { return std::tan(angle); };
      break;
  }
  return map;
}

std::string cameraDefinitionProblem(const tracker::CameraDefinition &definition, int width,
                                    int height) {
  return cameraDefinitionProblem(definition, radialMapOf(definition), width, height);
}

std::string principalPointProblem(const tracker::CameraDefinition &definition, int width,
                                  int height) {
  const struct {
    const char *key;
    double value;
    int side;
  } points[] = {{"principalPointX", definition.principalPointX, width},
                {"principalPointY", definition.principalPointY, height}};
  for (const auto &point : points) {
    if (point.side < 1 || point.value < point.side) continue;
    return formatString(
        "%s %s lies outside its %dx%d image. Give imageWidth and imageHeight of the size the "
        "intrinsics were calibrated at.",
        point.key, numberText(point.value).c_str(), width, height);
  }
  return std::string();
}

std::string intrinsicValueProblem(const char *key, double value) {
  if (value > 0) return std::string();
  return formatString("%s is %s; it must be above 0 (pixels of the calibrated image).", key,
                      numberText(value).c_str());
}

std::string cameraDefinitionProblem(const tracker::CameraDefinition &intrinsics,
                                    const RadialMap &map, int width, int height) {
  if (width < 1 || height < 1) return std::string();
  const std::string focal = focalLengthProblem(intrinsics, width, height);
  if (!focal.empty()) return focal;
  if (map.values.empty() || !map.radius) return std::string();
  if (!(intrinsics.focalLengthX > 0) || !(intrinsics.focalLengthY > 0)) return std::string();
  return radialMapProblem(map, cornerRadius(intrinsics, width, height), width, height);
}

std::string rigTranslationProblem(const Eigen::Vector3d &translation) {
  // Each element first: the length of a vector of huge elements overflows.
  const bool fits =
      std::all_of(translation.data(), translation.data() + 3,
                  [](double v) { return std::abs(v) <= MAX_RIG_TRANSLATION_METRES; }) &&
      translation.norm() <= MAX_RIG_TRANSLATION_METRES;
  if (fits) return std::string();
  return formatString(
      "translates by %s m; no rig is a kilometre wide (at most %g m between two of its "
      "sensors): a typing error, or a value in another unit?",
      listText({translation.x(), translation.y(), translation.z()}).c_str(),
      MAX_RIG_TRANSLATION_METRES);
}

std::string rotationProblem(const Eigen::Matrix3d &rotation) {
  const double error =
      (rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
  const std::string rows = "[" + listText({rotation(0, 0), rotation(0, 1), rotation(0, 2)}) + ", " +
                           listText({rotation(1, 0), rotation(1, 1), rotation(1, 2)}) + ", " +
                           listText({rotation(2, 0), rotation(2, 1), rotation(2, 2)}) + "]";
  // Not "error > tolerance": a NaN fails every comparison.
  if (!(error <= MAX_ROTATION_ERROR)) {
    return formatString(
        "is not a rotation: its rotation part %s times its transpose differs from the identity "
        "by up to %.3g (at most %g); give an orthonormal rotation matrix.",
        rows.c_str(), error, MAX_ROTATION_ERROR);
  }
  if (!(rotation.determinant() > 0)) {
    return formatString(
        "is not a rotation: its rotation part %s has determinant %.3g, a reflection; give a "
        "rotation matrix (determinant 1).",
        rows.c_str(), rotation.determinant());
  }
  return std::string();
}

std::string rigidTransformProblem(const Eigen::Matrix4d &transform) {
  const std::string rotation = rotationProblem(transform.topLeftCorner<3, 3>());
  if (!rotation.empty()) return rotation;
  const Eigen::RowVector4d bottom = transform.row(3);
  if (!((bottom - Eigen::RowVector4d(0, 0, 0, 1)).cwiseAbs().maxCoeff() <= MAX_ROTATION_ERROR)) {
    return formatString("is not a rigid transform: its bottom row is %s; it must be [0, 0, 0, 1].",
                        listText({bottom(0), bottom(1), bottom(2), bottom(3)}).c_str());
  }
  return std::string();
}

}  // namespace util
