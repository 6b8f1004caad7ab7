// A cumulative uniform B-spline of order N on SO(3), indexed by nanosecond
// time: the rotation part of the tool's pose spline (IMU to world).
//
// The rotation at time t in segment s is
//   knot_s * prod_{j=1..N-1} exp(c_j(u) * log(knot_{s+j-1}^-1 * knot_{s+j}))
// with c the cumulative weights (spline_common.hpp); times, segments and the
// valid range [minTimeNs(), maxTimeNs()] are those of RdSpline, and a query
// outside the range is a programming error (diagnostic line, then the
// assertion report, which raises the tool's error).
//
// Jacobians are with respect to left increments of the N influencing knots
// (knot -> exp(eps) * knot): for evaluate the result moves by the left
// increment J * eps, for velocityBody the returned vector by J * eps. The
// evaluate blocks sum to the identity, the velocityBody blocks to zero.
//
// The owner grows, shrinks and edits the knots; evaluations change nothing.
// Defined for So3Spline<5, double> (explicit instantiation in so3_spline.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

#include <Eigen/Core>

#include "calibcore/lie/so3.hpp"

namespace calibcore {

template <int N, typename Scalar>
class So3Spline {
 public:
  static constexpr int DEG = N - 1;
  using SO3Type = SO3<Scalar>;
  using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
  using Mat3 = Eigen::Matrix<Scalar, 3, 3>;
  using VecN = Eigen::Matrix<Scalar, N, 1>;
  using MatN = Eigen::Matrix<Scalar, N, N>;

  struct JacobianStruct {
    std::size_t start_idx = 0;
    std::array<Mat3, N> knot_jacobians;
  };

  // Class-wide tables (see spline_common.hpp), computed at program start.
  static const MatN cumulative_blend_matrix_;
  static const MatN power_coeffs_;

  // interval_ns must be positive. No knots.
  So3Spline(int64_t interval_ns, int64_t start_t_ns);

  // The rotation at time_ns; fills `J` when given.
  SO3Type evaluate(int64_t time_ns, JacobianStruct *J = nullptr) const;

  // The angular velocity in the body frame, rad/s.
  Vec3 velocityBody(int64_t time_ns) const;
  // The same value; fills `J` when given.
  Vec3 velocityBody(int64_t time_ns, JacobianStruct *J) const;

  int64_t minTimeNs() const { return start_t_ns_; }
  int64_t maxTimeNs() const {
    return start_t_ns_ + (static_cast<int64_t>(knots_.size()) - (N - 1)) * interval_ns_ - 1;
  }

  int64_t getTimeIntervalNs() const { return interval_ns_; }
  void setStartTimeNs(int64_t start_t_ns) { start_t_ns_ = start_t_ns; }

  const std::deque<SO3Type> &getKnots() const { return knots_; }
  const SO3Type &getKnot(std::size_t i) const { return knots_[i]; }
  SO3Type &getKnot(std::size_t i) { return knots_[i]; }
  void knotsPushBack(const SO3Type &knot) { knots_.push_back(knot); }
  void knotsPopBack() { knots_.pop_back(); }
  // Grows (with identity knots) or shrinks at the back.
  void resize(std::size_t count) { knots_.resize(count); }

 private:
  std::deque<SO3Type> knots_;
  int64_t interval_ns_;
  int64_t start_t_ns_;
  // (1e9 / interval_ns_)^k, k = 0 .. N - 2.
  Eigen::Matrix<Scalar, DEG, 1> inv_dt_powers_;
};

extern template class So3Spline<5, double>;

}  // namespace calibcore
