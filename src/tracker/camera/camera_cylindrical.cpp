// Ideal cylindrical projection around the camera's vertical axis: the column
// follows the azimuth, the row the height on a cylinder of unit radius.
#include "tracker/camera/camera_base.hpp"

namespace tracker {
namespace {

// Points this close to the cylinder's axis have no azimuth.
constexpr double MIN_AXIS_DISTANCE_SQUARED = 1e-12;

class CylindricalCamera : public CameraBase {
 public:
  CylindricalCamera(const Definition &definition, int width, int height,
                    const Eigen::Matrix3d *rotation)
      : CameraBase(definition, width, height),
        rotationMatrix_(rotation ? *rotation : Eigen::Matrix3d::Identity()),
        halfFieldOfView_(halfFieldOfViewRadians(definition.fieldOfView)) {}

  bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
    const Eigen::Vector2d angleHeight = pixelToPlane(pixel);
    const double theta = angleHeight.x(), h = angleHeight.y();
    if (!(std::abs(theta) <= halfFieldOfView_)) return false;
    ray = rotationMatrix_ *
          (Eigen::Vector3d(std::sin(theta), h, std::cos(theta)) / std::sqrt(1.0 + h * h));
    return isFinite(ray);
  }

  // Horizontally only the field of view decides, not the image width.
  bool isValidPixel(const Eigen::Vector2d &pixel) const override {
    const double row = std::round(pixel.y());
    Eigen::Vector3d ray;
    return row >= 0.0 && row < height_ && pixelToRay(pixel, ray);
  }

  // The field of view is not applied: a point behind the camera projects to a
  // column beyond the image.
  bool rayToPixel(const Eigen::Vector3d &point, Eigen::Vector2d &pixel,
                  Jacobian *jacobian) const override {
    const Eigen::Vector3d p = rotationMatrix_.transpose() * point;
    const double g = p.x() * p.x() + p.z() * p.z();
    if (!(g >= MIN_AXIS_DISTANCE_SQUARED)) return false;
    const double h = std::sqrt(g);
    const double theta = std::atan2(p.x(), p.z());
    const double eta = p.y() / h;
    pixel = (intrinsic_ * Eigen::Vector3d(theta, eta, 1.0)).head<2>();
    if (jacobian) {
      const double h3 = g * h;
      Eigen::Matrix<double, 2, 3> a;
      a << p.z() / g, 0.0, -p.x() / g, -p.x() * p.y() / h3, 1.0 / h, -p.z() * p.y() / h3;
      *jacobian = intrinsic_.topLeftCorner<2, 2>() * a * rotationMatrix_.transpose();
    }
    return isFinite(pixel);
  }

  Definition definition() const override { return baseDefinition(CameraModel::CYLINDRICAL); }

  Eigen::Matrix3d rotation() const override { return rotationMatrix_; }

 private:
  Eigen::Matrix3d rotationMatrix_;
  double halfFieldOfView_;
};

}  // namespace

std::unique_ptr<const Camera> createCylindricalCamera(const Camera::Definition &definition,
                                                      int width, int height,
                                                      const Eigen::Matrix3d *rotation) {
  return std::make_unique<CylindricalCamera>(definition, width, height, rotation);
}

}  // namespace tracker
