// The double sphere camera model: parameters fx, fy, cx, cy, xi, alpha. With
// d1 = |p|, k = xi d1 + z, d2 = sqrt(x^2 + y^2 + k^2) and
// n = alpha d2 + (1 - alpha) k a point projects to (fx x/n + cx, fy y/n + cy);
// it is valid when z > -w2 d1 (w2 from alpha and xi). After every increment xi
// is clamped into [-1, 1] and alpha into [0, 1]. The interface is that of
// PinholeCamera.
#pragma once

#include <string>

#include <Eigen/Core>

namespace calibcore {

template <typename Scalar = double>
class DoubleSphereCamera {
 public:
  static constexpr int N = 6;
  using VecN = Eigen::Matrix<Scalar, N, 1>;
  using VecX = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
  using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
  using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
  using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
  using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
  using Mat2N = Eigen::Matrix<Scalar, 2, N>;

  DoubleSphereCamera() = default;
  explicit DoubleSphereCamera(const VecN &param) : param_(param) {}

  static std::string getName() { return "ds"; }
  const VecN &getParam() const { return param_; }

  bool project(const Vec4 &p3d, Vec2 &proj) const;
  bool project(const Vec4 &p3d, Vec2 &proj, Mat24 *d_proj_d_p3d, Mat2N *d_proj_d_param) const;
  bool unproject(const Vec2 &proj, Vec3 &bearing) const;

  // xi = 0, alpha = 0.5.
  void initFromPinhole(Scalar fx, Scalar fy, Scalar cx, Scalar cy);
  void applyIncrement(const VecX &inc);

 private:
  VecN param_ = VecN::Zero();
};

extern template class DoubleSphereCamera<double>;

}  // namespace calibcore
