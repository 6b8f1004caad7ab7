/*
 * Builds the camera model named by a definition and supplies what the models share: the intrinsic
 * matrix, the rounded image-bounds test and the parts of the definition read back from that
 * matrix. The factory settles which concrete class is built, from the model code and, for
 * Kannala-Brandt, the coefficient count. Normalised coordinates are derived here from whatever ray
 * the chosen model returns.
 */
#include "tracker/camera/camera.hpp"

#include "tracker/camera/camera_base.hpp"
#include "util/logging.hpp"

namespace tracker {

Camera::~Camera() = default;

bool Camera::pixelToNormalized(const Eigen::Vector2d &pixel, Eigen::Vector2d &normalized) const {
  Eigen::Vector3d ray;
  // Written as a negated comparison so that a NaN z is refused too; on failure the output keeps
  // its old value.
  if (!pixelToRay(pixel, ray) || !(ray.z() > 0.0)) return false;
  normalized = ray.head<2>() / ray.z();
  return true;
}

std::unique_ptr<const Camera> Camera::create(const Definition &definition, int width, int height,
                                             const Eigen::Matrix3d *rotation) {
  Definition def = definition;
  if (def.model == CameraModel::PINHOLE) {
    // Calibrations often list zero coefficients for an undistorted pinhole.
    // NaN compares unequal and keeps the list.
    bool allZero = true;
    // A list {0, 0, 0, 0} is emptied, while {0, 0, 0, 1e-9} is passed on whole.
    for (double c : def.distortionCoefficients) allZero = allZero && c == 0.0;
    if (allZero) def.distortionCoefficients.clear();
  }
  switch (def.model) {
    case CameraModel::PINHOLE:
      return createPinholeCamera(def, width, height, rotation);
    case CameraModel::KANNALA_BRANDT:
      QUORVEX_ASSERT(rotation == nullptr);
      // Only the count separates the two forms: 18 selects the full model, and any other count
      // goes to the fisheye constructor, which throws unless it is 0 or 4.
      if (def.distortionCoefficients.size() == 18) {
        return createFullKannalaBrandtCamera(def, width, height);
      }
      return createFisheyeCamera(def, width, height);
    case CameraModel::BROWN_CONRADY:
      QUORVEX_ASSERT(rotation == nullptr);
      return createBrownConradyCamera(def, width, height);
    case CameraModel::CYLINDRICAL:
      return createCylindricalCamera(def, width, height, rotation);
    case CameraModel::OMNIDIR:
      QUORVEX_ASSERT(rotation == nullptr);
      return createOmnidirCamera(def, width, height);
  }
  util::throwError("unrecognized camera model %d", static_cast<int>(def.model));
}

CameraBase::CameraBase(const Definition &definition, int width, int height)
    : width_(width), height_(height) {
  intrinsic_ << definition.focalLengthX, 0.0, definition.principalPointX, 0.0,
      definition.focalLengthY, definition.principalPointY, 0.0, 0.0, 1.0;
}

bool CameraBase::isInsideImage(const Eigen::Vector2d &pixel) const {
  // Compared as doubles: huge or NaN coordinates must not be cast to int.
  const double x = std::round(pixel.x());
  const double y = std::round(pixel.y());
  // For a width of 640, x = 639.4 rounds to 639 and is inside, 639.5 rounds to 640 and is outside;
  // NaN fails every comparison.
  return x >= 0.0 && x < width_ && y >= 0.0 && y < height_;
}

bool CameraBase::isValidPixel(const Eigen::Vector2d &pixel) const { return isInsideImage(pixel); }

double CameraBase::meanFocalLength() const { return (intrinsic_(0, 0) + intrinsic_(1, 1)) * 0.5; }

void CameraBase::imageSize(int &width, int &height) const {
  width = width_;
  height = height_;
}

Eigen::Matrix3d CameraBase::rotation() const { return Eigen::Matrix3d::Identity(); }

Camera::Definition CameraBase::baseDefinition(CameraModel model) const {
  Definition def;
  def.focalLengthX = intrinsic_(0, 0);
  def.focalLengthY = intrinsic_(1, 1);
  def.principalPointX = intrinsic_(0, 2);
  def.principalPointY = intrinsic_(1, 2);
  def.model = model;
  return def;
}

}  // namespace tracker
