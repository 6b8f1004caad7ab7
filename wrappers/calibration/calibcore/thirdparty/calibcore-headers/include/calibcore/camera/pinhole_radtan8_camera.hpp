// The pinhole camera with rational radial and tangential distortion (the
// 8-coefficient Brown-Conrady model): parameters fx, fy, cx, cy, k1, k2, p1,
// p2, k3, k4, k5, k6. Beyond those the camera keeps rpmax, the largest
// undistorted normalised radius at which a projection counts as valid (0: no
// bound). rpmax is never a parameter: it is derived from them by computeRpmax
// when a camera is built from a parameter vector and after every increment.
// The interface is that of PinholeCamera.
#pragma once

#include <string>

#include <Eigen/Core>

namespace calibcore {

template <typename Scalar = double>
class PinholeRadtan8Camera {
 public:
  static constexpr int N = 12;
  using VecN = Eigen::Matrix<Scalar, N, 1>;
  using VecX = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
  using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
  using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
  using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
  using Mat22 = Eigen::Matrix<Scalar, 2, 2>;
  using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
  using Mat2N = Eigen::Matrix<Scalar, 2, N>;

  // All parameters and rpmax zero.
  PinholeRadtan8Camera() = default;
  // rpmax = -1 asks for computeRpmax of the parameters; any other value is
  // stored as given.
  explicit PinholeRadtan8Camera(const VecN &param, Scalar rpmax = Scalar(-1));

  static std::string getName() { return "pinhole-radtan8"; }
  const VecN &getParam() const { return param_; }
  Scalar getRpmax() const { return rpmax_; }

  bool project(const Vec4 &p3d, Vec2 &proj) const;
  bool project(const Vec4 &p3d, Vec2 &proj, Mat24 *d_proj_d_p3d, Mat2N *d_proj_d_param) const;
  // Up to five Gauss-Newton steps on distort; valid within rpmax.
  bool unproject(const Vec2 &proj, Vec3 &bearing) const;

  // The distorted normalised point of an undistorted one and its 2 x 2
  // Jacobian, which is required.
  void distort(const Vec2 &undistorted, Vec2 &distorted, Mat22 *d_distorted_d_undistorted) const;

  // The validity radius of the current parameters (0: no bound), found by
  // ascending the distorted radius until it stops growing; the stored rpmax
  // is neither used nor changed.
  Scalar computeRpmax() const;

  // All eight coefficients 0 and rpmax 0 (not recomputed).
  void initFromPinhole(Scalar fx, Scalar fy, Scalar cx, Scalar cy);
  // Adds inc, then recomputes rpmax.
  void applyIncrement(const VecX &inc);

 private:
  bool unproject(const Vec2 &proj, Vec3 &bearing, Scalar rpmax) const;

  VecN param_ = VecN::Zero();
  Scalar rpmax_ = Scalar(0);
};

extern template class PinholeRadtan8Camera<double>;

}  // namespace calibcore
