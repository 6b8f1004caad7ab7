// A uniform B-spline of order N over Euclidean knots (DIM-vectors), indexed
// by nanosecond time: the position part of the tool's pose spline.
//
// A query at time t blends knots s .. s + N - 1, s = (t - start) / interval
// (integer division), so knot i shapes the N segments i - N + 1 .. i and the
// spline has (knot count - N + 1) segments. Valid query times
// are minTimeNs() .. maxTimeNs() inclusive; any other time is a programming
// error (one diagnostic line on standard error, then the assertion report,
// which raises the tool's error). Derivatives are per second.
//
// The spline is linear in its knots: an evaluation can report the weight of
// each of its N knots (JacobianStruct), so that value changes by
// knot_jacobians[i] * d when knot start_idx + i moves by d.
//
// The owner grows, shrinks and edits the knots; evaluations change nothing.
// Defined for RdSpline<3, 5, double> (explicit instantiation in rd_spline.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

#include <Eigen/Core>

namespace calibcore {

template <int DIM, int N, typename Scalar>
class RdSpline {
 public:
  static constexpr int DEG = N - 1;
  using VecD = Eigen::Matrix<Scalar, DIM, 1>;
  using VecN = Eigen::Matrix<Scalar, N, 1>;
  using MatN = Eigen::Matrix<Scalar, N, N>;

  struct JacobianStruct {
    std::size_t start_idx = 0;
    std::array<Scalar, N> knot_jacobians{};
  };

  // Class-wide tables (see spline_common.hpp), computed at program start.
  static const MatN blend_matrix_;
  static const MatN power_coeffs_;

  // interval_ns must be positive. No knots.
  RdSpline(int64_t interval_ns, int64_t start_t_ns);

  // Derivative order Derivative = 0, 1 or 2 of the spline at time_ns: value,
  // per second, per second squared. Fills `J` when given.
  template <int Derivative = 0>
  VecD evaluate(int64_t time_ns, JacobianStruct *J = nullptr) const;

  int64_t minTimeNs() const { return start_t_ns_; }
  // start + (knot count - 4) * interval - 1; below minTimeNs() with fewer than
  // N knots (no valid time).
  int64_t maxTimeNs() const {
    return start_t_ns_ + (static_cast<int64_t>(knots_.size()) - (N - 1)) * interval_ns_ - 1;
  }

  int64_t getTimeIntervalNs() const { return interval_ns_; }
  void setStartTimeNs(int64_t start_t_ns) { start_t_ns_ = start_t_ns; }

  const std::deque<VecD> &getKnots() const { return knots_; }
  const VecD &getKnot(std::size_t i) const { return knots_[i]; }
  VecD &getKnot(std::size_t i) { return knots_[i]; }
  void knotsPushBack(const VecD &knot) { knots_.push_back(knot); }
  void knotsPopBack() { knots_.pop_back(); }
  // Grows (with zero knots) or shrinks at the back.
  void resize(std::size_t count) { knots_.resize(count, VecD::Zero()); }

 private:
  std::deque<VecD> knots_;
  int64_t interval_ns_;
  int64_t start_t_ns_;
  // (1e9 / interval_ns_)^k, k = 0 .. N - 1.
  VecN inv_dt_powers_;
};

extern template class RdSpline<3, 5, double>;
extern template RdSpline<3, 5, double>::VecD RdSpline<3, 5, double>::evaluate<0>(
    int64_t, JacobianStruct *) const;
extern template RdSpline<3, 5, double>::VecD RdSpline<3, 5, double>::evaluate<1>(
    int64_t, JacobianStruct *) const;
extern template RdSpline<3, 5, double>::VecD RdSpline<3, 5, double>::evaluate<2>(
    int64_t, JacobianStruct *) const;

}  // namespace calibcore
