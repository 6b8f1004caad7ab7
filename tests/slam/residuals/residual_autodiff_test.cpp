// The analytic Jacobians of the reprojection and pose-graph kinds against
// automatic differentiation of the same formulas written independently here,
// over all stored values. Rotations of variables use the quadratic form
// R_h(q) = (w² − u·u)·I + 2·u·uᵀ + 2·w·[u]×, whose derivative the kinds
// report for quaternion blocks; at unit quaternions it is also the rotation.
#include <gtest/gtest.h>

#include <random>

#include <ceres/jet.h>

#include "residual_cases.hpp"
#include "slam/residuals/pose_graph_constraint.hpp"

namespace {

template <typename T>
using Vector3 = Eigen::Matrix<T, 3, 1>;

template <typename T>
Eigen::Matrix<T, 3, 3> quadraticRotation(const T *q) {
  // Input order is x, y, z, w. The vector is deliberately not normalised: a quaternion of norm 2
  // gives four times the rotation, and differentiating this polynomial needs no unit-length term.
  const T x = q[0], y = q[1], z = q[2], w = q[3];
  Eigen::Matrix<T, 3, 3> R;
  R << w * w + x * x - y * y - z * z, T(2.0) * (x * y - w * z), T(2.0) * (x * z + w * y),
      T(2.0) * (x * y + w * z), w * w - x * x + y * y - z * z, T(2.0) * (y * z - w * x),
      T(2.0) * (x * z - w * y), T(2.0) * (y * z + w * x), w * w - x * x - y * y + z * z;
  return R;
}

template <typename T>
Eigen::Matrix<T, 4, 1> product(const Eigen::Matrix<T, 4, 1> &p, const Eigen::Matrix<T, 4, 1> &q) {
  // Hamilton product p·q, with input and result ordered x, y, z, w, so the scalar part comes last.
  return Eigen::Matrix<T, 4, 1>(p[3] * q[0] + p[0] * q[3] + p[1] * q[2] - p[2] * q[1],
                                p[3] * q[1] - p[0] * q[2] + p[1] * q[3] + p[2] * q[0],
                                p[3] * q[2] + p[0] * q[1] - p[1] * q[0] + p[2] * q[3],
                                p[3] * q[3] - p[0] * q[0] - p[1] * q[1] - p[2] * q[2]);
}

template <typename T>
Eigen::Matrix<T, 4, 1> conjugate(const Eigen::Matrix<T, 4, 1> &q) {
  // Equal to the inverse only for unit quaternions.
  return Eigen::Matrix<T, 4, 1>(-q[0], -q[1], -q[2], q[3]);
}

// Jets seeded over the concatenated block values; returns the residual jets.
template <int N, typename F>
std::vector<Eigen::MatrixXd> autodiffJacobians(const residual_test::KindCase &c, const F &f) {
  using Jet = ceres::Jet<double, N>;
  std::vector<std::vector<Jet>> blocks;
  // One counter runs across the blocks, so each scalar gets its own derivative slot. For the pose
  // graph, pA takes slots 0-2, qA 3-6, pB 7-9 and qB 10-13.
  int k = 0;
  for (const Eigen::VectorXd &v : c.values) {
    blocks.emplace_back();
    for (int i = 0; i < v.size(); ++i) blocks.back().push_back(Jet(v[i], k++));
  }
  // N has to equal the total number of scalars: 3+4+3+3+4 = 17 for reprojection and 3+4+3+4 = 14
  // for the pose graph.
  EXPECT_EQ(k, N);
  const std::vector<Jet> r = f(blocks);
  std::vector<Eigen::MatrixXd> jacobians;
  // The counter restarts as a column offset, cutting each row's derivative vector back into blocks
  // in the seeding order.
  k = 0;
  for (int size : c.sizes) {
    Eigen::MatrixXd J(r.size(), size);
    for (size_t row = 0; row < r.size(); ++row)
      for (int col = 0; col < size; ++col) J(row, col) = r[row].v[k + col];
    jacobians.push_back(J);
    k += size;
  }
  return jacobians;
}

void expectMatches(const residual_test::KindCase &c, const std::vector<Eigen::MatrixXd> &raw) {
  const auto evaluation = residual_test::evaluateDouble(c);
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    // The formulas here are unweighted, so the case's weight is applied from the left before
    // comparing. The tolerance is relative for large blocks and absolute once the expected norm
    // falls below 1.
    const Eigen::MatrixXd expected = c.weight * raw[i];
    EXPECT_LT((evaluation.jacobians[i] - expected).norm(), 1e-9 * std::max(1.0, expected.norm()))
        << evaluation.jacobians[i] << "\n\n"
        << expected;
  }
}

