// Kannala-Brandt generic camera models: the radially symmetric fisheye form
// (0 or 4 coefficients) and the full form with 18 coefficients.
#include "tracker/camera/camera_base.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

constexpr int INVERSE_TABLE_SIZE = 50;
constexpr int FISHEYE_NEWTON_MAX_STEPS = 20;
constexpr double FULL_NEWTON_MIN_DETERMINANT = 1e-5;
constexpr double FULL_NEWTON_RESIDUAL_TOLERANCE = 1e-5;
constexpr int FULL_NEWTON_MAX_STEPS = 100;
// The model covers rays in front of the camera only (theta below pi / 2).
constexpr double FULL_NEWTON_MAX_START_ANGLE = 1.5;
// Below this in-plane radius the full model is the identity: the azimuth is
// undefined on the axis.
constexpr double FULL_AXIS_RADIUS = 1e-6;

// Radially symmetric model r(theta) = theta (1 + k1 theta^2 + ... + k4 theta^8),
// inverted by Newton's method started from a per-camera lookup table.
class FisheyeCamera : public CameraBase {
 public:
  FisheyeCamera(const Definition &definition, int width, int height)
      : CameraBase(definition, width, height) {
    const std::vector<double> &c = definition.distortionCoefficients;
    hasDistortion_ = c.size() >= 2;
    for (size_t i = 0; i < c.size() && i < 4; ++i) k_[i] = c[i];
    maxTheta_ = halfFieldOfViewRadians(definition.fieldOfView);
    // A hundredth of a pixel.
    newtonTolerance_ = 0.01 / meanFocalLength();
    if (!hasDistortion_) {
      maxRadius_ = maxTheta_;
      return;
    }
    maxRadius_ = radius(maxTheta_);
    const double binWidth = maxRadius_ / INVERSE_TABLE_SIZE;
    inverseTable_.reserve(INVERSE_TABLE_SIZE);
    double start = 0.0;
    for (int m = 0; m < INVERSE_TABLE_SIZE; ++m) {
      const double theta = solveTheta((m + 0.5) * binWidth, start);
      inverseTable_.push_back(theta);
      start = theta + binWidth;
    }
  }

  bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
    const Eigen::Vector2d xd = pixelToPlane(pixel);
    const double rho = xd.norm();
    const Eigen::Vector2d direction =
        rho > 0.0 ? Eigen::Vector2d(xd / rho) : Eigen::Vector2d::Zero();
    double theta = rho;
    bool ok = true;
    if (rho > maxRadius_) {
      theta = maxTheta_;
      ok = false;
    } else if (hasDistortion_) {
      const double ratio = rho / maxRadius_ * INVERSE_TABLE_SIZE;
      // NaN and negative ratios take the first bin; the clamp keeps the cast defined.
      const int index =
          ratio > 0.0
              ? static_cast<int>(std::min(std::floor(ratio), double(INVERSE_TABLE_SIZE - 1)))
              : 0;
      const double solved = solveTheta(rho, inverseTable_[index]);
      if (solved >= 0.0) {
        theta = solved;
      } else {
        util::logWarn("undistort() did not converge.");
      }
    }
    const double s = std::sin(theta);
    ray = Eigen::Vector3d(s * direction.x(), s * direction.y(), std::cos(theta));
    return ok && isFinite(ray);
  }

  bool isValidPixel(const Eigen::Vector2d &pixel) const override {
    Eigen::Vector3d ray;
    return isInsideImage(pixel) && pixelToRay(pixel, ray);
  }

  bool rayToPixel(const Eigen::Vector3d &p, Eigen::Vector2d &pixel,
                  Jacobian *jacobian) const override {
    if (!(p.z() > 0.0)) return false;
    const double planeRadius = p.head<2>().norm();
    // atan2 keeps full precision near the axis, where acos(z / |p|) does not.
    const double theta = std::atan2(planeRadius, p.z());
    if (theta > maxTheta_) return false;
    const Eigen::Vector2d direction =
        planeRadius > 0.0 ? Eigen::Vector2d(p.head<2>() / planeRadius) : Eigen::Vector2d::Zero();
    const double r = radius(theta);
    const double fx = intrinsic_(0, 0), fy = intrinsic_(1, 1);
    pixel = Eigen::Vector2d(fx * r * direction.x() + intrinsic_(0, 2),
                            fy * r * direction.y() + intrinsic_(1, 2));
    if (jacobian) {
      // m = r(theta) * direction, with
      //   d theta / d p = (direction * z, -planeRadius) / |p|^2,
      //   d direction / d(x, y) = (I - direction direction^T) / planeRadius.
      // On the axis the limit of r(theta) / planeRadius is r'(0) / z = 1 / z.
      const double n2 = p.squaredNorm();
      const double scale = planeRadius > 0.0 ? r / planeRadius : 1.0 / p.z();
      const double dr = radiusDerivative(theta);
      Eigen::Matrix<double, 1, 3> dTheta;
      dTheta << direction.x() * p.z() / n2, direction.y() * p.z() / n2, -planeRadius / n2;
      Eigen::Matrix<double, 2, 3> dm = dr * direction * dTheta;
      dm.leftCols<2>() += scale * (Eigen::Matrix2d::Identity() - direction * direction.transpose());
      jacobian->row(0) = fx * dm.row(0);
      jacobian->row(1) = fy * dm.row(1);
    }
    return isFinite(pixel);
  }

  Definition definition() const override {
    Definition def = baseDefinition(CameraModel::KANNALA_BRANDT);
    def.distortionCoefficients.assign(k_, k_ + 4);
    return def;
  }

 private:
  double radius(double theta) const {
    if (!hasDistortion_) return theta;
    const double t2 = theta * theta;
    return theta * (1.0 + t2 * (k_[0] + t2 * (k_[1] + t2 * (k_[2] + t2 * k_[3]))));
  }

  double radiusDerivative(double theta) const {
    if (!hasDistortion_) return 1.0;
    const double t2 = theta * theta;
    return 1.0 + t2 * (3.0 * k_[0] + t2 * (5.0 * k_[1] + t2 * (7.0 * k_[2] + t2 * 9.0 * k_[3])));
  }

  // Solves r(theta) = target by Newton's method; -1 when it does not converge.
  double solveTheta(double target, double theta) const {
    for (int i = 0; i < FISHEYE_NEWTON_MAX_STEPS; ++i) {
      const double step = (radius(theta) - target) / radiusDerivative(theta);
      theta -= step;
      if (std::abs(step) < newtonTolerance_) return std::max(theta, 0.0);
    }
    return -1.0;
  }

  bool hasDistortion_ = false;
  double k_[4] = {0.0, 0.0, 0.0, 0.0};
  std::vector<double> inverseTable_;
  double maxTheta_ = 0.0;
  double maxRadius_ = 0.0;
  double newtonTolerance_ = 0.0;
};

