// Unified omnidirectional model: projection onto the unit sphere, a shift of
// the centre by xi along the optical axis, a perspective projection, then
// radial-tangential distortion and an intrinsic matrix with skew.
#include "tracker/camera/camera_base.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

constexpr size_t OMNIDIR_COEFFICIENT_COUNT = 6;
constexpr double OMNIDIR_NEWTON_STEP_TOLERANCE = 1e-5;
constexpr int OMNIDIR_NEWTON_MAX_STEPS = 100;
constexpr double MIN_POINT_NORM = 1e-5;

// rayToPixel runs the model forwards, with distortPoint as its distortion step. pixelToRay goes
// back through undistortPoint, which iterates on distortPoint, and then lifts the plane point to
// the sphere in closed form.
class OmnidirCamera : public CameraBase {
 public:
  // Coefficients: k1, k2, skew, xi, p1, p2.
  OmnidirCamera(const Definition &definition, int width, int height)
      : CameraBase(definition, width, height) {
    halfFieldOfView_ = halfFieldOfViewRadians(definition.fieldOfView);
    cosHalfFieldOfView_ = std::cos(halfFieldOfView_);
    const std::vector<double> &c = definition.distortionCoefficients;
    if (c.size() != OMNIDIR_COEFFICIENT_COUNT) {
      util::throwError("Number of distortion coefficients in the omnidir camera model must be 6.");
    }
    k1_ = c[0];
    k2_ = c[1];
    // Skew has no field of its own: rayToPixel applies it with the rest of the matrix and
    // definition() reads it back from there.
    intrinsic_(0, 1) = c[2];
    xi_ = c[3];
    p1_ = c[4];
    p2_ = c[5];
    if (xi_ < 0.0) {
      util::throwError(
          "The xi coeffient of omnidir camera model must be greater than or equal to 0.");
    }
  }

  bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
    const Eigen::Vector2d p = undistortPoint(pixelToPlane(pixel));
    const double r2 = p.squaredNorm();
    // The plane point is p = s.xy / (s.z + xi). Requiring |s| = 1 gives a quadratic in z with q as
    // its reduced discriminant. For xi = 1 and p = (1, 0), q = 1, z = 0 and the ray is (1, 0, 0),
    // at right angles to the axis.
    const double q = 1.0 + (1.0 - xi_ * xi_) * r2;
    // Happens only for xi > 1: with xi = 2 and r2 = 1, q is -2 and no point of the sphere maps
    // there.
    if (q < 0.0) return false;
    const double z = (std::sqrt(q) - xi_ * r2) / (r2 + 1.0);
    // On a unit vector z is the cosine of the angle to the axis, so a smaller z means a wider
    // angle.
    if (z < cosHalfFieldOfView_) return false;
    // Already on the unit sphere.
    ray = Eigen::Vector3d((xi_ + z) * p.x(), (xi_ + z) * p.y(), z);
    return isFinite(ray);
  }

  bool rayToPixel(const Eigen::Vector3d &point, Eigen::Vector2d &pixel,
                  Jacobian *jacobian) const override {
    const double n2 = point.squaredNorm();
    // Written as a negation so that a NaN point fails too.
    if (!(n2 > MIN_POINT_NORM * MIN_POINT_NORM)) return false;
    const double n = std::sqrt(n2);
    const Eigen::Vector3d s = point / n;
    if (s.z() < cosHalfFieldOfView_) return false;
    const double d = 1.0 / (s.z() + xi_);
    Eigen::Vector2d xy(d * s.x(), d * s.y());
    Eigen::Matrix2d distortJacobian;
    distortPoint(xy, jacobian ? &distortJacobian : nullptr);
    pixel = (intrinsic_ * xy.homogeneous()).head<2>();
    if (jacobian) {
      Eigen::Matrix<double, 2, 3> m;
      m << d, 0.0, -s.x() * d * d, 0.0, d, -s.y() * d * d;
      // Last factor of the chain rule. It removes the component along the ray, since moving a
      // point along its ray leaves the pixel unchanged: for s = (0, 0, 1) and n = 2 it is
      // diag(0.5, 0.5, 0).
      const Eigen::Matrix3d normalization = (Eigen::Matrix3d::Identity() - s * s.transpose()) / n;
      *jacobian = intrinsic_.topLeftCorner<2, 2>() * distortJacobian * m * normalization;
    }
    return isFinite(pixel);
  }

  Definition definition() const override {
    Definition def = baseDefinition(CameraModel::OMNIDIR);
    def.distortionCoefficients = {k1_, k2_, intrinsic_(0, 1), xi_, p1_, p2_};
    return def;
  }

 private:
  void distortPoint(Eigen::Vector2d &p, Eigen::Matrix2d *jacobian) const {
    const double x = p.x(), y = p.y();
    const double r2 = x * x + y * y;
    const double d = 1.0 + r2 * (k1_ + k2_ * r2);
    const double g = k1_ + 2.0 * k2_ * r2;
    if (jacobian) {
      const double dx = 2.0 * x * g, dy = 2.0 * y * g;
      *jacobian << d + x * dx + 2.0 * p1_ * y + 6.0 * p2_ * x,
          x * dy + 2.0 * p1_ * x + 2.0 * p2_ * y, y * dx + 2.0 * p1_ * x + 2.0 * p2_ * y,
          d + y * dy + 2.0 * p2_ * x + 6.0 * p1_ * y;
    }
    p = Eigen::Vector2d(d * x + 2.0 * p1_ * x * y + p2_ * (r2 + 2.0 * x * x),
                        d * y + p1_ * (r2 + 2.0 * y * y) + 2.0 * p2_ * x * y);
  }

  // Newton's method; the last iterate is returned when it does not converge.
  Eigen::Vector2d undistortPoint(const Eigen::Vector2d &distorted) const {
    Eigen::Vector2d p = distorted;
    Eigen::Matrix2d jacobian;
    for (int i = 0; i < OMNIDIR_NEWTON_MAX_STEPS; ++i) {
      // distortPoint replaces its argument, so it works on a copy while p stays the current
      // estimate.
      Eigen::Vector2d current = p;
      distortPoint(current, &jacobian);
      const Eigen::Vector2d step = inverse2x2(jacobian) * (distorted - current);
      p += step;
      // A NaN step fails this comparison, so the loop runs to its limit and the caller's
      // finiteness test has to reject the result.
      if (step.norm() <= OMNIDIR_NEWTON_STEP_TOLERANCE) break;
    }
    return p;
  }

  double k1_ = 0.0, k2_ = 0.0;
  double xi_ = 0.0;
  double p1_ = 0.0, p2_ = 0.0;
  double halfFieldOfView_ = 0.0;
  double cosHalfFieldOfView_ = 0.0;
};

}  // namespace

std::unique_ptr<const Camera> createOmnidirCamera(const Camera::Definition &definition, int width,
                                                  int height) {
  return std::make_unique<OmnidirCamera>(definition, width, height);
}

}  // namespace tracker
