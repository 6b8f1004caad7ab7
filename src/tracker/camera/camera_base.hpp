// Common base of the camera models and the per-model constructors used by
// Camera::create. Internal to the camera implementation.
#pragma once

#include <cmath>

#include <Eigen/Core>

#include "tracker/camera/camera.hpp"

namespace tracker {

class CameraBase : public Camera {
 public:
  CameraBase(const Definition &definition, int width, int height);

  bool isValidPixel(const Eigen::Vector2d &pixel) const override;
  double meanFocalLength() const override;
  void imageSize(int &width, int &height) const override;
  Eigen::Matrix3d rotation() const override;

 protected:
  // Pixel bounds check shared by the models' own validity rules: both
  // coordinates rounded half away from zero must fall inside the image.
  bool isInsideImage(const Eigen::Vector2d &pixel) const;
  // Normalised image-plane point of a pixel: K^-1 (u, v, 1) solved by back
  // substitution, which keeps the principal point exactly on the axis.
  Eigen::Vector2d pixelToPlane(const Eigen::Vector2d &pixel) const {
    const double y = (pixel.y() - intrinsic_(1, 2)) / intrinsic_(1, 1);
    return Eigen::Vector2d((pixel.x() - intrinsic_(0, 2) - intrinsic_(0, 1) * y) / intrinsic_(0, 0),
                           y);
  }
  // The four intrinsics and the model code; coefficients are left to the model.
  Definition baseDefinition(CameraModel model) const;

  const int width_;
  const int height_;
  // [[fx, s, cx], [0, fy, cy], [0, 0, 1]]; the skew s is 0 except for the
  // omnidirectional model.
  Eigen::Matrix3d intrinsic_;
};

// Half of a full field of view given in degrees, in radians.
inline double halfFieldOfViewRadians(float fieldOfViewDegrees) {
  return static_cast<double>(fieldOfViewDegrees) * 0.5 / 180.0 * M_PI;
}

// Inverse of a 2x2 matrix by adjugate over determinant.
inline Eigen::Matrix2d inverse2x2(const Eigen::Matrix2d &m) {
  const double det = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
  Eigen::Matrix2d inv;
  inv << m(1, 1), -m(0, 1), -m(1, 0), m(0, 0);
  return inv / det;
}

inline bool isFinite(const Eigen::Vector2d &v) {
  return std::isfinite(v.x()) && std::isfinite(v.y());
}
inline bool isFinite(const Eigen::Vector3d &v) {
  return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z());
}

// Model constructors; each model class is local to its own source file. The
// definition's coefficient count is checked there.
std::unique_ptr<const Camera> createPinholeCamera(const Camera::Definition &definition, int width,
                                                  int height, const Eigen::Matrix3d *rotation);
std::unique_ptr<const Camera> createFisheyeCamera(const Camera::Definition &definition, int width,
                                                  int height);
std::unique_ptr<const Camera> createFullKannalaBrandtCamera(const Camera::Definition &definition,
                                                            int width, int height);
std::unique_ptr<const Camera> createBrownConradyCamera(const Camera::Definition &definition,
                                                       int width, int height);
std::unique_ptr<const Camera> createCylindricalCamera(const Camera::Definition &definition,
                                                      int width, int height,
                                                      const Eigen::Matrix3d *rotation);
std::unique_ptr<const Camera> createOmnidirCamera(const Camera::Definition &definition, int width,
                                                  int height);

}  // namespace tracker
