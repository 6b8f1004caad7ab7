// The extended unified camera model: parameters fx, fy, cx, cy, alpha, beta.
// With rho = sqrt(beta (x^2 + y^2) + z^2) and n = alpha rho + (1 - alpha) z a
// point projects to (fx x/n + cx, fy y/n + cy); it is valid when z > -w rho
// with w as for the unified model. After every increment alpha is clamped
// into [0, 1] and beta raised to at least 1e-5. The interface is that of
// PinholeCamera.
#pragma once

#include <string>

#include <Eigen/Core>

namespace calibcore {

template <typename Scalar = double>
class ExtendedUnifiedCamera {
 public:
  static constexpr int N = 6;
  using VecN = Eigen::Matrix<Scalar, N, 1>;
  using VecX = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
  using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
  using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
  using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
  using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
  using Mat2N = Eigen::Matrix<Scalar, 2, N>;

  ExtendedUnifiedCamera() = default;
  explicit ExtendedUnifiedCamera(const VecN &param) : param_(param) {}

  static std::string getName() { return "eucm"; }
  const VecN &getParam() const { return param_; }

  bool project(const Vec4 &p3d, Vec2 &proj) const;
  bool project(const Vec4 &p3d, Vec2 &proj, Mat24 *d_proj_d_p3d, Mat2N *d_proj_d_param) const;
  bool unproject(const Vec2 &proj, Vec3 &bearing) const;

  // alpha = 0.5, beta = 1.
  void initFromPinhole(Scalar fx, Scalar fy, Scalar cx, Scalar cy);
  void applyIncrement(const VecX &inc);

 private:
  VecN param_ = VecN::Zero();
};

extern template class ExtendedUnifiedCamera<double>;

}  // namespace calibcore
