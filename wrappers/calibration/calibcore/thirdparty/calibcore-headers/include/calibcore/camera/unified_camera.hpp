// The unified camera model: parameters fx, fy, cx, cy, alpha. With
// rho = |p| and n = alpha rho + (1 - alpha) z a point projects to
// (fx x/n + cx, fy y/n + cy); it is valid when z > -w rho, where
// w = (1 - alpha)/alpha for alpha > 0.5 and alpha/(1 - alpha) otherwise.
// alpha is clamped into [0, 1] after every increment. The interface is that of
// PinholeCamera.
#pragma once

#include <string>

#include <Eigen/Core>

namespace calibcore {

template <typename Scalar = double>
class UnifiedCamera {
 public:
  static constexpr int N = 5;
  using VecN = Eigen::Matrix<Scalar, N, 1>;
  using VecX = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
  using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
  using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
  using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
  using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
  using Mat2N = Eigen::Matrix<Scalar, 2, N>;

  UnifiedCamera() = default;
  explicit UnifiedCamera(const VecN &param) : param_(param) {}

  static std::string getName() { return "ucm"; }
  const VecN &getParam() const { return param_; }

  bool project(const Vec4 &p3d, Vec2 &proj) const;
  bool project(const Vec4 &p3d, Vec2 &proj, Mat24 *d_proj_d_p3d, Mat2N *d_proj_d_param) const;
  // Invalid beyond the image circle of the model (alpha > 0.5 only).
  bool unproject(const Vec2 &proj, Vec3 &bearing) const;

  // alpha = 0.5.
  void initFromPinhole(Scalar fx, Scalar fy, Scalar cx, Scalar cy);
  void applyIncrement(const VecX &inc);

 private:
  VecN param_ = VecN::Zero();
};

extern template class UnifiedCamera<double>;

}  // namespace calibcore