// Full model with radial, radial-asymmetric and tangential terms; the whole
// 2-D map is inverted by Newton's method.
class FullKannalaBrandtCamera : public CameraBase {
 public:
  FullKannalaBrandtCamera(const Definition &definition, int width, int height)
      : CameraBase(definition, width, height) {
    for (int i = 0; i < 18; ++i) c_[i] = definition.distortionCoefficients[i];
    maxTheta_ = halfFieldOfViewRadians(definition.fieldOfView);
  }

  bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
    Eigen::Vector2d p;
    if (!solve(pixel, p)) return false;
    ray = Eigen::Vector3d(p.x(), p.y(), std::sqrt(1.0 - p.squaredNorm()));
    return isFinite(ray);
  }

  bool isValidPixel(const Eigen::Vector2d &pixel) const override {
    Eigen::Vector2d p;
    return isInsideImage(pixel) && solve(pixel, p);
  }

  bool rayToPixel(const Eigen::Vector3d &p, Eigen::Vector2d &pixel,
                  Jacobian *jacobian) const override {
    const double n2 = p.squaredNorm();
    if (!(p.z() > 0.0) || !(n2 > 0.0)) return false;
    const double n = std::sqrt(n2);
    const Eigen::Vector3d u = p / n;
    Eigen::Vector2d d;
    Eigen::Matrix2d coreJacobian;
    if (!project(u.head<2>(), d, jacobian ? &coreJacobian : nullptr)) return false;
    const double fx = intrinsic_(0, 0), fy = intrinsic_(1, 1);
    pixel = Eigen::Vector2d(fx * d.x() + intrinsic_(0, 2), fy * d.y() + intrinsic_(1, 2));
    if (jacobian) {
      const Eigen::Matrix<double, 2, 3> normalization =
          (Eigen::Matrix3d::Identity() - u * u.transpose()).topRows<2>() / n;
      coreJacobian.row(0) *= fx;
      coreJacobian.row(1) *= fy;
      *jacobian = coreJacobian * normalization;
    }
    return isFinite(pixel);
  }

  Definition definition() const override {
    Definition def = baseDefinition(CameraModel::KANNALA_BRANDT);
    def.distortionCoefficients.assign(c_, c_ + 18);
    return def;
  }

 private:
  // Distorted normalised point of the unit vector whose first two components
  // are (x, y), with its Jacobian with respect to (x, y).
  bool project(const Eigen::Vector2d &xy, Eigen::Vector2d &out, Eigen::Matrix2d *jacobian) const {
    const double x = xy.x(), y = xy.y();
    const double s2 = x * x + y * y;
    if (!(s2 <= 1.0)) return false;
    const double cosTheta = std::sqrt(1.0 - s2);
    const double rho = std::sqrt(s2);
    // Equal to acos(cosTheta), without its loss of precision near the axis.
    const double theta = std::atan2(rho, cosTheta);
    if (theta > maxTheta_ || cosTheta <= 0.0) return false;
    if (rho < FULL_AXIS_RADIUS) {
      out = xy;
      if (jacobian) jacobian->setIdentity();
      return true;
    }
    const double c = x / rho, s = y / rho;
    const double t2 = theta * theta;
    const double r = theta * (1.0 + t2 * (c_[0] + t2 * (c_[1] + t2 * (c_[2] + t2 * c_[3]))));
    const double a = theta * (c_[4] + t2 * (c_[5] + t2 * c_[6]));
    const double t = theta * (c_[7] + t2 * (c_[8] + t2 * c_[9]));
    const double cos2 = 1.0 - 2.0 * s * s;
    const double sin2 = 2.0 * s * c;
    const double harmA = c_[10] * c + c_[11] * s + c_[12] * cos2 + c_[13] * sin2;
    const double harmT = c_[14] * c + c_[15] * s + c_[16] * cos2 + c_[17] * sin2;
    const double radial = r + a * harmA;
    const double tangential = t * harmT;
    out = Eigen::Vector2d(c * radial - s * tangential, s * radial + c * tangential);
    if (jacobian) {
      const double dr =
          1.0 + t2 * (3.0 * c_[0] + t2 * (5.0 * c_[1] + t2 * (7.0 * c_[2] + t2 * 9.0 * c_[3])));
      const double da = c_[4] + t2 * (3.0 * c_[5] + t2 * 5.0 * c_[6]);
      const double dt = c_[7] + t2 * (3.0 * c_[8] + t2 * 5.0 * c_[9]);
      // Harmonics as functions of (cos phi, sin phi).
      const double dAdc = c_[10] + 2.0 * c_[13] * s;
      const double dAds = c_[11] - 4.0 * c_[12] * s + 2.0 * c_[13] * c;
      const double dTdc = c_[14] + 2.0 * c_[17] * s;
      const double dTds = c_[15] - 4.0 * c_[16] * s + 2.0 * c_[17] * c;
      // Derivatives of theta, cos phi and sin phi with respect to x and y.
      const Eigen::Vector2d dTheta(x / (cosTheta * rho), y / (cosTheta * rho));
      const Eigen::Vector2d dc(s * s / rho, -c * s / rho);
      const Eigen::Vector2d ds(-c * s / rho, c * c / rho);
      const Eigen::Vector2d dRadial = (dr + da * harmA) * dTheta + a * (dAdc * dc + dAds * ds);
      const Eigen::Vector2d dTangential = dt * harmT * dTheta + t * (dTdc * dc + dTds * ds);
      const Eigen::Vector2d dx = dc * radial + c * dRadial - ds * tangential - s * dTangential;
      const Eigen::Vector2d dy = ds * radial + s * dRadial + dc * tangential + c * dTangential;
      jacobian->row(0) = dx.transpose();
      jacobian->row(1) = dy.transpose();
    }
    return true;
  }

  // Newton's method on the whole map; p receives the first two components of
  // the unit ray.
  bool solve(const Eigen::Vector2d &pixel, Eigen::Vector2d &p) const {
    const Eigen::Vector2d target = pixelToPlane(pixel);
    p = target;
    Eigen::Vector2d projected;
    Eigen::Matrix2d jacobian;
    bool ok = project(p, projected, &jacobian);
    if (!ok) {
      // Read as (x, y) of a unit ray, the distorted point lies outside the
      // field of view: always so beyond about one radian, where its length
      // exceeds 1. Start from the equidistant guess theta = |target| instead.
      const double rho = target.norm();
      const double theta = std::min({rho, maxTheta_, FULL_NEWTON_MAX_START_ANGLE});
      p = target * (std::sin(theta) / rho);
      ok = project(p, projected, &jacobian);
    }
    for (int steps = 1;; ++steps) {
      if (!ok) return false;
      if (!(std::abs(jacobian.determinant()) >= FULL_NEWTON_MIN_DETERMINANT)) return false;
      const Eigen::Vector2d residual = target - projected;
      p += inverse2x2(jacobian) * residual;
      if (residual.squaredNorm() <=
              FULL_NEWTON_RESIDUAL_TOLERANCE * FULL_NEWTON_RESIDUAL_TOLERANCE ||
          steps == FULL_NEWTON_MAX_STEPS) {
        break;
      }
      ok = project(p, projected, &jacobian);
    }
    return p.squaredNorm() <= 1.0;
  }

  double c_[18];
  double maxTheta_ = 0.0;
};

}  // namespace

std::unique_ptr<const Camera> createFisheyeCamera(const Camera::Definition &definition, int width,
                                                  int height) {
  const size_t count = definition.distortionCoefficients.size();
  if (count != 0 && count != 4) {
    util::throwError(
        "Number of distortion coefficients in the Kannala-Brandt camera model must be 0, 4, or "
        "18");
  }
  return std::make_unique<FisheyeCamera>(definition, width, height);
}

std::unique_ptr<const Camera> createFullKannalaBrandtCamera(const Camera::Definition &definition,
                                                            int width, int height) {
  QUORVEX_ASSERT(definition.distortionCoefficients.size() == 18);
  return std::make_unique<FullKannalaBrandtCamera>(definition, width, height);
}

}  // namespace tracker
