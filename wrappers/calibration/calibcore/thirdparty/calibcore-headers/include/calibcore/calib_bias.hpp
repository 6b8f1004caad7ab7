// Bias and scale calibration of the IMU's two sensors, as optimised by the
// camera-IMU phase: blocks of 9 (accelerometer) and 12 (gyroscope) unknowns
// p0.. that increments change by plain addition. A zero record is the
// identity calibration.
//
// Accelerometer: b = (p0, p1, p2) and a lower-triangular scale correction S
// filled column by column from p3..p8. Gyroscope: b = (p0, p1, p2) and a full
// scale correction M filled column by column from p3..p11. A raw measurement
// m is calibrated as (I + S) m - b, respectively (I + M) m - b.
#pragma once

#include <utility>

#include <Eigen/Core>

namespace calibcore {

template <typename Scalar>
class CalibAccelBias {
 public:
  static constexpr int N = 9;
  using VecN = Eigen::Matrix<Scalar, N, 1>;
  using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
  using Mat33 = Eigen::Matrix<Scalar, 3, 3>;

  const VecN &getParam() const { return param_; }
  VecN &getParam() { return param_; }

  void applyIncrement(const VecN &inc) { param_ += inc; }

  // (b, S), S with zeros above the diagonal.
  std::pair<Vec3, Mat33> biasAndScale() const {
    Mat33 scale = Mat33::Zero();
    scale(0, 0) = param_[3];
    scale(1, 0) = param_[4];
    scale(2, 0) = param_[5];
    scale(1, 1) = param_[6];
    scale(2, 1) = param_[7];
    scale(2, 2) = param_[8];
    return {param_.template head<3>(), scale};
  }

  Vec3 getCalibrated(const Vec3 &raw) const {
    const auto [bias, scale] = biasAndScale();
    return raw + scale * raw - bias;
  }

 private:
  VecN param_ = VecN::Zero();
};

template <typename Scalar>
class GyroBiasCalibration {
 public:
  static constexpr int N = 12;
  using VecN = Eigen::Matrix<Scalar, N, 1>;
  using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
  using Mat33 = Eigen::Matrix<Scalar, 3, 3>;

  const VecN &getParam() const { return param_; }
  VecN &getParam() { return param_; }

  void applyIncrement(const VecN &inc) { param_ += inc; }

  // (b, M).
  std::pair<Vec3, Mat33> biasAndScale() const {
    const Mat33 scale = Eigen::Map<const Mat33>(param_.data() + 3);
    return {param_.template head<3>(), scale};
  }

  Vec3 getCalibrated(const Vec3 &raw) const {
    const auto [bias, scale] = biasAndScale();
    return raw + scale * raw - bias;
  }

 private:
  VecN param_ = VecN::Zero();
};

}  // namespace calibcore
