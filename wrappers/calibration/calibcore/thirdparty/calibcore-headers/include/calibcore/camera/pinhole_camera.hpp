// The pinhole camera model: parameters fx, fy, cx, cy (pixels); a point
// (x, y, z) projects to (fx x/z + cx, fy y/z + cy) and is valid for z >= 1e-5.
//
// Every camera model of the calibration tool has this interface: a parameter
// vector of fixed length N in the model's order, projection with optional
// fixed-size Jacobians (2 x 4 in the homogeneous point, whose fourth column
// is zero, and 2 x N in the parameters), unprojection to a unit bearing with a
// validity flag, starting values from pinhole intrinsics and additive
// parameter increments with the model's clamps. Only double is instantiated.
#pragma once

#include <string>

#include <Eigen/Core>

namespace calibcore {

template <typename Scalar = double>
class PinholeCamera {
 public:
  static constexpr int N = 4;
  using VecN = Eigen::Matrix<Scalar, N, 1>;
  using VecX = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
  using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
  using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
  using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
  using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
  using Mat2N = Eigen::Matrix<Scalar, 2, N>;

  // All parameters zero.
  PinholeCamera() = default;
  explicit PinholeCamera(const VecN &param) : param_(param) {}

  static std::string getName() { return "pinhole"; }
  const VecN &getParam() const { return param_; }

  bool project(const Vec4 &p3d, Vec2 &proj) const;
  // Both Jacobian outputs are required (a programming-error check).
  bool project(const Vec4 &p3d, Vec2 &proj, Mat24 *d_proj_d_p3d, Mat2N *d_proj_d_param) const;
  // Always valid; the bearing has unit length.
  bool unproject(const Vec2 &proj, Vec3 &bearing) const;

  void initFromPinhole(Scalar fx, Scalar fy, Scalar cx, Scalar cy);
  // inc must hold N values; any other length is a tool error.
  void applyIncrement(const VecX &inc);

 private:
  VecN param_ = VecN::Zero();
};

extern template class PinholeCamera<double>;

}  // namespace calibcore
