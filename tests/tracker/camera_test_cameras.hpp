// Camera definitions shared by the camera model tests: one per model and
// distortion variant, with the largest off-axis angle the tests sample.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "tracker/camera/camera.hpp"

namespace camera_test {

// An empty coefficient list means no distortion, and fieldOfView is the full angle in degrees, not
// the half angle. Fields not set here keep the defaults of Definition.
inline tracker::Camera::Definition makeDefinition(tracker::CameraModel model, double fx, double fy,
                                                  double cx, double cy,
                                                  std::vector<double> coefficients = {},
                                                  float fieldOfView = 180.0f) {
  tracker::Camera::Definition d;
  d.focalLengthX = fx;
  d.focalLengthY = fy;
  d.principalPointX = cx;
  d.principalPointY = cy;
  d.model = model;
  d.distortionCoefficients = std::move(coefficients);
  d.fieldOfView = fieldOfView;
  return d;
}

// A positive angle turns the optical axis from +Z towards +X: 10 degrees takes (0, 0, 1) to about
// (0.174, 0, 0.985).
inline Eigen::Matrix3d rotationAboutY(double degrees) {
  return Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix();
}

// One camera set-up for the tests to run over; createCamera and directionGrid both read it, so
// camera and sampled directions share the same rotation.
struct Variant {
  std::string name;
  tracker::Camera::Definition definition;
  // Empty means unrotated: createCamera then passes a null pointer and directionGrid uses the
  // identity.
  std::optional<Eigen::Matrix3d> rotation;
  // Largest angle from the (rotated) optical axis that the tests sample, radians.
  double maxAngle;
};

// Test names print the variant's name, not its bytes.
inline void PrintTo(const Variant &v, std::ostream *os) { *os << v.name; }

inline std::vector<Variant> allVariants() {
  using tracker::CameraModel;
  const double deg = M_PI / 180.0;
  const std::vector<double> kb4 = {0.02, -0.01, 0.003, -0.0005};
  // Starts from the four radial terms and appends 14 more, which makes 18 coefficients.
  std::vector<double> kb18 = kb4;
  for (double c :
       {0.002, -0.001, 0.0002, 0.003, -0.001, 0.0001, 0.5, -0.3, 0.2, 0.1, -0.4, 0.2, 0.1, -0.2}) {
    kb18.push_back(c);
  }
  const std::vector<double> bc8 = {-0.2, 0.05, 0.001, -0.0005, 0.01, 0.1, 0.01, 0.001};
  // Six further terms extend the eight to 14, keeping the first eight in place because
  // coefficients are told apart by position.
  std::vector<double> bc14 = bc8;
  for (double c : {0.002, -0.001, 0.0015, 0.0005, 0.01, -0.02}) bc14.push_back(c);
  // Applied to a vector, the product turns about Y first and then about X; swapping the factors
  // would give a different axis.
  const Eigen::Matrix3d cylinderRotation = (Eigen::AngleAxisd(15 * deg, Eigen::Vector3d::UnitX()) *
                                            Eigen::AngleAxisd(5 * deg, Eigen::Vector3d::UnitY()))
                                               .toRotationMatrix();
  // Each maxAngle stays below half the variant's field of view, so that the sampled directions
  // remain within it: at most 85 of 90 degrees for the default 180, and 58 of 60 for the
  // 120-degree fisheye. Keep to this when adding a variant.
  return {
      {"PinholePlain", makeDefinition(CameraModel::PINHOLE, 500, 490, 320, 240), {}, 35 * deg},
      {"PinholeK1K2",
       makeDefinition(CameraModel::PINHOLE, 500, 490, 320, 240, {-0.3, 0.1, 0.0}),
       {},
       40 * deg},
      {"PinholeK1K2K3",
       makeDefinition(CameraModel::PINHOLE, 450, 455, 330, 235, {-0.28, 0.07, 0.01}),
       {},
       40 * deg},
      {"PinholeRotated", makeDefinition(CameraModel::PINHOLE, 500, 490, 320, 240, {-0.3, 0.1, 0.0}),
       rotationAboutY(10), 35 * deg},
      {"FisheyeEquidistant",
       makeDefinition(CameraModel::KANNALA_BRANDT, 200, 205, 320, 240),
       {},
       85 * deg},
      {"FisheyeKb4",
       makeDefinition(CameraModel::KANNALA_BRANDT, 200, 205, 320, 240, kb4),
       {},
       85 * deg},
      {"FisheyeKb4Fov120",
       makeDefinition(CameraModel::KANNALA_BRANDT, 200, 205, 320, 240, kb4, 120.0f),
       {},
       58 * deg},
      {"KannalaBrandt18",
       makeDefinition(CameraModel::KANNALA_BRANDT, 200, 205, 320, 240, kb18),
       {},
       80 * deg},
      {"BrownConrady8",
       makeDefinition(CameraModel::BROWN_CONRADY, 460, 455, 367, 248, bc8),
       {},
       40 * deg},
      {"BrownConrady14PrismTilt",
       makeDefinition(CameraModel::BROWN_CONRADY, 460, 455, 367, 248, bc14),
       {},
       40 * deg},
      {"Cylindrical", makeDefinition(CameraModel::CYLINDRICAL, 300, 310, 320, 240), {}, 80 * deg},
      {"CylindricalRotated", makeDefinition(CameraModel::CYLINDRICAL, 300, 310, 320, 240),
       cylinderRotation, 60 * deg},
      {"Omnidir",
       makeDefinition(CameraModel::OMNIDIR, 250, 255, 320, 240,
                      {-0.1, 0.02, 0.5, 0.8, 0.001, -0.002}),
       {},
       80 * deg},
      {"OmnidirXi0",
       makeDefinition(CameraModel::OMNIDIR, 450, 450, 320, 240, {0, 0, 0, 0, 0, 0}),
       {},
       45 * deg},
  };
}

inline std::unique_ptr<const tracker::Camera> createCamera(const Variant &v, int width = 640,
                                                           int height = 480) {
  // The pointer refers to the matrix inside v, so no temporary copy is involved.
  return tracker::Camera::create(v.definition, width, height, v.rotation ? &*v.rotation : nullptr);
}

// Unit directions around the camera's rotated optical axis: rings of off-axis
// angle up to maxAngle, each sampled all around.
inline std::vector<Eigen::Vector3d> directionGrid(const Variant &v, int rings = 8,
                                                  int perRing = 24) {
  const Eigen::Matrix3d r = v.rotation ? *v.rotation : Eigen::Matrix3d::Identity();
  // The third column is the rotated Z axis. It is added once here and the rings start at 1,
  // because a ring of angle zero would repeat the same direction perRing times. The defaults give
  // 1 + 8 * 24 = 193 directions.
  std::vector<Eigen::Vector3d> out = {r.col(2)};
  for (int i = 1; i <= rings; ++i) {
    // The last ring lies at maxAngle itself. With 40 degrees and 8 rings the step is 5 degrees.
    const double theta = v.maxAngle * i / rings;
    for (int j = 0; j < perRing; ++j) {
      // Each ring is turned a quarter step further than the one before, 3.75 of 15 degrees with 24
      // samples, so neighbouring rings don't line up. The pattern repeats after four rings.
      const double phi = 2.0 * M_PI * (j + 0.25 * i) / perRing;
      // The vector has unit length by construction, and the rotation keeps it so.
      out.push_back(r * Eigen::Vector3d(std::sin(theta) * std::cos(phi),
                                        std::sin(theta) * std::sin(phi), std::cos(theta)));
    }
  }
  return out;
}

inline double angleBetween(const Eigen::Vector3d &a, const Eigen::Vector3d &b) {
  // Both arguments scale with the two lengths, so the inputs need not be normalised: (1, 0, 0) and
  // (0, 2, 0) give atan2(2, 0), a right angle. Unlike the arc cosine of the dot product, this
  // stays accurate for tiny angles. The result is in radians, from 0 to pi.
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

}  // namespace camera_test
