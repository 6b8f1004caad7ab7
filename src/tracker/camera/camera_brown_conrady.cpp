// Brown-Conrady radial-tangential distortion in its rational form, with
// thin-prism and tilted-sensor terms; coefficients in the order of OpenCV's
// 8- or 14-entry distortion vector.
#include "tracker/camera/camera_base.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

constexpr size_t SHORT_COEFFICIENT_COUNT = 8;
constexpr size_t FULL_COEFFICIENT_COUNT = 14;
constexpr double NEWTON_STEP_TOLERANCE = 1e-5;
constexpr int NEWTON_MAX_STEPS = 100;

// Both directions rest on distort: projection applies it once, unprojection inverts it by Newton's
// method using the Jacobian it returns.
class BrownConradyCamera : public CameraBase {
 public:
  BrownConradyCamera(const Definition &definition, int width, int height)
      : CameraBase(definition, width, height) {
    const std::vector<double> &c = definition.distortionCoefficients;
    // An 8-entry list leaves c_[8] to c_[13] at zero, which switches thin prism and tilt off. The
    // array holds 14 values, so the count must be checked before construction, as
    // createBrownConradyCamera does.
    for (size_t i = 0; i < c.size(); ++i) c_[i] = c[i];
    maxTheta_ = halfFieldOfViewRadians(definition.fieldOfView);
    cosMaxTheta_ = std::cos(maxTheta_);
    // Squared so that rayToPixel can test the field of view without a root or an arctangent. At 90
    // degrees the half angle is 45 and the limit is 1, so the plane point (1, 1), with squared
    // radius 2, is refused.
    tan2MaxTheta_ = std::pow(std::tan(maxTheta_), 2);
    // NaN counts as set.
    hasRational_ = !(c_[5] == 0.0 && c_[6] == 0.0 && c_[7] == 0.0);
    hasThinPrism_ = !(c_[8] == 0.0 && c_[9] == 0.0 && c_[10] == 0.0 && c_[11] == 0.0);
    hasTilt_ = !(c_[12] == 0.0 && c_[13] == 0.0);
    const double ca = std::cos(c_[12]), sa = std::sin(c_[12]);
    const double cb = std::cos(c_[13]), sb = std::sin(c_[13]);
    // The first two rows end in zero, so the plane's origin maps to itself and tilt leaves the
    // principal point in place. With both angles zero this is the identity.
    tilt_ << ca, 0.0, 0.0, -sa * sb, cb, 0.0, sb, -cb * sa, cb * ca;
  }

  bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
    const Eigen::Vector2d target = pixelToPlane(pixel);
    Eigen::Vector2d p = target;
    Eigen::Matrix2d jacobian;
    // The distorted point is the starting guess. Without distortion the first step is zero and the
    // loop ends at once. A NaN step never meets the tolerance, so the loop runs to its limit and
    // the final test refuses the ray.
    for (int i = 0; i < NEWTON_MAX_STEPS; ++i) {
      const Eigen::Vector2d residual = target - distort(p, &jacobian);
      const Eigen::Vector2d step = inverse2x2(jacobian) * residual;
      p += step;
      if (step.norm() <= NEWTON_STEP_TOLERANCE) break;
    }
    ray = Eigen::Vector3d(p.x(), p.y(), 1.0).normalized();
    // The z of a unit ray is the cosine of its angle to the axis, so a larger z means a smaller
    // angle.
    return ray.z() >= cosMaxTheta_ && isFinite(ray);
  }

  bool rayToPixel(const Eigen::Vector3d &p, Eigen::Vector2d &pixel,
                  Jacobian *jacobian) const override {
    if (!(p.z() > 0.0)) return false;
    const double invZ = 1.0 / p.z();
    const Eigen::Vector2d normalized(p.x() * invZ, p.y() * invZ);
    if (normalized.squaredNorm() > tan2MaxTheta_) return false;
    Eigen::Matrix2d distortJacobian;
    const Eigen::Vector2d d = distort(normalized, jacobian ? &distortJacobian : nullptr);
    const double fx = intrinsic_(0, 0), fy = intrinsic_(1, 1);
    pixel = Eigen::Vector2d(fx * d.x() + intrinsic_(0, 2), fy * d.y() + intrinsic_(1, 2));
    if (jacobian) {
      Eigen::Matrix<double, 2, 3> n;
      // Derivative of (x/z, y/z) with respect to the point. For (1, 0, 2) the rows are (0.5, 0,
      // -0.25) and (0, 0.5, 0).
      n << invZ, 0.0, -p.x() * invZ * invZ, 0.0, invZ, -p.y() * invZ * invZ;
      distortJacobian.row(0) *= fx;
      distortJacobian.row(1) *= fy;
      *jacobian = distortJacobian * n;
    }
    return isFinite(pixel);
  }

  Definition definition() const override {
    Definition def = baseDefinition(CameraModel::BROWN_CONRADY);
    // The list comes back with 14 entries even if 8 were given; the added zeros describe the same
    // distortion and the factory accepts that length.
    def.distortionCoefficients.assign(c_, c_ + FULL_COEFFICIENT_COUNT);
    return def;
  }

 private:
  // Order matters: radial, tangential and thin-prism terms are all computed from the undistorted
  // point and summed, then tilt acts on the sum. With k1 = 0.1 alone, (0.5, 0) has r2 = 0.25 and a
  // radial factor of 1.025, giving (0.5125, 0).
  Eigen::Vector2d distort(const Eigen::Vector2d &p, Eigen::Matrix2d *jacobian) const {
    const double k1 = c_[0], k2 = c_[1], p1 = c_[2], p2 = c_[3], k3 = c_[4];
    const double k4 = c_[5], k5 = c_[6], k6 = c_[7];
    const double x = p.x(), y = p.y();
    const double r2 = x * x + y * y;
    const double num = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
    // Without rational terms the denominator is exactly 1: the divisions
    // would change nothing.
    const double den = hasRational_ ? 1.0 + r2 * (k4 + r2 * (k5 + r2 * k6)) : 1.0;
    const double radial = hasRational_ ? num / den : num;
    Eigen::Vector2d out(x * radial + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x),
                        y * radial + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y);
    Eigen::Matrix2d j;
    if (jacobian) {
      // d radial / d(r^2)
      const double dNum = k1 + r2 * (2.0 * k2 + 3.0 * k3 * r2);
      double dRadial = dNum;
      if (hasRational_) {
        const double dDen = k4 + r2 * (2.0 * k5 + 3.0 * k6 * r2);
        dRadial = (dNum * den - num * dDen) / (den * den);
      }
      // One value serves both off-diagonal entries, because the radial and tangential terms have a
      // symmetric Jacobian; the thin-prism and tilt terms below can break that symmetry.
      const double cross = 2.0 * dRadial * x * y + 2.0 * p1 * x + 2.0 * p2 * y;
      j << radial + 2.0 * dRadial * x * x + 2.0 * p1 * y + 6.0 * p2 * x, cross, cross,
          radial + 2.0 * dRadial * y * y + 6.0 * p1 * y + 2.0 * p2 * x;
    }
    if (hasThinPrism_) {
      const double s1 = c_[8], s2 = c_[9], s3 = c_[10], s4 = c_[11];
      out.x() += r2 * (s1 + s2 * r2);
      out.y() += r2 * (s3 + s4 * r2);
      if (jacobian) {
        // The factor 2 comes from d(r2)/dx = 2x; the remaining x or y is multiplied in below.
        const double gx = 2.0 * (s1 + 2.0 * s2 * r2);
        const double gy = 2.0 * (s3 + 2.0 * s4 * r2);
        j(0, 0) += gx * x;
        j(0, 1) += gx * y;
        j(1, 0) += gy * x;
        j(1, 1) += gy * y;
      }
    }
    if (hasTilt_) {
      const Eigen::Vector3d h = tilt_ * out.homogeneous();
      const double invW = 1.0 / h.z();
      if (jacobian) {
        // Quotient rule on (X / W, Y / W) over the first two columns of T.
        Eigen::Matrix2d dProjective;
        dProjective.row(0) =
            (tilt_.block<1, 2>(0, 0) - h.x() * invW * tilt_.block<1, 2>(2, 0)) * invW;
        dProjective.row(1) =
            (tilt_.block<1, 2>(1, 0) - h.y() * invW * tilt_.block<1, 2>(2, 0)) * invW;
        // Tilt is applied last, so its derivative multiplies from the left.
        j = dProjective * j;
      }
      out = Eigen::Vector2d(h.x() * invW, h.y() * invW);
    }
    // j is filled only when a Jacobian is requested, so it must not be read otherwise.
    if (jacobian) *jacobian = j;
    return out;
  }

  // k1, k2, p1, p2, k3, k4, k5, k6, s1, s2, s3, s4, tau_x, tau_y.
  double c_[FULL_COEFFICIENT_COUNT] = {};
  double maxTheta_ = 0.0;
  double cosMaxTheta_ = 0.0;
  double tan2MaxTheta_ = 0.0;
  bool hasRational_ = false;
  bool hasThinPrism_ = false;
  bool hasTilt_ = false;
  Eigen::Matrix3d tilt_;
};

}  // namespace

std::unique_ptr<const Camera> createBrownConradyCamera(const Camera::Definition &definition,
                                                       int width, int height) {
  const size_t count = definition.distortionCoefficients.size();
  // An empty list is refused as well: an undistorted camera of this model still needs 8 or 14
  // zeros.
  if (count != SHORT_COEFFICIENT_COUNT && count != FULL_COEFFICIENT_COUNT) {
    util::throwError(
        "Number of distortion coefficients (%ld) in the Brown-Conrady camera model must be 8 or "
        "%zu.",
        static_cast<long>(count), FULL_COEFFICIENT_COUNT);
  }
  return std::make_unique<BrownConradyCamera>(definition, width, height);
}

}  // namespace tracker
