/*
 * Exercises linearize_point, which adds one target corner's robust cost, count and residual norm
 * to running totals and, when given a block structure, its Gauss-Newton terms as well. The fixture
 * provides a small target, a pose in front of the camera and a Huber threshold that a test may
 * change before linearising. The first tests fix the weighting and the handling of corners that
 * cannot be used. The template check then projects each target point, offsets it to get an
 * observation, and compares the accumulated blocks with a system built from central differences.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "calibcore/lie/se3.hpp"
#include "calibcore/optimization/linearize.hpp"

namespace linearize_test {
namespace {

using Base = calibcore::LinearizeBase<double>;
using Points = std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>>;

// The shift of about 0.6 along z puts the target, which lies in the plane z = 0, in front of the
// camera. The base keeps the address of points, so a copied Fixture would still refer to the
// original's vector; each test therefore builds its own.
struct Fixture {
  Points points;
  Base base;
  Eigen::Matrix4d T;
  Fixture() {
    for (int i = 0; i < 4; ++i) points.emplace_back(0.05 * i, 0.03 * (i % 2), 0.0, 1.0);
    base.common_data.calib_corner_pos_3d = &points;
    base.common_data.huber_threshold = 2.0;
    Eigen::Matrix<double, 6, 1> xi;
    xi << 0.02, -0.01, 0.6, 0.1, -0.05, 0.03;
    T = calibcore::SE3d::exp(xi).matrix();
  }
};

calibcore::PinholeCamera<double> pinhole() {
  return calibcore::PinholeCamera<double>(Eigen::Vector4d(500, 510, 320, 240));
}

// The last four entries are non-zero so that the numeric comparison also covers the distortion
// terms.
calibcore::KannalaBrandtCamera4<double> kb4() {
  Eigen::Matrix<double, 8, 1> p;
  p << 460, 455, 365, 250, -0.01, 0.02, -0.005, 0.001;
  return calibcore::KannalaBrandtCamera4<double>(p);
}

// Residual norms t and 3t: weights 1 and 1/3, costs t^2 and 5t^2.
TEST(LinearizePoint, HuberWeightAndCost) {
  Fixture f;
  const auto cam = pinhole();
  Eigen::Vector2d proj;
  ASSERT_TRUE(cam.project(f.T * f.points[1], proj));
  const double t = f.base.common_data.huber_threshold;
  for (double factor : {0.0, 1.0, 3.0}) {
    Base::PoseCalibH<4> blocks, unit;
    double error = 0, reproj = 0, errorNoBlocks = 0, reprojNoBlocks = 0;
    int32_t num = 0, numNoBlocks = 0;
    // The direction has unit length, so observing proj - factor * t * dir gives a residual of
    // length factor * t, for example 6 pixels for factor 3 and t = 2.
    const Eigen::Vector2d dir = Eigen::Vector2d(0.6, 0.8);
    f.base.linearize_point(Eigen::Vector2d(proj - factor * t * dir), 1, f.T, cam, &blocks, error,
                           num, reproj);
    // A null block pointer asks for the totals alone. They must equal the totals of the call with
    // blocks exactly, not just within a tolerance.
    f.base.linearize_point(Eigen::Vector2d(proj - factor * t * dir), 1, f.T, cam, nullptr,
                           errorNoBlocks, numNoBlocks, reprojNoBlocks);
    // Beyond the threshold the cost grows linearly as 2 * t * e - t^2. With t = 2 and e = 6 that
    // is 24 - 4 = 20, which is 5 * t^2.
    const double expectedCost = factor <= 1.0 ? factor * factor * t * t : 5 * t * t;
    EXPECT_NEAR(error, expectedCost, 1e-9);
    EXPECT_NEAR(reproj, factor * t, 1e-9);
    EXPECT_EQ(num, 1);
    EXPECT_EQ(error, errorNoBlocks);
    EXPECT_EQ(reproj, reprojNoBlocks);
    EXPECT_EQ(numNoBlocks, 1);
    if (factor == 3.0) {
      // Compare with the unit-weight blocks of a residual just inside.
      double e2 = 0, r2 = 0;
      int32_t n2 = 0;
      f.base.linearize_point(Eigen::Vector2d(proj - 0.5 * t * dir), 1, f.T, cam, &unit, e2, n2, r2);
      // The Jacobians depend on the pose and the camera but not on the observation, so the two
      // Hessians differ by the weight 1/3 alone.
      EXPECT_TRUE(blocks.pose_hessian.isApprox(unit.pose_hessian / 3.0, 1e-9));
      EXPECT_TRUE(blocks.intr_hessian.isApprox(unit.intr_hessian / 3.0, 1e-9));
      // The gradient is also proportional to the residual, which is 3 / 0.5 = 6 times longer here.
      // With the weight 1/3 the expected ratio is 2.
      EXPECT_TRUE(blocks.pose_gradient.isApprox(unit.pose_gradient * (3.0 / 0.5) / 3.0, 1e-6));
    }
  }
}

// Invalid (behind the camera) and non-finite projections leave everything.
TEST(LinearizePoint, UnusableCornersChangeNothing) {
  Fixture f;
  const auto cam = pinhole();
  Eigen::Matrix4d behind = f.T;
  behind(2, 3) = -1.0;
  Eigen::Matrix4d nanPose = f.T;
  nanPose(0, 3) = std::numeric_limits<double>::quiet_NaN();
  for (const Eigen::Matrix4d &T : {behind, nanPose}) {
    Base::PoseCalibH<4> blocks;
    // The totals start at non-zero values so that a reset to zero would be noticed as well as an
    // unwanted addition.
    double error = 0.5, reproj = 0.25;
    int32_t num = 3;
    f.base.linearize_point(Eigen::Vector2d(1, 1), 2, T, cam, &blocks, error, num, reproj);
    EXPECT_EQ(error, 0.5);
    EXPECT_EQ(reproj, 0.25);
    EXPECT_EQ(num, 3);
    EXPECT_TRUE(blocks.pose_hessian.isZero(0));
    EXPECT_TRUE(blocks.intr_gradient.isZero(0));
  }
}

TEST(LinearizePoint, CornerOutsideTargetRaises) {
  Fixture f;
  Base::PoseCalibH<4> blocks;
  double error = 0, reproj = 0;
  int32_t num = 0;
  // The target has ids 0 to 3, so these are the nearest invalid ids on either side.
  for (int32_t id : {4, -1})
    EXPECT_THROW(f.base.linearize_point(Eigen::Vector2d(1, 1), id, f.T, pinhole(), &blocks, error,
                                        num, reproj),
                 std::runtime_error);
}

// The blocks equal a Gauss-Newton system from numeric Jacobians of the
// residual for a left increment of the pose and for the camera parameters.
template <class Cam>
void checkAgainstNumeric(const Cam &cam) {
  Fixture f;
  f.base.common_data.huber_threshold = 1.0;  // some corners beyond it
  constexpr int N = Cam::N;
  typename Base::template PoseCalibH<N> blocks;
  double error = 0, reproj = 0;
  int32_t num = 0;
  Eigen::Matrix<double, 6, 6> H = Eigen::Matrix<double, 6, 6>::Zero();
  Eigen::Matrix<double, 6, 1> b = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Matrix<double, N, 6> Hip = Eigen::Matrix<double, N, 6>::Zero();
  Eigen::Matrix<double, N, N> Hii = Eigen::Matrix<double, N, N>::Zero();
  Eigen::Matrix<double, N, 1> bi = Eigen::Matrix<double, N, 1>::Zero();
  const double eps = 1e-6;
  for (int id = 0; id < 4; ++id) {
    Eigen::Vector2d proj;
    ASSERT_TRUE(cam.project(f.T * f.points[id], proj));
    // The offsets have lengths 0, 0.5, 1 and 1.5 for ids 0 to 3. With the threshold 1, corner 3 is
    // the one that is down-weighted, by 1 / 1.5.
    const Eigen::Vector2d observed = proj + Eigen::Vector2d(0.3 * id, -0.4 * id);
    f.base.linearize_point(observed, id, f.T, cam, &blocks, error, num, reproj);

    const auto residual = [&](const Eigen::Matrix4d &T, const Cam &c) {
      Eigen::Vector2d p;
      c.project(T * f.points[id], p);
      return Eigen::Vector2d(p - observed);
    };
    const Eigen::Vector2d r = residual(f.T, cam);
    Eigen::Matrix<double, 2, 6> Jp;
    for (int k = 0; k < 6; ++k) {
      Eigen::Matrix<double, 6, 1> xi = Eigen::Matrix<double, 6, 1>::Zero();
      xi[k] = eps;
      const Eigen::Matrix4d plus = calibcore::SE3d::exp(xi).matrix() * f.T;
      const Eigen::Matrix4d minus = calibcore::SE3d::exp(-xi).matrix() * f.T;
      Jp.col(k) = (residual(plus, cam) - residual(minus, cam)) / (2 * eps);
    }
    Eigen::Matrix<double, 2, N> Ji;
    for (int k = 0; k < N; ++k) {
      Eigen::Matrix<double, N, 1> step = Eigen::Matrix<double, N, 1>::Zero();
      // The step grows with the parameter: 5e-4 for a value of 500, but 1e-6 for a coefficient of
      // 0.02. The difference below must be divided by this same step.
      step[k] = eps * std::max(1.0, std::abs(cam.getParam()[k]));
      const Cam plus(Eigen::Matrix<double, N, 1>(cam.getParam() + step));
      const Cam minus(Eigen::Matrix<double, N, 1>(cam.getParam() - step));
      Ji.col(k) = (residual(f.T, plus) - residual(f.T, minus)) / (2 * step[k]);
    }
    const double e = r.norm();
    // The weight is taken at the unperturbed residual and is not differentiated, so it simply
    // scales each corner's products.
    const double w = e < 1.0 ? 1.0 : 1.0 / e;
    H += w * Jp.transpose() * Jp;
    b += w * Jp.transpose() * r;
    Hip += w * Ji.transpose() * Jp;
    Hii += w * Ji.transpose() * Ji;
    bi += w * Ji.transpose() * r;
  }
  EXPECT_EQ(num, 4);
  const auto close = [](const auto &a, const auto &c) {
    // The bound mixes absolute and relative error, because the blocks differ widely in size and a
    // purely relative test would be too strict for a small one.
    return (a - c).norm() <= 1e-5 * (1.0 + c.norm());
  };
  EXPECT_TRUE(close(blocks.pose_hessian, H)) << blocks.pose_hessian << "\n\n" << H;
  EXPECT_TRUE(close(blocks.pose_gradient, b));
  EXPECT_TRUE(close(blocks.intr_pose_hessian, Hip));
  EXPECT_TRUE(close(blocks.intr_hessian, Hii));
  EXPECT_TRUE(close(blocks.intr_gradient, bi));
  EXPECT_TRUE(blocks.pose_hessian.isApprox(blocks.pose_hessian.transpose()));
}

TEST(LinearizePoint, BlocksMatchNumericGaussNewtonPinhole) { checkAgainstNumeric(pinhole()); }
TEST(LinearizePoint, BlocksMatchNumericGaussNewtonKb4) { checkAgainstNumeric(kb4()); }

}  // namespace
}  // namespace linearize_test
