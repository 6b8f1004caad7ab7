// A camera's vignetting curve as read from a base calibration: a cubic
// uniform B-spline over one scalar (order 4). The calibration only stores and
// copies it; nothing in the optimisation evaluates it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

namespace calibcore {

template <typename Scalar>
struct VignetteSpline {
  static constexpr int N = 4;

  std::deque<Scalar> knots_;
  int64_t interval_ns_ = 0;
  int64_t start_t_ns_ = 0;
  // (1e9 / interval_ns_)^k, k = 0..3.
  std::array<Scalar, N> inv_dt_powers_{};

  VignetteSpline() = default;
  VignetteSpline(int64_t interval_ns, int64_t start_t_ns)
      : interval_ns_(interval_ns), start_t_ns_(start_t_ns) {
    inv_dt_powers_[0] = Scalar(1);
    const Scalar inverse = Scalar(1e9) / Scalar(interval_ns);
    for (int k = 1; k < N; ++k) inv_dt_powers_[k] = inv_dt_powers_[k - 1] * inverse;
  }

  const std::deque<Scalar> &getKnots() const { return knots_; }
  void knotsPushBack(Scalar knot) { knots_.push_back(knot); }
};

}  // namespace calibcore
