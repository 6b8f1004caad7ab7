// The generic Kannala-Brandt camera model with asymmetric distortion, 22
// parameters: fx, fy, cx, cy, the radial coefficients k1..k4 (of theta^3 ..
// theta^9), then l1..l3, m1..m3, i1..i4, j1..j4. The radial distance is
// theta (1 + k1 theta^2 + .. + k4 theta^8) + asymmetricTerm(l, i) and the
// tangential distance asymmetricTerm(m, j), both rotated by the azimuth.
// Points behind or on the image plane (z <= 0) cannot be projected: project
// then returns false and writes nothing. Projection Jacobians come from
// forward-mode automatic differentiation. The interface is that of
// PinholeCamera.
#pragma once

#include <string>

#include <Eigen/Core>

namespace calibcore {

template <typename Scalar = double>
class KannalaBrandtCamera18 {
 public:
  static constexpr int N = 22;
  using VecN = Eigen::Matrix<Scalar, N, 1>;
  using VecX = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
  using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
  using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
  using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
  using Mat22 = Eigen::Matrix<Scalar, 2, 2>;
  using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
  using Mat2N = Eigen::Matrix<Scalar, 2, N>;

  KannalaBrandtCamera18() = default;
  explicit KannalaBrandtCamera18(const VecN &param) : param_(param) {}

  static std::string getName() { return "kb18"; }
  const VecN &getParam() const { return param_; }

  bool project(const Vec4 &p3d, Vec2 &proj) const;
  bool project(const Vec4 &p3d, Vec2 &proj, Mat24 *d_proj_d_p3d, Mat2N *d_proj_d_param) const;
  // Newton iteration on distort; fails when it leaves the unit disc, passes
  // 90 degrees of incidence or meets a singular Jacobian.
  bool unproject(const Vec2 &proj, Vec3 &bearing) const;

  // The distorted normalised point of the unit-sphere point whose first two
  // coordinates are xy, with its 2 x 2 Jacobian; false outside the front
  // hemisphere.
  bool distort(const Vec2 &xy, Vec2 &distorted, Mat22 &d_distorted_d_xy) const;

  // (a1 theta + a2 theta^3 + a3 theta^5) (b1 cos_phi + b2 sin_phi
  //   + b3 (1 - 2 sin_phi^2) + b4 2 cos_phi sin_phi)
  // and, when derivatives is given, its derivatives with respect to theta,
  // cos_phi and sin_phi in this order.
  static Scalar asymmetricTerm(Scalar a1, Scalar a2, Scalar a3, Scalar b1, Scalar b2, Scalar b3,
                               Scalar b4, Scalar theta, Scalar cos_phi, Scalar sin_phi,
                               Vec3 *derivatives = nullptr);

  // Every further parameter 0.01.
  void initFromPinhole(Scalar fx, Scalar fy, Scalar cx, Scalar cy);
  void applyIncrement(const VecX &inc);

 private:
  VecN param_ = VecN::Zero();
};

extern template class KannalaBrandtCamera18<double>;

}  // namespace calibcore