TEST(ResidualAutodiff, Reprojection) {
  std::mt19937 rng(31);
  using Jet = ceres::Jet<double, 17>;
  for (int trial = 0; trial < 5; ++trial) {
    const residual_test::KindCase c = residual_test::makeCase("reprojection", rng);
    // The unweighted projection; the measurement does not enter a derivative.
    expectMatches(c, autodiffJacobians<17>(c, [](const std::vector<std::vector<Jet>> &b) {
                    const Vector3<Jet> p(b[0][0], b[0][1], b[0][2]), X(b[2][0], b[2][1], b[2][2]),
                        tc(b[3][0], b[3][1], b[3][2]);
                    // The blocks are p, q, X, tc, qc. The transpose takes the world point into the
                    // body frame, then qc and tc take it into the camera.
                    const Vector3<Jet> body = quadraticRotation(b[1].data()).transpose() * (X - p);
                    const Vector3<Jet> camera = quadraticRotation(b[4].data()) * body + tc;
                    return std::vector<Jet>{camera.x() / camera.z(), camera.y() / camera.z()};
                  }));
  }
}

TEST(ResidualAutodiff, PoseGraph) {
  std::mt19937 rng(32);
  using Jet = ceres::Jet<double, 14>;
  for (int trial = 0; trial < 5; ++trial) {
    const residual_test::KindCase c = residual_test::makeCase("pose graph", rng);
    // The cast works because makeCase stores the bare record for this kind; the kinds with shared
    // weights store a pair instead.
    const auto *record =
        static_cast<const slam::ProblemAdapter::ResidualBlock::PoseGraphConstraint *>(
            c.record.get());
    const Eigen::Vector3d tm = record->translation;
    const Eigen::Vector4d qm = record->rotation.coeffs();
    expectMatches(c, autodiffJacobians<14>(c, [&](const std::vector<std::vector<Jet>> &b) {
                    const Vector3<Jet> pA(b[0][0], b[0][1], b[0][2]), pB(b[2][0], b[2][1], b[2][2]);
                    const Eigen::Matrix<Jet, 4, 1> qA(b[1][0], b[1][1], b[1][2], b[1][3]),
                        qB(b[3][0], b[3][1], b[3][2], b[3][3]);
                    const Eigen::Matrix<Jet, 4, 1> qmConjugate = conjugate<Jet>(qm.cast<Jet>());
                    // The position of A seen from B, minus the measured translation, turned into
                    // the measured frame.
                    const Vector3<Jet> et =
                        quadraticRotation(qmConjugate.data()) *
                        (quadraticRotation(b[3].data()).transpose() * (pA - pB) - tm.cast<Jet>());
                    const Eigen::Matrix<Jet, 4, 1> qe =
                        product<Jet>(product<Jet>(qmConjugate, conjugate(qB)), qA);
                    // Twice the vector part approximates the rotation error: an angle of 0.1 gives
                    // 2·sin(0.05), about 0.09996.
                    return std::vector<Jet>{
                        et[0], et[1], et[2], Jet(2.0) * qe[0], Jet(2.0) * qe[1], Jet(2.0) * qe[2]};
                  }));
  }
}

}  // namespace
