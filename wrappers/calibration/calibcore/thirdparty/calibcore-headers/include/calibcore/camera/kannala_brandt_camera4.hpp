// The Kannala-Brandt (equidistant fisheye) camera model with four radial
// coefficients: parameters fx, fy, cx, cy, k1, k2, k3, k4. A point at angle
// theta from the optical axis lands at the normalised radius
// d(theta) = theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8);
// points within 1e-5 of the axis use the pinhole formula. Every point off the
// axis is valid, also behind the camera. The interface is that of
// PinholeCamera.
#pragma once

#include <string>

#include <Eigen/Core>

namespace calibcore {

template <typename Scalar = double>
class KannalaBrandtCamera4 {
 public:
  static constexpr int N = 8;
  using VecN = Eigen::Matrix<Scalar, N, 1>;
  using VecX = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
  using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
  using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
  using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
  using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
  using Mat2N = Eigen::Matrix<Scalar, 2, N>;

  KannalaBrandtCamera4() = default;
  explicit KannalaBrandtCamera4(const VecN &param) : param_(param) {}

  static std::string getName() { return "kb4"; }
  const VecN &getParam() const { return param_; }

  bool project(const Vec4 &p3d, Vec2 &proj) const;
  bool project(const Vec4 &p3d, Vec2 &proj, Mat24 *d_proj_d_p3d, Mat2N *d_proj_d_param) const;
  // Always valid. Within 1e-5 (normalised) of the principal point the
  // bearing is (mx, my, 1), not normalised.
  bool unproject(const Vec2 &proj, Vec3 &bearing) const;
  // The angle whose distorted radius is r: three Newton steps from theta = r.
  Scalar thetaFromRadius(Scalar r) const;

  // All four coefficients 0.
  void initFromPinhole(Scalar fx, Scalar fy, Scalar cx, Scalar cy);
  void applyIncrement(const VecX &inc);

 private:
  VecN param_ = VecN::Zero();
};

extern template class KannalaBrandtCamera4<double>;

}  // namespace calibcore
