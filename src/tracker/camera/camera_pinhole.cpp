// Pinhole camera with optional three-coefficient radial distortion and an
// optional rectifying rotation.
#include "tracker/camera/camera_base.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

constexpr size_t PINHOLE_COEFFICIENT_COUNT = 3;
// Rotations closer than this (Frobenius) to the identity are dropped, so that
// the common unrotated case skips the matrix products.
constexpr double ROTATION_IDENTITY_TOLERANCE = 1e-8;
constexpr double PINHOLE_NEWTON_STEP_TOLERANCE = 1e-5;
constexpr int PINHOLE_NEWTON_MAX_STEPS = 100;

// rotation_ turns directions of the ideal pinhole view into the frame that callers use. pixelToRay
// applies it last and rayToPixel undoes it first, so distortion and intrinsics work in the
// unrotated view.
class PinholeCamera : public CameraBase {
 public:
  PinholeCamera(const Definition &definition, int width, int height,
                const Eigen::Matrix3d *rotation)
      : CameraBase(definition, width, height),
        coefficients_(definition.distortionCoefficients),
        rotation_(Eigen::Matrix3d::Identity()) {
    // A null or near-identity rotation leaves the exact identity in rotation_, which is then what
    // rotation() reports.
    if (rotation &&
        ((*rotation) - Eigen::Matrix3d::Identity()).norm() > ROTATION_IDENTITY_TOLERANCE) {
      hasRotation_ = true;
      rotation_ = *rotation;
    }
    // An empty list means no distortion, not an error. The list itself is kept so that
    // definition() returns it in the form it was given.
    if (coefficients_.empty()) {
      hasDistortion_ = false;
    } else if (coefficients_.size() == PINHOLE_COEFFICIENT_COUNT) {
      hasDistortion_ = true;
      k1_ = coefficients_[0];
      k2_ = coefficients_[1];
      k3_ = coefficients_[2];
    } else {
      util::throwError(
          "Number of distortion coefficients in the pinhole camera model must be 0 or %zu.",
          PINHOLE_COEFFICIENT_COUNT);
    }
  }

  bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
    const Eigen::Vector2d p = undistort(pixelToPlane(pixel));
    ray = Eigen::Vector3d(p.x(), p.y(), 1.0).normalized();
    if (hasRotation_) ray = rotation_ * ray;
    // Only degenerate input (NaN pixels, a singular distortion) gets here
    // without a finite ray; that must not pass as a success.
    return isFinite(ray);
  }

  bool rayToPixel(const Eigen::Vector3d &point, Eigen::Vector2d &pixel,
                  Jacobian *jacobian) const override {
    // The transpose stands in for the inverse, which holds only for an orthonormal rotation. The
    // explicit Vector3d gives both branches of the conditional one type.
    const Eigen::Vector3d p = hasRotation_ ? Eigen::Vector3d(rotation_.transpose() * point) : point;
    // Rejects points behind the camera or in its centre plane before the division, and NaN depths
    // through the negated test.
    if (!(p.z() > 0.0)) return false;
    const double invZ = 1.0 / p.z();
    const Eigen::Vector2d normalized(p.x() * invZ, p.y() * invZ);
    Eigen::Matrix2d distortJacobian;
    const Eigen::Vector2d d = distort(normalized, jacobian ? &distortJacobian : nullptr);
    const double fx = intrinsic_(0, 0), fy = intrinsic_(1, 1);
    pixel = Eigen::Vector2d(fx * d.x() + intrinsic_(0, 2), fy * d.y() + intrinsic_(1, 2));
    if (jacobian) {
      Eigen::Matrix<double, 2, 3> n;
      // Derivative of (x/z, y/z). For p = (1, 2, 2) the rows are (0.5, 0, -0.25) and (0, 0.5,
      // -0.5).
      n << invZ, 0.0, -p.x() * invZ * invZ, 0.0, invZ, -p.y() * invZ * invZ;
      Eigen::Matrix2d scaledDistort;
      scaledDistort.row(0) = fx * distortJacobian.row(0);
      scaledDistort.row(1) = fy * distortJacobian.row(1);
      *jacobian = scaledDistort * n;
      // p is the transposed rotation times the point, so the derivative by the caller's point
      // takes that matrix on the right. Eigen evaluates the product into a temporary before it
      // overwrites *jacobian.
      if (hasRotation_) *jacobian = *jacobian * rotation_.transpose();
    }
    return isFinite(pixel);
  }

  Definition definition() const override {
    Definition def = baseDefinition(CameraModel::PINHOLE);
    def.distortionCoefficients = coefficients_;
    return def;
  }

  Eigen::Matrix3d rotation() const override { return rotation_; }

 private:
  Eigen::Vector2d distort(const Eigen::Vector2d &p, Eigen::Matrix2d *jacobian) const {
    if (!hasDistortion_) {
      if (jacobian) jacobian->setIdentity();
      return p;
    }
    const double r2 = p.squaredNorm();
    // Horner form of 1 + k1 r2 + k2 r2^2 + k3 r2^3. With k1 = 0.1 and the others zero, (1, 0)
    // becomes (1.1, 0).
    const double d = 1.0 + r2 * (k1_ + r2 * (k2_ + r2 * k3_));
    if (jacobian) {
      // dD/d(r^2)
      const double dd = k1_ + r2 * (2.0 * k2_ + 3.0 * k3_ * r2);
      // Distortion is purely radial, so the matrix is symmetric and one value serves both
      // off-diagonal entries.
      const double xy = 2.0 * dd * p.x() * p.y();
      *jacobian << d + 2.0 * dd * p.x() * p.x(), xy, xy, d + 2.0 * dd * p.y() * p.y();
    }
    return d * p;
  }

  // Newton's method from the distorted point; the last iterate is returned
  // when it does not converge.
  Eigen::Vector2d undistort(const Eigen::Vector2d &distorted) const {
    if (!hasDistortion_) return distorted;
    Eigen::Vector2d p = distorted;
    Eigen::Matrix2d jacobian;
    for (int i = 0; i < PINHOLE_NEWTON_MAX_STEPS; ++i) {
      const Eigen::Vector2d residual = distorted - distort(p, &jacobian);
      // For k1 = 0.1 alone and a distorted x of 1.1, the start value distorts to 1.2331 with slope
      // 1.363. The first step is about -0.0977, giving 1.0023 on the way to 1.
      const Eigen::Vector2d step = inverse2x2(jacobian) * residual;
      p += step;
      if (step.norm() <= PINHOLE_NEWTON_STEP_TOLERANCE) break;
    }
    return p;
  }

  bool hasDistortion_ = false;
  std::vector<double> coefficients_;
  double k1_ = 0.0, k2_ = 0.0, k3_ = 0.0;
  bool hasRotation_ = false;
  Eigen::Matrix3d rotation_;
};

}  // namespace

// The rotation may be null. It is copied during construction, so the pointer need not outlive the
// call.
std::unique_ptr<const Camera> createPinholeCamera(const Camera::Definition &definition, int width,
                                                  int height, const Eigen::Matrix3d *rotation) {
  return std::make_unique<PinholeCamera>(definition, width, height, rotation);
}

}  // namespace tracker
